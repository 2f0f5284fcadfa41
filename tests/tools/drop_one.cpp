// jov_drop_one DIR NAME [DEV INO SIZE MTIME_NS CTIME_NS]: drops the entry NAME of the directory DIR
// through jov's one door for a drop (drop_unheld), as the judge saw it when the numbers are given, and prints what
// the drop found ("Dropped", "Held", "Changed", or "Failed <errno>"). A program of its own, so that a test can run
// the drop under strace, with a system call's error injected or the program held at one call.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/base/drop.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 8) {
    std::fprintf(stderr, "usage: jov_drop_one DIR NAME [DEV INO SIZE MTIME_NS CTIME_NS]\n");
    return 2;
  }
  const int dir = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    std::perror(argv[1]);
    return 2;
  }
  std::optional<jov::core::JudgedIdentity> judged;
  if (argc == 8) {
    auto number = [&](int i) { return std::strtoll(argv[i], nullptr, 10); };
    judged = jov::core::JudgedIdentity{static_cast<uint64_t>(number(3)), static_cast<uint64_t>(number(4)),
                                       static_cast<uint64_t>(number(5)), number(6), number(7)};
  }
  const jov::core::DropOutcome outcome = jov::core::drop_unheld(dir, argv[2], judged);
  switch (outcome.found) {
    case jov::core::DropFound::Dropped: std::printf("Dropped\n"); break;
    case jov::core::DropFound::Held: std::printf("Held\n"); break;
    case jov::core::DropFound::Changed: std::printf("Changed\n"); break;
    case jov::core::DropFound::Failed: std::printf("Failed %d\n", outcome.error); break;
  }
  ::close(dir);
  return 0;
}

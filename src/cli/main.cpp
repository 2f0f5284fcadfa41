// Process entry of jov.
#include <malloc.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/entry.hpp"
#include "core/process/interrupt.hpp"
#include "core/base/paths.hpp"
#include "core/process/std_streams.hpp"

int main(int argc, char** argv) {
  // A large block (a document's text, the list of a record's many files) goes back to the system once it is freed,
  // instead of glibc raising its threshold to the size of each one freed and growing the heap with the next ones:
  // what a command holds at its peak is what it needs then, not the sum of the holes its earlier steps left.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Before anything is written: a reader of jov's output that has gone ends the run as a signal does, once jov has
  // taken back what it changed, instead of killing it between two steps.
  jov::core::interrupt::ignore_broken_pipe();
  jov::core::guard_standard_streams();
  // Before anything reads the environment: the platform's directories are absolute or not taken at all.
  jov::core::drop_relative_xdg_dirs();
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return jov::cli::run_cli(args);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "internal error: %s\n", e.what());
    return 101;
  } catch (...) {
    std::fflush(stdout);
    std::fputs("internal error: unknown fault\n", stderr);
    return 101;
  }
}

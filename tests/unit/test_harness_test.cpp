// The harness's own guards, each seen from outside: this binary started again, with exec, to run one disabled test
// that breaks a guard. And its wait for a line that another process writes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/process.hpp"
#include "support/temp_env.hpp"

namespace jov::test {
namespace {

// Sleeps far longer than any limit the guard is given, so that only the guard can end it.
TEST(HarnessGuards, DISABLED_RunsPastItsLimit) { std::this_thread::sleep_for(std::chrono::minutes(10)); }

TEST(HarnessGuards, DISABLED_ForksWithThreads) {
  std::thread other([] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child > 0) ::waitpid(child, nullptr, 0);
  other.join();
}

ProcessResult run_disabled(const std::string& name, std::vector<std::string> extra_env) {
  std::vector<std::string> env = std::move(extra_env);
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("GTEST_") && !std::string_view(*e).starts_with("JOV_TEST_"))
      env.emplace_back(*e);
  return run_process(ProcessSpec{.program = fs::read_symlink("/proc/self/exe"),
                                 .args = {"--gtest_filter=HarnessGuards.DISABLED_" + name,
                                          "--gtest_also_run_disabled_tests"},
                                 .env = env,
                                 .timeout = std::chrono::seconds(240)});
}

// A test that hangs ends its binary, named, once it passes its time limit; a fork in a process that has threads (a
// child that can wait for ever on a lock another thread held) is refused, named.
TEST(HarnessGuards, AHangOrAThreadedForkFailsWithTheTestsName) {
  const ProcessResult hung = run_disabled("RunsPastItsLimit", {"JOV_TEST_TIME_LIMIT=1"});
  EXPECT_EQ(hung.status, 124) << hung.err;
  EXPECT_NE(hung.err.find("HarnessGuards.DISABLED_RunsPastItsLimit ran past its time limit of 1 s"),
            std::string::npos)
      << hung.err;

  const ProcessResult forked = run_disabled("ForksWithThreads", {});
  EXPECT_NE(forked.status, 0);
  EXPECT_NE(forked.err.find("fork() in a test process with "), std::string::npos) << forked.err;
  EXPECT_NE(forked.err.find(" threads (HarnessGuards.DISABLED_ForksWithThreads)"), std::string::npos)
      << forked.err;
}

// A shell makes the file before it writes to it, and a writer can write a line in pieces: the wait gives the whole
// line once it is there, and nothing while only the name or a piece is. Each step of the writer waits for the test.
// Before, the tests waited for the name and read at once: an empty file (`stoi` threw) or half a pid.
TEST(HarnessWaits, AWaitForALineGivesTheWholeLineNotTheNameOrAPiece) {
  TempDir dir;
  const fs::path file = dir / "pid";
  const fs::path piece = dir / "piece";
  auto writer = std::async(std::launch::async, [&] {
    return run_process(ProcessSpec{
        .program = "/bin/sh",
        .args = {"-c", "d=$1; : > \"$d/pid\"; while [ ! -e \"$d/go1\" ]; do sleep 0.01; done; printf 12 >> \"$d/pid\"; "
                       ": > \"$d/piece\"; while [ ! -e \"$d/go2\" ]; do sleep 0.01; done; printf '34\\n5' >> \"$d/pid\"",
                 "sh", dir.path().string()},
        .timeout = std::chrono::seconds(60)});
  });
  while (!fs::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(slurp(file), "") << "the name comes before what the file holds";
  auto line = std::async(std::launch::async, [&] { return wait_for_line(file, std::chrono::seconds(60)); });
  spill(dir / "go1", "");
  while (!fs::exists(piece)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(line.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "given a piece of the line";
  spill(dir / "go2", "");
  EXPECT_EQ(line.get(), "1234");
  EXPECT_EQ(writer.get().status, 0);
}

// A writer that ended without a whole line: the wait ends with it (its limit is far past the test's own), and gives
// nothing; with no writer at all, it gives nothing at its limit.
TEST(HarnessWaits, AWaitForALineEndsWithItsWriterOrItsLimit) {
  TempDir dir;
  const fs::path file = dir / "pid";
  auto writer = std::async(std::launch::async, [&] {
    return run_process(ProcessSpec{.program = "/bin/sh", .args = {"-c", "printf 12 > \"$1\"", "sh", file.string()}});
  });
  EXPECT_EQ(wait_for_line(file, std::chrono::hours(1),
                          [&] { return writer.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }),
            std::nullopt);
  EXPECT_EQ(slurp(file), "12");
  EXPECT_EQ(wait_for_line(dir / "none", std::chrono::milliseconds(50)), std::nullopt);
}

}  // namespace
}  // namespace jov::test

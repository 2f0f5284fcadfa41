// The harness's own guards, each seen from outside: this binary started again, with exec, to run one disabled test
// that breaks a guard.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/process.hpp"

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

}  // namespace
}  // namespace jov::test

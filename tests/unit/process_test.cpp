#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/process/interrupt.hpp"
#include "core/process/process.hpp"
#include "support/temp_env.hpp"

using namespace jov::core;
using jov::test::TempDir;

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  // The arguments reach the child verbatim: no shell splits or expands them.
  auto out = run_process({"sh", {"-c", "printf '%s|' \"$@\"; echo err >&2; exit 3", "sh", "a b", "$HOME", "*;x"}, {}, {}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "a b|$HOME|*;x|");
  EXPECT_EQ(out->stderr_text, "err\n");
  EXPECT_EQ(out->code, 3);
  EXPECT_FALSE(out->signal);
  EXPECT_FALSE(out->success());
}

TEST(Process, SignalGivesMinusOne) {
  auto out = run_process({"sh", {"-c", "kill -TERM $$"}, {}, {}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->code, -1);
  EXPECT_EQ(out->signal, 15);
}

TEST(Process, EnvironmentCwdAndStdin) {
  auto out = run_process({"sh", {"-c", "printf '%s:%s:' \"$JOV_X\" \"$(pwd)\"; cat; echo end"},
                          {{"JOV_X", "added"}},
                          std::filesystem::path("/")});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "added:/:end\n");  // stdin is /dev/null, so cat ends at once
  EXPECT_TRUE(out->success());
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto out = run_process({"sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"}, {}, {}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text.size(), 300000u);
  EXPECT_EQ(out->stderr_text.size(), 200000u);
}

TEST(Process, MissingProgramIsASpawnError) {
  auto out = run_process({"jov-no-such-program-xyz", {}, {}, {}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().errnum, ENOENT);
  EXPECT_FALSE(out.error().message.empty());
}

TEST(Process, OptionLikeTextIsRefused) {
  EXPECT_TRUE(refuse_option_like("my-plugin", "plugin reference"));
  EXPECT_TRUE(refuse_option_like("", "plugin reference"));
  auto refused = refuse_option_like("--help", "plugin reference");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid asset source `--help`: plugin reference must not start with `-` (it would be read as an option)");
}

namespace {

// Whether the process still runs: an ended one is gone or a zombie (its new parent may never reap it).
bool runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] != 'Z' && text[close + 2] != 'X';
}

pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

struct InterruptCase {
  std::string name;
  // Starts a process that writes its pid to "grandchild", then creates "started", then waits.
  std::string script;
  bool shielded = false;   // a Shield is up while the child runs
  bool ignores_term = false;
};

// Runs in a process of its own (a recorded signal stays for the rest of the process): the handler is installed, a
// SIGTERM is sent to the process once the child has started, and the outcome is checked. Exits 0 when it holds,
// else with a message.
[[noreturn]] void interrupted_run(const InterruptCase& c, const std::filesystem::path& dir) {
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::_Exit(1);
  };
  interrupt::install();
  std::thread sender([&] {
    interrupt::BlockEndingSignals blocked;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(dir / "started") && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(::getpid(), SIGTERM);
  });
  std::optional<interrupt::Shield> shield;
  if (c.shielded) shield.emplace();
  const auto start = std::chrono::steady_clock::now();
  auto out = run_process({"sh", {"-c", c.script}, {{"DIR", dir.string()}}, {}});
  const auto took = std::chrono::steady_clock::now() - start;
  sender.join();
  const pid_t grandchild = read_pid(dir / "grandchild");
  if (grandchild <= 0) fail("the child did not start its own child");
  if (runs(grandchild)) fail("the grandchild still runs");
  if (c.shielded) {
    if (!out) fail("a shielded run failed: " + out.error().message);
    if (out->stdout_text != "finished\n") fail("a shielded child did not run to its end: " + out->stdout_text);
    std::_Exit(0);
  }
  if (out) fail("the run was not interrupted");
  if (out.error().interrupted_by != SIGTERM) fail("interrupted_by is " + std::to_string(out.error().interrupted_by));
  const auto grace = std::chrono::milliseconds(kChildStopGraceMs);
  if (c.ignores_term && took < grace) fail("killed before the grace period ended");
  if (!c.ignores_term && took >= grace) fail("waited out the grace period for a child that ends on SIGTERM");
  std::_Exit(0);
}

}  // namespace

// A signal that ends the run while a child runs: the child and what it started, in its process group or not, are
// ended (SIGTERM, and SIGKILL after the grace period for what ignores it) and reaped before run_process returns
// `interrupted_by`; under a Shield the child runs to its end.
TEST(ProcessInterrupt, EndsTheChildAndItsGroup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The grandchild names itself and says it started once it is set up (a signal ignored is kept across exec).
  const std::string grandchild = R"(sh -c 'echo $$ > "$DIR/grandchild"; : > "$DIR/started"; exec sleep )";
  const std::vector<InterruptCase> cases = {
      {"ends on SIGTERM", grandchild + "60' & wait"},
      {"ignores SIGTERM", "trap '' TERM; " + grandchild + "60' & wait", false, true},
      {"only its own child ignores SIGTERM", "(trap '' TERM; exec " + grandchild + "60') & wait", false, true},
      // Out of the child's process group: found as a descendant of the process that started the child.
      {"its own child has a session of its own", "setsid " + grandchild + "60' & wait"},
      {"its own child has a session of its own and was left behind", "(setsid " + grandchild + "60' &); sleep 60"},
      {"shielded", grandchild + "0.3' & wait; sleep 0.2; echo finished", true},
  };
  for (const InterruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_EXIT(interrupted_run(c, dir.path()), ::testing::ExitedWithCode(0), "");
  }
}

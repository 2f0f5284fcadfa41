// The children jov starts: they die with it (a parent-death signal), and they hold the run's locks, which jov lets go
// for them too when it ends as it should; what a stopped run wrote down that it started is ended by the next run
// only while it runs as written down; a lock for a directory under a home that is not there is taken on the nearest
// directory that is, and makes nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/process/process.hpp"
#include "core/process/process_family.hpp"
#include "core/process/process_lock.hpp"
#include "core/process/started_processes.hpp"
#include "support/temp_env.hpp"

using namespace jov::core;
using jov::test::slurp;
using jov::test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

bool runs(pid_t pid) {
  const std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Runs a child that names itself in the directory the test named (the death test's process runs the test anew, with
// a temporary directory of its own) and sleeps, and kills this process (SIGKILL) once it has.
[[noreturn]] void killed_while_child_runs() {
  const fs::path dir = std::getenv("JOV_TEST_CHILD_DIR");
  std::thread killer([&] {
    jov::test::wait_for_line(dir / "child", 20s);
    ::kill(::getpid(), SIGKILL);
  });
  // The child keeps none of this process's descriptors (the death test's own pipe among them), so that a child
  // that outlived it would not hold the test up.
  run_process({"bash",
               {"-c", "for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && eval \"exec $n>&-\" 2>/dev/null; done; "
                      "echo $$ > \"$DIR/child.tmp\" && mv \"$DIR/child.tmp\" \"$DIR/child\"; exec sleep 300"},
               {{"DIR", dir.string()}}, {}});
  killer.join();
  std::_Exit(1);
}

}  // namespace

// A kill -9 of the process that started a child ends the child too. Before, it slept on.
TEST(ChildProcesses, AChildEndsWithTheProcessThatStartedIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's process runs this test again from its start: it takes the directory of the test's own.
  std::optional<TempDir> made;
  if (std::getenv("JOV_TEST_CHILD_DIR") == nullptr) {
    made.emplace();
    ::setenv("JOV_TEST_CHILD_DIR", made->path().c_str(), 1);
  }
  const fs::path dir = std::getenv("JOV_TEST_CHILD_DIR");
  EXPECT_EXIT(killed_while_child_runs(), ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("JOV_TEST_CHILD_DIR");
  const std::string text = slurp(dir / "child");
  ASSERT_FALSE(text.empty());
  const pid_t child = std::stoi(text);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (runs(child) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(runs(child));
  ::kill(child, SIGKILL);
}

// A child gets the held lock's descriptor and no other of jov's, and what it leaves running holds the lock with it;
// release() lets the lock go for that process too. Before, the child had no lock.
TEST(ChildProcesses, TheLocksGoToTheChildAndAreLetGoForIt) {
  TempDir dir;
  auto lock = ProcessLock::acquire(dir.path(), "x.lock", {});
  ASSERT_TRUE(lock) << lock.error().message();
  const int other = ::open((dir.path() / "other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  auto out = run_process(
      {"sh", {"-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done; sleep 60 </dev/null >/dev/null 2>&1 & echo $!"},
       {}, {}});
  ::close(other);
  ASSERT_TRUE(out);
  const std::string fds = out->stdout_text;
  EXPECT_NE(fds.find((dir.path() / "x.lock").string()), std::string::npos) << fds;
  EXPECT_EQ(fds.find((dir.path() / "other").string()), std::string::npos) << fds;
  const pid_t left = std::stoi(fds.substr(fds.rfind('\n', fds.size() - 2) + 1));

  // Another open file of the lock: refused while jov or the process left running holds it.
  const int probe = ::open((dir.path() / "x.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  lock->release();
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the lock is still held by what the child left running";
  ::close(probe);
  EXPECT_TRUE(runs(left));
  ::kill(left, SIGKILL);
}

// The host directory's lock under a home that is not there: taken on the nearest directory that is, held until
// release, and nothing is made on the way. Before, the missing directories were made for the lock.
TEST(ChildProcesses, AMissingHomeIsLockedThroughTheNearestDirectoryThere) {
  TempDir dir;
  const fs::path host = dir.path() / "gone" / "home" / ".vestrel";
  auto lock = ProcessLock::acquire_maybe_missing(host, kHostLockFile, {});
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->held());
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
  const int probe = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  lock->release();
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

namespace {

pid_t spawn_sleep() {
  pid_t pid = 0;
  const char* argv[] = {"sleep", "60", nullptr};
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  return pid;
}

// A run that writes down two processes, one with its start time and one with a start time it never had (a pid that
// went to another process since), and stops without a word (as a kill -9 leaves it).
[[noreturn]] void run_that_stops(pid_t as_written, pid_t pid_reused) {
  write_down_started_processes();
  note_started_process(as_written, read_process(as_written)->start);
  note_started_process(pid_reused, read_process(pid_reused)->start + 1);
  std::_Exit(0);
}

}  // namespace

// What a stopped run wrote down is ended by the next run only when it still runs with the start time written: a
// pid that went to another process is left alone. The stopped run's list goes.
TEST(ChildProcesses, AStoppedRunsProcessIsEndedOnlyWhenItRunsAsWrittenDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's process runs this test again from its start: it takes the processes and the state directory
  // of the test's own.
  std::optional<TempDir> state;
  if (std::getenv("JOV_TEST_LISTED") == nullptr) {
    state.emplace();
    ::setenv("XDG_STATE_HOME", state->path().c_str(), 1);
    const pid_t a = spawn_sleep();
    const pid_t b = spawn_sleep();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ::setenv("JOV_TEST_LISTED", fmt::format("{} {}", a, b).c_str(), 1);
  }
  pid_t as_written = 0, pid_reused = 0;
  std::sscanf(std::getenv("JOV_TEST_LISTED"), "%d %d", &as_written, &pid_reused);
  EXPECT_EXIT(run_that_stops(as_written, pid_reused), ::testing::ExitedWithCode(0), "");
  const fs::path children = fs::path(std::getenv("XDG_STATE_HOME")) / "jov" / "children";
  EXPECT_FALSE(fs::is_empty(children));

  ASSERT_TRUE(end_what_stopped_runs_started());
  int status = 0;
  EXPECT_EQ(::waitpid(as_written, &status, WNOHANG), as_written) << "the process written down still runs";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(::waitpid(pid_reused, &status, WNOHANG), 0) << "a process with another start time was signalled";
  EXPECT_TRUE(fs::is_empty(children));
  ::kill(pid_reused, SIGKILL);
  ::waitpid(pid_reused, &status, 0);
  ::unsetenv("JOV_TEST_LISTED");
  ::unsetenv("XDG_STATE_HOME");
}

// What a stopped run left running, and what the next changing run makes of it. A process that holds a lock a killed
// run took is that run's whenever it started, even one the run never saw start: the kernel names the run as the lock's
// taker. A lock some other program took is never taken for a stopped run's, though its taker has ended: the wait
// names who holds it and says what the user can do. Whatever a list of what a stopped run started says, jov never
// signals itself, a process it descends from, or its own process group.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "change_support.hpp"
#include "children_support.hpp"
#include "support/process.hpp"

using jov::test::can_unshare_pid;
using jov::test::eventually;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::runs;
using jov::test::slurp;
using jov::test::start;
using jov::test::wait_for_line;
namespace fs = std::filesystem;

// The workflow compiler starts a helper in a session of its own and a child of its own, then kills jov (-9) at once or
// a moment later: what the run may not have seen start yet holds its locks, taken by the killed jov. The next changing
// command, in the project or in another one (which meets them at the host directory's lock), and in a pid namespace
// of its own (where the kernel no longer names a taker that has ended), ends both without a word about waiting.
// Before, it said "Waiting for processes … to let go of .jov-project.lock: they are not jov processes" and waited
// until they ended by themselves (for ever, for a daemon).
TEST(StoppedRunsProcessesE2E, WhatAKilledRunStartedJustBeforeTheKillIsEndedThroughItsLock) {
  struct Case {
    std::string name;
    std::string delay;   // how long the compiler waits between starting the two and the kill
    bool other_project;  // the next command runs in another project
    bool namespaced;     // both runs in a pid namespace of their own
  };
  std::vector<Case> cases = {{"killed at once", "0", false, false},
                             {"killed a tenth of a second later", "0.1", false, false},
                             {"killed at once, the next command in another project", "0", true, false},
                             {"killed at once, in a pid namespace", "0", false, true}};
  // bench/kills runs more moments, spread over the first 0.3 s.
  const char* scale_text = std::getenv("JOV_KILL_SCALE");
  const int more = 2 * (std::max(1, std::atoi(scale_text != nullptr ? scale_text : "1")) - 1);
  for (int i = 1; i <= more; ++i) {
    const std::string delay = fmt::format("{:.3f}", 0.3 * i / more);
    cases.push_back({"killed " + delay + " s later", delay, i % 3 == 0, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.namespaced && !can_unshare_pid()) {
      std::fprintf(stderr, "skipped: can't make a pid namespace with its own /proc here\n");
      continue;
    }
    JovSandbox sandbox;
    const fs::path r = sandbox.root();
    const fs::path helper = r / "helper";
    sandbox.set_env("HELPER", helper.string());
    sandbox.set_env("R", r.string());
    sandbox.set_env("JOV", jov::test::jov_binary().string());
    sandbox.write_file("flows/deploy.md", "# deploy\n");
    // Both end by themselves after 10 seconds (a busy machine must not see them end first), the helper saying so.
    const fs::path tn = sandbox.write_file(
        "../bin/tn",
        "#!/bin/sh\n"
        "setsid sh -c 'echo $$ > \"$HELPER.tmp\" && mv \"$HELPER.tmp\" \"$HELPER\"; sleep 10; "
        "echo by-itself > \"$HELPER.ended\"' </dev/null >/dev/null 2>&1 &\n"
        "sleep 10 </dev/null >/dev/null 2>&1 &\necho $! > \"$HELPER.own\"\n" +
            (c.delay == "0" ? std::string() : "sleep " + c.delay + "\n") + "kill -9 $PPID\nexec sleep 600\n");
    fs::permissions(tn, fs::perms::owner_all);
    sandbox.set_env("PATH", tn.parent_path().string() + ":" + std::getenv("PATH"));
    sandbox.set_env("JOV_AUTO_COMPILE_WORKFLOWS", "1");
    ASSERT_EQ(sandbox.run({"init"}).status, 0);
    const fs::path other = r / "other";
    fs::create_directories(other);
    if (c.other_project) {
      ASSERT_EQ(sandbox.run_in(other, {"init"}).status, 0);
    }

    std::string err;
    if (c.namespaced) {
      // The namespace ends with its first process, and everything in it: the statuses and what the next command
      // said are left in files.
      const ProcessResult both = start(sandbox, "/usr/bin/unshare",
                                       {"--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
                                        "\"$JOV\" add flows/deploy.md --workflow; echo $? > \"$R/add\"\n"
                                        "while [ ! -s \"$HELPER\" ]; do sleep 0.02; done\n"
                                        "\"$JOV\" scope default local 2> \"$R/err\"; echo $? > \"$R/next\"\n"})
                                     .get();
      ASSERT_EQ(both.status, 0) << both.err;
      EXPECT_EQ(slurp(r / "add"), fmt::format("{}\n", 128 + SIGKILL));
      EXPECT_EQ(slurp(r / "next"), "0\n") << slurp(r / "err");
      err = slurp(r / "err");
    } else {
      EXPECT_TRUE(start(sandbox, jov::test::jov_binary(), {"add", "flows/deploy.md", "--workflow"}).get().signaled);
      const std::optional<std::string> helper_line = wait_for_line(helper);
      ASSERT_TRUE(helper_line) << "the helper never started";
      const ProcessResult next =
          sandbox.run_in(c.other_project ? other : sandbox.project(), {"scope", "default", "local"});
      EXPECT_EQ(next.status, 0) << next.err;
      err = next.err;
      const pid_t helper_pid = std::stoi(*helper_line);
      const pid_t own_pid = std::stoi(slurp(helper.string() + ".own"));
      EXPECT_FALSE(runs(helper_pid));
      EXPECT_FALSE(runs(own_pid));
      if (runs(helper_pid)) ::kill(-helper_pid, SIGKILL);
      if (runs(own_pid)) ::kill(own_pid, SIGKILL);
    }
    EXPECT_EQ(err.find("Waiting"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(helper.string() + ".ended")) << "the next command waited until the helper ended";
  }
}

// A list of what a stopped run started (a damaged file) names, with its pid and start time right, the leader of jov's
// process group (the shell that ran it, which jov descends from), jov's parent, or jov itself. The next changing
// command signals none of them, nor its group: it goes on, and each runs on, with the process beside jov in its
// group. Before, jov sent SIGTERM to its own process group, ending the shell that ran it and itself, or to the
// process named.
TEST(StoppedRunsProcessesE2E, AStoppedRunsListNeverMakesJovSignalItselfItsLineOrItsGroup) {
  enum class Named { Leader, Parent, Itself };
  struct Case {
    std::string name;
    Named named;
  };
  const std::vector<Case> cases = {{"the leader of jov's group, which it descends from", Named::Leader},
                                   {"jov's parent", Named::Parent},
                                   {"jov itself", Named::Itself}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JovSandbox sandbox;
    ASSERT_EQ(sandbox.run({"init"}).status, 0);
    const fs::path r = sandbox.root();
    sandbox.set_env("R", r.string());
    if (c.named == Named::Itself) sandbox.set_env("EXEC", "1");
    // A session and a group of their own, led by the outer shell: a signal to the group reaches no test process.
    auto run = start(
        sandbox, "/usr/bin/setsid",
        {"/bin/sh", "-c",
         "echo $$ > \"$R/leader\"\nsleep 120 </dev/null >/dev/null 2>&1 &\necho $! > \"$R/member\"\n"
         "/bin/sh -c 'echo $$ > \"$R/parent.tmp\" && mv \"$R/parent.tmp\" \"$R/parent\"; "
         "while [ ! -e \"$R/go\" ]; do sleep 0.02; done; [ -n \"$EXEC\" ] && exec \"$@\"; \"$@\"; "
         "echo \"parent saw $?\"' sh \"$@\"\necho \"leader saw $?\"\n",
         "sh", jov::test::jov_binary().string(), "scope", "default", "local"});
    ASSERT_TRUE(wait_for_line(r / "parent")) << "the shells never started";
    const auto pid_in = [&](const char* file) { return static_cast<pid_t>(std::stoi(slurp(r / file))); };
    const pid_t named = c.named == Named::Leader ? pid_in("leader") : pid_in("parent");
    const std::string stat = slurp(fs::path("/proc") / std::to_string(named) / "stat");
    std::vector<std::string> fields;
    for (size_t at = stat.rfind(')') + 2; at < stat.size();) {
      const size_t end = std::min(stat.find(' ', at), stat.size());
      fields.push_back(stat.substr(at, end - at));
      at = end + 1;
    }
    ASSERT_GT(fields.size(), 19u);
    std::string boot = slurp("/proc/sys/kernel/random/boot_id");
    while (!boot.empty() && boot.back() == '\n') boot.pop_back();
    struct stat ns {};
    ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
    const fs::path children = sandbox.state_home() / "jov" / "children";
    fs::create_directories(children);
    fs::permissions(sandbox.state_home() / "jov", fs::perms::owner_all);
    fs::permissions(children, fs::perms::owner_all);
    jov::test::spill(children / "planted.pids",
                     fmt::format("jov started processes 1\nboot {}\npidns {}:{}\n{} {}\n", boot,
                                 static_cast<unsigned long long>(ns.st_dev), static_cast<unsigned long long>(ns.st_ino),
                                 named, fields[19]));
    jov::test::spill(r / "go", "");

    const ProcessResult done = run.get();
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_NE(done.out.find("leader saw 0\n"), std::string::npos) << done.out << done.err;
    if (c.named != Named::Itself) {
      EXPECT_NE(done.out.find("parent saw 0\n"), std::string::npos) << done.out << done.err;
    }
    const pid_t member = pid_in("member");
    EXPECT_TRUE(runs(member)) << "the process beside jov was ended";
    ::kill(member, SIGKILL);
  }
}

// A stopped run left its list (it took the project's lock and was killed), then a program of the user's own takes the
// lock (`flock .jov-project.lock sh -c …`) and `flock` itself is killed: its child holds the lock for a process that
// has ended, which is not the stopped run. The next changing command signals nothing: it says who holds the lock,
// that the process that took it has ended, and what the user can do, and goes on once the child lets go. Before, it
// said the child was "not a jov process" and no more.
TEST(StoppedRunsProcessesE2E, ALockTheUsersProgramTookIsNeverTakenForAStoppedRuns) {
  JovSandbox sandbox;
  const fs::path r = sandbox.root();
  sandbox.set_env("R", r.string());
  sandbox.write_file("flows/deploy.md", "# deploy\n");
  const fs::path tn = sandbox.write_file("../bin/tn", "#!/bin/sh\nkill -9 $PPID\nexec sleep 600\n");
  fs::permissions(tn, fs::perms::owner_all);
  sandbox.set_env("PATH", tn.parent_path().string() + ":" + std::getenv("PATH"));
  sandbox.set_env("JOV_AUTO_COMPILE_WORKFLOWS", "1");
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  EXPECT_TRUE(sandbox.run({"add", "flows/deploy.md", "--workflow"}).signaled);

  auto user = start(sandbox, "/bin/sh",
                    {"-c", "echo $$ > \"$R/flock.pid\"; exec flock .jov-project.lock sh -c "
                           "'echo $$ > \"$R/held\"; i=0; while [ ! -e \"$R/go\" ] && [ $i -lt 1200 ]; do "
                           "i=$((i+1)); sleep 0.05; done; echo by-itself > \"$R/finished\"' "
                           "</dev/null >/dev/null 2>&1"});
  const std::optional<std::string> held = wait_for_line(r / "held");
  ASSERT_TRUE(held) << "the user's program never took the lock";
  ASSERT_EQ(::kill(std::stoi(slurp(r / "flock.pid")), SIGKILL), 0);
  EXPECT_TRUE(user.get().signaled);
  const pid_t holder = std::stoi(*held);

  auto next = start(sandbox, "/bin/sh",
                    {"-c", "exec \"$@\" 2> \"$R/err\"", "sh", jov::test::jov_binary().string(), "scope", "default",
                     "local"});
  const bool said = eventually([&] { return slurp(r / "err").find("Waiting") != std::string::npos; });
  jov::test::spill(r / "go", "");
  EXPECT_TRUE(said);
  EXPECT_EQ(next.get().status, 0) << slurp(r / "err");
  EXPECT_EQ(slurp(r / "finished"), "by-itself\n") << "the user's program was signalled";
  EXPECT_EQ(slurp(r / "err"),
            fmt::format("Waiting for process {} (sh -c echo $$ > \"$R/held\"; i=0; while [ ! -e \"$R/go\" ] && [ $i "
                        "-lt 1200 ]; do i=$((i+1)); sleep 0.05; done; echo by-itself > \"$R/finished\") to let go of "
                        ".jov-project.lock: it inherited the lock from process {}, which has ended; end it, or stop "
                        "this command\n\u2713 took back a stopped add of workflow `deploy`\n",
                        holder, std::stoi(slurp(r / "flock.pid"))));
}

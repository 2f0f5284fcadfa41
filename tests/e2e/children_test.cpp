// What jov starts ends with it, and only what it started. A signal to jov ends the host CLI and what it started,
// never a process that stood beside jov before (a shell's job, an orphan jov adopted as a container's first process).
// A kill -9 of jov leaves nothing running that writes after the next run: the child dies with jov, and what the child
// started (which holds the run's locks) is ended by the next changing command before it settles; a process that is
// not jov's holding a lock is named while the command waits for it. What the host CLI leaves behind is reaped as it
// ends. A reader of jov's output that goes away (`| head -1`) ends a change as a signal
// does: taken back whole, and jov ends by SIGPIPE.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "change_support.hpp"
#include "children_support.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"

using jov::test::FakeVestrel;
using jov::test::can_unshare_pid;
using jov::test::eventually;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::ProcessSpec;
using jov::test::runs;
using jov::test::slurp;
using jov::test::snapshot;
using jov::test::start;
using jov::test::wait_for_line;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The jov process running in `cwd`, whichever process started it.
std::optional<pid_t> jov_in(const fs::path& cwd) {
  const fs::path binary = fs::canonical(jov::test::jov_binary());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) != binary || ec) continue;
    if (fs::read_symlink(entry.path() / "cwd", ec) == fs::canonical(cwd) && !ec) return std::stoi(name);
  }
  return std::nullopt;
}

constexpr const char* kIndexWithLint = R"({"plugins": [{"name": "lint", "version": "1.0.0"}]})";

}  // namespace

// A process that stood beside jov before it started the host CLI gets nothing when a SIGTERM ends jov's add, whether
// it is a job of the shell that exec'd jov (so jov's own child) or an orphan jov adopted as a pid namespace's first
// process. It says so in a log when it is asked to end. Before, both were sent SIGTERM, then SIGKILL.
TEST(ChildrenE2E, ASignalEndsWhatJovStartedAndNothingBesideIt) {
  struct Case {
    std::string name;
    bool first_process;
  };
  const std::vector<Case> cases = {{"a job of the shell that exec'd jov", false},
                                   {"an orphan adopted by jov as a pid namespace's first process", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.first_process && !can_unshare_pid()) {
      std::fprintf(stderr, "skipped: can't make a pid namespace with its own /proc here\n");
      continue;
    }
    JovSandbox sandbox;
    FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    FakeVestrel::Reply slow;
    slow.sleep_seconds = 300;
    slow.writes = {{".vestrel/plugin-index.json", kIndexWithLint}};
    vestrel.on("install", "lint@mk", slow);
    ASSERT_EQ(sandbox.run({"init"}).status, 0);
    const std::string lock = sandbox.read_file("jov.lock");
    const fs::path log = sandbox.root() / "bystander.log";
    sandbox.set_env("LOG", log.string());

    const std::string bystander =
        R"(sh -c 'trap "echo TERM >> \"\$LOG\"" TERM; echo $$ > "$LOG.pid"; while :; do sleep 0.2; done' )"
        R"(</dev/null >/dev/null 2>&1)";
    const std::string script = (c.first_process ? "(" + bystander + " &)" : bystander + " &") +
                               "\nwhile [ ! -s \"$LOG.pid\" ]; do sleep 0.05; done\nexec \"$@\"\n";
    std::vector<std::string> args = {"-c", script, "sh", jov::test::jov_binary().string(), "add", "lint@mk",
                                     "--plugin"};
    fs::path program = "/bin/sh";
    if (c.first_process) {
      args.insert(args.begin(), {"--pid", "--fork", "--mount-proc", "/bin/sh"});
      program = "/usr/bin/unshare";
    }
    auto run = start(sandbox, program, args);
    ASSERT_TRUE(eventually([&] { return !vestrel.calls().empty(); })) << "the host CLI never started";
    const std::optional<pid_t> jov = jov_in(sandbox.project());
    ASSERT_TRUE(jov);
    ASSERT_EQ(::kill(*jov, SIGTERM), 0);
    const ProcessResult r = run.get();
    if (!c.first_process) {
      EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    }
    EXPECT_EQ(slurp(log), "") << "the bystander was asked to end";
    EXPECT_EQ(sandbox.read_file("jov.lock"), lock);
    EXPECT_FALSE(fs::exists(sandbox.home() / ".vestrel/plugin-index.json"));
    if (!c.first_process) {
      // It outlives jov (a pid namespace's processes end with its first one).
      const pid_t pid = std::stoi(slurp(fs::path(log.string() + ".pid")));
      EXPECT_TRUE(runs(pid));
      ::kill(pid, SIGKILL);
    }
  }
}

// kill -9 of jov while its child runs, then the next changing command at once, and the files looked at again once
// the child would have written. The workflow compiler (a shell that waits, then writes over the user's own file at
// its output path) dies with jov; the host CLI's uninstall leaves a background child of its own that removes the
// plug-in's directory later, and that child holds the run's locks, so the next `sync` ends it (or, had the run not
// seen it yet, waits for it) before it settles and installs. Before, the next command settled at once and the orphan wrote afterwards: over the user's file, and
// over the bundle `sync` had just put back.
TEST(ChildrenE2E, AKilledRunLeavesNothingThatWritesAfterTheNextRun) {
  // The children write once the next command has returned (the test says so with this file), and after
  // kBound seconds at the latest.
  constexpr unsigned kBound = 5;

  {
    SCOPED_TRACE("the workflow compiler");
    JovSandbox sandbox;
    ASSERT_EQ(sandbox.run({"init"}).status, 0);
    sandbox.write_file("flows/deploy.md", "# deploy\n");
    sandbox.write_file(".tarnel/workflows/deploy.lock.yml", "MY OWN OUTPUT\n");
    const fs::path started = sandbox.root() / "tn-started";
    const fs::path next_done = sandbox.root() / "next-done";
    const fs::path tn = sandbox.write_file(
        "../bin/tn",
        fmt::format("#!/bin/sh\necho $PPID > '{0}.tmp' && mv '{0}.tmp' '{0}'\n"
                    "i=0; while [ ! -e '{1}' ] && [ $i -lt {2} ]; do i=$((i+1)); sleep 0.05; done\n"
                    "echo compiled > \"${{3%.md}}.lock.yml\"\n",
                    started.string(), next_done.string(), kBound * 20));
    fs::permissions(tn, fs::perms::owner_all);
    sandbox.set_env("PATH", tn.parent_path().string() + ":" + std::getenv("PATH"));
    sandbox.set_env("JOV_AUTO_COMPILE_WORKFLOWS", "1");
    const std::string lock = sandbox.read_file("jov.lock");

    auto add = start(sandbox, jov::test::jov_binary(), {"add", "flows/deploy.md", "--workflow"});
    const std::optional<std::string> compiler = wait_for_line(started);
    ASSERT_TRUE(compiler) << "the compiler never started";
    ASSERT_EQ(::kill(std::stoi(*compiler), SIGKILL), 0);
    EXPECT_TRUE(add.get().signaled);

    const ProcessResult next = sandbox.run({"scope", "default", "local"});
    EXPECT_EQ(next.status, 0) << next.err;
    jov::test::spill(next_done, "");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(slurp(sandbox.project() / ".tarnel/workflows/deploy.lock.yml"), "MY OWN OUTPUT\n");
    EXPECT_EQ(sandbox.read_file("jov.lock"), lock);
  }
  {
    SCOPED_TRACE("the host CLI's uninstall and its background child");
    JovSandbox sandbox;
    FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    sandbox.write_file("src/lint/plugin.json", R"({"name": "lint"})");
    sandbox.write_file("src/lint/commands/run.md", "run\n");
    FakeVestrel::Reply install;
    install.writes = {{".vestrel/plugin-index.json", kIndexWithLint}};
    vestrel.on("install", "lint@mk", install);
    // The host keeps its plug-ins where the bundle goes: its uninstall takes the directory, from a background
    // child of its own, later.
    const fs::path next_done = sandbox.root() / "next-done";
    FakeVestrel::Reply late;
    late.late_seconds = kBound;
    late.late_until = next_done.string();
    late.removes = {".vestrel/plugins/lint"};
    vestrel.on("uninstall", "lint", late);
    ASSERT_EQ(sandbox.run({"init"}).status, 0);
    ASSERT_EQ(sandbox.run({"add", "lint@mk", "--plugin"}).status, 0);

    auto add = start(sandbox, jov::test::jov_binary(), {"add", "./src/lint", "--plugin", "--scope", "global"});
    ASSERT_TRUE(eventually([&] { return vestrel.late_child_started(); })) << "the uninstall never started";
    const std::optional<pid_t> jov = vestrel.caller();
    ASSERT_TRUE(jov);
    ASSERT_EQ(::kill(*jov, SIGKILL), 0);
    EXPECT_TRUE(add.get().signaled);

    FakeVestrel::Reply gone;
    gone.writes = {{".vestrel/plugin-index.json", R"({"plugins": []})"}};
    gone.removes = {".vestrel/plugins/lint"};
    vestrel.on("uninstall", "lint", gone);
    const ProcessResult sync = sandbox.run({"sync"});
    ASSERT_EQ(sync.status, 0) << sync.err;
    jov::test::spill(next_done, "");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(slurp(sandbox.home() / ".vestrel/plugins/lint/commands/run.md"), "run\n");
    const ProcessResult doctor = sandbox.run({"doctor"});
    EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  }
}

// A `sync` whose host CLI leaves a short-lived process behind at each plug-in step (a background helper, orphaned at
// once, so jov adopts it): each step's CLI waits until the helper has ended and sees whether its parent reaped it.
// Before, every one stayed a zombie for the rest of the run.
TEST(ChildrenE2E, WhatTheHostCliLeavesBehindIsReapedAsItEnds) {
  JovSandbox sandbox;
  FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
  sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
  FakeVestrel::Reply install;
  install.writes = {{".vestrel/plugin-index.json",
                     R"({"plugins": [{"name": "fmt", "version": "1.0.0"}, {"name": "lint", "version": "1.0.0"}]})"}};
  // The helper's state once it has ended: "gone" when reaped, else what /proc shows (Z), after up to 20 s.
  install.then = R"SH(
( sleep 0.3 >/dev/null 2>&1 & echo $! > "$d/helper.$$" )
h=$(cat "$d/helper.$$"); i=0; s=R
while [ $i -lt 400 ]; do
  s=$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$h/stat" 2>/dev/null)
  [ -z "$s" ] && s=gone && break
  i=$((i+1)); sleep 0.05
done
echo "$s" >> "$d/helpers"
)SH";
  vestrel.on("install", "fmt@mk", install);
  vestrel.on("install", "lint@mk", install);
  sandbox.write_file("jov.toml", "[plugins]\nfmt = \"fmt@mk\"\nlint = \"lint@mk\"\n");
  const ProcessResult sync = sandbox.run({"sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(slurp(sandbox.root() / "fake-vestrel/helpers"), "gone\ngone\n");
}

// `jov add … 2>&1 | head -1`, a real pipe: head takes the first line and goes, and the host CLI's install (which
// waits until nobody reads the pipe any more) then ends; jov's next line finds the pipe closed. The add is taken back
// whole (jov.toml and jov.lock as they were, the host's install undone) and jov ends by SIGPIPE, as the tools of a
// shell pipeline do. Before, SIGPIPE ended jov at that write, with jov.toml already naming the plug-in.
TEST(ChildrenE2E, AClosedOutputPipeTakesTheAddBackWhole) {
  JovSandbox sandbox;
  FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
  sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
  const fs::path go = sandbox.root() / "reader-gone";
  sandbox.set_env("GO", go.string());
  sandbox.set_env("FIRST", (sandbox.root() / "first-line").string());
  FakeVestrel::Reply install;
  install.writes = {{".vestrel/plugin-index.json", kIndexWithLint}};
  install.then = "i=0; while [ ! -e \"$GO\" ] && [ $i -lt 1200 ]; do i=$((i+1)); sleep 0.05; done\n";
  vestrel.on("install", "lint@mk", install);
  FakeVestrel::Reply uninstall;
  uninstall.writes = {{".vestrel/plugin-index.json", R"({"plugins": []})"}};
  vestrel.on("uninstall", "lint", uninstall);
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  const std::string manifest = sandbox.read_file("jov.toml");
  const std::string lock = sandbox.read_file("jov.lock");

  ProcessSpec spec{.program = "/bin/bash",
                   .args = {"-c",
                            R"("$@" 2>&1 | ( head -1 > "$FIRST"; exec 0<&-; : > "$GO" ); exit "${PIPESTATUS[0]}")",
                            "bash", jov::test::jov_binary().string(), "add", "lint@mk", "--plugin"},
                   .env = sandbox.environment(),
                   .cwd = sandbox.project(),
                   .timeout = std::chrono::seconds(120)};
  const ProcessResult r = jov::test::run_process(spec);
  EXPECT_EQ(r.status, 128 + SIGPIPE) << r.out << r.err;
  EXPECT_NE(slurp(sandbox.root() / "first-line"), "");
  EXPECT_EQ(sandbox.read_file("jov.toml"), manifest);
  EXPECT_EQ(sandbox.read_file("jov.lock"), lock);
  const auto calls = vestrel.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"plugin", "uninstall", "lint"}));
  const ProcessResult doctor = sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
}

namespace {

// A helper that a child of jov's starts in a session of its own, as a daemon does: it names itself in $HELPER once
// its session is set up, and ends by itself after `seconds`, saying so in $HELPER.ended; asked to end, it ends (with
// the sleep it waits on, which is in its process group).
std::string start_helper(int seconds) {
  return fmt::format(
      "setsid sh -c 'echo $$ > \"$HELPER.tmp\" && mv \"$HELPER.tmp\" \"$HELPER\"; sleep {}; "
      "echo by-itself > \"$HELPER.ended\"' </dev/null >/dev/null 2>&1 &\n",
      seconds);
}

// Whether a file in the state directory's list of what runs started names `pid`.
bool written_down(const JovSandbox& sandbox, pid_t pid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sandbox.state_home() / "jov" / "children", ec))
    if (slurp(entry.path()).find(fmt::format("\n{} ", pid)) != std::string::npos) return true;
  return false;
}

}  // namespace

// kill -9 of jov while the workflow compiler or the host CLI runs, once it has started a helper in a session of its
// own that keeps the killed run's locks; then the next changing command, in the project, or in another project
// (which meets the helper at the host directory's lock). A helper the run has seen is ended, and the command goes
// on without a word about waiting; one killed as soon as it started, which the run may not have seen yet, is ended
// or named while the command waits for it. It never says it waits for another jov. Before, it said it waited for
// another jov process, and waited until the helper ended by itself (for ever, for a daemon).
TEST(ChildrenE2E, AKilledRunsHelperIsEndedByTheNextRun) {
  struct Case {
    std::string name;
    bool host_cli;       // the host CLI's install starts the helper; else the workflow compiler does
    bool other_project;  // the next command runs in another project
    bool seen;           // jov is killed once the run has written the helper down; else as soon as it starts
  };
  const std::vector<Case> cases = {
      {"the workflow compiler's helper, the next command in the project", false, false, true},
      {"the host CLI's helper, the next command in another project", true, true, true},
      {"the workflow compiler's helper, killed as soon as it starts", false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JovSandbox sandbox;
    const fs::path helper = sandbox.root() / "helper";
    sandbox.set_env("HELPER", helper.string());
    // The child starts the helper, then waits for the kill (the parent-death signal ends it with jov). A helper the
    // run may not have seen ends by itself sooner: the next command may wait for it.
    const std::string child_script = start_helper(c.seen ? 30 : 3) + "exec sleep 600\n";
    std::optional<FakeVestrel> vestrel;
    std::vector<std::string> add;
    if (c.host_cli) {
      vestrel.emplace(sandbox.root() / "fake-vestrel");
      sandbox.set_env("JOV_VESTREL_BIN", vestrel->binary().string());
      FakeVestrel::Reply install;
      install.writes = {{".vestrel/plugin-index.json", kIndexWithLint}};
      install.then = child_script;
      vestrel->on("install", "lint@mk", install);
      add = {"add", "lint@mk", "--plugin"};
    } else {
      sandbox.write_file("flows/deploy.md", "# deploy\n");
      const fs::path tn = sandbox.write_file("../bin/tn", "#!/bin/sh\n" + child_script);
      fs::permissions(tn, fs::perms::owner_all);
      sandbox.set_env("PATH", tn.parent_path().string() + ":" + std::getenv("PATH"));
      sandbox.set_env("JOV_AUTO_COMPILE_WORKFLOWS", "1");
      add = {"add", "flows/deploy.md", "--workflow"};
    }
    ASSERT_EQ(sandbox.run({"init"}).status, 0);
    const fs::path other = sandbox.root() / "other";
    fs::create_directories(other);
    if (c.other_project) {
      ASSERT_EQ(sandbox.run_in(other, {"init"}).status, 0);
    }

    auto run = start(sandbox, jov::test::jov_binary(), add);
    const std::optional<std::string> helper_line = wait_for_line(helper);
    ASSERT_TRUE(helper_line) << "the helper never started";
    const pid_t helper_pid = std::stoi(*helper_line);
    // The run looks at what its children started every tenth of a second.
    if (c.seen) eventually([&] { return written_down(sandbox, helper_pid); }, 30s);
    const std::optional<pid_t> jov = jov_in(sandbox.project());
    ASSERT_TRUE(jov);
    ASSERT_EQ(::kill(*jov, SIGKILL), 0);
    EXPECT_TRUE(run.get().signaled);

    const ProcessResult next = sandbox.run_in(c.other_project ? other : sandbox.project(), {"scope", "default", "local"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err.find("Waiting for another jov process"), std::string::npos) << next.err;
    EXPECT_FALSE(runs(helper_pid));
    if (c.seen) {
      EXPECT_EQ(next.err.find("Waiting"), std::string::npos) << next.err;
      EXPECT_FALSE(fs::exists(helper.string() + ".ended")) << "the next command waited until the helper ended";
    } else if (const size_t at = next.err.find("Waiting"); at != std::string::npos) {
      EXPECT_EQ(next.err.substr(at).rfind(fmt::format("Waiting for process {} (sh -c ", helper_pid), 0), 0u)
          << next.err;
    }
    ::kill(-helper_pid, SIGKILL);
  }
}

// A program of the user's own holds the project's lock (`flock .jov-project.lock …`): the next changing command
// names it (its pid and command line) as it waits, signals nothing, and goes on once it lets go. Before, the
// message said it waited for another jov process.
TEST(ChildrenE2E, AProgramThatIsNotJovHoldingTheLockIsNamed) {
  JovSandbox sandbox;
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  const fs::path r = sandbox.root();
  sandbox.set_env("R", r.string());
  auto holder = start(sandbox, "/bin/sh",
                      {"-c", "echo $$ > \"$R/holder.pid\"; exec flock .jov-project.lock sh -c "
                             "': > \"$R/held\"; i=0; while [ ! -e \"$R/go\" ] && [ $i -lt 1200 ]; do "
                             "i=$((i+1)); sleep 0.05; done'"});
  ASSERT_TRUE(eventually([&] { return fs::exists(r / "held"); })) << "the holder never took the lock";
  const pid_t holder_pid = std::stoi(slurp(r / "holder.pid"));

  auto next = start(sandbox, "/bin/sh",
                    {"-c", "exec \"$@\" 2> \"$R/err\"", "sh", jov::test::jov_binary().string(), "scope", "default",
                     "local"});
  const bool said = eventually([&] { return slurp(r / "err").find("Waiting") != std::string::npos; });
  jov::test::spill(r / "go", "");
  EXPECT_TRUE(said);
  EXPECT_EQ(next.get().status, 0) << slurp(r / "err");
  EXPECT_EQ(holder.get().status, 0) << "the holder was signalled";
  EXPECT_EQ(slurp(r / "err"),
            fmt::format("Waiting for process {} (flock .jov-project.lock sh -c : > \"$R/held\"; i=0; while [ ! -e "
                        "\"$R/go\" ] && [ $i -lt 1200 ]; do i=$((i+1)); sleep 0.05; done) to let go of "
                        ".jov-project.lock: it is not a jov process; end it or let it finish, or stop this command\n",
                        holder_pid));
}

// The same helper, started by the host CLI of a run that is alive: the next changing command says it waits for
// another jov process, signals nothing of that run's, and goes on once the run has ended as it should; what the
// host CLI left running then runs on.
TEST(ChildrenE2E, AWaitForALiveRunEndsNothingOfIt) {
  JovSandbox sandbox;
  const fs::path r = sandbox.root();
  const fs::path helper = r / "helper";
  sandbox.set_env("HELPER", helper.string());
  sandbox.set_env("R", r.string());
  FakeVestrel vestrel{r / "fake-vestrel"};
  sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
  FakeVestrel::Reply install;
  install.writes = {{".vestrel/plugin-index.json", kIndexWithLint}};
  install.then = start_helper(120) + "i=0; while [ ! -e \"$R/go\" ] && [ $i -lt 1200 ]; do i=$((i+1)); sleep 0.05; done\n";
  vestrel.on("install", "lint@mk", install);
  ASSERT_EQ(sandbox.run({"init"}).status, 0);

  auto add = start(sandbox, jov::test::jov_binary(), {"add", "lint@mk", "--plugin"});
  const std::optional<std::string> helper_line = wait_for_line(helper);
  ASSERT_TRUE(helper_line) << "the helper never started";
  const pid_t helper_pid = std::stoi(*helper_line);
  eventually([&] { return written_down(sandbox, helper_pid); }, 30s);
  auto next = start(sandbox, "/bin/sh",
                    {"-c", "exec \"$@\" 2> \"$R/err\"", "sh", jov::test::jov_binary().string(), "scope", "default",
                     "local"});
  const bool said = eventually([&] { return slurp(r / "err").find("Waiting") != std::string::npos; });
  jov::test::spill(r / "go", "");
  EXPECT_TRUE(said);
  const ProcessResult added = add.get();
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(next.get().status, 0) << slurp(r / "err");
  EXPECT_EQ(slurp(r / "err"), "Waiting for another jov process to finish (.jov-project.lock is locked)\n");
  EXPECT_TRUE(runs(helper_pid)) << "the live run's helper was ended";
  ::kill(-helper_pid, SIGKILL);
}

// A helper that ignores SIGTERM, left by a killed run; the next changing command is killed too while it gives the
// helper its grace period (its list of the stopped run's processes stays); the one after it kills the helper and
// goes on. Before, none asked the helper to end: each waited for it.
TEST(ChildrenE2E, AHelperThatIgnoresTermIsKilledThoughTheRunEndingItIsKilled) {
  JovSandbox sandbox;
  const fs::path helper = sandbox.root() / "helper";
  sandbox.set_env("HELPER", helper.string());
  sandbox.write_file("flows/deploy.md", "# deploy\n");
  // It says when it is asked to end, and ends by itself after about 30 seconds.
  const fs::path tn = sandbox.write_file(
      "../bin/tn",
      "#!/bin/sh\nsetsid sh -c 'trap \"echo term >> \\\"$HELPER.term\\\"\" TERM; "
      "echo $$ > \"$HELPER.tmp\" && mv \"$HELPER.tmp\" \"$HELPER\"; "
      "i=0; while [ $i -lt 300 ]; do sleep 0.1 & wait; i=$((i+1)); done; echo by-itself > \"$HELPER.ended\"' "
      "</dev/null >/dev/null 2>&1 &\nexec sleep 600\n");
  fs::permissions(tn, fs::perms::owner_all);
  sandbox.set_env("PATH", tn.parent_path().string() + ":" + std::getenv("PATH"));
  sandbox.set_env("JOV_AUTO_COMPILE_WORKFLOWS", "1");
  ASSERT_EQ(sandbox.run({"init"}).status, 0);

  auto add = start(sandbox, jov::test::jov_binary(), {"add", "flows/deploy.md", "--workflow"});
  const std::optional<std::string> helper_line = wait_for_line(helper);
  ASSERT_TRUE(helper_line) << "the helper never started";
  const pid_t helper_pid = std::stoi(*helper_line);
  eventually([&] { return written_down(sandbox, helper_pid); }, 30s);
  std::optional<pid_t> jov = jov_in(sandbox.project());
  ASSERT_TRUE(jov);
  ASSERT_EQ(::kill(*jov, SIGKILL), 0);
  EXPECT_TRUE(add.get().signaled);

  auto ending = start(sandbox, jov::test::jov_binary(), {"scope", "default", "local"});
  const bool asked = eventually([&] { return fs::exists(helper.string() + ".term"); });
  jov = jov_in(sandbox.project());
  if (asked && jov) {
    ASSERT_EQ(::kill(*jov, SIGKILL), 0);
  }
  // Had it given the helper its whole grace period before the kill, it killed the helper itself.
  const ProcessResult killed = ending.get();
  EXPECT_TRUE(asked) << killed.err;

  const ProcessResult next = sandbox.run({"scope", "default", "local"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err.find("Waiting"), std::string::npos) << next.err;
  EXPECT_FALSE(runs(helper_pid));
  EXPECT_FALSE(fs::exists(helper.string() + ".ended")) << "the next command waited until the helper ended";
  ::kill(-helper_pid, SIGKILL);
}

// Runs that a signal ends. A child that jov started (the workflow compiler, the host CLI), and what that child
// started, are ended before jov puts back what it set aside, so that nothing they would still write lands
// afterwards: whatever moment the signal comes at around the child's start, and on a terminal too. An add that a
// Ctrl-C ends at any rename, with the live display drawing on a terminal, either happened or left everything as it
// stood, and leaves none of jov's temporaries.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "change_support.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"
#include "support/terminal_screen.hpp"

using jov::core::AssetKind;
using jov::core::Scope;
using jov::test::FakeVestrel;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::ProcessSpec;
using jov::test::slurp;
using jov::test::snapshot;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kStrace = "/usr/bin/strace";

// What the line that ends a run a signal stopped says of the change: it stands, or it did not happen.
constexpr const char* kAddStands = "Interrupted: the add was recorded in jov.lock and stands";
constexpr const char* kStoppedBefore = "Interrupted: the run stopped before it finished";

// `jov <args>` in the sandbox under strace, which writes the calls `call` makes to `log` and, when `inject` is
// given, puts that fault on the call (its `when=` counts the calls of the thread that runs the command).
ProcessSpec traced(const JovSandbox& sandbox, const std::vector<std::string>& args, const std::string& call,
                   const std::string& inject = "", const fs::path& log = "/dev/null") {
  ProcessSpec spec{.program = kStrace,
                   .args = {"-f", "-qq", "-o", log.string(), "-e", "trace=" + call},
                   .env = sandbox.environment(),
                   .cwd = sandbox.project(),
                   .timeout = std::chrono::seconds(120)};
  if (!inject.empty()) spec.args.insert(spec.args.end(), {"-e", "inject=" + call + ":" + inject});
  spec.args.push_back(jov::test::jov_binary().string());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // The leak checker can't run in a traced process.
  std::erase_if(spec.env, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
  spec.env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  return spec;
}

// The lines of a strace log that the thread running the command wrote (the one that writes jov.toml; else the
// first one traced), without the pid.
std::vector<std::string> command_calls(const fs::path& log) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(slurp(log));
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) lines.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  if (lines.empty()) return {};
  std::string pid = lines.front().first;
  for (const auto& [who, call] : lines)
    if (call.find("jov.toml") != std::string::npos) {
      pid = who;
      break;
    }
  std::vector<std::string> out;
  for (const auto& [who, call] : lines)
    if (who == pid) out.push_back(call);
  return out;
}

// How long the slow children take before they write: the checks look again once this has passed.
constexpr auto kChildDelay = std::chrono::seconds(2);

// Names jov gives its own temporaries: staging and set-aside directories, lock files, and files written through a
// temporary sibling.
std::vector<std::string> jov_temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.starts_with(".jov") || name.ends_with(".tmp")) out.push_back(it->path());
  }
  return out;
}

class InterruptedChildE2E : public ::testing::Test {
 protected:
  JovSandbox sandbox;

  // Runs jov with `args`, sends SIGTERM to it once `started` names it (the child it started is running), and
  // returns the run with the moment the child started.
  std::pair<ProcessResult, Clock::time_point> terminate_while_child_runs(
      const std::vector<std::string>& args, const std::function<std::optional<pid_t>()>& started) {
    auto run = std::async(std::launch::async, [&] {
      return jov::test::run_process(ProcessSpec{.program = jov::test::jov_binary(), .args = args,
                                                .env = sandbox.environment(), .cwd = sandbox.project(),
                                                .timeout = std::chrono::seconds(60)});
    });
    std::optional<pid_t> pid;
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (!(pid = started()) && Clock::now() < give_up &&
           run.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    const auto at = Clock::now();
    if (!pid) ADD_FAILURE() << "the child never started";
    else EXPECT_EQ(::kill(*pid, SIGTERM), 0);
    return {run.get(), at};
  }
};

// The workflow compiler takes 2 s and then writes its output over the user's own file at that path: a SIGTERM to
// jov meanwhile ends the compiler, so the user's file stands after jov has gone and after the 2 s.
TEST_F(InterruptedChildE2E, TheWorkflowCompilerDoesNotWriteAfterThePutBack) {
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  sandbox.write_file("flows/deploy.md", "# deploy\n");
  sandbox.write_file(".tarnel/workflows/deploy.lock.yml", "MY OWN OUTPUT\n");
  const fs::path started = sandbox.root() / "tn-started";
  const fs::path tn = sandbox.write_file(
      "../bin/tn", fmt::format("#!/bin/sh\necho $PPID > '{0}.tmp' && mv '{0}.tmp' '{0}'\nsleep {1}\n"
                               "echo compiled > \"${{3%.md}}.lock.yml\"\n",
                               started.string(), kChildDelay.count()));
  fs::permissions(tn, fs::perms::owner_all);
  sandbox.set_env("PATH", tn.parent_path().string() + ":" + std::getenv("PATH"));
  sandbox.set_env("JOV_AUTO_COMPILE_WORKFLOWS", "1");
  const auto tarnel = snapshot(sandbox.project() / ".tarnel");
  const std::string lock = sandbox.read_file("jov.lock");

  auto [r, at] = terminate_while_child_runs({"add", "flows/deploy.md", "--workflow"}, [&]() -> std::optional<pid_t> {
    const std::optional<std::string> line = jov::test::wait_for_line(started, std::chrono::milliseconds(0));
    if (!line) return std::nullopt;
    return static_cast<pid_t>(std::stol(*line));
  });
  EXPECT_TRUE(r.signaled) << r.err;
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "once the compiler would have written" : "as jov ends");
    if (later) std::this_thread::sleep_until(at + kChildDelay + std::chrono::seconds(1));
    EXPECT_EQ(slurp(sandbox.project() / ".tarnel/workflows/deploy.lock.yml"), "MY OWN OUTPUT\n");
    EXPECT_EQ(snapshot(sandbox.project() / ".tarnel"), tarnel);
    EXPECT_EQ(sandbox.read_file("jov.lock"), lock);
    EXPECT_EQ(jov_temporaries(sandbox.project()), std::vector<std::string>{});
  }
}

// The host CLI's install takes 2 s and then lists the plug-in in the host's index: a SIGTERM to jov meanwhile ends
// it, so the host never gets the plug-in of an add that did not happen.
TEST_F(InterruptedChildE2E, TheHostCliDoesNotInstallAfterThePutBack) {
  FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
  sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
  FakeVestrel::Reply slow;
  slow.writes = {{".vestrel/plugin-index.json", R"({"plugins": [{"name": "lint", "version": "1.0.0"}]})"}};
  slow.sleep_seconds = static_cast<unsigned>(kChildDelay.count());
  vestrel.on("install", "lint@mk", slow);
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  const auto home = snapshot(sandbox.home());
  const std::string lock = sandbox.read_file("jov.lock");

  auto [r, at] = terminate_while_child_runs({"add", "lint@mk", "--plugin"}, [&]() -> std::optional<pid_t> {
    for (const auto& call : vestrel.calls())
      if (call == std::vector<std::string>{"plugin", "install", "lint@mk"}) return vestrel.caller();
    return std::nullopt;
  });
  EXPECT_TRUE(r.signaled) << r.err;
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "once the host CLI would have installed" : "as jov ends");
    if (later) std::this_thread::sleep_until(at + kChildDelay + std::chrono::seconds(1));
    EXPECT_EQ(snapshot(sandbox.home()), home);
    EXPECT_EQ(sandbox.read_file("jov.lock"), lock);
    EXPECT_EQ(jov_temporaries(sandbox.project()), std::vector<std::string>{});
  }
}

// The host CLI's install starts a child of its own in the background, waits for it, and that child lists the
// plug-in in the host's index once the test lets it (after jov has ended; 60 s at the latest), so that however late a
// busy machine delivers the signal, it comes while the child still waits. On a terminal the CLI stays in jov's process group (it may read the
// terminal), and a shell's background child ignores the terminal's Ctrl-C. jov runs as a shell's command would:
// the session's leader (here a shell that outlives jov by 4 s) is not jov, so nothing hangs up on the group when
// jov ends. A SIGTERM sent to jov alone, or a Ctrl-C typed on the terminal, ends the CLI's child as well: nothing is
// installed after jov has taken the add back and gone.
TEST_F(InterruptedChildE2E, OnATerminalWhatTheHostCliStartedEndsWithIt) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGINT ? "Ctrl-C" : "SIGTERM to jov");
    JovSandbox sandbox;
    FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    const fs::path go = sandbox.root() / "let-the-child-write";
    vestrel.on("install", "lint@mk",
               FakeVestrel::Reply{
                   .writes = {{".vestrel/plugin-index.json", R"({"plugins": [{"name": "lint", "version": "1.0.0"}]})"}},
                   .late_seconds = 60,
                   .late_until = go.string()});
    ASSERT_EQ(sandbox.run({"init"}).status, 0);
    const auto home = snapshot(sandbox.home());
    const std::string manifest = sandbox.read_file("jov.toml");
    const std::string lock = sandbox.read_file("jov.lock");

    const jov::test::TerminalRun run = jov::test::run_in_terminal(
        ProcessSpec{.program = "/bin/sh",
                    .args = {"-c", "trap : INT; \"$@\"; echo \"jov ended: $?\"; sleep 4", "sh",
                             jov::test::jov_binary().string(), "add", "lint@mk", "--plugin"},
                    .env = sandbox.environment(),
                    .cwd = sandbox.project(),
                    .timeout = std::chrono::seconds(60)},
        jov::test::TerminalInterrupt{.trigger = "",
                                     .signal = sig,
                                     .delay = std::chrono::milliseconds(0),
                                     .ready = [&] { return vestrel.late_child_started(); },
                                     .target = [&] { return vestrel.caller().value_or(0); }});
    EXPECT_NE(run.bytes.find(fmt::format("jov ended: {}", 128 + sig)), std::string::npos) << run.bytes;
    EXPECT_EQ(sandbox.read_file("jov.toml"), manifest);
    EXPECT_EQ(sandbox.read_file("jov.lock"), lock);
    // A child that outlived jov would write now.
    jov::test::spill(go, "");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(snapshot(sandbox.home()), home);
  }
}

using jov::test::can_trace;

// A host CLI that would run for ten minutes, and how long a run that ends it at once may take at most on a busy
// machine.
constexpr unsigned kLongChild = 600;
constexpr auto kLongChildBound = std::chrono::seconds(120);

// `jov add lint@mk --plugin` under strace in the sandbox, with strace's own arguments before jov's.
ProcessResult traced_plugin_add(const JovSandbox& sandbox, std::vector<std::string> strace_args) {
  ProcessSpec spec{.program = kStrace, .args = {"-f", "-qq"}, .env = sandbox.environment(), .cwd = sandbox.project(),
                   .timeout = kLongChildBound + std::chrono::seconds(60)};
  spec.args.insert(spec.args.end(), strace_args.begin(), strace_args.end());
  spec.args.insert(spec.args.end(), {jov::test::jov_binary().string(), "add", "lint@mk", "--plugin"});
  // The leak checker can't run in a traced process.
  std::erase_if(spec.env, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
  spec.env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  return jov::test::run_process(spec);
}

// A sandbox whose host CLI replies to `plugin install lint@mk` after `seconds`, listing the plug-in.
struct PluginAddScene {
  JovSandbox sandbox;
  FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
  explicit PluginAddScene(unsigned seconds) {
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    vestrel.on("install", "lint@mk",
               FakeVestrel::Reply{
                   .writes = {{".vestrel/plugin-index.json", R"({"plugins": [{"name": "lint", "version": "1.0.0"}]})"}},
                   .sleep_seconds = seconds});
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
  }
};

// One system call of jov's own (its first process) to put a signal on: the Nth call of that name.
struct TracedCall {
  std::string what;
  std::string name;
  int when = 0;
};

// The moments around the host CLI's start, read from a trace of a whole add: the making of the pipes for its output
// and its errors (the last two pipe2 calls before the start), the start itself (the clone3, clone or vfork that
// shares jov's memory, as posix_spawn's does), and the first wait after it (poll).
std::vector<TracedCall> moments_around_the_start(const fs::path& trace) {
  std::ifstream in(trace);
  std::string line;
  std::string jov;
  std::map<std::string, int> counts;
  std::vector<TracedCall> out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string pid;
    std::string call;
    fields >> pid;
    std::getline(fields >> std::ws, call);
    if (jov.empty()) jov = pid;  // the first line is jov's execve
    if (pid != jov) continue;
    const size_t paren = call.find('(');
    if (paren == std::string::npos || call.starts_with("<...")) continue;
    const std::string name = call.substr(0, paren);
    const int n = ++counts[name];
    const bool start = (name == "clone3" || name == "clone") ? call.find("CLONE_VFORK") != std::string::npos
                                                               : name == "vfork";
    if (start && out.empty()) {
      out.push_back({"the pipe for its output", "pipe2", counts["pipe2"] - 1});
      out.push_back({"the pipe for its errors", "pipe2", counts["pipe2"]});
      out.push_back({"its start (" + name + ")", name, n});
    } else if (name == "poll" && out.size() == 3) {
      out.push_back({"the first wait after its start", "poll", n});
    }
  }
  return out;
}

// A SIGTERM that reaches jov at an exact system call around the host CLI's start (strace's injection): while the
// pipes for its output are made, as it starts, as the wait for it begins. The CLI takes ten minutes; jov starts it
// not at all or ends it at once, and ends by the signal long before the CLI would have finished, with the add taken
// back. Before, a signal recorded before the start was never looked at while the child ran: the add took the CLI's
// whole time. The bound is generous, so that a busy machine can't break it.
TEST(InterruptedChildStartE2E, ASignalAroundTheHostCliStartEndsItAtOnce) {
  if (!can_trace()) GTEST_SKIP() << "strace is not installed or can't trace a child here";
  std::vector<TracedCall> moments;
  {
    const PluginAddScene quick(0);
    const fs::path trace = quick.sandbox.root() / "trace";
    const ProcessResult r = traced_plugin_add(
        quick.sandbox, {"-o", trace.string(), "-e", "trace=pipe2,clone,clone3,vfork,poll"});
    ASSERT_EQ(r.status, 0) << r.err;
    moments = moments_around_the_start(trace);
    ASSERT_EQ(moments.size(), 4u) << slurp(trace);
  }
  for (const TracedCall& at : moments) {
    SCOPED_TRACE(fmt::format("SIGTERM at {}: {} call {}", at.what, at.name, at.when));
    const PluginAddScene scene(kLongChild);
    const auto home = snapshot(scene.sandbox.home());
    const std::string manifest = scene.sandbox.read_file("jov.toml");
    const std::string lock = scene.sandbox.read_file("jov.lock");
    const auto start = Clock::now();
    const ProcessResult r = traced_plugin_add(
        scene.sandbox, {"-o", "/dev/null", "-e", "trace=" + at.name, "-e",
                        fmt::format("inject={}:signal=TERM:when={}", at.name, at.when)});
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_LT(took, kLongChildBound) << r.err;
    EXPECT_EQ(snapshot(scene.sandbox.home()), home);
    EXPECT_EQ(scene.sandbox.read_file("jov.toml"), manifest);
    EXPECT_EQ(scene.sandbox.read_file("jov.lock"), lock);
  }
}

// The host CLI's install leaves a chain of helpers behind it, in a session of their own: one that waits for one that
// waits for a long sleep, each writing a mark in the host's directory as soon as what it waits for has ended. A
// SIGTERM to jov ends them all, and outside the CLI's group jov signals each of them on its own: strace holds jov a
// moment at each signal it sends. Before, a helper whose
// child got its SIGTERM first went on and wrote its mark before its own signal came (a host CLI's helper that lists
// the plug-in once its own child is done). Now none of them writes, and none runs once jov has gone.
TEST(InterruptedChildFamilyE2E, NoHelperSeesAnotherEndBeforeItsOwnSignalComes) {
  if (!can_trace()) GTEST_SKIP() << "strace is not installed or can't trace a child here";
  JovSandbox sandbox;
  const fs::path dir = sandbox.root() / "helpers";
  const fs::path pids = dir / "pids";
  const fs::path jov_pid = dir / "jov";
  const auto script = [&](const std::string& name, const std::string& body) {
    const fs::path path = sandbox.write_file("../helpers/" + name, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  const std::string inner = script("inner", fmt::format("echo $$ >> '{}'\nsleep 600\necho > \"$HOME/inner-went-on\"\n",
                                                        pids.string()));
  const std::string outer = script("outer", fmt::format("echo $$ >> '{}'\n'{}' &\nwait\necho > \"$HOME/outer-went-on\"\n",
                                                        pids.string(), inner));
  const std::string cli = script(
      "vestrel", fmt::format("[ \"$1 $2\" = 'plugin install' ] || exit 0\n"
                             "echo $PPID > '{0}.tmp' && mv '{0}.tmp' '{0}'\n"
                             "echo $$ >> '{1}'\nsetsid '{2}' &\nwait\necho > \"$HOME/cli-went-on\"\n",
                             jov_pid.string(), pids.string(), outer));
  sandbox.set_env("JOV_VESTREL_BIN", cli);
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  const auto home = snapshot(sandbox.home());

  auto run = std::async(std::launch::async, [&] {
    return jov::test::traced(sandbox, "kill,pidfd_send_signal", {"add", "lint@mk", "--plugin"}, "delay_exit=100000");
  });
  const auto lines = [&] {
    const std::string text = slurp(pids);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (lines() < 3 && Clock::now() < give_up && run.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  ASSERT_EQ(lines(), 3u) << "the helpers never started";
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(slurp(jov_pid))), SIGTERM), 0);
  const ProcessResult r = run.get();
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_EQ(snapshot(sandbox.home()), home);
  std::istringstream listed(slurp(pids));
  for (std::string pid; std::getline(listed, pid);) {
    const std::string stat = slurp(fs::path("/proc") / pid / "stat");
    const size_t close = stat.rfind(')');
    EXPECT_TRUE(close == std::string::npos || stat.compare(close, 3, ") Z") == 0) << "still runs: " << stat;
  }
}

// A SIGINT delivered to jov at its Nth rename (strace's injection, at an exact system call), while the live display
// draws on a terminal, during an add whose install path holds 100 files of the user's own: the add either happened
// (jov.lock records it and the source's files stand) or did not (all 100 user files stand with their bytes, jov.lock
// as it was); no temporary of jov's is left, and the run ends by SIGINT. The values of N are spread over the add's
// renames: jov.toml into place, the user's files set aside one by one, jov.lock into place (102 renames in all).
TEST(InterruptedAddE2E, ASignalAtAnyRenameWithTheLiveDisplayLeavesOneStateOrTheOther) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  constexpr int kFiles = 100;
  for (const int when : {2, 17, 38, 59, 80, 101, 102}) {
    SCOPED_TRACE(fmt::format("SIGINT at rename {}", when));
    JovSandbox sandbox;
    sandbox.unset_env("NO_COLOR");
    sandbox.set_env("JOV_PROGRESS", "rich");
    ASSERT_EQ(sandbox.run({"init"}).status, 0);
    sandbox.write_file("src/s/SKILL.md", "---\nname: s\n---\n");
    std::map<std::string, std::string> mine;
    for (int i = 1; i <= kFiles; ++i) {
      sandbox.write_file(fmt::format("src/s/n{}.md", i), fmt::format("new{}\n", i));
      mine[fmt::format("n{}.md", i)] = fmt::format("MINE{}\n", i);
      sandbox.write_file(fmt::format(".tarnel/skills/s/n{}.md", i), mine[fmt::format("n{}.md", i)]);
    }
    const std::string lock = sandbox.read_file("jov.lock");

    std::vector<std::string> env = sandbox.environment();
    // The leak checker can't run in a traced process.
    std::erase_if(env, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
    env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    const jov::test::TerminalRun run = jov::test::run_in_terminal(ProcessSpec{
        .program = "/usr/bin/strace",
        .args = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat", "-e",
                 fmt::format("inject=renameat:signal=INT:when={}", when), jov::test::jov_binary().string(), "add",
                 "./src/s", "--skill"},
        .env = env,
        .cwd = sandbox.project(),
        .timeout = std::chrono::seconds(60)});
    EXPECT_EQ(run.status, 128 + SIGINT) << run.bytes;
    jov::test::TerminalScreen screen;
    screen.feed(run.bytes);
    EXPECT_EQ(screen.text().find("Failed"), std::string::npos) << screen.text();

    const auto installed = snapshot(sandbox.project() / ".tarnel/skills/s");
    const std::string now = sandbox.read_file("jov.lock");
    // The last line says whether the add stands.
    EXPECT_NE(screen.text().find(now != lock ? kAddStands : kStoppedBefore), std::string::npos) << screen.text();
    if (now != lock) {
      const auto records = jov::test::read_lock(sandbox).of(jov::core::AssetKind::Skill);
      ASSERT_EQ(records.size(), 1u) << now;
      EXPECT_EQ(records.front().name, "s");
      std::map<std::string, std::string> added{{"SKILL.md", "---\nname: s\n---\n"}};
      for (int i = 1; i <= kFiles; ++i) added[fmt::format("n{}.md", i)] = fmt::format("new{}\n", i);
      EXPECT_EQ(installed, added);
    } else {
      EXPECT_EQ(installed, mine);
    }
    EXPECT_EQ(jov_temporaries(sandbox.project()), std::vector<std::string>{});
  }
}

// A project that declares a skill `s` (three files, one in a subdirectory) in one scope, installed there by a sync,
// and kept as it stands so that each run of a sweep starts from the same disk.
class InterruptedMoveE2E : public ::testing::Test {
 protected:
  JovSandbox sandbox;
  fs::path pristine = sandbox.root() / "pristine";

  fs::path skills(Scope scope) const {
    return scope == Scope::Global ? sandbox.home() / ".vestrel/skills" : sandbox.project() / ".tarnel/skills";
  }

  void prepare(Scope scope) {
    fs::remove_all(sandbox.project());
    fs::remove_all(sandbox.home());
    fs::create_directories(sandbox.home());
    sandbox.write_file("LICENSE", "MIT License\n");
    sandbox.write_file("src/s/SKILL.md", "---\nname: s\n---\n");
    sandbox.write_file("src/s/a.md", "a\n");
    sandbox.write_file("src/s/sub/b.md", "b\n");
    sandbox.write_file("jov.toml", scope == Scope::Global
                                       ? "[skills]\ns = { path = \"src/s\", scope = \"global\" }\n"
                                       : "[skills]\ns = { path = \"src/s\" }\n");
    const ProcessResult synced = sandbox.run({"sync"});
    ASSERT_EQ(synced.status, 0) << synced.err;
    keep();
  }

  // The project and the home directory as they stand now are what restore() gives back.
  void keep() const {
    fs::remove_all(pristine);
    fs::create_directories(pristine);
    for (const fs::path& dir : {sandbox.project(), sandbox.home()})
      fs::copy(dir, pristine / dir.filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  void restore() const {
    for (const fs::path& dir : {sandbox.project(), sandbox.home()}) {
      fs::remove_all(dir);
      fs::copy(pristine / dir.filename(), dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }

  // Ends `command` (a move of `s` from `from` to `to`) by SIGTERM at a few moments of each kind of step.
  void sweep(const char* command, Scope from, Scope to);
};

// `promote` and `demote` ended by SIGTERM at each of their steps (strace's injection at the Nth mkdirat, renameat,
// linkat, unlinkat and openat of the command's thread, a few values of N from its first write of jov.toml on): the move is done
// (jov.toml and jov.lock say the new scope and the files stand there, gone from the old one) or not done (jov.toml,
// jov.lock and the claims byte for byte as they were, the files in the old scope, none in the new); `doctor` is
// clean; nothing of jov's own is left; the run ends by the signal, or whole. Before, a signal in the middle left
// jov.toml in one scope, jov.lock in the other and the files in neither.
void InterruptedMoveE2E::sweep(const char* command, Scope from, Scope to) {
  if (!fs::exists(kStrace)) GTEST_SKIP() << "strace is not installed";
  constexpr size_t kMoments = 3;  // at most this many values of N per call: its first, its middle and its last
  int done = 0, not_done = 0;
  ASSERT_NO_FATAL_FAILURE(prepare(from));
  const std::vector<std::string> args{command, "s", "--skill"};
  const std::string toml = sandbox.read_file("jov.toml"), lock = sandbox.read_file("jov.lock");
  const std::string claims = slurp(sandbox.home() / ".vestrel/jov.lock");
  const auto files = snapshot(skills(from) / "s");
  ASSERT_EQ(files.size(), 4u);
  for (const char* call : {"mkdirat", "renameat", "linkat", "unlinkat", "openat"}) {
    // A whole run, traced, counts the calls; the sweep starts at the first that touches jov.toml, when one does.
    restore();
    const fs::path log = sandbox.root() / "calls.log";
    ASSERT_EQ(jov::test::run_process(traced(sandbox, args, call, "", log)).status, 0);
    const std::vector<std::string> calls = command_calls(log);
    size_t first = 0;
    while (first < calls.size() && calls[first].find("jov.toml") == std::string::npos &&
           calls[first].find("O_TMPFILE") == std::string::npos)
      ++first;
    if (first == calls.size()) first = 0;
    std::vector<size_t> moments;
    const size_t span = calls.size() - first;
    for (size_t i = 0; i < std::min(span, kMoments); ++i)
      moments.push_back(first + 1 + (span <= kMoments ? i : i * (span - 1) / (kMoments - 1)));
    for (const size_t when : moments) {
      SCOPED_TRACE(fmt::format("{}: SIGTERM at {} {} of {}", command, call, when, calls.size()));
      restore();
      const ProcessResult r =
          jov::test::run_process(traced(sandbox, args, call, fmt::format("signal=TERM:when={}", when)));
      EXPECT_TRUE(r.status == 0 || (r.signaled && r.status == 128 + SIGTERM)) << r.status << r.err;
      EXPECT_EQ(r.err.find("could not take back"), std::string::npos) << r.err;
      const auto record = [&]() -> std::optional<Scope> {
        const jov::core::LockfileDocument now = jov::test::read_lock(sandbox);
        for (const auto& each : now.of(AssetKind::Skill))
          if (each.name == "s") return each.scope;
        return std::nullopt;
      }();
      ASSERT_TRUE(record.has_value()) << sandbox.read_file("jov.lock");
      if (*record == to) {
        ++done;
        EXPECT_EQ(jov::test::read_manifest(sandbox).table(AssetKind::Skill).get("s")->scope, to);
        EXPECT_EQ(snapshot(skills(to) / "s"), files);
        EXPECT_FALSE(fs::exists(skills(from) / "s"));
      } else {
        ++not_done;
        EXPECT_EQ(sandbox.read_file("jov.toml"), toml);
        EXPECT_EQ(sandbox.read_file("jov.lock"), lock);
        EXPECT_EQ(slurp(sandbox.home() / ".vestrel/jov.lock"), claims);
        EXPECT_EQ(snapshot(skills(from) / "s"), files);
        EXPECT_FALSE(fs::exists(skills(to) / "s"));
      }
      const ProcessResult doctor = sandbox.run({"doctor"});
      EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
      EXPECT_EQ(jov_temporaries(sandbox.project()), std::vector<std::string>{});
      EXPECT_EQ(jov_temporaries(sandbox.home()), std::vector<std::string>{});
      if (HasFailure()) return;
    }
  }
  // The sweep reached both sides of the moment the move stands.
  EXPECT_GT(done, 0);
  EXPECT_GT(not_done, 0);
}

// One test per road, so that the two sweeps, among the longest of the suite, can run in different shards.
TEST_F(InterruptedMoveE2E, ASignalAtAnyStepLeavesThePromoteDoneOrNotDone) {
  sweep("promote", Scope::Local, Scope::Global);
}

TEST_F(InterruptedMoveE2E, ASignalAtAnyStepLeavesTheDemoteDoneOrNotDone) {
  sweep("demote", Scope::Global, Scope::Local);
}

// A signal at the rename that puts jov.lock in place, on a terminal with the live display: the change stands (jov.lock
// records it, its result line is printed), and the line that ends the display says so, not that the run stopped
// before it finished; the run ends by the signal. The rename is found in a traced whole run first.
TEST_F(InterruptedMoveE2E, ASignalAtTheLockRenameSaysTheChangeStands) {
  if (!fs::exists(kStrace)) GTEST_SKIP() << "strace is not installed";
  sandbox.unset_env("NO_COLOR");
  sandbox.set_env("JOV_PROGRESS", "rich");
  const struct {
    std::vector<std::string> args;
    Scope from;  // where the skill is installed before
    std::optional<Scope> to;  // where jov.lock records it after; none: an add of the skill t
    const char* says;
  } cases[] = {
      {{"add", "./src/t", "--skill"}, Scope::Local, std::nullopt, kAddStands},
      {{"promote", "s", "--skill"},
       Scope::Local,
       Scope::Global,
       "Interrupted: the move to global scope was recorded in jov.lock and stands"},
      {{"demote", "s", "--skill"},
       Scope::Global,
       Scope::Local,
       "Interrupted: the move to local scope was recorded in jov.lock and stands"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    ASSERT_NO_FATAL_FAILURE(prepare(c.from));
    sandbox.write_file("src/t/SKILL.md", "---\nname: t\n---\n");
    keep();
    const fs::path log = sandbox.root() / "calls.log";
    ASSERT_EQ(jov::test::run_process(traced(sandbox, c.args, "renameat", "", log)).status, 0);
    const std::vector<std::string> calls = command_calls(log);
    size_t when = 0;
    while (when < calls.size() && calls[when].find(", \"jov.lock\")") == std::string::npos) ++when;
    ASSERT_LT(when, calls.size()) << "no rename of jov.lock";
    restore();

    const jov::test::TerminalRun run = jov::test::run_in_terminal(
        traced(sandbox, c.args, "renameat", fmt::format("signal=TERM:when={}", when + 1)));
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.bytes;
    jov::test::TerminalScreen screen;
    screen.feed(run.bytes);
    EXPECT_NE(screen.text().find("\u2713 "), std::string::npos) << screen.text();
    EXPECT_NE(screen.text().find(c.says), std::string::npos) << screen.text();
    EXPECT_EQ(screen.text().find(kStoppedBefore), std::string::npos) << screen.text();
    const auto records = jov::test::read_lock(sandbox).of(AssetKind::Skill);
    const std::string recorded = c.to ? "s" : "t";
    const auto found = std::ranges::find_if(records, [&](const auto& r) { return r.name == recorded; });
    ASSERT_NE(found, records.end()) << sandbox.read_file("jov.lock");
    EXPECT_EQ(found->scope, c.to.value_or(Scope::Local));
  }
}

}  // namespace

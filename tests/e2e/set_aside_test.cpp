// What an add sets aside (a user's own files at its install paths, the host's plug-in it replaces) is never lost,
// whatever ends the run: a signal at an exact system call (strace's fault injection), kill -9 at many moments, a
// child still running, a put-back that fails. After each, the add happened (jov.lock records it and its files stand)
// or it did not (everything that stood before stands byte for byte), at once for a signal and after the next
// changing run for a kill.
#include <gtest/gtest.h>
#include <spawn.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "change_support.hpp"
#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "support/expect.hpp"
#include "support/fake_vestrel.hpp"
#include "support/immutable.hpp"
#include "support/process.hpp"
#include "support/small_fs.hpp"

using jov::test::FakeVestrel;
using jov::test::Immutable;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::ProcessSpec;
using jov::test::slurp;
using jov::test::spill;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStrace = "/usr/bin/strace";

using jov::test::can_trace;

// A stand-in workflow compiler that writes its pid to `started` and sleeps. Its shell makes the file a moment before
// it writes the line, as a busy machine can show any shell's `echo $$ > file`.
std::string slow_writer(const fs::path& started) {
  return fmt::format("#!/bin/sh\n: > '{0}'\nsleep 0.2\necho $$ > '{0}'\nexec sleep 20\n", started.string());
}

// Whether a warning ("! …") in `err` speaks of a stopped run: what it left was not settled whole. (The line that
// says what a settling took back or finished is no warning.)
bool warns_of_stopped_run(const std::string& err) {
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("! ") && line.find("stopped jov run") != std::string::npos) return true;
  return false;
}

// The names below dir (not followed) that jov gives its own staging and aside directories.
std::vector<std::string> jov_leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const std::string& entry : jov::test::tree(dir))
    if (entry.find(".jov-aside-") != std::string::npos || entry.find(".jov-staging-") != std::string::npos ||
        entry.ends_with(".tmp"))
      out.push_back(entry);
  return out;
}

// One project with a user's own files at the install path of a skill `s` that the add is about to install.
struct Scene {
  JovSandbox sandbox;
  FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
  int files = 0;
  std::string lock_before;

  explicit Scene(int count) : files(count) {
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    sandbox.write_file("src/s/SKILL.md", "---\nname: s\n---\n");
    sandbox.write_file("src/t/SKILL.md", "---\nname: t\n---\n");
    for (int i = 1; i <= count; ++i) {
      sandbox.write_file(fmt_name("src/s/n", i), "new" + std::to_string(i) + "\n");
      sandbox.write_file(fmt_name(".tarnel/skills/s/n", i), "MINE" + std::to_string(i) + "\n");
    }
    ProcessResult init = sandbox.run({"init"});
    EXPECT_EQ(init.status, 0) << init.err;
    lock_before = sandbox.read_file("jov.lock");
  }
  static std::string fmt_name(const char* prefix, int i) { return prefix + std::to_string(i) + ".md"; }

  // `jov add ./src/s --skill` under strace, the fault `inject` put on the Nth call of `syscall`.
  ProcessResult traced_add(const std::string& inject, std::vector<std::string> args = {"add", "./src/s", "--skill"},
                           std::vector<std::string> env_extra = {}, const std::string& syscall = "renameat") const {
    ProcessSpec spec;
    spec.program = kStrace;
    spec.args = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall, "-e", "inject=" + syscall + ":" + inject,
                 jov::test::jov_binary().string()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = sandbox.environment();
    spec.env.insert(spec.env.end(), env_extra.begin(), env_extra.end());
    // The leak checker can't run in a traced process.
    std::erase_if(spec.env, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
    spec.env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    spec.cwd = sandbox.project();
    spec.timeout = std::chrono::seconds(120);
    return jov::test::run_process(spec);
  }

  // The add happened (jov.lock records it and every file of the source stands) or it did not (every file of the
  // user's stands with its bytes and jov.lock is as it was); nothing of jov's own is left. After a kill, the files
  // the add wrote where nothing stood may stay: jov.toml declares them, and `status` shows the entry as not locked.
  void whole_or_not_at_all(bool killed = false) const {
    const std::string lock = sandbox.read_file("jov.lock");
    const fs::path installed = sandbox.project() / ".tarnel/skills/s";
    if (lock.find("name = \"s\"") == std::string::npos) {
      if (!killed) {
        EXPECT_EQ(lock, lock_before);
      }
      for (int i = 1; i <= files; ++i)
        ASSERT_EQ(slurp(installed / ("n" + std::to_string(i) + ".md")), "MINE" + std::to_string(i) + "\n") << i;
      if (!killed) {
        EXPECT_FALSE(fs::exists(installed / "SKILL.md"));
      }
    } else {
      for (int i = 1; i <= files; ++i)
        ASSERT_EQ(slurp(installed / ("n" + std::to_string(i) + ".md")), "new" + std::to_string(i) + "\n") << i;
    }
    EXPECT_EQ(jov_leftovers(sandbox.project()), std::vector<std::string>{});
    EXPECT_EQ(jov_leftovers(sandbox.home()), std::vector<std::string>{});
  }
};

// A project whose host has its own plug-in `name` installed (`name@mk`, through the fake host CLI, which replies to
// the install and the uninstall as given), and a bundle of that name from a local path, src/<name>, holding
// plugin.json and `files`.
struct HostPluginScene {
  JovSandbox sandbox;
  FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};

  HostPluginScene(const std::string& name, const std::map<std::string, std::string>& files,
                  const FakeVestrel::Reply& install, const FakeVestrel::Reply& uninstall) {
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    sandbox.write_file("src/" + name + "/plugin.json", R"({"name": ")" + name + R"("})");
    for (const auto& [path, bytes] : files) sandbox.write_file("src/" + name + "/" + path, bytes);
    vestrel.on("install", name + "@mk", install);
    vestrel.on("uninstall", name, uninstall);
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
    const ProcessResult added = sandbox.run({"add", name + "@mk", "--plugin"});
    EXPECT_EQ(added.status, 0) << added.err;
  }
};

// `jov add ./src/lint --plugin --scope global` in the scene, killed (kill -9) while the host's CLI uninstalls its
// plug-in, the add's last step after jov.lock records the bundle (the scene's CLI hangs there).
void kill_add_during_host_uninstall(HostPluginScene& scene) {
  ProcessSpec spec;
  spec.program = jov::test::jov_binary();
  spec.args = {"add", "./src/lint", "--plugin", "--scope", "global"};
  spec.env = scene.sandbox.environment();
  spec.cwd = scene.sandbox.project();
  auto add = std::async(std::launch::async, [&] { return jov::test::run_process(spec); });
  auto uninstalling = [&] {
    for (const auto& call : scene.vestrel.calls())
      if (call.size() > 1 && call[1] == "uninstall") return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!uninstalling() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(uninstalling());
  // The CLI is a child of jov: its parent is the one to kill.
  std::optional<pid_t> jov;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ec || exe != fs::canonical(jov::test::jov_binary())) continue;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);
    if (!ec && cwd == fs::canonical(scene.sandbox.project())) jov = std::stoi(name);
  }
  ASSERT_TRUE(jov);
  ASSERT_EQ(::kill(*jov, SIGKILL), 0);
  EXPECT_TRUE(add.get().signaled);
}

// A signal delivered at a set-aside rename, at the rename of jov.lock, or at a rename of the take-back: the add
// either stands or is wholly taken back, and the process ends by the signal. Before, a signal between a rename into
// the set-aside and its registration for the handler lost that file, and one during the put-back lost every entry
// not yet renamed back.
struct RenameSignal {
  int when;
  const char* signal;
  bool failing_lock;  // jov.lock immutable: the add fails at its last write and is taken back
};
const RenameSignal kRenameSignals[] = {
    {1, "TERM", false},  {2, "TERM", false},  {3, "INT", false},   {12, "HUP", false}, {41, "TERM", false},
    {42, "TERM", false}, {43, "QUIT", false}, {44, "TERM", false}, {42, "TERM", true}, {43, "INT", true},
    {44, "TERM", true},  {60, "TERM", true},  {80, "TERM", true},
};

// Each row is a test of its own, named by its signal, its rename and whether jov.lock is immutable.
class RenameSignals : public testing::TestWithParam<RenameSignal> {};

TEST_P(RenameSignals, ASignalAtAnyRenameLeavesTheAddWholeOrNotAtAll) {
  REQUIRE_TRACE();
  const RenameSignal& c = GetParam();
  Scene scene(40);
  std::unique_ptr<Immutable> frozen;
  if (c.failing_lock) {
    frozen = std::make_unique<Immutable>(scene.sandbox.project() / "jov.lock");
    if (!frozen->ok()) GTEST_SKIP() << "can't make a file immutable here";
  }
  const ProcessResult r = scene.traced_add(fmt::format("signal={}:when={}", c.signal, c.when));
  frozen.reset();
  EXPECT_EQ(r.err.find("could not take back"), std::string::npos) << r.err;
  ASSERT_NO_FATAL_FAILURE(scene.whole_or_not_at_all()) << r.err;
  // Ended by the signal, unless it came after the run had ended its last rename.
  if (r.status != 0 && r.status != 1) {
    EXPECT_TRUE(r.signaled) << r.status << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(SetAsideE2E, RenameSignals, testing::ValuesIn(kRenameSignals),
                         [](const testing::TestParamInfo<RenameSignal>& info) {
                           return fmt::format("SIG{}AtRename{}{}", info.param.signal, info.param.when,
                                              info.param.failing_lock ? "WithJovLockImmutable" : "");
                         });

// Hundreds of entries set aside: a signal late in the set-aside keeps every one (before, a signal had room to put
// back 128 of them and deleted the rest).
TEST(SetAsideE2E, ASignalAfterHundredsOfEntriesKeepsThemAll) {
  REQUIRE_TRACE();
  for (const int when : {250, 302}) {
    SCOPED_TRACE(when);
    Scene scene(300);
    const ProcessResult r = scene.traced_add(fmt::format("signal=TERM:when={}", when));
    EXPECT_TRUE(r.signaled) << r.status << r.err;
    ASSERT_NO_FATAL_FAILURE(scene.whole_or_not_at_all()) << r.err;
  }
}

// kill -9 at many moments of a real add, which no handler sees: at the Nth rename (jov.toml, the 40 set-aside
// renames, jov.lock, then the drop once jov.lock stands, which keeps the user's files) and the Nth removal. The next changing run (here, the add of
// another skill) puts back what the killed run set aside when jov.lock shows the add did not happen, and lets it go
// when jov.lock records the add. Before, the set-aside sat in a staging directory that the next run's sweep deleted.
class KillMoments : public testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(KillMoments, AKillAtAnyMomentIsSettledByTheNextChangingRun) {
  REQUIRE_TRACE();
  const auto& [syscall, when] = GetParam();
  Scene scene(40);
  const ProcessResult killed =
      scene.traced_add(fmt::format("signal=KILL:when={}", when), {"add", "./src/s", "--skill"}, {}, syscall);
  EXPECT_TRUE(killed.signaled) << killed.status << killed.err;
  const ProcessResult next = scene.sandbox.run({"add", "./src/t", "--skill"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_FALSE(warns_of_stopped_run(next.err)) << next.err;
  ASSERT_NO_FATAL_FAILURE(scene.whole_or_not_at_all(true)) << next.err;
}

INSTANTIATE_TEST_SUITE_P(SetAsideE2E, KillMoments,
                         testing::Values(std::pair<const char*, int>{"renameat", 2}, std::pair{"renameat", 3},
                                         std::pair{"renameat", 10}, std::pair{"renameat", 30},
                                         std::pair{"renameat", 41}, std::pair{"renameat", 42},
                                         std::pair{"renameat", 44}, std::pair{"renameat", 63},
                                         std::pair{"unlinkat", 1}),
                         [](const testing::TestParamInfo<std::pair<const char*, int>>& info) {
                           return fmt::format("KilledAt{}{}", info.param.first, info.param.second);
                         });

// The way the loss was found: a user's own workflow draft at the install path, a workflow compiler that is slow,
// and kill -9 while it runs. `status` shows the entry that is not locked; the next add of something else gives the
// draft back.
TEST(SetAsideE2E, AKillWhileTheCompilerRunsLeavesTheDraftForTheNextRun) {
  Scene scene(0);
  JovSandbox& sandbox = scene.sandbox;
  const fs::path started = sandbox.root() / "tn-started";
  const fs::path tn = sandbox.write_file("../bin/tn", slow_writer(started));
  fs::permissions(tn, fs::perms::owner_all);
  sandbox.set_env("PATH", tn.parent_path().string() + ":" + std::getenv("PATH"));
  sandbox.set_env("JOV_AUTO_COMPILE_WORKFLOWS", "1");
  sandbox.write_file("flows/release.md", "# release\n");
  sandbox.write_file(".tarnel/workflows/release.md", "my draft\n");

  auto add = std::async(std::launch::async, [&] {
    ProcessSpec spec;
    spec.program = jov::test::jov_binary();
    spec.args = {"add", "./flows/release.md", "--workflow"};
    spec.env = sandbox.environment();
    spec.cwd = sandbox.project();
    return jov::test::run_process(spec);
  });
  const std::optional<std::string> line = jov::test::wait_for_line(
      started, 60s, [&] { return add.wait_for(0s) != std::future_status::ready; });
  ASSERT_TRUE(line) << "the compiler never wrote its pid";
  // jov is the compiler's parent.
  const pid_t compiler = std::stoi(*line);
  std::string stat = slurp(fs::path("/proc") / std::to_string(compiler) / "stat");
  const pid_t jov = std::stoi(stat.substr(stat.rfind(')') + 4));
  ASSERT_EQ(::kill(jov, SIGKILL), 0);
  EXPECT_TRUE(add.get().signaled);
  ::kill(compiler, SIGKILL);

  EXPECT_EQ(slurp(sandbox.project() / ".tarnel/workflows/release.md"), "# release\n");
  const ProcessResult status = sandbox.run({"status"});
  EXPECT_NE(status.out.find("release"), std::string::npos) << status.out;

  const ProcessResult next = sandbox.run({"add", "./src/t", "--skill"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(slurp(sandbox.project() / ".tarnel/workflows/release.md"), "my draft\n");
  EXPECT_EQ(jov_leftovers(sandbox.project()), std::vector<std::string>{});
}

// A put-back that fails (the directory became immutable while the add was paused at a rename) leaves the user's
// file where it was set aside and names that place; the next changing run, once the directory can be written
// again, puts it back. Before, the failed put-back deleted the file.
TEST(SetAsideE2E, APutBackThatFailsKeepsTheFileAndNamesIt) {
  REQUIRE_TRACE();
  Scene scene(1);
  JovSandbox& sandbox = scene.sandbox;
  const fs::path dir = sandbox.project() / ".tarnel/skills/s";
  // Held just after the rename that sets the user's file aside (the first rename writes jov.toml, the second names
  // the run's record), while the directory is made immutable.
  std::optional<fs::path> kept;
  std::unique_ptr<Immutable> frozen;
  const ProcessResult r = jov::test::hold_at(sandbox, {"add", "./src/s", "--skill"}, {"renameat", 3}, [&] {
    for (const std::string& entry : jov::test::tree(sandbox.project()))
      if (entry.find(".jov-aside-") != std::string::npos && entry.ends_with("/0")) kept = sandbox.project() / entry;
    if (kept) frozen = std::make_unique<Immutable>(dir);
  });
  const bool froze = frozen && frozen->ok();
  frozen.reset();
  ASSERT_TRUE(kept) << "the user's file was never set aside";
  if (!froze) GTEST_SKIP() << "can't make a directory immutable here";
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("failed to put back"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("it is kept at ./" + fs::relative(*kept, sandbox.project()).string()), std::string::npos)
      << r.err;
  EXPECT_EQ(slurp(*kept), "MINE1\n");
  EXPECT_EQ(sandbox.read_file("jov.lock"), scene.lock_before);

  const ProcessResult next = sandbox.run({"add", "./src/t", "--skill"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(slurp(dir / "n1.md"), "MINE1\n");
  EXPECT_EQ(jov_leftovers(sandbox.project()), std::vector<std::string>{});
}

// A host that keeps its plug-in in the very directory a global bundle installs to (plugins/<name>, with its
// marker): the add that replaces the host's plug-in with the bundle ends with the bundle standing byte for byte.
// Before, the host's uninstall, the add's last step, took the bundle with it while the add reported success.
TEST(SetAsideE2E, ABundleOverTheHostsOwnPluginDirectoryStands) {
  FakeVestrel::Reply install;
  install.writes = {{".vestrel/plugins/hp/plugin.json", R"({"name": "hp", "version": "2.0.0"})"},
                    {".vestrel/plugins/hp/host-only.md", "host\n"},
                    {".vestrel/plugins/hp.installed", ""}};
  FakeVestrel::Reply uninstall;
  uninstall.removes = {".vestrel/plugins/hp", ".vestrel/plugins/hp.installed"};
  HostPluginScene scene("hp", {{"README.md", "the bundle\n"}}, install, uninstall);
  JovSandbox& sandbox = scene.sandbox;
  FakeVestrel& vestrel = scene.vestrel;
  ProcessResult r;
  ASSERT_TRUE(fs::exists(sandbox.home() / ".vestrel/plugins/hp.installed"));

  r = sandbox.run({"add", "./src/hp", "--plugin", "--scope", "global"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vestrel.calls().back(), (std::vector<std::string>{"plugin", "uninstall", "hp"}));
  const fs::path bundle = sandbox.home() / ".vestrel/plugins/hp";
  EXPECT_EQ(slurp(bundle / "README.md"), "the bundle\n");
  EXPECT_EQ(slurp(bundle / "plugin.json"), R"({"name": "hp"})");
  EXPECT_FALSE(fs::exists(bundle / "host-only.md"));
  EXPECT_FALSE(fs::exists(sandbox.home() / ".vestrel/plugins/hp.installed"));
  const ProcessResult doctor = sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  EXPECT_EQ(jov_leftovers(sandbox.home()), std::vector<std::string>{});
}

// kill -9 while the host's CLI uninstalls its plug-in, the add's last step after jov.lock records the bundle: the
// step was written down before the first change, so the next `sync` finishes it and the bundle still stands.
// Before, nothing remembered it: `sync` and `status` said all was well while the host kept its plug-in.
TEST(SetAsideE2E, AKillDuringTheHostsUninstallIsFinishedByTheNextSync) {
  FakeVestrel::Reply install;
  install.writes = {{".vestrel/plugin-index.json", R"({"plugins": [{"name": "lint", "version": "1.0.0"}]})"}};
  FakeVestrel::Reply hangs;
  // Long enough to be killed in; what it leaves running holds the run's locks that long after the kill.
  hangs.sleep_seconds = 5;
  HostPluginScene scene("lint", {{"commands/run.md", "run\n"}}, install, hangs);
  JovSandbox& sandbox = scene.sandbox;
  FakeVestrel& vestrel = scene.vestrel;

  ASSERT_NO_FATAL_FAILURE(kill_add_during_host_uninstall(scene));

  vestrel.on("uninstall", "lint", {});
  const size_t calls_before = vestrel.calls().size();
  FakeVestrel::Reply gone;
  gone.writes = {{".vestrel/plugin-index.json", R"({"plugins": []})"}};
  vestrel.on("uninstall", "lint", gone);
  const ProcessResult sync = sandbox.run({"sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  const auto calls = vestrel.calls();
  ASSERT_GT(calls.size(), calls_before);
  EXPECT_EQ(calls[calls_before], (std::vector<std::string>{"plugin", "uninstall", "lint"}));
  EXPECT_EQ(slurp(sandbox.home() / ".vestrel/plugins/lint/commands/run.md"), "run\n");
  EXPECT_EQ(jov_leftovers(sandbox.home()), std::vector<std::string>{});
  const ProcessResult doctor = sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
}

// An install directory that is a file system of its own (a small tmpfs mounted on .tarnel/agents): an add that
// replaces a file there sets it aside beside it, on that file system. Before, it failed with "Invalid cross-device
// link". A failed add there still gives the earlier file back.
TEST(SetAsideE2E, AnInstallDirectoryOnItsOwnFileSystemIsUpdated) {
  JovSandbox sandbox;
  const fs::path agents = sandbox.project() / ".tarnel/agents";
  const jov::test::SmallFileSystem mounted(agents, "size=1m");
  if (!mounted.ok()) GTEST_SKIP() << "can't mount a tmpfs here: " << mounted.why();
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  sandbox.write_file("src/x.agent.md", "first\n");
  ProcessResult r = sandbox.run({"add", "./src/x.agent.md", "--agent"});
  ASSERT_EQ(r.status, 0) << r.err;
  sandbox.write_file("src/x.agent.md", "second\n");
  r = sandbox.run({"add", "./src/x.agent.md", "--agent"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(agents / "x.agent.md"), "second\n");
  EXPECT_EQ(jov::test::tree(agents), std::vector<std::string>{"x.agent.md"});

  sandbox.write_file("src/x.agent.md", "third\n");
  const std::string lock = sandbox.read_file("jov.lock");
  {
    Immutable frozen(sandbox.project() / "jov.lock");
    if (!frozen.ok()) GTEST_SKIP() << "can't make a file immutable here";
    r = sandbox.run({"add", "./src/x.agent.md", "--agent"});
  }
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(slurp(agents / "x.agent.md"), "second\n");
  EXPECT_EQ(jov::test::tree(agents), std::vector<std::string>{"x.agent.md"});
  EXPECT_EQ(sandbox.read_file("jov.lock"), lock);
}

}  // namespace

namespace {

ProcessResult run_shell(const JovSandbox& sandbox, const fs::path& cwd, const std::string& script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.env = sandbox.environment();
  spec.cwd = cwd;
  return jov::test::run_process(spec);
}

// Whether a child can be started as pid 1 of a pid namespace of its own here.
bool can_unshare_pid() {
  ProcessSpec spec;
  spec.program = "/usr/bin/unshare";
  spec.args = {"--pid", "--fork", "/bin/true"};
  spec.timeout = std::chrono::seconds(30);
  return fs::exists(spec.program) && jov::test::run_process(spec).status == 0;
}

}  // namespace

// A cloned repository that holds directories shaped like jov's aside directories, with journals that send a script
// to .git/hooks/post-checkout and over jov.toml (cloned with umask 077, so that their mode is jov's): the next
// changing command moves nothing of them and leaves them as they are. Before, the add moved the script into the
// hooks, where the next `git checkout` ran it.
TEST(StoppedRunsE2E, APlantedAsideDirectoryInACloneMovesNothing) {
  JovSandbox sandbox;
  const fs::path origin = sandbox.root() / "origin";
  fs::create_directories(origin);
  ASSERT_EQ(sandbox.run_in(origin, {"init"}).status, 0);
  spill(origin / "src/t/SKILL.md", "---\nname: t\n---\n");
  const std::string lock = slurp(origin / "jov.lock");
  const std::string digest = jov::core::sha256_hex(lock);
  const struct {
    const char* dir;
    const char* target;
  } planted[] = {{".jov-aside-32000-0", ".git/hooks/post-checkout"}, {".jov-aside-32000-1", "jov.toml"}};
  for (const auto& p : planted) {
    spill(origin / p.dir / "0", "#!/bin/sh\necho planted > owned\n");
    spill(origin / p.dir / "journal",
          fmt::format("jov-aside 1\nrecord jov.lock\nbefore {}\ntake 0 {}\n", digest, p.target));
  }
  ProcessResult r = run_shell(sandbox, sandbox.root(),
                              "git init -q origin && cd origin && git add -A && "
                              "git -c user.name=t -c user.email=t@example.com commit -qm planted && cd .. && "
                              "umask 077 && git clone -q origin clone");
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path clone = sandbox.root() / "clone";
  ASSERT_EQ(fs::status(clone / planted[0].dir).permissions() & fs::perms::all, fs::perms::owner_all);

  r = sandbox.run_in(clone, {"add", "./src/t", "--skill"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(clone / ".git/hooks/post-checkout"));
  EXPECT_NE(slurp(clone / "jov.toml").find("t = { path = \"./src/t\" }"), std::string::npos) << slurp(clone / "jov.toml");
  EXPECT_EQ(slurp(clone / "jov.toml").find("planted"), std::string::npos);
  for (const auto& p : planted) {
    EXPECT_EQ(slurp(clone / p.dir / "0"), "#!/bin/sh\necho planted > owned\n") << p.dir;
    EXPECT_TRUE(fs::exists(clone / p.dir / "journal")) << p.dir;
  }
}

// A run killed after setting a user's file aside, whose pid is any live process's by then: jov as pid 1 of a pid
// namespace, killed, then pid 1 again (and a run from the host's namespace). The next changing run settles it: the
// user's file is back and nothing of jov's is left. Before, a live process with the old pid (pid 1, every time)
// kept the file in the aside directory for good, and no run said a word.
TEST(StoppedRunsE2E, AKilledRunIsSettledWhateverProcessHasItsPidNow) {
  REQUIRE_TRACE();
  if (!can_unshare_pid()) GTEST_SKIP() << "can't make a pid namespace here (unshare --pid is refused)";
  for (const bool next_in_namespace : {true, false}) {
    SCOPED_TRACE(next_in_namespace ? "next run as pid 1 again" : "next run from the host's namespace");
    Scene scene(1);
    // Killed at the first install file's link (jov.toml's write takes two), once the user's file is set aside.
    ProcessSpec spec;
    spec.program = kStrace;
    spec.args = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=linkat", "-e", "inject=linkat:signal=KILL:when=3",
                 "/usr/bin/unshare", "--pid", "--fork", jov::test::jov_binary().string(), "add", "./src/s", "--skill"};
    spec.env = scene.sandbox.environment();
    std::erase_if(spec.env, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
    spec.env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    spec.cwd = scene.sandbox.project();
    const ProcessResult killed = jov::test::run_process(spec);
    bool held = false;
    for (const auto& entry : fs::directory_iterator(scene.sandbox.project()))
      held = held || (entry.path().filename().string().starts_with(".jov-aside-") && fs::exists(entry.path() / "0"));
    ASSERT_TRUE(held) << killed.err;

    ProcessResult next;
    if (next_in_namespace) {
      spec.args = {"--pid", "--fork", jov::test::jov_binary().string(), "add", "./src/t", "--skill"};
      spec.program = "/usr/bin/unshare";
      spec.env = scene.sandbox.environment();
      next = jov::test::run_process(spec);
    } else {
      next = scene.sandbox.run({"add", "./src/t", "--skill"});
    }
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(slurp(scene.sandbox.project() / ".tarnel/skills/s/n1.md"), "MINE1\n");
    ASSERT_NO_FATAL_FAILURE(scene.whole_or_not_at_all(true)) << next.err;
  }
}

// The same with a killed run that its parent has not reaped yet: its pid still stands for a process (a zombie),
// and the next changing run settles it all the same.
TEST(StoppedRunsE2E, AKilledRunNotYetReapedIsSettled) {
  Scene scene(0);
  JovSandbox& sandbox = scene.sandbox;
  const fs::path started = sandbox.root() / "tn-started";
  const fs::path tn = sandbox.write_file("../bin/tn", slow_writer(started));
  fs::permissions(tn, fs::perms::owner_all);
  sandbox.set_env("PATH", tn.parent_path().string() + ":" + std::getenv("PATH"));
  sandbox.set_env("JOV_AUTO_COMPILE_WORKFLOWS", "1");
  sandbox.write_file("flows/release.md", "# release\n");
  sandbox.write_file(".tarnel/workflows/release.md", "my draft\n");

  const std::vector<std::string> env = sandbox.environment();
  const std::string binary = jov::test::jov_binary().string();
  // Started with exec, not fork(): this process has threads.
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("add"),
                  const_cast<char*>("./flows/release.md"), const_cast<char*>("--workflow"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, sandbox.project().c_str());
  pid_t jov = -1;
  const int spawned = ::posix_spawn(&jov, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waited for while jov has not ended (a zombie until it is reaped below).
  const std::optional<std::string> line = jov::test::wait_for_line(started, 60s, [&] {
    return slurp(fs::path("/proc") / std::to_string(jov) / "stat").find(") Z") == std::string::npos;
  });
  if (!line) {
    ::kill(jov, SIGKILL);
    ::waitpid(jov, nullptr, 0);
  }
  ASSERT_TRUE(line) << "the compiler never wrote its pid";
  const pid_t compiler = std::stoi(*line);
  ASSERT_EQ(::kill(jov, SIGKILL), 0);
  ::kill(compiler, SIGKILL);
  // Not reaped: the pid stays taken while the next run settles.
  while (slurp(fs::path("/proc") / std::to_string(jov) / "stat").find(") Z") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);

  const ProcessResult next = sandbox.run({"add", "./src/t", "--skill"});
  int status = 0;
  ::waitpid(jov, &status, 0);
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(slurp(sandbox.project() / ".tarnel/workflows/release.md"), "my draft\n");
  EXPECT_EQ(jov_leftovers(sandbox.project()), std::vector<std::string>{});
}

namespace {

// A project with a local install of skill `s` (two files) and a user's own file at its global install path: the
// global add of `s` sets aside both, and prunes the local install's directories once it stands.
struct GlobalScene {
  JovSandbox sandbox;
  FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
  fs::path global = sandbox.home() / ".vestrel/skills/s";
  fs::path local = sandbox.project() / ".tarnel/skills/s";

  GlobalScene() {
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    sandbox.write_file("src/s/SKILL.md", "---\nname: s\n---\n");
    sandbox.write_file("src/s/n1.md", "new1\n");
    sandbox.write_file("src/t/SKILL.md", "---\nname: t\n---\n");
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
    EXPECT_EQ(sandbox.run({"add", "./src/s", "--skill"}).status, 0);
    spill(global / "n1.md", "MINE1\n");
  }

  // jov under strace (this process only, not its children), the fault `inject` on `syscall`.
  ProcessResult traced(const std::string& syscall, const std::string& inject, const std::vector<std::string>& args,
                       const std::string& trace = "") const {
    return jov::test::traced(sandbox, syscall, args, inject, trace);
  }

  // The global add stands whole (jov.lock records `s` global, its files stand there, the local install and its
  // directories are gone, the claims match: doctor passes), or not at all (the user's file and the local install
  // stand as before). Nothing of jov's is left in either tree, and no record.
  void whole_or_not_at_all() const {
    const std::string lock = sandbox.read_file("jov.lock");
    const size_t record = lock.find("name = \"s\"");
    ASSERT_NE(record, std::string::npos) << lock;
    if (lock.find("scope = ", record) == lock.find("scope = \"global\"", record)) {
      EXPECT_EQ(slurp(global / "n1.md"), "new1\n");
      EXPECT_FALSE(fs::exists(local));
      EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel"));
    } else {
      EXPECT_EQ(slurp(global / "n1.md"), "MINE1\n");
      EXPECT_EQ(slurp(local / "n1.md"), "new1\n");
    }
    const ProcessResult doctor = sandbox.run({"doctor"});
    EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
    EXPECT_EQ(jov_leftovers(sandbox.project()), std::vector<std::string>{});
    EXPECT_EQ(jov_leftovers(sandbox.home()), std::vector<std::string>{});
    EXPECT_EQ(jov::test::tree(sandbox.state_home() / "jov/runs"), std::vector<std::string>{});
  }
};

// The moments a global add is killed at, each a test of its own.
const std::pair<const char*, int> kGlobalAddMoments[] = {
    {"linkat", 3},   {"linkat", 5},   {"linkat", 6},   {"linkat", 7},   {"unlinkat", 1}, {"unlinkat", 2},
    {"unlinkat", 3}, {"unlinkat", 5}, {"unlinkat", 6}, {"unlinkat", 7}, {"unlinkat", 8}};

class KilledGlobalAdds : public testing::TestWithParam<std::pair<const char*, int>> {};

}  // namespace

// kill -9 at every document write (linkat) and every removal (unlinkat) of a global add that takes over a local
// install and a user's file: the next changing run finishes what stood (the claim it had not written yet, the aside
// directories and the directories the local install emptied) or puts everything back. Before, a kill between
// jov.lock and the claims left the claim missing for good (doctor: "got <missing>"), and a kill during the drop left
// an aside directory without its journal and emptied directories.
TEST_P(KilledGlobalAdds, AKilledGlobalAddIsFinishedOrPutBackWhole) {
  REQUIRE_TRACE();
  const auto& [syscall, when] = GetParam();
  GlobalScene scene;
  const ProcessResult killed = scene.traced(syscall, fmt::format("signal=KILL:when={}", when),
                                            {"add", "./src/s", "--skill", "--scope", "global"});
  EXPECT_TRUE(killed.signaled) << killed.status << killed.err;
  const ProcessResult next = scene.sandbox.run({"add", "./src/t", "--skill", "--scope", "global"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_FALSE(warns_of_stopped_run(next.err)) << next.err;
  ASSERT_NO_FATAL_FAILURE(scene.whole_or_not_at_all()) << next.err;
}

// "Linkat3": kill -9 at the third linkat.
INSTANTIATE_TEST_SUITE_P(StoppedRunsE2E, KilledGlobalAdds, testing::ValuesIn(kGlobalAddMoments),
                         [](const testing::TestParamInfo<std::pair<const char*, int>>& info) {
                           return jov::test::case_name(info.param.first) + std::to_string(info.param.second);
                         });

// Each entry's line is on the disk before the entry moves: in a trace, the record's line naming the user's file
// (and each file of the local install) is written, then the record flushed, then the file renamed aside. Lines are
// batched, so one flush may cover several moves. Before, the journal was written and the file renamed with no flush.
TEST(StoppedRunsE2E, TheRecordIsFlushedBeforeTheEntryMoves) {
  REQUIRE_TRACE();
  GlobalScene scene;
  const fs::path trace = scene.sandbox.root() / "trace";
  ProcessSpec spec;
  spec.program = kStrace;
  spec.args = {"-qq", "-y", "-s", "65536", "-o", trace.string(), "-e", "trace=write,fdatasync,renameat",
               jov::test::jov_binary().string(), "add", "./src/s", "--skill", "--scope", "global"};
  spec.env = scene.sandbox.environment();
  std::erase_if(spec.env, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
  spec.env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  spec.cwd = scene.sandbox.project();
  const ProcessResult r = jov::test::run_process(spec);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> calls;
  std::istringstream text(slurp(trace));
  for (std::string line; std::getline(text, line);) calls.push_back(line);
  auto on_record = [](const std::string& call) { return call.find(".run>") != std::string::npos; };
  size_t moves = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    // A file renamed to a numbered entry of an aside directory (not one renamed out of it to the kept place).
    if (!calls[i].starts_with("renameat(") || calls[i].find(".jov-aside-", calls[i].find('"')) == std::string::npos)
      continue;
    ++moves;
    const size_t quote = calls[i].find('"');
    const std::string leaf = calls[i].substr(quote + 1, calls[i].find('"', quote + 1) - quote - 1);
    std::optional<size_t> written;
    for (size_t j = 0; j < i; ++j)
      if (calls[j].starts_with("write(") && on_record(calls[j]) && calls[j].find("/" + leaf + " ") != std::string::npos)
        written = j;
    ASSERT_TRUE(written) << "no line names " << leaf << " before it moves\n" << calls[i];
    bool flushed = false;
    for (size_t j = *written + 1; j < i; ++j)
      if (calls[j].starts_with("fdatasync(") && on_record(calls[j])) flushed = true;
    EXPECT_TRUE(flushed) << calls[*written] << "\n" << calls[i];
  }
  EXPECT_EQ(moves, 3u) << slurp(trace);
}

// Two failures in one take-back: a global add fails at its jov.lock write, and its take-back can't put the user's
// file back (jov.lock and the file's directory made immutable while the add is paused at that write). The add names
// where the file is kept; the next changing run puts it back from there, never dropping it.
TEST(StoppedRunsE2E, ATakeBackThatCantFinishKeepsWhatItSetAside) {
  REQUIRE_TRACE();
  GlobalScene scene;
  JovSandbox& sandbox = scene.sandbox;
  // Held at the jov.lock write, just after the sixth document link (jov.toml, two install files, jov.lock's
  // temporary), while those places are made immutable.
  std::vector<std::unique_ptr<Immutable>> frozen;
  std::optional<fs::path> not_frozen;
  const ProcessResult r = jov::test::hold_at(
      sandbox, {"add", "./src/s", "--skill", "--scope", "global"}, {"linkat", 6}, [&] {
        EXPECT_EQ(slurp(scene.global / "n1.md"), "new1\n");
        for (const fs::path& path : {sandbox.project() / "jov.lock", sandbox.home() / ".vestrel", scene.global}) {
          frozen.push_back(std::make_unique<Immutable>(path));
          if (!frozen.back()->ok()) {
            not_frozen = path;
            return;
          }
        }
      });
  frozen.clear();
  if (not_frozen) GTEST_SKIP() << "can't make " << *not_frozen << " immutable here";
  EXPECT_EQ(r.status, 1) << r.err;
  const size_t at = r.err.find("it is kept at ");
  ASSERT_NE(at, std::string::npos) << r.err;
  std::string kept = r.err.substr(at + 14);
  kept = kept.substr(0, kept.find_first_of(" \n"));
  EXPECT_EQ(slurp(kept), "MINE1\n") << r.err;

  const ProcessResult next = sandbox.run({"add", "./src/t", "--skill"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(slurp(scene.global / "n1.md"), "MINE1\n") << next.err;
}

// `jov lock` between a killed global add and the next run settles the killed add first, under both locks: killed
// before jov.lock, the user's file goes back; killed during the host's uninstall of the plug-in a bundle replaces,
// after jov.lock, the uninstall is finished. Before, `lock` took only the project's lock, skipped the host
// directory's set-aside and rewrote jov.lock: the file was kept with a warning on every run and never put back,
// and the uninstall was dropped without a word.
TEST(StoppedRunsE2E, LockAfterAKilledGlobalAddSettlesItFirst) {
  REQUIRE_TRACE();
  {
    SCOPED_TRACE("killed before jov.lock");
    GlobalScene scene;
    // The sixth link is jov.lock's temporary.
    const ProcessResult killed =
        scene.traced("linkat", "signal=KILL:when=6", {"add", "./src/s", "--skill", "--scope", "global"});
    EXPECT_TRUE(killed.signaled) << killed.status << killed.err;
    EXPECT_NE(slurp(scene.global / "n1.md"), "MINE1\n");
    const ProcessResult lock = scene.sandbox.run({"lock"});
    ASSERT_EQ(lock.status, 0) << lock.err;
    EXPECT_EQ(slurp(scene.global / "n1.md"), "MINE1\n") << lock.err;
    EXPECT_EQ(lock.err.find("kept"), std::string::npos) << lock.err;
    EXPECT_EQ(jov::test::tree(scene.sandbox.state_home() / "jov/runs"), std::vector<std::string>{});
    EXPECT_EQ(jov_leftovers(scene.sandbox.home()), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("killed during the host's uninstall");
    FakeVestrel::Reply install;
    install.writes = {{".vestrel/plugin-index.json", R"({"plugins": [{"name": "lint", "version": "1.0.0"}]})"}};
    FakeVestrel::Reply hangs;
    // Long enough to be killed in; what it leaves running holds the run's locks that long after the kill.
  hangs.sleep_seconds = 5;
    HostPluginScene scene("lint", {{"commands/run.md", "run\n"}}, install, hangs);
    JovSandbox& sandbox = scene.sandbox;
    FakeVestrel& vestrel = scene.vestrel;
    ASSERT_NO_FATAL_FAILURE(kill_add_during_host_uninstall(scene));

    FakeVestrel::Reply gone;
    gone.writes = {{".vestrel/plugin-index.json", R"({"plugins": []})"}};
    vestrel.on("uninstall", "lint", gone);
    const size_t calls_before = vestrel.calls().size();
    const ProcessResult lock = sandbox.run({"lock"});
    ASSERT_EQ(lock.status, 0) << lock.err;
    const auto calls = vestrel.calls();
    ASSERT_GT(calls.size(), calls_before) << lock.err;
    EXPECT_EQ(calls[calls_before], (std::vector<std::string>{"plugin", "uninstall", "lint"}));
    EXPECT_EQ(slurp(sandbox.home() / ".vestrel/plugins/lint/commands/run.md"), "run\n");
    EXPECT_EQ(jov_leftovers(sandbox.home()), std::vector<std::string>{});
    const ProcessResult doctor = sandbox.run({"doctor"});
    EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  }
}

// A command that changes only this project makes nothing in the home directory, however it ends: the host
// directory is not made for its lock. Before, a killed local add left ~/.vestrel (made for the lock) behind.
TEST(StoppedRunsE2E, ALocalCommandMakesNothingInTheHomeDirectory) {
  REQUIRE_TRACE();
  Scene scene(0);
  ASSERT_FALSE(fs::exists(scene.sandbox.home() / ".vestrel"));
  // Killed at the first install file's link.
  const ProcessResult killed = scene.traced_add("signal=KILL:when=3", {"add", "./src/s", "--skill"}, {}, "linkat");
  EXPECT_TRUE(killed.signaled) << killed.status << killed.err;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"lock"}, {"scope", "default", "local"}, {"sync"}}) {
    const ProcessResult r = scene.sandbox.run(args);
    EXPECT_EQ(r.status, 0) << args.front() << ": " << r.err;
  }
  EXPECT_EQ(jov::test::tree(scene.sandbox.home()), std::vector<std::string>{});
}

// After a kill, `doctor` and `status` name the user's file that waits in the stopped run's set-aside and say that
// the next changing command settles it (doctor then fails); once it has, doctor passes. Before, doctor said all
// was clear while the file sat in the aside directory.
TEST(StoppedRunsE2E, DoctorAndStatusNameWhatWaits) {
  REQUIRE_TRACE();
  Scene scene(1);
  // Killed at the first install file's link, once the user's file is set aside.
  const ProcessResult killed = scene.traced_add("signal=KILL:when=3", {"add", "./src/s", "--skill"}, {}, "linkat");
  EXPECT_TRUE(killed.signaled) << killed.status << killed.err;
  const std::string waiting = (scene.sandbox.project() / ".tarnel/skills/s/n1.md").string();
  const ProcessResult doctor = scene.sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, 1) << doctor.out << doctor.err;
  EXPECT_NE(doctor.err.find(waiting), std::string::npos) << doctor.err;
  EXPECT_NE(doctor.err.find("settles it"), std::string::npos) << doctor.err;
  const ProcessResult status = scene.sandbox.run({"status"});
  EXPECT_NE(status.out.find(waiting), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("in manifest but not locked"), std::string::npos) << status.out;

  ASSERT_EQ(scene.sandbox.run({"add", "./src/t", "--skill"}).status, 0);
  EXPECT_EQ(slurp(waiting), "MINE1\n");
  const ProcessResult after = scene.sandbox.run({"doctor"});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
}

// A stopped run of another project that set a file aside in the host directory is settled by this project's next
// changing run only while that project's lock can be taken: its outcome reads that project's jov.lock. While a run
// of that project holds its lock, the file is left for later.
TEST(StoppedRunsE2E, AnotherProjectsStoppedRunIsSettledOnlyUnderItsLock) {
  REQUIRE_TRACE();
  GlobalScene scene;
  JovSandbox& sandbox = scene.sandbox;
  const fs::path other = sandbox.root() / "other";
  fs::create_directories(other);
  ASSERT_EQ(sandbox.run_in(other, {"init"}).status, 0);
  // Killed at jov.lock's temporary, once the user's file in the host directory is set aside.
  const ProcessResult killed =
      scene.traced("linkat", "signal=KILL:when=6", {"add", "./src/s", "--skill", "--scope", "global"});
  EXPECT_TRUE(killed.signaled) << killed.status << killed.err;
  ASSERT_NE(slurp(scene.global / "n1.md"), "MINE1\n");

  {
    const jov::core::UniqueFd held(::open((sandbox.project() / ".jov-project.lock").c_str(),
                                          O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    const ProcessResult r = sandbox.run_in(other, {"lock"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(slurp(scene.global / "n1.md"), "MINE1\n");
    fs::remove(sandbox.project() / ".jov-project.lock");
  }
  const ProcessResult r = sandbox.run_in(other, {"lock"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(scene.global / "n1.md"), "MINE1\n") << r.err;
  EXPECT_EQ(jov_leftovers(sandbox.home()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(sandbox.project() / ".jov-project.lock"));
}

// A kill ends a change as a signal does: each add, promote and demote writes its undo log before its first change,
// and the next changing command reads it wherever the project is now. A change that jov.lock does not record is
// taken back whole (jov.toml, the MCP files, the files it created, what it set aside); one it records is finished,
// never taken back. A put-back replaces only what the stopped run put there; nothing sweeps what a record keeps, and
// doctor names what can't be settled. The kill moments are found in a trace of the same run.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "change_support.hpp"
#include "support/expect.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"
#include "support/small_fs.hpp"

using jov::test::FakeVestrel;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::ProcessSpec;
using jov::test::slurp;
using jov::test::spill;
namespace fs = std::filesystem;

namespace {

constexpr const char* kStrace = "/usr/bin/strace";
constexpr const char* kClean = "Everything is up to date";

bool can_trace() {
  static const bool able = [] {
    if (!fs::exists(kStrace)) return false;
    ProcessSpec spec;
    spec.program = kStrace;
    spec.args = {"-qq", "-o", "/dev/null", "/bin/true"};
    spec.timeout = std::chrono::seconds(30);
    return jov::test::run_process(spec).status == 0;
  }();
  return able;
}

#define REQUIRE_TRACE()                                                   \
  do {                                                                    \
    if (!can_trace()) GTEST_SKIP() << "strace can't trace a child here"; \
  } while (0)

// `jov args` in `cwd` under strace, jov alone traced (not its children): the calls of `syscall`, with the fault
// `inject` on them when given, written to `trace` when given (with the paths of descriptors).
ProcessResult traced(const JovSandbox& sandbox, const fs::path& cwd, const std::string& syscall,
                     const std::string& inject, const std::vector<std::string>& args, const fs::path& trace = {}) {
  ProcessSpec spec;
  spec.program = kStrace;
  spec.args = {"-qq", "-y", "-o", trace.empty() ? "/dev/null" : trace.string(), "-e", "trace=" + syscall};
  if (!inject.empty()) spec.args.insert(spec.args.end(), {"-e", "inject=" + syscall + ":" + inject});
  spec.args.push_back(jov::test::jov_binary().string());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = sandbox.environment();
  // The leak checker can't run in a traced process.
  std::erase_if(spec.env, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
  spec.env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  spec.cwd = cwd;
  spec.timeout = std::chrono::seconds(120);
  return jov::test::run_process(spec);
}

// The number of the first call in the trace whose line holds every one of `needles` (1 for the first call).
int nth_call(const fs::path& trace, const std::vector<std::string>& needles) {
  std::istringstream text(slurp(trace));
  int n = 0;
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("+++") || line.starts_with("---")) continue;
    ++n;
    if (std::ranges::all_of(needles, [&](const std::string& needle) { return line.find(needle) != std::string::npos; }))
      return n;
  }
  ADD_FAILURE() << "no call in the trace holds the needles\n" << slurp(trace);
  return 0;
}

// A project with a skill `s` in src/s (SKILL.md, n1.md) and, unless told otherwise, a user's own file where the add
// installs n1.md.
struct Scene {
  JovSandbox sandbox;
  std::string manifest_before;

  explicit Scene(bool user_file = true) {
    sandbox.write_file("src/s/SKILL.md", "---\nname: s\n---\n");
    sandbox.write_file("src/s/n1.md", "new1\n");
    sandbox.write_file("src/t/SKILL.md", "---\nname: t\n---\n");
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
    if (user_file) sandbox.write_file(".tarnel/skills/s/n1.md", "MINE1\n");
    manifest_before = sandbox.read_file("jov.toml");
  }
  fs::path installed() const { return sandbox.project() / ".tarnel/skills/s"; }
  std::vector<std::string> records() const { return jov::test::tree(sandbox.state_home() / "jov/runs"); }
};

// The moment of `jov add ./src/s --skill` at which its jov.lock is first written (linkat), found in a trace of the
// same add in a scene of its own.
int lock_write_moment(bool user_file) {
  Scene twin(user_file);
  const fs::path trace = twin.sandbox.root() / "trace";
  const ProcessResult whole = traced(twin.sandbox, twin.sandbox.project(), "linkat", "", {"add", "./src/s", "--skill"}, trace);
  EXPECT_EQ(whole.status, 0) << whole.err;
  return nth_call(trace, {"jov.lock"});
}

// Kills `jov add ./src/s --skill` (kill -9) at the nth linkat.
void kill_add(const Scene& scene, int moment, const fs::path& cwd = {}) {
  const ProcessResult killed = traced(scene.sandbox, cwd.empty() ? scene.sandbox.project() : cwd, "linkat",
                                      fmt::format("signal=KILL:when={}", moment), {"add", "./src/s", "--skill"});
  ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
}

}  // namespace

// Killed after its install and before jov.lock, an add that replaced nothing is taken back by the next changing
// command (here the `jov remove s --skill` a user would try): jov.toml as it was, its files gone, nothing left that
// status or doctor would pass over. Sampled at the first install file and at jov.lock. Before, the entry and the
// files stayed, and the remove left the files as an unmanaged install that status and doctor called clean.
TEST(UndoLogE2E, AnAddKilledBeforeJovLockThatReplacedNothingIsTakenBack) {
  REQUIRE_TRACE();
  const int at_lock = lock_write_moment(false);
  Scene traced_scene(false);
  const fs::path trace = traced_scene.sandbox.root() / "trace";
  traced(traced_scene.sandbox, traced_scene.sandbox.project(), "linkat", "", {"add", "./src/s", "--skill"}, trace);
  const int at_install = nth_call(trace, {"SKILL.md"});
  for (const int moment : {at_install, at_lock}) {
    SCOPED_TRACE(testing::Message() << "kill -9 at linkat " << moment);
    Scene scene(false);
    ASSERT_NO_FATAL_FAILURE(kill_add(scene, moment));
    ASSERT_TRUE(fs::exists(scene.installed()));
    EXPECT_EQ(scene.sandbox.run({"status"}).out.find(kClean), std::string::npos);
    scene.sandbox.run({"remove", "s", "--skill"});
    EXPECT_FALSE(fs::exists(scene.installed()));
    EXPECT_EQ(scene.sandbox.read_file("jov.toml"), scene.manifest_before);
    EXPECT_NE(scene.sandbox.run({"status"}).out.find(kClean), std::string::npos);
    EXPECT_EQ(scene.sandbox.run({"doctor"}).status, 0);
    EXPECT_EQ(scene.records(), std::vector<std::string>{});
  }
}

// An MCP add, promote or demote killed once it has written the MCP files and before jov.lock: the next changing
// command writes every MCP file and jov.toml back byte for byte (a hand-formatted file, a server of the user's). A
// promote with both files present leaves the server where it was. Before, the files stayed rewritten, and the
// promote's server was in neither file.
TEST(UndoLogE2E, AnMcpChangeKilledBeforeJovLockLeavesBothMcpFilesAsTheyWere) {
  REQUIRE_TRACE();
  const std::string local_file = "{\n    \"servers\": {\"mine\": {\"url\": \"https://mine.example/x\"}},\n  \"x\": 1}\n";
  const std::string global_file = "{\"mcpServers\":   {\"theirs\": {\"url\": \"https://theirs.example/y\"}}}\n";
  const struct {
    const char* what;
    std::vector<std::string> setup;  // a command run first
    std::vector<std::string> change;
  } cases[] = {
      {"add", {}, {"add", "--url", "https://mcp.example.com/x"}},
      {"promote", {"add", "--url", "https://mcp.example.com/x"}, {"promote", "example", "--mcp"}},
      {"demote", {"add", "--url", "https://mcp.example.com/x", "--scope", "global"}, {"demote", "example", "--mcp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto prepare = [&](const JovSandbox& sandbox) {
      EXPECT_EQ(sandbox.run({"init"}).status, 0);
      if (!c.setup.empty()) {
        EXPECT_EQ(sandbox.run(c.setup).status, 0);
      }
      // The user's own servers, written as the user writes them, beside what the setup wrote.
      for (const auto& [path, mine] : {std::pair{sandbox.project() / ".vscode/mcp.json", local_file},
                                        std::pair{sandbox.home() / ".vestrel/mcp-config.json", global_file}}) {
        std::string text = fs::exists(path) ? slurp(path) : std::string();
        if (text.empty()) spill(path, mine);
        else spill(path, text.substr(0, text.rfind('}')) + ", \"note\": \"kept as written\"}\n");
      }
    };
    JovSandbox twin;
    prepare(twin);
    const fs::path trace = twin.root() / "trace";
    const ProcessResult whole = traced(twin, twin.project(), "linkat", "", c.change, trace);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const int moment = nth_call(trace, {"jov.lock"});

    JovSandbox sandbox;
    prepare(sandbox);
    const std::string local_before = slurp(sandbox.project() / ".vscode/mcp.json");
    const std::string global_before = slurp(sandbox.home() / ".vestrel/mcp-config.json");
    const std::string manifest_before = sandbox.read_file("jov.toml");
    const ProcessResult killed =
        traced(sandbox, sandbox.project(), "linkat", fmt::format("signal=KILL:when={}", moment), c.change);
    ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
    const ProcessResult next = sandbox.run({"lock"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(slurp(sandbox.project() / ".vscode/mcp.json"), local_before);
    EXPECT_EQ(slurp(sandbox.home() / ".vestrel/mcp-config.json"), global_before);
    EXPECT_EQ(sandbox.read_file("jov.toml"), manifest_before);
    EXPECT_EQ(jov::test::tree(sandbox.state_home() / "jov/runs"), std::vector<std::string>{});
  }
}

// A project moved (a real `mv`) after a kill keeps its stopped run: doctor there names the user's file and fails,
// and the next changing command there puts it back. A new project made at the old path does not take the run for
// its own. Before, the record was keyed by the old path: doctor in the moved project passed, the file stayed in the
// aside directory for good, and `jov init` at the old path dropped the record.
TEST(UndoLogE2E, AMovedProjectKeepsItsStoppedRun) {
  REQUIRE_TRACE();
  const int moment = lock_write_moment(true);
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(kill_add(scene, moment));
  const fs::path moved = scene.sandbox.root() / "moved";
  ProcessSpec mv;
  mv.program = "/bin/mv";
  mv.args = {scene.sandbox.project().string(), moved.string()};
  ASSERT_EQ(jov::test::run_process(mv).status, 0);

  fs::create_directories(scene.sandbox.project());
  const ProcessResult init = scene.sandbox.run({"init"});
  EXPECT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(scene.records().size(), 1u);

  const ProcessResult doctor = scene.sandbox.run_in(moved, {"doctor"});
  EXPECT_EQ(doctor.status, 1) << doctor.out << doctor.err;
  EXPECT_NE(doctor.err.find((moved / ".tarnel/skills/s/n1.md").string()), std::string::npos) << doctor.err;
  const ProcessResult next = scene.sandbox.run_in(moved, {"add", "./src/t", "--skill"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(slurp(moved / ".tarnel/skills/s/n1.md"), "MINE1\n");
  EXPECT_EQ(scene.sandbox.run_in(moved, {"doctor"}).status, 0);
  EXPECT_EQ(scene.records(), std::vector<std::string>{});
}

namespace {

// An overlay mounted at `at` over directories of its own below `base`, unmounted with the guard.
class Overlay {
 public:
  Overlay(fs::path base, fs::path at) : base_(std::move(base)), at_(std::move(at)) {
    for (const char* dir : {"lower", "upper", "work"}) fs::create_directories(base_ / dir);
    fs::create_directories(at_);
    mount();
  }
  ~Overlay() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  void mount() {
    const std::string options = fmt::format("lowerdir={},upperdir={},workdir={}", (base_ / "lower").string(),
                                            (base_ / "upper").string(), (base_ / "work").string());
    mounted_ = ::mount("overlay", at_.c_str(), "overlay", 0, options.c_str()) == 0;
  }
  void unmount() {
    if (mounted_ && ::umount2(at_.c_str(), 0) == 0) mounted_ = false;
  }

 private:
  fs::path base_;
  fs::path at_;
  bool mounted_ = false;
};

dev_t device_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

}  // namespace

// A project on an overlay that is mounted again after a kill (as a container's file system is after a restart)
// under another device number: the next changing command puts the user's file back. Before, the record named the
// aside directory by its device, and every command after the remount left it alone.
TEST(UndoLogE2E, ARemountedProjectKeepsItsStoppedRun) {
  REQUIRE_TRACE();
  JovSandbox probe;
  Overlay overlay(probe.root() / "layers", probe.root() / "mnt");
  if (!overlay.ok()) GTEST_SKIP() << "can't mount an overlay here: " << std::strerror(errno);
  overlay.unmount();

  const int moment = lock_write_moment(true);
  Scene scene;
  // The scene's project, copied onto an overlay.
  Overlay mounted(scene.sandbox.root() / "layers", scene.sandbox.root() / "mnt");
  ASSERT_TRUE(mounted.ok());
  const fs::path project = scene.sandbox.root() / "mnt/p";
  fs::copy(scene.sandbox.project(), project, fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(kill_add(scene, moment, project));
  ASSERT_NE(slurp(project / ".tarnel/skills/s/n1.md"), "MINE1\n");
  const dev_t before = device_of(project);

  mounted.unmount();
  // Another file system takes the device number the overlay had, as the machine's other mounts do.
  const jov::test::SmallFileSystem other(scene.sandbox.root() / "other", "size=64k");
  mounted.mount();
  ASSERT_TRUE(mounted.ok());
  EXPECT_NE(device_of(project), before);

  const ProcessResult next = scene.sandbox.run_in(project, {"add", "./src/t", "--skill"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err.find("alone"), std::string::npos) << next.err;
  EXPECT_EQ(slurp(project / ".tarnel/skills/s/n1.md"), "MINE1\n");
  EXPECT_EQ(scene.records(), std::vector<std::string>{});
}

// A file the user wrote at the origin after the kill is not replaced by the put-back: both stay, named on every
// changing command and by doctor, until the user moves the kept one. Before, the put-back renamed the kept copy
// over the user's new file without a word.
TEST(UndoLogE2E, APutBackReplacesOnlyWhatTheStoppedRunPutThere) {
  REQUIRE_TRACE();
  const int moment = lock_write_moment(true);
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(kill_add(scene, moment));
  spill(scene.installed() / "n1.md", "EDITED AFTER THE KILL\n");
  const std::string origin = (scene.installed() / "n1.md").string();

  std::string kept;
  for (int run = 0; run < 2; ++run) {
    const ProcessResult next = scene.sandbox.run({"add", "./src/t", "--skill"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(slurp(scene.installed() / "n1.md"), "EDITED AFTER THE KILL\n");
    EXPECT_NE(next.err.find(origin), std::string::npos) << next.err;
    const size_t at = next.err.find("kept at ");
    ASSERT_NE(at, std::string::npos) << next.err;
    kept = next.err.substr(at + 8);
    kept = kept.substr(0, kept.find_first_of(" );\n"));
    EXPECT_EQ(slurp(kept), "MINE1\n") << next.err;
  }
  const ProcessResult doctor = scene.sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, 1);
  EXPECT_NE(doctor.err.find(kept), std::string::npos) << doctor.err;
}

namespace {

// A host CLI of the test's own: `plugin install lint@mk` has the host list lint, `plugin uninstall lint` has it list
// nothing and, while the file `signal-parent` stands beside the home directory, sends SIGTERM to the jov that
// started it as it ends.
fs::path signalling_host_cli(const JovSandbox& sandbox) {
  const fs::path cli = sandbox.write_file("../bin/vestrel",
                                          "#!/bin/sh\n"
                                          "echo \"$*\" >> \"$HOME/../vestrel-calls\"\n"
                                          "index=\"$HOME/.vestrel/plugin-index.json\"\n"
                                          "case \"$2 $3\" in\n"
                                          "  'install lint@mk') mkdir -p \"$HOME/.vestrel\"\n"
                                          "    printf '%s' '{\"plugins\": [{\"name\": \"lint\", \"version\": \"1.0.0\"}]}' > \"$index\" ;;\n"
                                          "  'uninstall lint') printf '%s' '{\"plugins\": []}' > \"$index\"\n"
                                          "    if [ -f \"$HOME/../signal-parent\" ]; then rm \"$HOME/../signal-parent\"; kill -TERM $PPID; fi ;;\n"
                                          "esac\n");
  fs::permissions(cli, fs::perms::owner_all);
  return cli;
}

}  // namespace

// A SIGTERM as jov reaps the host CLI's uninstall of its own plug-in, the add's last step, once jov.lock and the
// claims record the global bundle that replaces it: the add stands (jov.lock keeps the bundle) and the next
// changing command finishes it; doctor then passes. Before, the whole add was taken back, so jov.lock again
// recorded the host's plug-in, which the host had already uninstalled.
TEST(UndoLogE2E, ASignalOnceTheAddStandsTakesNothingBack) {
  JovSandbox sandbox;
  sandbox.set_env("JOV_VESTREL_BIN", signalling_host_cli(sandbox).string());
  sandbox.write_file("src/lint/plugin.json", R"({"name": "lint"})");
  sandbox.write_file("src/lint/commands/run.md", "run\n");
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  ASSERT_EQ(sandbox.run({"add", "lint@mk", "--plugin"}).status, 0);
  spill(sandbox.root() / "signal-parent", "");

  const ProcessResult r = sandbox.run({"add", "./src/lint", "--plugin", "--scope", "global"});
  EXPECT_TRUE(r.signaled) << r.status << r.err;
  EXPECT_EQ(r.status, 143);
  EXPECT_NE(r.err.find("stands"), std::string::npos) << r.err;
  const std::string lock = sandbox.read_file("jov.lock");
  EXPECT_NE(lock.find("path = \"./src/lint\""), std::string::npos) << lock;
  EXPECT_EQ(lock.find("lint@mk"), std::string::npos) << lock;
  EXPECT_EQ(slurp(sandbox.home() / ".vestrel/plugins/lint/commands/run.md"), "run\n");

  ASSERT_EQ(sandbox.run({"lock"}).status, 0);
  const ProcessResult doctor = sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  EXPECT_EQ(jov::test::tree(sandbox.state_home() / "jov/runs"), std::vector<std::string>{});
}

// A global bundle add killed at its claims write, where the host keeps its own plug-in of that name in the very
// directory the bundle installs to: the next changing command has the host uninstall its plug-in with the bundle's
// files kept as the live run keeps them, and the bundle stands byte for byte. Before, the settling ran the host's
// uninstall without them: the host took the bundle's directory, and jov.lock recorded a bundle with no files.
TEST(UndoLogE2E, SettlingAKilledBundleAddKeepsTheBundle) {
  REQUIRE_TRACE();
  auto scene = [](JovSandbox& sandbox, FakeVestrel& vestrel) {
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    sandbox.write_file("src/hp/plugin.json", R"({"name": "hp"})");
    sandbox.write_file("src/hp/README.md", "the bundle\n");
    FakeVestrel::Reply install;
    install.writes = {{".vestrel/plugins/hp/plugin.json", R"({"name": "hp", "version": "2.0.0"})"},
                      {".vestrel/plugins/hp/host-only.md", "host\n"},
                      {".vestrel/plugins/hp.installed", ""}};
    FakeVestrel::Reply uninstall;
    uninstall.removes = {".vestrel/plugins/hp", ".vestrel/plugins/hp.installed"};
    vestrel.on("install", "hp@mk", install);
    vestrel.on("uninstall", "hp", uninstall);
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
    EXPECT_EQ(sandbox.run({"add", "hp@mk", "--plugin"}).status, 0);
  };
  const std::vector<std::string> add = {"add", "./src/hp", "--plugin", "--scope", "global"};
  JovSandbox twin;
  FakeVestrel twin_cli{twin.root() / "fake-vestrel"};
  scene(twin, twin_cli);
  const fs::path trace = twin.root() / "trace";
  ASSERT_EQ(traced(twin, twin.project(), "linkat", "", add, trace).status, 0);
  // The claims file, in the host directory.
  const int moment = nth_call(trace, {".vestrel>", "jov.lock"});

  JovSandbox sandbox;
  FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
  scene(sandbox, vestrel);
  const ProcessResult killed = traced(sandbox, sandbox.project(), "linkat", fmt::format("signal=KILL:when={}", moment), add);
  ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
  const ProcessResult next = sandbox.run({"lock"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(vestrel.calls().back(), (std::vector<std::string>{"plugin", "uninstall", "hp"}));
  const fs::path bundle = sandbox.home() / ".vestrel/plugins/hp";
  EXPECT_EQ(slurp(bundle / "README.md"), "the bundle\n");
  EXPECT_EQ(slurp(bundle / "plugin.json"), R"({"name": "hp"})");
  EXPECT_FALSE(fs::exists(bundle / "host-only.md"));
  const ProcessResult doctor = sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
}

// `reset --force --hard` with an install directory on a file system of its own (a real tmpfs), where a stopped
// run's aside directory sits beside the user's file it set aside, and jov.lock changed since the kill so that the
// settling keeps the file: the unmanaged sweep leaves the aside directory, and doctor names the file. Before, the
// settling said "it stays there" and the same command's sweep deleted it.
TEST(UndoLogE2E, NoSweepTakesWhatAStoppedRunKeeps) {
  REQUIRE_TRACE();
  auto scene = [](JovSandbox& sandbox, std::optional<jov::test::SmallFileSystem>& mounted) {
    mounted.emplace(sandbox.project() / ".tarnel/agents", "size=1m");
    if (!mounted->ok()) return false;
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
    sandbox.write_file("src/y.agent.md", "A\n");
    EXPECT_EQ(sandbox.run({"add", "./src/y.agent.md", "--agent"}).status, 0);
    spill(sandbox.root() / "lock-A", sandbox.read_file("jov.lock"));
    EXPECT_EQ(sandbox.run({"remove", "y", "--agent"}).status, 0);
    sandbox.write_file(".tarnel/agents/y.agent.md", "MINE\n");
    sandbox.write_file("src/y.agent.md", "B\n");
    return true;
  };
  const std::vector<std::string> add = {"add", "./src/y.agent.md", "--agent"};
  JovSandbox twin;
  std::optional<jov::test::SmallFileSystem> twin_mount;
  if (!scene(twin, twin_mount)) GTEST_SKIP() << "can't mount a tmpfs here: " << twin_mount->why();
  const fs::path trace = twin.root() / "trace";
  ASSERT_EQ(traced(twin, twin.project(), "linkat", "", add, trace).status, 0);
  const int moment = nth_call(trace, {"jov.lock"});

  JovSandbox sandbox;
  std::optional<jov::test::SmallFileSystem> mounted;
  ASSERT_TRUE(scene(sandbox, mounted));
  const ProcessResult killed = traced(sandbox, sandbox.project(), "linkat", fmt::format("signal=KILL:when={}", moment), add);
  ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
  // jov.lock as another branch has it, recording y with other bytes.
  sandbox.write_file("jov.lock", slurp(sandbox.root() / "lock-A"));
  const ProcessResult reset = sandbox.run({"reset", "--force", "--hard"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  std::vector<fs::path> mine;
  for (const auto& entry : fs::recursive_directory_iterator(sandbox.project()))
    if (entry.is_regular_file() && slurp(entry.path()) == "MINE\n") mine.push_back(entry.path());
  ASSERT_EQ(mine.size(), 1u) << reset.err;
  const ProcessResult doctor = sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, 1);
  EXPECT_NE(doctor.err.find(mine[0].string()), std::string::npos) << doctor.err;
}

// A stopped run whose aside directory was replaced since (moved away, another made at its name): every changing
// command leaves it alone and says so, and doctor names it and fails. Before, doctor passed.
TEST(UndoLogE2E, DoctorFailsWhileARecordCantBeSettled) {
  REQUIRE_TRACE();
  const int moment = lock_write_moment(true);
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(kill_add(scene, moment));
  fs::path aside;
  for (const auto& entry : fs::directory_iterator(scene.sandbox.project()))
    if (entry.path().filename().string().starts_with(".jov-aside-")) aside = entry.path();
  ASSERT_FALSE(aside.empty());
  fs::rename(aside, scene.sandbox.root() / "away");
  spill(aside / "0", "planted\n");
  fs::permissions(aside, fs::perms::owner_all);

  const ProcessResult next = scene.sandbox.run({"add", "./src/t", "--skill"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find(aside.string()), std::string::npos) << next.err;
  EXPECT_NE(slurp(scene.installed() / "n1.md"), "planted\n");
  const ProcessResult doctor = scene.sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, 1) << doctor.out << doctor.err;
  EXPECT_NE(doctor.err.find(aside.string()), std::string::npos) << doctor.err;
  EXPECT_EQ(scene.records().size(), 1u);
}

// A user's own file where an add installs (no record in jov.lock and no claim accounts for it) is never deleted
// once the add stands: it goes to the kept place in the state directory, named in a warning, whether the add
// finishes or is killed just before it keeps the file and the next changing command finishes it. A file of jov's
// own that an update replaces goes as before. Before, the drop deleted the user's file.
TEST(UndoLogE2E, AUsersOwnFileThatAChangeReplacesIsKept) {
  REQUIRE_TRACE();
  auto kept_files = [](const JovSandbox& sandbox) {
    std::vector<std::string> out;
    const fs::path kept = sandbox.state_home() / "jov/kept";
    if (!fs::exists(kept)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(kept))
      if (entry.is_regular_file()) out.push_back(slurp(entry.path()));
    return out;
  };
  {
    SCOPED_TRACE("the add finishes");
    Scene scene;
    const ProcessResult r = scene.sandbox.run({"add", "./src/s", "--skill"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("which jov did not put there"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(scene.installed() / "n1.md"), "new1\n");
    EXPECT_EQ(kept_files(scene.sandbox), std::vector<std::string>{"MINE1\n"});
    // An update replaces jov's own file: nothing more is kept.
    scene.sandbox.write_file("src/s/n1.md", "new2\n");
    ASSERT_EQ(scene.sandbox.run({"add", "./src/s", "--skill"}).status, 0);
    EXPECT_EQ(kept_files(scene.sandbox), std::vector<std::string>{"MINE1\n"});
  }
  {
    SCOPED_TRACE("killed as it keeps the file, once jov.lock records the add");
    Scene twin;
    const fs::path trace = twin.sandbox.root() / "trace";
    ASSERT_EQ(traced(twin.sandbox, twin.sandbox.project(), "renameat", "", {"add", "./src/s", "--skill"}, trace).status, 0);
    const int moment = nth_call(trace, {"jov/kept/"});
    Scene scene;
    const ProcessResult killed = traced(scene.sandbox, scene.sandbox.project(), "renameat",
                                        fmt::format("signal=KILL:when={}", moment), {"add", "./src/s", "--skill"});
    ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
    EXPECT_EQ(kept_files(scene.sandbox), std::vector<std::string>{});
    const ProcessResult next = scene.sandbox.run({"add", "./src/t", "--skill"});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.err.find("which jov did not put there"), std::string::npos) << next.err;
    EXPECT_EQ(slurp(scene.installed() / "n1.md"), "new1\n");
    EXPECT_EQ(kept_files(scene.sandbox), std::vector<std::string>{"MINE1\n"});
    EXPECT_EQ(scene.records(), std::vector<std::string>{});
  }
}

// A kill ends a change as a signal does: each add, promote and demote writes its undo log before its first change,
// and the next changing command reads it wherever the project is now. A change that jov.lock does not record is
// taken back whole (jov.toml, the MCP files, the files it created, what it set aside); one it records is finished,
// never taken back. A put-back replaces only what the stopped run put there; nothing sweeps what a record keeps, and
// doctor names what can't be settled. The kill moments are found in a trace of the same run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <csignal>
#include <fstream>
#include <map>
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
using jov::test::Moment;
using jov::test::moment_in;
using jov::test::Pick;
using jov::test::TracedCall;
using jov::test::slurp;
using jov::test::spill;
namespace fs = std::filesystem;

namespace {

constexpr const char* kStrace = "/usr/bin/strace";
constexpr const char* kClean = "Everything is up to date";

using jov::test::can_trace;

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
Moment lock_write_moment(bool user_file) {
  Scene twin(user_file);
  const fs::path trace = twin.sandbox.root() / "trace";
  const ProcessResult whole = traced(twin.sandbox, twin.sandbox.project(), "linkat", "", {"add", "./src/s", "--skill"}, trace);
  EXPECT_EQ(whole.status, 0) << whole.err;
  return moment_in(trace, "linkat", {"jov.lock"});
}

// Kills `jov add ./src/s --skill` (kill -9) at the moment.
void kill_add(const Scene& scene, const Moment& moment, const fs::path& cwd = {}) {
  const ProcessResult killed = traced(scene.sandbox, cwd.empty() ? scene.sandbox.project() : cwd, moment.syscall,
                                      fmt::format("signal=KILL:when={}", moment.n), {"add", "./src/s", "--skill"});
  ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
}

}  // namespace

// Killed after its install and before jov.lock, an add that replaced nothing is taken back by the next changing
// command (here the `jov remove s --skill` a user would try): jov.toml as it was, its files gone, nothing left that
// status or doctor would pass over. Sampled at the first install file and at jov.lock. Before, the entry and the
// files stayed, and the remove left the files as an unmanaged install that status and doctor called clean.
TEST(UndoLogE2E, AnAddKilledBeforeJovLockThatReplacedNothingIsTakenBack) {
  REQUIRE_TRACE();
  const Moment at_lock = lock_write_moment(false);
  Scene traced_scene(false);
  const fs::path trace = traced_scene.sandbox.root() / "trace";
  traced(traced_scene.sandbox, traced_scene.sandbox.project(), "linkat", "", {"add", "./src/s", "--skill"}, trace);
  const Moment at_install = moment_in(trace, "linkat", {"SKILL.md"});
  for (const Moment& moment : {at_install, at_lock}) {
    SCOPED_TRACE(testing::Message() << "kill -9 at " << moment.syscall << " " << moment.n);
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
    const Moment moment = moment_in(trace, "linkat", {"jov.lock"});

    JovSandbox sandbox;
    prepare(sandbox);
    const std::string local_before = slurp(sandbox.project() / ".vscode/mcp.json");
    const std::string global_before = slurp(sandbox.home() / ".vestrel/mcp-config.json");
    const std::string manifest_before = sandbox.read_file("jov.toml");
    const ProcessResult killed =
        traced(sandbox, sandbox.project(), moment.syscall, fmt::format("signal=KILL:when={}", moment.n), c.change);
    ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
    const ProcessResult next = sandbox.run({"lock"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(slurp(sandbox.project() / ".vscode/mcp.json"), local_before);
    EXPECT_EQ(slurp(sandbox.home() / ".vestrel/mcp-config.json"), global_before);
    EXPECT_EQ(sandbox.read_file("jov.toml"), manifest_before);
    EXPECT_EQ(jov::test::tree(sandbox.state_home() / "jov/runs"), std::vector<std::string>{});
  }
}

// An add of a local MCP server killed after it made `.vscode` and before `.vscode/mcp.json` was in it: the take-back
// removes the directory it made. Before, the empty `.vscode` stayed for ever.
TEST(UndoLogE2E, ATakenBackMcpAddRemovesTheDirectoryItMade) {
  REQUIRE_TRACE();
  const std::vector<std::string> add = {"add", "--url", "https://mcp.example.com/x"};
  JovSandbox twin;
  ASSERT_EQ(twin.run({"init"}).status, 0);
  const fs::path trace = twin.root() / "trace";
  ASSERT_EQ(traced(twin, twin.project(), "linkat", "", add, trace).status, 0);
  const Moment moment = moment_in(trace, "linkat", {".vscode>", "mcp.json"});

  JovSandbox sandbox;
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  const ProcessResult killed =
      traced(sandbox, sandbox.project(), moment.syscall, fmt::format("signal=KILL:when={}", moment.n), add);
  ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
  ASSERT_TRUE(fs::is_directory(sandbox.project() / ".vscode"));
  const ProcessResult next = sandbox.run({"lock"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_FALSE(fs::exists(sandbox.project() / ".vscode"));
}

// A re-add of a workflow killed (kill -9) while the compiler runs, after which the user writes a compiled file of
// their own: the next changing run keeps the user's file where it stands and the old compiled file in the kept
// place, both named. Before, the put-back took the old compiled file for what the stopped run put there (its bytes
// were logged as "any") and wrote it over the user's bytes.
TEST(UndoLogE2E, AKilledCompileLeavesACompiledFileWrittenSinceAsItStands) {
  JovSandbox sandbox;
  const fs::path started = sandbox.root() / "tn-started";
  const fs::path slow = sandbox.root() / "tn-slow";
  // A compiler that writes "<stem>.lock.yml" beside its input and, when asked to be slow, says who started it and
  // waits first.
  const fs::path tn = sandbox.write_file(
      "../bin/tn", "#!/bin/sh\nif [ -f '" + slow.string() + "' ]; then echo $PPID > '" + started.string() +
                       "'; exec sleep 60; fi\nprintf 'compiled from %s\\n' \"$3\" > \"${3%.md}.lock.yml\"\n");
  fs::permissions(tn, fs::perms::owner_all);
  sandbox.set_env("PATH", tn.parent_path().string() + ":" + std::getenv("PATH"));
  sandbox.set_env("JOV_AUTO_COMPILE_WORKFLOWS", "1");
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  sandbox.write_file("flows/release.md", "# release\n");
  ASSERT_EQ(sandbox.run({"add", "flows/release.md", "--workflow"}).status, 0);
  const fs::path compiled = sandbox.project() / ".tarnel/workflows/release.lock.yml";
  const std::string old_compiled = slurp(compiled);
  ASSERT_FALSE(old_compiled.empty());

  sandbox.write_file("flows/release.md", "# release, second\n");
  spill(slow, "");
const ProcessResult killed =
      jov::test::signal_once_started(sandbox, {"add", "flows/release.md", "--workflow"}, started, SIGKILL);
  ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
  fs::remove(slow);

  const std::string mine = "# my own compiled release\n";
  spill(compiled, mine);
  const ProcessResult next = sandbox.run({"lock"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(slurp(compiled), mine);
  EXPECT_NE(next.err.find(compiled.string()), std::string::npos) << next.err;
  // The old compiled file is in the kept place.
  std::vector<std::string> kept;
  for (const auto& entry : fs::recursive_directory_iterator(sandbox.state_home() / "jov/kept"))
    if (entry.is_regular_file() && entry.path().extension() != ".jov-kept") kept.push_back(slurp(entry.path()));
  EXPECT_EQ(kept, std::vector<std::string>{old_compiled});
}

// A project moved (a real `mv`) after a kill keeps its stopped run: doctor there names the user's file and fails,
// and the next changing command there puts it back. A new project made at the old path does not take the run for
// its own. Before, the record was keyed by the old path: doctor in the moved project passed, the file stayed in the
// aside directory for good, and `jov init` at the old path dropped the record.
TEST(UndoLogE2E, AMovedProjectKeepsItsStoppedRun) {
  REQUIRE_TRACE();
  const Moment moment = lock_write_moment(true);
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
  // Mounts the overlay again at its place under a device number other than the one it has: the old mount is
  // detached from the tree first but held (by a descriptor of its root) until the new one stands, so that its number
  // can't be given out again meanwhile, whatever else the machine mounts. The kernel may refuse a second overlay on
  // the same layers while the first is held; it is then mounted again plainly, and the caller checks the number.
  void remount_elsewhere() {
    const int held = ::open(at_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held < 0) return;
    if (::umount2(at_.c_str(), MNT_DETACH) != 0) {
      ::close(held);
      return;
    }
    mounted_ = false;
    mount();
    ::close(held);
    if (!mounted_) mount();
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

  const Moment moment = lock_write_moment(true);
  Scene scene;
  // The scene's project, copied onto an overlay.
  Overlay mounted(scene.sandbox.root() / "layers", scene.sandbox.root() / "mnt");
  ASSERT_TRUE(mounted.ok());
  const fs::path project = scene.sandbox.root() / "mnt/p";
  fs::copy(scene.sandbox.project(), project, fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(kill_add(scene, moment, project));
  ASSERT_NE(slurp(project / ".tarnel/skills/s/n1.md"), "MINE1\n");
  const dev_t before = device_of(project);

  mounted.remount_elsewhere();
  ASSERT_TRUE(mounted.ok());
  if (device_of(project) == before)
    GTEST_SKIP() << "the overlay came back under its old device number " << before
                 << ": this kernel won't mount it again while the old mount is held, and nothing else was free";

  const ProcessResult next = scene.sandbox.run_in(project, {"add", "./src/t", "--skill"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err.find("alone"), std::string::npos) << next.err;
  EXPECT_EQ(slurp(project / ".tarnel/skills/s/n1.md"), "MINE1\n");
  EXPECT_EQ(scene.records(), std::vector<std::string>{});
}

// A file the user wrote at the origin after the kill is not replaced by the put-back: it stays, and what the stopped
// run set aside goes to the kept place, named once; the record ends, and doctor passes. Before, the put-back renamed
// the kept copy over the user's new file without a word.
TEST(UndoLogE2E, APutBackReplacesOnlyWhatTheStoppedRunPutThere) {
  REQUIRE_TRACE();
  const Moment moment = lock_write_moment(true);
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(kill_add(scene, moment));
  spill(scene.installed() / "n1.md", "EDITED AFTER THE KILL\n");
  const std::string origin = (scene.installed() / "n1.md").string();

  const ProcessResult next = scene.sandbox.run({"add", "./src/t", "--skill"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(slurp(scene.installed() / "n1.md"), "EDITED AFTER THE KILL\n");
  EXPECT_NE(next.err.find(origin), std::string::npos) << next.err;
  const size_t at = next.err.find("kept at ");
  ASSERT_NE(at, std::string::npos) << next.err;
  std::string kept = next.err.substr(at + 8);
  kept = kept.substr(0, kept.find_first_of(" );\n"));
  EXPECT_EQ(slurp(kept), "MINE1\n") << next.err;
  EXPECT_TRUE(kept.starts_with((scene.sandbox.state_home() / "jov/kept").string())) << kept;
  EXPECT_EQ(scene.records(), std::vector<std::string>{});
  const ProcessResult again = scene.sandbox.run({"add", "./src/t", "--skill"});
  EXPECT_EQ(again.err.find(origin), std::string::npos) << again.err;
  EXPECT_EQ(scene.sandbox.run({"doctor"}).status, 0);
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
  const Moment moment = moment_in(trace, "linkat", {".vestrel>", "jov.lock"});

  JovSandbox sandbox;
  FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
  scene(sandbox, vestrel);
  const ProcessResult killed =
      traced(sandbox, sandbox.project(), moment.syscall, fmt::format("signal=KILL:when={}", moment.n), add);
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
// settling can't judge the change: it keeps the file in the kept place and names it, and the sweep takes nothing of
// it. Before, the settling said "it stays there" and the same command's sweep deleted it.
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
  const Moment moment = moment_in(trace, "linkat", {"jov.lock"});

  JovSandbox sandbox;
  std::optional<jov::test::SmallFileSystem> mounted;
  ASSERT_TRUE(scene(sandbox, mounted));
  const ProcessResult killed =
      traced(sandbox, sandbox.project(), moment.syscall, fmt::format("signal=KILL:when={}", moment.n), add);
  ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
  // jov.lock as another branch has it, recording y with other bytes.
  sandbox.write_file("jov.lock", slurp(sandbox.root() / "lock-A"));
  const ProcessResult reset = sandbox.run({"reset", "--force", "--hard"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  // The settling keeps the file where the user finds it, outside every tree a sweep walks, and names it.
  std::vector<fs::path> mine;
  for (const fs::path& root : {sandbox.project(), sandbox.state_home() / "jov/kept"})
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file() && slurp(entry.path()) == "MINE\n") mine.push_back(entry.path());
  ASSERT_EQ(mine.size(), 1u) << reset.err;
  EXPECT_NE(reset.err.find(mine[0].string()), std::string::npos) << reset.err;
  EXPECT_EQ(sandbox.run({"doctor"}).status, 0);
}

// A stopped run whose aside directory was replaced since (moved away, another made at its name): every changing
// command leaves it alone and says so, and doctor names it and fails. Before, doctor passed.
TEST(UndoLogE2E, DoctorFailsWhileARecordCantBeSettled) {
  REQUIRE_TRACE();
  const Moment moment = lock_write_moment(true);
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
      if (entry.is_regular_file() && entry.path().extension() != ".jov-kept") out.push_back(slurp(entry.path()));
    return out;
  };
  {
    SCOPED_TRACE("the add finishes");
    Scene scene;
    const ProcessResult r = scene.sandbox.run({"add", "./src/s", "--skill"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("a file of yours where jov installs"), std::string::npos) << r.err;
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
    const Moment moment = moment_in(trace, "renameat", {"jov/kept/"});
    Scene scene;
    const ProcessResult killed = traced(scene.sandbox, scene.sandbox.project(), moment.syscall,
                                        fmt::format("signal=KILL:when={}", moment.n), {"add", "./src/s", "--skill"});
    ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
    EXPECT_EQ(kept_files(scene.sandbox), std::vector<std::string>{});
    const ProcessResult next = scene.sandbox.run({"add", "./src/t", "--skill"});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.err.find("a file of yours where jov installs"), std::string::npos) << next.err;
    EXPECT_EQ(slurp(scene.installed() / "n1.md"), "new1\n");
    EXPECT_EQ(kept_files(scene.sandbox), std::vector<std::string>{"MINE1\n"});
    EXPECT_EQ(scene.records(), std::vector<std::string>{});
  }
}

// An add killed before jov.lock, then jov.toml edited by hand (a branch switch): the next changing command takes the
// add back as far as it can, keeps jov.toml as the user has it (its text from before the add kept and named), and
// ends the record. Every later command leaves the install that a run then recorded alone. Before, each changing
// command replayed the take-back for good: it deleted the files of the asset that jov.lock recorded again, and
// doctor kept failing.
TEST(UndoLogE2E, AStoppedRunThatCantBeTakenBackWholeStillEnds) {
  REQUIRE_TRACE();
  const Moment moment = lock_write_moment(false);
  Scene scene(false);
  ASSERT_NO_FATAL_FAILURE(kill_add(scene, moment));
  const std::string edited = scene.sandbox.read_file("jov.toml") + "# a line of the user's\n";
  scene.sandbox.write_file("jov.toml", edited);

  const ProcessResult sync = scene.sandbox.run({"sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(scene.sandbox.read_file("jov.toml"), edited);
  const size_t at = sync.err.find("kept at ");
  ASSERT_NE(at, std::string::npos) << sync.err;
  std::string kept = sync.err.substr(at + 8);
  kept = kept.substr(0, kept.find_first_of(" \n"));
  EXPECT_EQ(slurp(kept), scene.manifest_before);
  EXPECT_EQ(scene.records(), std::vector<std::string>{});
  // The sync installed and recorded what jov.toml declares; nothing takes it away again.
  for (const std::vector<std::string>& command : {std::vector<std::string>{"lock"}, {"sync"}}) {
    const ProcessResult r = scene.sandbox.run(command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(scene.installed() / "n1.md"), "new1\n");
  }
  EXPECT_NE(scene.sandbox.run({"status"}).out.find(kClean), std::string::npos);
  EXPECT_EQ(scene.sandbox.run({"doctor"}).status, 0);
}

// A settling killed after it removed the aside directory that marks the project and before its record: the record
// says it ended, so the next changing command removes it without a word, and doctor passes. Sampled at the removal
// of the record and at the mark's. Before, every changing command warned that the project was moved or copied, and
// doctor failed for good.
TEST(UndoLogE2E, ASettlingKilledAtItsLastStepsStillEnds) {
  REQUIRE_TRACE();
  const Moment moment = lock_write_moment(true);
  Scene twin;
  ASSERT_NO_FATAL_FAILURE(kill_add(twin, moment));
  const fs::path trace = twin.sandbox.root() / "settle-trace";
  ASSERT_EQ(traced(twin.sandbox, twin.sandbox.project(), "unlinkat", "", {"lock"}, trace).status, 0);
  const Moment at_mark = moment_in(trace, "unlinkat", {".jov-aside-", "AT_REMOVEDIR"});
  const Moment at_record = moment_in(trace, "unlinkat", {"/jov/runs>", ".run\""});
  for (const Moment& settle_moment : {at_mark, at_record}) {
    SCOPED_TRACE(testing::Message() << "kill -9 at " << settle_moment.syscall << " " << settle_moment.n);
    Scene scene;
    ASSERT_NO_FATAL_FAILURE(kill_add(scene, moment));
    const ProcessResult killed = traced(scene.sandbox, scene.sandbox.project(), settle_moment.syscall,
                                        fmt::format("signal=KILL:when={}", settle_moment.n), {"lock"});
    ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
    EXPECT_EQ(slurp(scene.installed() / "n1.md"), "MINE1\n");
    const ProcessResult next = scene.sandbox.run({"lock"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err.find("moved or copied"), std::string::npos) << next.err;
    EXPECT_EQ(scene.records(), std::vector<std::string>{});
    EXPECT_EQ(scene.sandbox.run({"doctor"}).status, 0);
    EXPECT_EQ(slurp(scene.installed() / "n1.md"), "MINE1\n");
  }
}

namespace {

// A removal road of the undo log: how its asset is added, the command that removes it, and the moments it is killed
// at (the first call of a system call whose line holds every needle).
struct RemovalRoad {
  const char* what;
  std::vector<std::string> add;
  std::vector<std::string> remove;
  const char* entry;                                 // in jov.toml while the asset is declared
  const char* record;                                // in jov.lock while it is recorded
  std::function<bool(const JovSandbox&)> installed;  // the install stands
  std::vector<std::pair<std::string, std::vector<std::string>>> moments;  // syscall, needles of its line
  const char* unmanaged = nullptr;  // a file of the user's that the change removes with the asset
};

// Kills the road's removal (kill -9) at its moment `index` (JOV_KILL_SCALE consecutive calls from it: 1 in the tests,
// more under bench/kills), each in a project of its own, and checks that the removal happened or did not once the
// next changing command (the user's `jov sync`) has run: jov.toml, jov.lock and the install agree, doctor passes and
// no record is left; until then doctor fails. The moment is found in a trace of the same removal.
void kill_removal_at(const RemovalRoad& road, size_t index) {
  REQUIRE_TRACE();
  auto prepare = [&](const JovSandbox& sandbox) {
    sandbox.write_file("src/s/SKILL.md", "---\nname: s\n---\n");
    sandbox.write_file("src/s/n1.md", "new1\n");
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
    const ProcessResult added = sandbox.run(road.add);
    EXPECT_EQ(added.status, 0) << added.err;
    if (road.unmanaged != nullptr) sandbox.write_file(road.unmanaged, "MINE\n");
  };
  const auto& [syscall, needles] = road.moments.at(index);
  JovSandbox twin;
  prepare(twin);
  const fs::path trace = twin.root() / "trace";
  ASSERT_EQ(traced(twin, twin.project(), syscall, "", road.remove, trace).status, 0);
  const char* scale_text = std::getenv("JOV_KILL_SCALE");
  const int scale = std::max(1, scale_text != nullptr ? std::atoi(scale_text) : 1);
  std::vector<Moment> moments;
  const Moment first = moment_in(trace, syscall, needles);
  for (int extra = 0; extra < scale; ++extra) moments.push_back({first.syscall, first.n + extra});
  for (const Moment& moment : moments) {
    SCOPED_TRACE(testing::Message() << "kill -9 at " << moment.syscall << " " << moment.n);
    JovSandbox sandbox;
    prepare(sandbox);
    const ProcessResult killed =
        traced(sandbox, sandbox.project(), moment.syscall, fmt::format("signal=KILL:when={}", moment.n), road.remove);
    if (!killed.signaled) {
      EXPECT_EQ(killed.status, 0) << killed.err;  // the sample lies past the run's last such call
      continue;
    }
    // Until a run settles it, the stopped removal waits, and doctor says so.
    const ProcessResult waiting = sandbox.run({"doctor"});
    EXPECT_EQ(waiting.status, 1) << waiting.out << waiting.err;
    const ProcessResult sync = sandbox.run({"sync"});
    EXPECT_EQ(sync.status, 0) << sync.err;
    const bool declared = sandbox.read_file("jov.toml").find(road.entry) != std::string::npos;
    const bool recorded = sandbox.read_file("jov.lock").find(road.record) != std::string::npos;
    EXPECT_EQ(declared, recorded) << sandbox.read_file("jov.toml") << sandbox.read_file("jov.lock");
    EXPECT_EQ(declared, road.installed(sandbox));
    if (road.unmanaged != nullptr) {
      EXPECT_EQ(declared, fs::exists(sandbox.project() / road.unmanaged));
      if (declared) {
        EXPECT_EQ(sandbox.read_file(road.unmanaged), "MINE\n");
      }
    }
    const ProcessResult doctor = sandbox.run({"doctor"});
    EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
    EXPECT_NE(sandbox.run({"status"}).out.find(kClean), std::string::npos);
    EXPECT_EQ(jov::test::tree(sandbox.state_home() / "jov/runs"), std::vector<std::string>{});
  }
}

bool skill_installed(const JovSandbox& sandbox) {
  return fs::exists(sandbox.project() / ".tarnel/skills/s/n1.md");
}

const RemovalRoad kRemovalRoads[] = {
    {"skill remove",
     {"add", "./src/s", "--skill"},
     {"remove", "s", "--skill"},
     "\ns = ",
     "name = \"s\"",
     skill_installed,
     // Each file moves aside on its own and is judged where it went.
     {{"linkat", {"jov.toml"}},
      {"write", {"\"take "}},
      {"renameat", {"\"SKILL.md\", "}},
      {"linkat", {"jov.lock"}},
      {"unlinkat", {".jov-aside-", "\", 0"}},
      {"unlinkat", {"AT_REMOVEDIR"}}}},
    {"mcp server remove",
     {"add", "--url", "https://mcp.example.com/x"},
     {"remove", "example", "--mcp"},
     "\nexample = ",
     "name = \"example\"",
     [](const JovSandbox& sandbox) {
       return slurp(sandbox.project() / ".vscode/mcp.json").find("example") != std::string::npos;
     },
     {{"linkat", {"mcp.json"}}, {"linkat", {"jov.lock"}}}},
    {"hard reset",
     {"add", "./src/s", "--skill"},
     {"reset", "--hard", "--force"},
     "\ns = ",
     "name = \"s\"",
     skill_installed,
     {{"linkat", {"jov.toml"}},
      {"renameat", {"n1.md"}},
      {"renameat", {"mine.md"}},
      {"linkat", {"jov.lock"}},
      {"unlinkat", {"AT_REMOVEDIR"}}},
     ".tarnel/skills/u/mine.md"},
};

// Each moment of each road is a test of its own: each traces the removal twice (once to find the moment) and runs jov
// six times more.
std::vector<std::pair<const RemovalRoad*, size_t>> removal_moments() {
  std::vector<std::pair<const RemovalRoad*, size_t>> out;
  for (const RemovalRoad& road : kRemovalRoads)
    for (size_t index = 0; index < road.moments.size(); ++index) out.emplace_back(&road, index);
  return out;
}

class RemovalKills : public testing::TestWithParam<std::pair<const RemovalRoad*, size_t>> {};

}  // namespace

// `remove` and `reset` join the undo log: killed (kill -9) at each of their writes and moves (jov.toml, the move
// aside of an installed file, the MCP file, jov.lock, the drop), a skill's or an MCP server's removal either happened
// or did not, and a `reset --hard` takes the unmanaged file it was asked to remove with it, or leaves it. Before, a
// kill between jov.lock and jov.toml left the entry to be installed again by that sync, an MCP removal killed after
// .vscode/mcp.json had status call the project clean, and a reset killed at jov.toml had deleted the unmanaged file
// though the next sync took the reset back.
TEST_P(RemovalKills, ARemovalKilledAtAnyMomentHappenedOrNot) {
  const auto& [road, index] = GetParam();
  kill_removal_at(*road, index);
}

// "SkillRemove_2Write": the skill's remove killed at its second moment, a write.
INSTANTIATE_TEST_SUITE_P(UndoLogE2E, RemovalKills, testing::ValuesIn(removal_moments()),
                         [](const testing::TestParamInfo<std::pair<const RemovalRoad*, size_t>>& info) {
                           const RemovalRoad& road = *info.param.first;
                           const size_t index = info.param.second;
                           return fmt::format("{}_{}{}", jov::test::case_name(road.what), index + 1,
                                              jov::test::case_name(road.moments[index].first));
                         });

namespace {

// A moment of a removal, the first call `syscall` whose line holds every one of `needles`.
struct RemoveMoment {
  const char* what;
  std::string syscall;
  std::vector<std::string> needles;
};

// Every file moves on its own, into the aside directory of its directory's entries.
const RemoveMoment kRemoveMoments[] = {
    {"as it makes the second aside directory", "mkdirat", {".jov-aside-", "-1\""}},
    {"as it moves a file of a/b", "renameat", {"\"n2.md\", "}},
    {"as it moves the file of c", "renameat", {"\"n3.md\", "}},
    {"as it moves a file of a directory the user wrote in", "renameat", {"\"n1.md\", "}},
    {"at the commit point", "linkat", {"jov.lock"}},
    {"as it drops the first entry", "unlinkat", {".jov-aside-", "\"0\", 0"}},
    {"as it drops the last directory's entry", "unlinkat", {".jov-aside-", "-3>, \"0\", 0"}},
    {"as it removes the first aside directory", "unlinkat", {"\".jov-aside-", "AT_REMOVEDIR"}},
};

// Each moment is a test of its own: each traces a removal twice (once to find the moment) and runs jov seven times
// more.
class RemoveAcrossDirectories : public testing::TestWithParam<RemoveMoment> {};

}  // namespace

// A removal sets aside the entries of each directory of the install in an aside directory of their own, file by
// file. Killed (kill -9) as it makes them, as it moves files of different directories, at jov.lock, and as it drops
// them, the next changing command
// (the user's `jov sync`) settles it whole: every file back as it was, or gone with the entry and its record; a file
// of the user's in the install stays where it is; no aside directory and no record are left.
TEST_P(RemoveAcrossDirectories, ARemoveAcrossSeveralDirectoriesKilledIsSettledWhole) {
  REQUIRE_TRACE();
  const std::map<std::string, std::string> files = {
      {"SKILL.md", "---\nname: s\n---\n"}, {"a/n1.md", "one\n"}, {"a/b/n2.md", "two\n"}, {"c/n3.md", "three\n"}};
  auto prepare = [&](const JovSandbox& sandbox) {
    for (const auto& [path, text] : files) sandbox.write_file("src/s/" + path, text);
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
    const ProcessResult added = sandbox.run({"add", "./src/s", "--skill"});
    EXPECT_EQ(added.status, 0) << added.err;
    sandbox.write_file(".tarnel/skills/s/a/mine.md", "MINE\n");
  };
  auto asides = [](const fs::path& dir) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().starts_with(".jov-aside-")) ++n;
    return n;
  };
  const std::vector<std::string> remove = {"remove", "s", "--skill"};
  const RemoveMoment& at = GetParam();
  JovSandbox twin;
  prepare(twin);
  const fs::path trace = twin.root() / "trace";
  ASSERT_EQ(traced(twin, twin.project(), at.syscall, "", remove, trace).status, 0);
  const Moment moment = moment_in(trace, at.syscall, at.needles);
  SCOPED_TRACE(testing::Message() << "kill -9 at " << at.syscall << " " << moment.n);
  JovSandbox sandbox;
  prepare(sandbox);
  const ProcessResult killed =
      traced(sandbox, sandbox.project(), moment.syscall, fmt::format("signal=KILL:when={}", moment.n), remove);
  ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
  // Once the files are moved, the entries of each of the four directories that lost some (s, a, a/b and c) have
  // an aside directory of their own.
  if (at.syscall == "linkat") {
    EXPECT_EQ(asides(sandbox.project()), 4u);
  }
  EXPECT_EQ(sandbox.run({"doctor"}).status, 1);
  const ProcessResult sync = sandbox.run({"sync"});
  EXPECT_EQ(sync.status, 0) << sync.err;
  const bool declared = sandbox.read_file("jov.toml").find("\ns = ") != std::string::npos;
  const bool recorded = sandbox.read_file("jov.lock").find("name = \"s\"") != std::string::npos;
  EXPECT_EQ(declared, recorded);
  for (const auto& [path, text] : files) {
    const fs::path installed = sandbox.project() / ".tarnel/skills/s" / path;
    EXPECT_EQ(fs::exists(installed), declared) << path;
    if (declared && fs::exists(installed)) {
      EXPECT_EQ(slurp(installed), text) << path;
    }
  }
  EXPECT_EQ(sandbox.read_file(".tarnel/skills/s/a/mine.md"), "MINE\n");
  EXPECT_EQ(asides(sandbox.project()), 0u);
  EXPECT_EQ(jov::test::tree(sandbox.state_home() / "jov/runs"), std::vector<std::string>{});
  const ProcessResult doctor = sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
}

INSTANTIATE_TEST_SUITE_P(UndoLogE2E, RemoveAcrossDirectories, testing::ValuesIn(kRemoveMoments),
                         jov::test::NameFromWhat{});

// A removal moves each of the skill's files aside and judges it where it went. Held just before its first move
// (SIGSTOP as it returns from the flush before it), another program edits one of the files and writes a new one into
// the directory: the removal leaves both where they stood, names the edit, and takes the rest.
TEST(UndoLogE2E, WhatChangesInTheSkillBeforeItsFilesMoveStaysWhereItStood) {
  REQUIRE_TRACE();
  auto prepare = [](const JovSandbox& sandbox) {
    sandbox.write_file("src/s/SKILL.md", "---\nname: s\n---\n");
    for (int i = 0; i < 20; ++i) sandbox.write_file(fmt::format("src/s/n{}.md", i), fmt::format("new{}\n", i));
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
    const ProcessResult added = sandbox.run({"add", "./src/s", "--skill"});
    EXPECT_EQ(added.status, 0) << added.err;
  };
  const std::vector<std::string> remove = {"remove", "s", "--skill"};
  JovSandbox twin;
  prepare(twin);
  const fs::path trace = twin.root() / "trace";
  ASSERT_EQ(traced(twin, twin.project(), "renameat,renameat2,fdatasync", "", remove, trace).status, 0);
  // A rename takes each of the skill's 21 files out of the install. The run is stopped as the call before the first
  // (the flush) returns (a signal injected at a call is taken once the call is done).
  size_t out_of_install = 0;
  std::istringstream lines(slurp(trace));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("renameat") && line.find(".tarnel/skills") != std::string::npos) ++out_of_install;
  EXPECT_EQ(out_of_install, 21u) << slurp(trace);
  const Moment moment = moment_in(
      trace, "a rename out of the install",
      [](const TracedCall& call) { return call.syscall.starts_with("renameat") && call.holds({".tarnel/skills"}); },
      Pick::just_before);
  ASSERT_GT(moment.n, 0);

  JovSandbox sandbox;
  prepare(sandbox);
  const fs::path install = sandbox.project() / ".tarnel/skills/s";
  bool held = false;
  const ProcessResult removed = jov::test::hold_at(sandbox, remove, moment, [&] {
    held = true;
    EXPECT_EQ(slurp(install / "n3.md"), "new3\n");  // not moved yet
    spill(install / "n3.md", "new3\nmine\n");
    spill(install / "late.md", "late\n");
  });
  ASSERT_TRUE(held) << "the run never stopped before its first move";
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(jov::test::tree(install), (std::vector<std::string>{"late.md", "n3.md"}));
  EXPECT_EQ(slurp(install / "n3.md"), "new3\nmine\n");
  EXPECT_EQ(slurp(install / "late.md"), "late\n");
  EXPECT_NE(removed.err.find("s/n3.md in place, changed since jov recorded it"), std::string::npos) << removed.err;
  EXPECT_EQ(removed.err.find("late.md"), std::string::npos) << removed.err;
  EXPECT_EQ(sandbox.read_file("jov.lock").find("name = \"s\""), std::string::npos);
  for (const auto& entry : fs::directory_iterator(sandbox.project()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".jov-aside-")) << entry.path();
  EXPECT_EQ(jov::test::tree(sandbox.state_home() / "jov/runs"), std::vector<std::string>{});
}

// A global add or promote killed before jov.lock, in a home without a host directory: the settling takes away the
// host directory that the change made, as it takes away every directory the change made, once it lets go of the lock
// it held there. Before, an empty ~/.vestrel stayed.
TEST(UndoLogE2E, ATakenBackGlobalChangeTakesAwayTheHostDirectoryItMade) {
  REQUIRE_TRACE();
  const struct {
    const char* what;
    std::vector<std::string> setup;
    std::vector<std::string> change;
  } cases[] = {
      {"add", {}, {"add", "./src/s", "--skill", "--scope", "global"}},
      {"promote", {"add", "./src/s", "--skill"}, {"promote", "s", "--skill"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto prepare = [&](const JovSandbox& sandbox) {
      sandbox.write_file("src/s/SKILL.md", "---\nname: s\n---\n");
      EXPECT_EQ(sandbox.run({"init"}).status, 0);
      if (!c.setup.empty()) {
        EXPECT_EQ(sandbox.run(c.setup).status, 0);
      }
      ASSERT_FALSE(fs::exists(sandbox.home() / ".vestrel"));
    };
    JovSandbox twin;
    prepare(twin);
    const fs::path trace = twin.root() / "trace";
    ASSERT_EQ(traced(twin, twin.project(), "linkat", "", c.change, trace).status, 0);
    const Moment moment = moment_in(trace, "linkat", {"jov.lock"});
    JovSandbox sandbox;
    prepare(sandbox);
    const std::string manifest = sandbox.read_file("jov.toml");
    const ProcessResult killed =
        traced(sandbox, sandbox.project(), moment.syscall, fmt::format("signal=KILL:when={}", moment.n), c.change);
    ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
    ASSERT_TRUE(fs::exists(sandbox.home() / ".vestrel/skills/s/SKILL.md"));
    const ProcessResult next = sandbox.run({"lock"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(sandbox.read_file("jov.toml"), manifest);
    EXPECT_FALSE(fs::exists(sandbox.home() / ".vestrel")) << jov::test::tree(sandbox.home() / ".vestrel").size();
    EXPECT_EQ(jov::test::tree(sandbox.state_home() / "jov/runs"), std::vector<std::string>{});
  }
}

// An MCP add killed before jov.lock, then a server added by hand to .vscode/mcp.json and, by the host, a server and a
// top-level setting to ~/.vestrel/mcp-config.json: the next changing command (`jov lock`) puts no file back over
// those edits. The global file, which the local add never wrote, stays as the host left it; the local one stays as
// the user has it, its text from before the add kept and named. Before, both were written back and the edits lost.
TEST(UndoLogE2E, AnMcpFileIsPutBackOnlyOverWhatTheStoppedRunWrote) {
  REQUIRE_TRACE();
  const std::vector<std::string> add = {"add", "--url", "https://mcp.example.com/x"};
  const std::string global_before = "{\"mcpServers\": {\"theirs\": {\"url\": \"https://theirs.example/y\"}}}\n";
  auto prepare = [&](const JovSandbox& sandbox) {
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
    spill(sandbox.home() / ".vestrel/mcp-config.json", global_before);
  };
  JovSandbox twin;
  prepare(twin);
  const fs::path trace = twin.root() / "trace";
  ASSERT_EQ(traced(twin, twin.project(), "linkat", "", add, trace).status, 0);
  const Moment moment = moment_in(trace, "linkat", {"jov.lock"});

  JovSandbox sandbox;
  prepare(sandbox);
  const ProcessResult killed =
      traced(sandbox, sandbox.project(), moment.syscall, fmt::format("signal=KILL:when={}", moment.n), add);
  ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
  const fs::path local = sandbox.project() / ".vscode/mcp.json";
  const fs::path global = sandbox.home() / ".vestrel/mcp-config.json";
  std::string local_text = slurp(local);
  ASSERT_NE(local_text.find("example"), std::string::npos) << local_text;
  const size_t servers = local_text.find("\"servers\": {");
  ASSERT_NE(servers, std::string::npos) << local_text;
  local_text.insert(servers + 12, "\"mine\": {\"url\": \"https://mine.example/z\"}, ");
  spill(local, local_text);
  const std::string global_after = "{\"mcpServers\": {\"theirs\": {\"url\": \"https://theirs.example/y\"}, "
                                   "\"new\": {\"url\": \"https://new.example/w\"}}, \"theme\": \"dark\"}\n";
  spill(global, global_after);

  const ProcessResult next = sandbox.run({"lock"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(slurp(global), global_after);
  EXPECT_EQ(slurp(local), local_text);
  EXPECT_NE(next.err.find(local.string()), std::string::npos) << next.err;
  EXPECT_EQ(jov::test::tree(sandbox.state_home() / "jov/runs"), std::vector<std::string>{});
}

// A stopped add whose jov.lock can't be parsed when the next command runs (a merge left its markers in it): nothing of
// the stopped run is judged, kept or put back, and the run waits; once jov.lock reads again, the next changing
// command puts the user's file back.
TEST(UndoLogE2E, AStoppedRunWaitsWhileJovLockCantBeRead) {
  REQUIRE_TRACE();
  const Moment moment = lock_write_moment(true);
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(kill_add(scene, moment));
  const std::string lock = scene.sandbox.read_file("jov.lock");
  scene.sandbox.write_file("jov.lock", "<<<<<<< HEAD\n" + lock);
  const ProcessResult broken = scene.sandbox.run({"sync"});
  EXPECT_EQ(broken.status, 1) << broken.err;
  EXPECT_EQ(scene.records().size(), 1u);
  EXPECT_FALSE(fs::exists(scene.sandbox.state_home() / "jov/kept"));
  EXPECT_EQ(scene.sandbox.run({"doctor"}).status, 1);
  scene.sandbox.write_file("jov.lock", lock);
  const ProcessResult next = scene.sandbox.run({"sync"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(slurp(scene.installed() / "n1.md"), "MINE1\n");
  EXPECT_EQ(scene.sandbox.read_file("jov.toml"), scene.manifest_before);
  EXPECT_EQ(scene.records(), std::vector<std::string>{});
}

// The removal of a plug-in the host installed, killed as it starts the host's uninstall or at jov.lock's write,
// once the host has uninstalled the plug-in: jov.lock does not record the removal either way, so the next sync
// takes it back. The host's uninstall is the one step jov can't undo: after the later kill jov.toml and jov.lock
// declare a plug-in the host no longer lists, and that sync has the host install it again. Either way the three
// agree, and no record is left.
TEST(UndoLogE2E, ARemovalOfAHostPluginKilledHappenedOrNot) {
  REQUIRE_TRACE();
  auto prepare = [](JovSandbox& sandbox, FakeVestrel& vestrel) {
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    jov::test::FakeHostHome host(sandbox.home());
    host.write_index(R"([{"name": "alpha", "marketplace": "market"}])");
    FakeVestrel::Reply uninstall;
    uninstall.writes = {{".vestrel/plugin-index.json", "[]"}};
    vestrel.on("uninstall", "alpha@market", uninstall);
    FakeVestrel::Reply install;
    install.writes = {{".vestrel/plugin-index.json", R"([{"name": "alpha", "marketplace": "market"}])"}};
    vestrel.on_any(install);
    sandbox.write_file("jov.toml", "[plugins]\nalpha = \"alpha\"\n");
    jov::core::LockfileRecord record =
        jov::test::change_record(jov::core::AssetKind::Plugin, "alpha", jov::core::Scope::Global, {});
    record.entry.path.reset();
    jov::core::LockfileDocument lock;
    lock.of(jov::core::AssetKind::Plugin).push_back(record);
    jov::test::write_lock(sandbox, lock);
  };
  const std::vector<std::string> remove = {"remove", "alpha", "--plugin"};
  const struct {
    const char* what;
    std::string syscall;
    std::vector<std::string> needles;
    bool listed;  // whether the host still lists the plug-in after the kill
  } moments[] = {{"at the host's uninstall", "%process", {}, true}, {"at jov.lock", "linkat", {"jov.lock"}, false}};
  for (const auto& m : moments) {
    SCOPED_TRACE(m.what);
    JovSandbox twin;
    FakeVestrel twin_host(twin.root() / "fake-vestrel");
    prepare(twin, twin_host);
    const fs::path trace = twin.root() / "trace";
    ASSERT_EQ(traced(twin, twin.project(), m.syscall, "", remove, trace).status, 0);
    // The last call that starts a process is the start of the host's CLI: that call, counted among its kind.
    auto starts_a_process = [](const TracedCall& call) {
      return call.syscall == "clone" || call.syscall == "clone3" || call.syscall == "vfork";
    };
    const Moment moment = m.needles.empty() ? moment_in(trace, "a start of a process", starts_a_process, Pick::last)
                                            : moment_in(trace, m.syscall, m.needles);
    ASSERT_GT(moment.n, 0);

    JovSandbox sandbox;
    FakeVestrel vestrel(sandbox.root() / "fake-vestrel");
    prepare(sandbox, vestrel);
    const ProcessResult killed =
        traced(sandbox, sandbox.project(), moment.syscall, fmt::format("signal=KILL:when={}", moment.n), remove);
    ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
    EXPECT_EQ(sandbox.run({"doctor"}).status, 1);
    auto listed = [&] {
      return slurp(sandbox.home() / ".vestrel/plugin-index.json").find("alpha") != std::string::npos;
    };
    EXPECT_EQ(listed(), m.listed);
    const ProcessResult next = sandbox.run({"sync"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.err.find("took back a stopped remove of plugin `alpha`"), std::string::npos) << next.err;
    EXPECT_NE(sandbox.read_file("jov.toml").find("alpha"), std::string::npos);
    EXPECT_NE(sandbox.read_file("jov.lock").find("alpha"), std::string::npos);
    EXPECT_TRUE(listed());
    EXPECT_EQ(jov::test::tree(sandbox.state_home() / "jov/runs"), std::vector<std::string>{});
    EXPECT_EQ(sandbox.run({"doctor"}).status, 0);
  }
}

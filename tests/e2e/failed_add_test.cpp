// An add that fails with an error, at any step and on either road, leaves every install and every file that stood
// before it: the host's plug-in of that name, a bundle of that name, the install in the other scope, a user's own
// file at an install path, the directories, and both MCP files byte for byte. The failures are real ones: a jov.lock
// or claims file that can't be replaced (immutable), a host CLI that fails or is missing, a workflow compiler that
// fails, a small file system that fills up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "change_support.hpp"
#include "support/expect.hpp"
#include "support/fake_vestrel.hpp"
#include "support/immutable.hpp"
#include "support/process.hpp"
#include "support/small_fs.hpp"
#include "support/staged.hpp"

using jov::test::FakeVestrel;
using jov::test::Immutable;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::ProcessSpec;
using jov::test::slurp;
namespace fs = std::filesystem;

namespace {

// Everything an add could touch: the project and the home, each entry with its bytes.
struct State {
  std::map<std::string, std::string> project;
  std::map<std::string, std::string> home;
  friend bool operator==(const State&, const State&) = default;
};

void PrintTo(const State& state, std::ostream* out) {
  for (const auto& [path, what] : state.project) *out << "project/" << path << " = " << what.substr(0, 80) << "\n";
  for (const auto& [path, what] : state.home) *out << "home/" << path << " = " << what.substr(0, 80) << "\n";
}

class FailedAddE2E : public ::testing::Test {
 protected:
  JovSandbox sandbox;
  FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
  std::vector<std::unique_ptr<Immutable>> frozen;

  void SetUp() override {
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    sandbox.write_file("src/lint/plugin.json", R"({"name": "lint"})");
    sandbox.write_file("src/lint/commands/run.md", "run\n");
    sandbox.write_file("src/s/SKILL.md", "# s\n");
    // The host lists lint once its CLI installs it.
    FakeVestrel::Reply lists;
    lists.writes = {{".vestrel/plugin-index.json", R"({"plugins": [{"name": "lint", "version": "1.0.0"}]})"}};
    vestrel.on("install", "lint@mk", lists);
  }
  void TearDown() override { thaw(); }
  void thaw() { frozen.clear(); }

  State state() const { return {jov::test::snapshot(sandbox.project()), jov::test::snapshot(sandbox.home())}; }

  void ok(const std::vector<std::string>& args) const {
    ProcessResult r = sandbox.run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // Makes the file (below the sandbox's root) impossible to replace, or skips the test where the machine can't.
  void freeze(const fs::path& path) {
    frozen.push_back(std::make_unique<Immutable>(path));
    if (!frozen.back()->ok()) GTEST_SKIP() << "cannot make " << path << " immutable here: " << std::strerror(errno);
  }
  // A workflow compiler first on PATH that writes its output beside the input, then fails.
  void failing_compiler() {
    const fs::path tn = sandbox.write_file("../bin/tn",
                                           "#!/bin/sh\nout=\"${3%.md}.lock.yml\"\necho compiled > \"$out\"\n"
                                           "echo 'tn: broken' >&2\nexit 1\n");
    fs::permissions(tn, fs::perms::owner_all);
    sandbox.set_env("PATH", tn.parent_path().string() + ":" + std::getenv("PATH"));
    sandbox.set_env("JOV_AUTO_COMPILE_WORKFLOWS", "1");
  }
  // The add fails with `error` in its report, takes nothing back partly, and leaves everything as it was.
  void fails_leaving_all(const std::vector<std::string>& args, const std::string& error) {
    const State before = state();
    ProcessResult r = sandbox.run(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("could not take back"), std::string::npos) << r.err;
    EXPECT_EQ(state(), before);
  }
  std::vector<std::vector<std::string>> host_calls() const { return vestrel.calls(); }
};

// A bundle from a local path that can't be recorded leaves the host's own plug-in of that name installed: the host
// uninstalls it only once the bundle and the documents stand.
TEST_F(FailedAddE2E, ABundleThatFailsLeavesTheHostsPlugin) {
  for (const char* scope : {"global", "local"}) {
    SCOPED_TRACE(scope);
    thaw();
    ok({"add", "lint@mk", "--plugin"});
    freeze(sandbox.project() / "jov.lock");
    if (IsSkipped()) return;
    fails_leaving_all({"add", "./src/lint", "--plugin", "--scope", scope}, "failed to write");
    EXPECT_EQ(host_calls(), (std::vector<std::vector<std::string>>{{"plugin", "install", "lint@mk"}}));
  }
  // The host's CLI failing to let go of its plug-in, the last step, once jov.lock records the bundle: the add
  // stands, and the step waits for the next changing command, which finishes it.
  thaw();
  FakeVestrel::Reply busy;
  busy.status = 1;
  busy.err = "plugin is in use\n";
  vestrel.on("uninstall", "lint", busy);
  ProcessResult r = sandbox.run({"add", "./src/lint", "--plugin", "--scope", "global"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("plugin is in use"), std::string::npos) << r.err;
  EXPECT_EQ(host_calls().back(), (std::vector<std::string>{"plugin", "uninstall", "lint"}));
  EXPECT_NE(sandbox.read_file("jov.lock").find("path = \"./src/lint\""), std::string::npos);
  EXPECT_EQ(sandbox.run({"doctor"}).status, 1);

  // Once the host lets go, the next changing command finishes the step and the bundle stands.
  FakeVestrel::Reply gone;
  gone.writes = {{".vestrel/plugin-index.json", R"({"plugins": []})"}};
  vestrel.on("uninstall", "lint", gone);
  ok({"lock"});
  EXPECT_EQ(host_calls().back(), (std::vector<std::string>{"plugin", "uninstall", "lint"}));
  EXPECT_EQ(slurp(sandbox.home() / ".vestrel/plugins/lint/commands/run.md"), "run\n");
  EXPECT_EQ(sandbox.run({"doctor"}).status, 0);
}

// A plug-in handed to the host's CLI that fails (the CLI fails, is missing, or does not list the plug-in) leaves the
// bundle of that name from a local path where it stood.
TEST_F(FailedAddE2E, AHostPluginThatFailsLeavesTheBundle) {
  ok({"add", "./src/lint", "--plugin", "--scope", "global"});
  ASSERT_TRUE(fs::exists(sandbox.home() / ".vestrel/plugins/lint/plugin.json"));
  const struct {
    const char* what;
    std::function<void()> prepare;
    std::string error;
  } cases[] = {
      {"the CLI fails",
       [&] {
         FakeVestrel::Reply fails;
         fails.status = 1;
         fails.err = "no such registry\n";
         vestrel.on("install", "lint@mk", fails);
       },
       "no such registry"},
      {"the host does not list it", [&] { vestrel.on("install", "lint@mk", {}); }, "did not appear in Vestrel discovery"},
      {"no CLI", [&] { sandbox.set_env("JOV_VESTREL_BIN", (sandbox.root() / "missing/vestrel").string()); },
       "vestrel binary not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    fails_leaving_all({"add", "lint@mk", "--plugin"}, c.error);
  }
}

// Moving an asset to the other scope that fails at jov.lock leaves the install it was moving from; one that fails at
// the claims file, once jov.lock records it, stands.
TEST_F(FailedAddE2E, AScopeMoveThatFailsLeavesTheInstallItMovedFrom) {
  ok({"add", "./src/s", "--skill"});
  freeze(sandbox.project() / "jov.lock");
  if (IsSkipped()) return;
  fails_leaving_all({"add", "./src/s", "--skill", "--scope", "global"}, "failed to write");
  EXPECT_EQ(slurp(sandbox.project() / ".tarnel/skills/s/SKILL.md"), "# s\n");
  thaw();

  ok({"add", "./src/s", "--skill", "--scope", "global"});
  ASSERT_FALSE(fs::exists(sandbox.project() / ".tarnel"));
  // The claims file can't be written once jov.lock records the move: the move stands, and the claim is released
  // by the next changing command.
  freeze(sandbox.home() / ".vestrel/jov.lock");
  ProcessResult r = sandbox.run({"add", "./src/s", "--skill", "--scope", "local"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(slurp(sandbox.project() / ".tarnel/skills/s/SKILL.md"), "# s\n");
  thaw();
  ok({"lock"});
  EXPECT_FALSE(fs::exists(sandbox.home() / ".vestrel/skills/s"));
  EXPECT_EQ(sandbox.run({"doctor"}).status, 0);
}

// A user's own file at an install path, and the compiler's output path, stand again with their bytes after an add
// that wrote over them and failed; an empty install directory that stood before stays.
TEST_F(FailedAddE2E, FilesAndDirectoriesThatStoodBeforeStandAgain) {
  ok({"init"});
  failing_compiler();
  sandbox.write_file("flows/release.md", "# release\n");
  fs::create_directories(sandbox.project() / ".tarnel/workflows");
  fails_leaving_all({"add", "flows/release.md", "--workflow"}, "workflow compilation failed: tn: broken");

  sandbox.write_file(".tarnel/workflows/release.md", "MY OWN DRAFT\n");
  sandbox.write_file(".tarnel/workflows/release.lock.yml", "my own output\n");
  fails_leaving_all({"add", "flows/release.md", "--workflow"}, "workflow compilation failed: tn: broken");

  // A link standing at an install path is put back as the link it was.
  fs::remove(sandbox.project() / ".tarnel/workflows/release.md");
  fs::create_symlink("elsewhere.md", sandbox.project() / ".tarnel/workflows/release.md");
  fails_leaving_all({"add", "flows/release.md", "--workflow"}, "workflow compilation failed: tn: broken");

  sandbox.write_file("src/big/SKILL.md", "# big\n");
  sandbox.write_file(".tarnel/skills/big/SKILL.md", "MY OWN SKILL\n");
  freeze(sandbox.project() / "jov.lock");
  if (IsSkipped()) return;
  fails_leaving_all({"add", "./src/big", "--skill"}, "failed to write");
}

// A signal that ends an add before jov.lock records the new install puts back what the add set aside, as a failure
// does: a user's own file at an install path stands again with its bytes, and no staging directory is left.
TEST_F(FailedAddE2E, ASignalMidAddPutsBackWhatItSetAside) {
  ok({"init"});
  sandbox.write_file("flows/release.md", "# release\n");
  // A workflow compiler that says who started it, then takes its time: the draft is set aside by then.
  const fs::path started = sandbox.root() / "tn-started";
  const fs::path tn = sandbox.write_file("../bin/tn", "#!/bin/sh\necho $PPID > '" + started.string() + "'\nsleep 5\n");
  fs::permissions(tn, fs::perms::owner_all);
  sandbox.set_env("PATH", tn.parent_path().string() + ":" + std::getenv("PATH"));
  sandbox.set_env("JOV_AUTO_COMPILE_WORKFLOWS", "1");
  const std::string lock = sandbox.read_file("jov.lock");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    fs::remove(started);
    sandbox.write_file(".tarnel/workflows/release.md", "MY OWN DRAFT\n");
    const ProcessResult r =
        jov::test::signal_once_started(sandbox, {"add", "flows/release.md", "--workflow"}, started, sig);
    EXPECT_TRUE(r.signaled) << r.err;
    EXPECT_EQ(slurp(sandbox.project() / ".tarnel/workflows/release.md"), "MY OWN DRAFT\n");
    EXPECT_EQ(sandbox.read_file("jov.lock"), lock);
    EXPECT_EQ(jov::test::staging_dirs_below(sandbox.project()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(sandbox.project() / ".jov-project.lock"));
  }
}

// A failed MCP add leaves both configuration files with their own bytes, not rewritten in jov's layout.
TEST_F(FailedAddE2E, McpFilesKeepTheirBytes) {
  ok({"init"});
  const std::string local = "{ \"servers\": {\"old\": {\"type\": \"http\", \"url\": \"https://a.example\"}},\n  \"x\": 1 }\n";
  const std::string global = "{\"mcpServers\":{}}";
  sandbox.write_file(".vscode/mcp.json", local);
  sandbox.write_file("../home/.vestrel/mcp-config.json", global);
  freeze(sandbox.project() / "jov.lock");
  if (IsSkipped()) return;
  for (const char* scope : {"local", "global"}) {
    SCOPED_TRACE(scope);
    fails_leaving_all({"add", "--url", "https://mcp.example.com/mcp", "--scope", scope}, "failed to write");
  }
  fs::remove(sandbox.project() / ".vscode/mcp.json");
  fs::remove(sandbox.project() / ".vscode");
  fails_leaving_all({"add", "--url", "https://mcp.example.com/mcp"}, "failed to write");
}

// The first write of the add (jov.toml) fails: nothing was changed, so nothing is taken back, and no step of the
// take-back fails for want of a write.
TEST_F(FailedAddE2E, AnAddThatCantWriteItsManifestChangesNothing) {
  ok({"init"});
  sandbox.write_file(".tarnel/skills/s/SKILL.md", "mine\n");
  freeze(sandbox.project() / "jov.toml");
  if (IsSkipped()) return;
  fails_leaving_all({"add", "./src/s", "--skill"}, "failed to write");
}

// On a file system too small for the asset, every step of the take-back runs: the install directory that is a mount
// point stays, and nothing of the asset is left.
TEST_F(FailedAddE2E, ATakeBackOnAFullFileSystemRunsEveryStep) {
  ok({"init"});
  const fs::path skills = sandbox.project() / ".tarnel/skills";
  const jov::test::SmallFileSystem mounted(skills, "size=1m,mode=0755");
  if (!mounted.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << mounted.why();
  sandbox.write_file("src/big/SKILL.md", "# big\n");
  sandbox.write_file("src/big/a/data.bin", std::string(2 << 20, 'x'));
  sandbox.write_file("src/big/b/more.md", "more\n");
  fails_leaving_all({"add", "./src/big", "--skill"}, "No space left on device");
  EXPECT_EQ(jov::test::tree(skills), std::vector<std::string>{});
}

}  // namespace

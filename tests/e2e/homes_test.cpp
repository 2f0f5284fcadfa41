// Home directories as users have them: ~/.local or ~/.local/state a link of the user's own (a dotfile manager, a
// bigger disk), and a home directory that is not there at all (a service account's HOME=/nonexistent). Every command
// works in both, and jov never makes a missing home, as root or not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "change_support.hpp"
#include "support/fake_code_host.hpp"
#include "support/process.hpp"

using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::ProcessSpec;
namespace fs = std::filesystem;

// The default state directory (no XDG_STATE_HOME) below a linked ~/.local, or a linked ~/.local/state: the
// commands of a day all succeed, and jov's directory is made where the link leads (the add keeps its record there). Before, every one failed with
// "refusing to use …/.local: it is not a plain directory".
TEST(HomesE2E, TheStateDirectoryFollowsTheUsersOwnLinks) {
  for (const std::string linked : {".local", ".local/state"}) {
    SCOPED_TRACE(linked);
    JovSandbox sandbox;
    sandbox.unset_env("XDG_STATE_HOME");
    const fs::path disk = sandbox.root() / "disk" / "real";
    fs::create_directories(disk);
    fs::create_directories((sandbox.home() / linked).parent_path());
    fs::create_directory_symlink(disk, sandbox.home() / linked);
    sandbox.write_file("src/s/SKILL.md", "---\nname: s\n---\n");
    // A file of the user's at the install path: the add sets it aside, and keeps a record in the state directory.
    sandbox.write_file(".tarnel/skills/s/SKILL.md", "mine\n");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"init"}, {"add", "./src/s", "--skill"}, {"sync"}, {"lock"}, {"doctor"}, {"status"}}) {
      const ProcessResult r = sandbox.run(args);
      EXPECT_EQ(r.status, 0) << args.front() << ": " << r.err;
    }
    const fs::path state = linked == ".local" ? disk / "state" / "jov" : disk / "jov";
    EXPECT_TRUE(fs::is_directory(state)) << state;
    EXPECT_TRUE(fs::is_symlink(sandbox.home() / linked));
  }
}

// HOME names a directory that is not there, and no XDG directory is set: `init`, `lock` and `scope default` work,
// as root and as an unprivileged user (nobody), and the home directory is never made. Before, they failed with
// "failed to create …/.vestrel" as nobody, and as root made the missing home to lock its host directory in it.
TEST(HomesE2E, AMissingHomeIsNeverMade) {
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    bool as_nobody;
  };
  std::vector<Case> cases;
  if (root) cases.push_back({"as root", false});
  else std::fprintf(stderr, "skipped as root: the tests do not run as root\n");
  if (root && fs::exists("/usr/bin/setpriv")) cases.push_back({"as nobody", true});
  else if (!root) cases.push_back({"as an unprivileged user", false});
  else std::fprintf(stderr, "skipped as nobody: setpriv is not installed\n");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JovSandbox sandbox;
    const fs::path home = sandbox.root() / "gone" / "home";
    sandbox.set_env("HOME", home.string());
    for (const char* name : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) sandbox.unset_env(name);
    // Another user can reach the project and the temporary directory (and nothing else of the sandbox).
    fs::permissions(sandbox.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    for (const fs::path& open : {sandbox.project(), sandbox.tmp()}) {
      fs::create_directories(open);
      fs::permissions(open, fs::perms::all);
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"init"}, {"lock"}, {"scope", "default", "global"}, {"scope", "default"}}) {
      ProcessSpec spec{.program = jov::test::jov_binary(), .args = args, .env = sandbox.environment(),
                       .cwd = sandbox.project()};
      if (c.as_nobody) {
        spec.args.insert(spec.args.begin(),
                         {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", spec.program.string()});
        spec.program = "/usr/bin/setpriv";
      }
      const ProcessResult r = jov::test::run_process(spec);
      EXPECT_EQ(r.status, 0) << args.front() << ": " << r.err;
      EXPECT_FALSE(fs::exists(home.parent_path())) << "after " << args.front();
    }
    EXPECT_NE(sandbox.read_file("jov.toml").find("global"), std::string::npos) << sandbox.read_file("jov.toml");
  }
}

// HOME names a directory that is not there, the state directory is elsewhere: a change that would install in the
// host directory (`add --scope global`, a plug-in the host installs, `sync` and `sync --frozen` of a project with a
// global asset) is refused before its first change, with an error that names HOME and says what to set; the home
// is never made and jov.toml and jov.lock keep their bytes. Before, each made the home to put `.vestrel` in it.
TEST(HomesE2E, AGlobalInstallIntoAMissingHomeIsRefused) {
  JovSandbox sandbox;
  const fs::path home = sandbox.root() / "gone" / "home";
  sandbox.write_file("src/g/SKILL.md", "# g\n");
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  const ProcessResult locked = sandbox.run({"add", "./src/g", "--skill", "--scope", "global"});
  ASSERT_EQ(locked.status, 0) << locked.err;
  const std::string global_manifest = sandbox.read_file("jov.toml");
  const std::string global_lock = sandbox.read_file("jov.lock");
  ASSERT_EQ(sandbox.run({"remove", "g", "--skill", "--scope", "global"}).status, 0);
  const std::string manifest = sandbox.read_file("jov.toml");
  const std::string lock = sandbox.read_file("jov.lock");
  sandbox.set_env("HOME", home.string());

  const std::string refused = "Error: invalid config `HOME`: the home directory " + home.string() +
                              " is not there, and jov never makes it; {} goes in " + home.string() +
                              "/.vestrel: set HOME to an existing directory\n";
  const struct {
    std::vector<std::string> args;
    bool declared;  // jov.toml and jov.lock declare the global skill before the run
    std::string what;
  } cases[] = {
      {{"add", "./src/g", "--skill", "--scope", "global"}, false, "a global asset"},
      {{"add", "lint@mk", "--plugin"}, false, "a plug-in the host installs"},
      {{"sync"}, true, "a global asset"},
      {{"sync", "--frozen"}, true, "a global asset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    sandbox.write_file("jov.toml", c.declared ? global_manifest : manifest);
    sandbox.write_file("jov.lock", c.declared ? global_lock : lock);
    const ProcessResult r = sandbox.run(c.args);
    EXPECT_EQ(r.status, 1);
    std::string expected = refused;
    expected.replace(expected.find("{}"), 2, c.what);
    EXPECT_EQ(jov::test::without_progress(r.err), expected);
    EXPECT_FALSE(fs::exists(home.parent_path()));
    EXPECT_EQ(sandbox.read_file("jov.toml"), c.declared ? global_manifest : manifest);
    EXPECT_EQ(sandbox.read_file("jov.lock"), c.declared ? global_lock : lock);
  }
}

// HOME names a directory that is not there and XDG_STATE_HOME is not set: a change that writes a record of its run
// (a remove, an add, a sync that installs) is refused before its first change, with an error that says what to set:
// XDG_STATE_HOME, or HOME. The home is not made and the documents keep their bytes. Before, the error said only that the
// home was not there, as an I/O error, twice.
TEST(HomesE2E, AChangeWithoutAStateDirectorySaysWhatToSet) {
  JovSandbox sandbox;
  const fs::path home = sandbox.root() / "gone" / "home";
  sandbox.write_file("src/s/SKILL.md", "# s\n");
  sandbox.write_file("src/t/SKILL.md", "# t\n");
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  ASSERT_EQ(sandbox.run({"add", "./src/s", "--skill"}).status, 0);
  sandbox.write_file("jov.toml", sandbox.read_file("jov.toml") + "\n[skills.t]\npath = \"src/t\"\n");
  sandbox.set_env("HOME", home.string());
  sandbox.unset_env("XDG_STATE_HOME");
  const std::string manifest = sandbox.read_file("jov.toml");
  const std::string lock = sandbox.read_file("jov.lock");
  const std::string refused = "Error: invalid config `HOME`: the home directory " + home.string() +
                              " is not there, and jov never makes it; the records of jov's changes go in " +
                              home.string() +
                              "/.local/state/jov: set XDG_STATE_HOME to a directory of yours (jov makes it when it "
                              "is missing), or HOME to an existing directory\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"remove", "s", "--skill"}, {"add", "./src/t", "--skill"}, {"sync"}}) {
    SCOPED_TRACE(args.front());
    const ProcessResult r = sandbox.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(jov::test::without_progress(r.err), refused);
    EXPECT_FALSE(fs::exists(home.parent_path()));
    EXPECT_EQ(sandbox.read_file("jov.toml"), manifest);
    EXPECT_EQ(sandbox.read_file("jov.lock"), lock);
  }
}

// HOME names a directory that is not there, the state directory is elsewhere and no cache directory is set: an add
// whose source a registry answers works, and its answer is not cached in the missing home. Before, the add made the
// home to keep the registry's answer in ~/.cache/jov.
TEST(HomesE2E, ARegistryAnswerIsNotCachedInAMissingHome) {
  JovSandbox sandbox;
  jov::test::FakeCodeHost registry;
  registry.add_npm("@acme/files", "3.2.1");
  sandbox.write_file("../config/jov/config.toml", registry.user_config_toml());
  sandbox.set_env("npm_config_registry", "https://registry.npmjs.org");
  const fs::path home = sandbox.root() / "gone" / "home";
  sandbox.set_env("HOME", home.string());
  sandbox.unset_env("XDG_CACHE_HOME");
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  const ProcessResult r = sandbox.run({"add", "@acme/files", "--npx"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(sandbox.read_file("jov.toml").find("@acme/files"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.parent_path()));
}

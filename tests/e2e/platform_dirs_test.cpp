// The per-user cache and configuration directories: XDG_CACHE_HOME and XDG_CONFIG_HOME count only when they are
// absolute paths; a relative one is ignored and the default under the home directory is used, never a directory
// of the current one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fake_code_host.hpp"
#include "support/process.hpp"

namespace jov::test {
namespace {

const std::string kSha = "1111111111222222222233333333334444444444";

TEST(PlatformDirs, RelativeCacheHomeIsIgnored) {
  JovSandbox sandbox;
  FakeCodeHost host;
  sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
  host.add_commit("acme", "assets", "main", kSha);
  host.set_license("acme", "assets", kSha, R"({"license": {"spdx_id": "MIT"}})");
  host.add_tree("acme", "assets", kSha, {{"skills/review/SKILL.md", "# review"}});
  sandbox.write_file("jov.toml", "");
  sandbox.set_env("XDG_CACHE_HOME", "relcache");

  auto dir = sandbox.run({"cache", "dir"});
  ASSERT_EQ(dir.status, 0) << dir.err;
  EXPECT_EQ(dir.out, (sandbox.home() / ".cache" / "jov").string() + "\n");

  // Resolving a branch stores its commit in the resolution cache: under the home, nothing in the project.
  auto added = sandbox.run({"add", "https://tarnel.com/acme/assets/tree/main/skills/review", "--skill"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_FALSE(fs::exists(sandbox.project() / "relcache"));
  EXPECT_FALSE(fs::is_empty(sandbox.home() / ".cache" / "jov" / "resolution"));
}

TEST(PlatformDirs, RelativeConfigHomeIsIgnored) {
  JovSandbox sandbox;
  sandbox.write_file("jov.toml", "");
  // The user's configuration under the home sets the default scope; a file at the relative place would fail.
  spill(sandbox.home() / ".config/jov/config.toml", "[settings]\ndefault_scope = \"global\"\n");
  sandbox.write_file("relconfig/jov/config.toml", "[settings]\ndefault_scope = \"nowhere\"\n");
  sandbox.set_env("XDG_CONFIG_HOME", "relconfig");

  auto r = sandbox.run({"scope", "default"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Default scope: global\n");
}

}  // namespace
}  // namespace jov::test

// Members of a registry document or a bundle manifest that jov does not use are skipped whatever they hold: a cut
// emoji (a lone surrogate escape) or bytes that are not UTF-8 there must not cost the whole document.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/expect.hpp"
#include "support/fake_code_host.hpp"
#include "support/process.hpp"

using jov::test::FakeCodeHost;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::ScriptedAnswer;
namespace fs = std::filesystem;

namespace {

TEST(UnreadMembersE2E, AnNpmDocumentWithABrokenReadmeStillGivesItsVersion) {
  JovSandbox sandbox;
  FakeCodeHost host;
  sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
  sandbox.set_env("npm_config_registry", "https://registry.npmjs.org");
  host.script("/npm/nk", ScriptedAnswer(200, "{\"name\":\"nk\",\"readme\":\"broken emoji \\ud83d here\","
                                             "\"description\":\"caf\xE9 \xFF\\\" still a string\","
                                             "\"versions\":{\"1.2.3\":{\"x\":[\"\\udc00\"]}},"
                                             "\"dist-tags\":{\"latest\":\"1.2.3\"}}"));
  ProcessResult r = sandbox.run({"add", "nk", "--mcp", "--npx"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(sandbox.read_file("jov.lock").find("rev = \"1.2.3\""), std::string::npos);

  // A member that is read is still checked.
  host.script("/npm/bad", ScriptedAnswer(200, "{\"dist-tags\":{\"latest\":\"1.0\\ud83d\"}}"));
  ProcessResult bad = sandbox.run({"add", "bad", "--mcp", "--npx"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("invalid unicode code point"), std::string::npos) << bad.err;
}

// The bundle manifest's extra skill directories count although its description is cut.
TEST(UnreadMembersE2E, ABundleManifestWithABrokenDescriptionStillNamesItsDirectories) {
  JovSandbox sandbox;
  sandbox.write_file("vendor/kit/.tarnel/plugin/plugin.json",
                     "{\"name\":\"kit\",\"description\":\"cut \\ud83d\",\"skills\":[\"extra\"]}");
  sandbox.write_file("vendor/kit/extra/deep-skill/SKILL.md", "# deep\n");
  sandbox.write_file("vendor/kit/skills/plain/SKILL.md", "# plain\n");
  ProcessResult r = sandbox.run({"add", "./vendor/kit", "--plugin"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string lock = sandbox.read_file("jov.lock");
  // Both skill directories give sub-assets: the default one and the one the manifest names.
  EXPECT_NE(lock.find("name = \"plain\"\nkind = \"skill\""), std::string::npos) << lock;
  EXPECT_NE(lock.find("name = \"deep-skill\"\nkind = \"skill\""), std::string::npos) << lock;
}

}  // namespace

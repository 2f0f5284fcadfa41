/*
 * End-to-end tests of `scope default`, each run as the jov binary in a fresh JovSandbox and judged
 * by exit status, stdout, stderr and the bytes of jov.toml. Showing resolves the scope from the
 * JOV_DEFAULT_SCOPE variable, then jov.toml, then the user's config.toml, and falls back to local.
 * Setting lowercases the value and writes only jov.toml, as a [settings] table followed by every
 * kind table. A manifest that fails to parse makes the command fail and is never rewritten.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.hpp"

namespace jov::test {
namespace {

// The empty kind tables, in this order, that a set appends after [settings] when the manifest has
// none; test 22 compares whole files against it.
constexpr std::string_view kKinds =
    "[plugins]\n\n[skills]\n\n[agents]\n\n[mcps]\n\n[hooks]\n\n[workflows]\n\n[instructions]\n\n";

TEST(ScopeDefault, ShowWithoutManifestIsLocalAndCreatesNothing) {
  JovSandbox box;
  auto r = box.run({"scope", "default"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Default scope: local\n");
  // Reading the default must not create a manifest as a side effect.
  EXPECT_FALSE(fs::exists(box.project() / "jov.toml"));
}

TEST(ScopeDefault, SetWritesTheFixedLayoutAndShowReadsIt) {
  JovSandbox box;
  // Mixed case is accepted: "GLOBAL" is stored and echoed as 'global', as "Local" becomes 'local'
  // below.
  auto set = box.run({"scope", "default", "GLOBAL"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "Set repo default scope to 'global'\n");
  EXPECT_EQ(box.read_file("jov.toml"), "[settings]\ndefault_scope = \"global\"\n\n" + std::string(kKinds));
  auto show = box.run({"scope", "default"});
  EXPECT_EQ(show.out, "Default scope: global\n");

  auto local = box.run({"scope", "default", "Local"});
  EXPECT_EQ(local.out, "Set repo default scope to 'local'\n");
  // A second set replaces the value in place and leaves the rest of the layout byte for byte the
  // same.
  EXPECT_EQ(box.read_file("jov.toml"), "[settings]\ndefault_scope = \"local\"\n\n" + std::string(kKinds));
}

TEST(ScopeDefault, PrecedenceEnvironmentManifestUserConfig) {
  JovSandbox box;
  // The user configuration is read from config_home()/jov/config.toml; with no manifest it decides
  // the shown scope.
  box.write_file(box.config_home() / "jov" / "config.toml", "[settings]\ndefault_scope = \"global\"\n");
  EXPECT_EQ(box.run({"scope", "default"}).out, "Default scope: global\n") << "user configuration";
  box.run({"scope", "default", "local"});
  EXPECT_EQ(box.run({"scope", "default"}).out, "Default scope: local\n") << "manifest over user configuration";
  // The variable's value is trimmed and case-folded, so " Global " resolves to global.
  box.set_env("JOV_DEFAULT_SCOPE", " Global ");
  EXPECT_EQ(box.run({"scope", "default"}).out, "Default scope: global\n") << "environment over manifest";
  // Setting neither reads the variable nor the user configuration.
  auto set = box.run({"scope", "default", "local"});
  EXPECT_EQ(set.out, "Set repo default scope to 'local'\n");
  // Only the value is checked, since this manifest's other content is not under test here.
  EXPECT_NE(box.read_file("jov.toml").find("default_scope = \"local\""), std::string::npos);
}

TEST(ScopeDefault, Failures) {
  JovSandbox box;
  box.set_env("JOV_DEFAULT_SCOPE", "bogus");
  auto env = box.run({"scope", "default"});
  EXPECT_EQ(env.status, 1);
  EXPECT_EQ(env.out, "");
  // A bad variable fails even a plain show, exits 1 with nothing on stdout, and names the variable
  // in the message.
  EXPECT_EQ(env.err, "Error: invalid config `JOV_DEFAULT_SCOPE`: unsupported scope `bogus`\n");

  box.unset_env("JOV_DEFAULT_SCOPE");
  box.write_file("jov.toml", "[skills]\nx = 1\n");
  // The manifest here is malformed, yet these values are rejected with the value error, so the
  // value is checked before the manifest is read.
  for (std::string value : {"project", ""}) {
    auto bad = box.run({"scope", "default", value});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Error: invalid config `settings.default_scope`: unsupported scope `" + value + "`\n");
  }
  auto broken = box.run({"scope", "default", "global"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "Error: parse error in jov.toml: skills.x must be a TOML table\n");
  // The failed set leaves the malformed manifest exactly as written.
  EXPECT_EQ(box.read_file("jov.toml"), "[skills]\nx = 1\n");

  box.write_file("jov.toml", "");
  box.write_file(box.config_home() / "jov" / "config.toml", "[settings]\nlicense_policy = \"ALLOW-ALL\"\n");
  auto user = box.run({"scope", "default"});
  EXPECT_EQ(user.status, 1);
  // The user configuration is parsed as a whole: an unknown license_policy variant fails a show
  // that only needs default_scope.
  EXPECT_NE(user.err.find("unknown variant `ALLOW-ALL`"), std::string::npos) << user.err;
  EXPECT_EQ(user.out, "");
}

// A manifest that cannot be read is never replaced: the command stops with the reader's message.
TEST(ScopeDefault, MalformedManifestsAreReportedAndLeftAlone) {
  struct Case {
    const char* toml;
    const char* message;
  };
  // Each case pairs a manifest with the start of its parse message; the check uses starts_with, so
  // longer messages such as the last two still match.
  const Case cases[] = {
      {"[plugins]\nfoo = { rev = 1 }\n", "plugins.foo.rev must be a string"},
      {"[groups.team.skills.bar]\nenv = [{ key = \"A\", value = \"x\" }, { value = \"y\" }]\n",
       "groups.team.skills.bar.env[1] is missing `key`"},
      {"[mcps.m]\ntype = \"stdio\"\n", "mcps.m is missing `runner`"},
      {"[mcps.m]\ntransport = {}\n", "mcps.m.transport has no supported variant"},
      {"[workflows]\nw = { engine = \"Gpt\" }\n", "workflows.w.engine has unsupported value `gpt`"},
      {"[skills]\ns = { scope = \"world\" }\n", "skills.s.scope: unsupported scope `world`"},
      {"[package]\nversion = \"1\"\n[plugins]\nfoo = 1\n", "missing field `name`\n"},
      {"[settings]\nnetwork_timeout = -1\n",
       "invalid value: integer `-1`, expected u64\nin `network_timeout`\n"},
  };
  for (const auto& c : cases) {
    // A new sandbox per case, so no manifest or state carries over between cases.
    JovSandbox box;
    box.write_file("jov.toml", c.toml);
    auto r = box.run({"scope", "default", "global"});
    EXPECT_EQ(r.status, 1) << c.toml;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(std::string("Error: parse error in jov.toml: ") + c.message)) << r.err;
    EXPECT_EQ(box.read_file("jov.toml"), c.toml);
  }
}

// A rewrite keeps every entry, group, setting and source rule, and a second rewrite changes nothing.
TEST(ScopeDefault, RewritesKeepEverything) {
  JovSandbox box;
  const std::string original =
      "[package]\nname = \"demo\"\nversion = \"1.0\"\nauthors = [\"a\"]\n\n"
      "[settings]\nnetwork_timeout = 5\nauto_groups = [\"dev\"]\n\n"
      "[sources.\"corp net\"]\nurl = \"https://mirror\"\nreplace = \"https://api.tarnel.com\"\n\n"
      "[skills]\n\"a.b c\" = { url = \"u\", env = { PRICE = { literal = \"$5\" }, HOME_DIR = \"$HOME\" } }\n"
      "rep = { url = \"u\", env = [{ key = \"K\", value = \"1\" }, { key = \"K\", value = \"2\" }] }\n\n"
      "[mcps]\nn = { transport = { npx = { package = \"p\", args = [\"x\"] } }, url = \"https://npm\" }\n"
      "h = { transport = { http = { url = \"https://h\" } } }\n\n"
      "[groups.\"team x\"]\ndescription = \"Team\"\n[groups.\"team x\".hooks]\nhk = \"https://hook\"\n";
  box.write_file("jov.toml", original);
  ASSERT_EQ(box.run({"scope", "default", "global"}).status, 0);
  std::string first = box.read_file("jov.toml");
  ASSERT_EQ(box.run({"scope", "default", "global"}).status, 0);
  // Rewriting an already rewritten manifest changes nothing.
  EXPECT_EQ(box.read_file("jov.toml"), first);
  // Fragments the rewrite must contain: default_scope first in [settings], inline env keys sorted
  // (HOME_DIR before PRICE), duplicate list keys kept in order, the npx server's url first with
  // its args also copied to the top level, and the group's hook moved to [hooks] with groups =
  // ["team x"].
  const char* kept[] = {
      "[package]\nname = \"demo\"\nversion = \"1.0\"\nauthors = [\"a\"]\n\n",
      "[settings]\ndefault_scope = \"global\"\nnetwork_timeout = 5\nauto_groups = [\"dev\"]\n\n",
      "[sources.\"corp net\"]\nurl = \"https://mirror\"\nreplace = \"https://api.tarnel.com\"\n\n",
      "\"a.b c\" = { url = \"u\", env = { HOME_DIR = \"$HOME\", PRICE = { literal = \"$5\" } } }\n",
      "rep = { url = \"u\", env = [{ key = \"K\", value = \"1\" }, { key = \"K\", value = \"2\" }] }\n",
      "h = { transport = { http = { url = \"https://h\" } } }\n",
      "n = { url = \"https://npm\", transport = { npx = { package = \"p\", args = [\"x\"] } }, args = [\"x\"] }\n",
      "[hooks]\nhk = { url = \"https://hook\", groups = [\"team x\"] }\n\n",
      "[groups.\"team x\"]\ndescription = \"Team\"\n\n",
  };
  // On failure, prints the missing fragment and the whole rewritten file.
  for (const char* k : kept) EXPECT_NE(first.find(k), std::string::npos) << k << "\n---\n" << first;
}

}  // namespace
}  // namespace jov::test

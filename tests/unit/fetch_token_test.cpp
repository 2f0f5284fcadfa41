#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/project/config.hpp"
#include "core/sources/code_host.hpp"
#include "core/sources/downloads.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"
#include "support/fake_code_host.hpp"
#include "support/staged.hpp"

namespace jov::core {
namespace {

using test::FakeCodeHost;
using test::ScriptedAnswer;

// The fake code host checks which requests carried a token, for rules of each origin.
TEST(Tokens, OnlyUserRulesAndTheCodeHostGetTokens) {
  test::StagingPlace staging;
  test::EnvGuard env;
  env.set("MIRROR_TOKEN", "rule-secret").set("JOV_CACHE_DIR", "/nonexistent-cache-never-written");
  struct Case {
    std::string what;
    RuleOrigin origin;
    std::optional<std::string> token_env;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"user rule", RuleOrigin::User, std::nullopt, "Bearer default-secret"},
      {"user rule with token_env", RuleOrigin::User, "MIRROR_TOKEN", "Bearer rule-secret"},
      {"project rule", RuleOrigin::Project, std::nullopt, std::nullopt},
      {"project rule with token_env", RuleOrigin::Project, "MIRROR_TOKEN", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCodeHost host;
    host.add_tree("acme", "kit", "main", {{"skills/s/SKILL.md", "s"}});
    auto client = *HttpClient::build("jov-cli/0.2.2", 30);
    auto rules = host.rules(c.origin, c.token_env);
    GitSource source{"acme", "kit", "main", "skills/s", GitSourceKind::Tree};
    test::ok(list_tarnel_tree_files(client, rules, std::string("default-secret"), staging, nullptr, source, "main"));
    test::ok(fetch_file_with_source_rules(client, raw_file_url("acme", "kit", "main", "skills/s/SKILL.md"), rules, std::string("default-secret"), staging, nullptr));
    auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) EXPECT_EQ(r.header("authorization"), c.expected) << r.target;
  }
}

// The way every test reaches the fake code host: rules in the user's configuration file. The same rules in the
// project's manifest rewrite the URLs but attach no token.
TEST(Tokens, RulesFromTheUserConfigurationReachTheFakeHost) {
  test::TempDir config, cache;
  test::EnvGuard env;
  env.set("XDG_CONFIG_HOME", config.path().string()).set("JOV_CACHE_DIR", cache.path().string());
  env.set("FAKE_HOST_TOKEN", "from-rule");
  FakeCodeHost host;
  host.add_commit("acme", "kit", "main", std::string(40, 'c'));
  host.add_commit("acme", "kit", "v2", std::string(40, 'd'));
  host.write_user_config(config.path(), "FAKE_HOST_TOKEN");
  auto client = *HttpClient::build("jov-cli/0.2.2", 30);

  auto effective = test::ok(load_effective_config(Manifest{}));
  EXPECT_EQ(test::ok(resolve_commit_sha(client, effective.sources, std::string("default"),
                                        "https://tarnel.com/acme/kit/tree/main/skills/s", std::nullopt)),
            std::optional<std::string>(std::string(40, 'c')));

  std::filesystem::remove(config.path() / "jov" / "config.toml");
  Manifest manifest;
  manifest.sources = host.rules(RuleOrigin::Project, "FAKE_HOST_TOKEN");
  effective = test::ok(load_effective_config(manifest));
  EXPECT_EQ(test::ok(resolve_commit_sha(client, effective.sources, std::string("default"),
                                        "https://tarnel.com/acme/kit/tree/main/skills/s", "v2")),
            std::optional<std::string>(std::string(40, 'd')));
  auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer from-rule");
  EXPECT_EQ(reqs[1].header("authorization"), std::nullopt);
}

TEST(Tokens, NoTokenSurvivesARedirectToAnotherHost) {
  test::StagingPlace staging;
  FakeCodeHost host;
  ScriptedAnswer same(302);
  same.location = "/raw/acme/kit/main/target";
  host.script("/raw/acme/kit/main/same", same);
  ScriptedAnswer other(302);
  other.location = fmt::format("http://localhost:{}/raw/acme/kit/main/target", host.port());
  host.script("/raw/acme/kit/main/other", other);
  host.script("/raw/acme/kit/main/target", ScriptedAnswer(200, "landed"));
  auto client = *HttpClient::build("jov-cli/0.2.2", 30);

  for (std::string name : {"same", "other"}) {
    host.clear_records();
    EXPECT_EQ(test::staged_text(test::ok(fetch_file_with_source_rules(
                  client, raw_file_url("acme", "kit", "main", name), host.rules(), std::string("tok"), staging, nullptr))),
              "landed");
    auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(reqs[1].header("authorization"), name == "same" ? std::optional<std::string>("Bearer tok") : std::nullopt)
        << name;
  }
}

TEST(Tokens, PlainHttpCarriesTokensOnlyToLoopback) {
  EXPECT_TRUE(may_carry_token("https://api.tarnel.com/x"));
  EXPECT_TRUE(may_carry_token("http://127.0.0.1:8080/x"));
  EXPECT_TRUE(may_carry_token("http://localhost/x"));
  EXPECT_TRUE(may_carry_token("HTTP://LocalHost/x"));
  EXPECT_TRUE(may_carry_token("http://[::1]:8080/x"));
  EXPECT_FALSE(may_carry_token("http://api.tarnel.com/x"));
  EXPECT_FALSE(may_carry_token("http://10.1.2.3/x"));
  EXPECT_FALSE(may_carry_token("not a url"));
  // Read as the transfer reads them: the part before '@' is a user name, the host is what follows.
  EXPECT_FALSE(may_carry_token("http://localhost:1\\@10.0.0.1/raw"));
  EXPECT_FALSE(may_carry_token("http://127.0.0.1\\@example.com/raw"));
  EXPECT_FALSE(may_carry_token("https://user:pass@api.tarnel.com/x"));
  EXPECT_FALSE(may_carry_token(std::string("https://api.tarnel.com/\0x", 24)));
}

// The code host is recognised by where the request really goes, not by the text before an '@'.
TEST(Tokens, TheCodeHostIsWhereTheTransferGoes) {
  struct Case {
    std::string url;
    bool code_host;
  };
  const std::vector<Case> cases = {
      {"https://api.tarnel.com/repos", true},
      {"https://API.Tarnel.com:443/repos", true},
      {"https://raw.tarnelusercontent.com/a/b/c/d", true},
      {"https://tarnel.com/a/b/archive/x.tar.gz", true},
      {"https://api.tarnel.com\\@127.0.0.1:9/api", false},
      {"https://api.tarnel.com%5C@127.0.0.1:9/api", false},
      {"https://tok@api.tarnel.com/repos", false},
      {"https://api.tarnel.com:444/repos", false},
      {"http://api.tarnel.com/repos", false},
      {"https://api.tarnel.com.evil.example/repos", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_code_host_url(c.url), c.code_host) << c.url;
}

// The two URLs of a leak: with the rules built directly (load_effective_config refuses them), the routed request
// still reaches the listener without the token, for a project rule and for a user rule alike.
TEST(Tokens, AUserNameThatHidesTheHostGetsNoToken) {
  test::StagingPlace staging;
  test::EnvGuard env;
  env.set("JOV_CACHE_DIR", "/nonexistent-cache-never-written");
  FakeCodeHost host;
  host.script("/raw/acme/kit/main/f", ScriptedAnswer(200, "f"));
  auto client = *HttpClient::build("jov-cli/0.2.2", 30);
  auto rule = [](std::string replace, std::string url, RuleOrigin origin) {
    SourceRules rules;
    rules.insert_or_assign("mirror", SourceRule{std::move(url), std::nullopt, std::move(replace), origin});
    return rules;
  };
  auto project = rule("https://api.tarnel.com", fmt::format("https://api.tarnel.com\\@127.0.0.1:{}/api", host.port()),
                      RuleOrigin::Project);
  // https to the plain-http listener fails in the TLS handshake; what matters is what it was sent with.
  SourceRoute route = apply_source_rules("https://api.tarnel.com/repos/acme/kit/commits/main", project);
  EXPECT_EQ(route_token(route, std::string("secret")), std::nullopt);

  auto user = rule("https://raw.tarnelusercontent.com",
                   fmt::format("http://localhost:{}\\@127.0.0.1:{}/raw", host.port(), host.port()), RuleOrigin::User);
  test::ok(fetch_file_with_source_rules(client, raw_file_url("acme", "kit", "main", "f"), user, std::string("secret"), staging,
                                   nullptr));
  auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/raw/acme/kit/main/f");
  auto auth = reqs[0].header("authorization").value_or("");
  EXPECT_EQ(auth.find("secret"), std::string::npos) << auth;
  EXPECT_FALSE(auth.starts_with("Bearer")) << auth;
}

TEST(Tokens, RuleUrlsWithAUserNameOrPasswordAreRefused) {
  struct Case {
    std::string url;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"https://api.tarnel.com\\@127.0.0.1:9/api", true},  // a user name to libcurl only
      {"https://user@mirror.example/api", true},
      {"https://:pass@mirror.example/api", true},
      {"http://localhost:9\\@127.0.0.1:10/raw", true},
      {"https://mirror.example/api", false},
      {"http://127.0.0.1:9/raw", false},
      {"https://mirror.example/a@b", false},  // an '@' in the path is no user name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    SourceRules rules;
    rules.insert_or_assign("ok",
                           SourceRule{"https://fine.example", std::nullopt, "https://pypi.org", RuleOrigin::User});
    rules.insert_or_assign("mirror", SourceRule{c.url, std::nullopt, "https://api.tarnel.com", RuleOrigin::Project});
    auto r = check_source_rule_urls(rules);
    EXPECT_EQ(r.has_value(), !c.refused);
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "invalid config `sources.mirror.url`: a source rule URL must not carry a user name or password");
    }
  }
}

}  // namespace
}  // namespace jov::core

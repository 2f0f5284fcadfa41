/*
 * Tests how request URLs are routed and helped along. Source rules rewrite a request whose URL
 * starts with a rule's replace prefix onto that rule's base. route_token then chooses which token
 * the routed request may carry. parse_url normalizes URLs, the encoding helpers escape names, and
 * npm_registry_base reads the registry from the environment and ~/.npmrc. one_rule builds a map
 * with a single rule under the key "r".
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/sources/http.hpp"
#include "core/sources/source.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
namespace {

SourceRules one_rule(std::string replace, std::string url, RuleOrigin origin = RuleOrigin::User,
                     std::optional<std::string> token_env = std::nullopt) {
  SourceRules rules;
  // The SourceRule fields are filled by position: base URL, token variable, replace prefix, then
  // origin.
  rules.insert_or_assign("r", SourceRule{std::move(url), std::move(token_env), std::move(replace), origin});
  return rules;
}

TEST(SourceRules, RewritesJoinBaseAndRest) {
  struct Case {
    std::string replace, base, request, expected;
  };
  const std::vector<Case> cases = {
      {"https://h/x", "https://m/y", "https://h/x/z", "https://m/y/z"},
      {"https://h/x", "https://m/y/", "https://h/x/z", "https://m/y/z"},
      {"https://h/x", "https://m/y//", "https://h/x/z", "https://m/y/z"},
      {"https://h/x", "https://m/y", "https://h/x", "https://m/y"},
      {"https://h/x", "https://m/y", "https://h/xz", "https://m/y/z"},
      {"https://h/x/", "https://m/y/", "https://h/x/z", "https://m/y/z"},
      {"https://h/x", "", "https://h/x/z", "/z"},
      {"", "https://m", "https://h/x", "https://m/https://h/x"},
      {"https://H/x", "https://m", "https://h/x/z", "https://h/x/z"},  // case-sensitive prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replace + " -> " + c.base + " : " + c.request);
    EXPECT_EQ(apply_source_rules(c.request, one_rule(c.replace, c.base)).url, c.expected);
  }
}

TEST(SourceRules, FirstMatchingRuleWinsAndRulesWithoutReplaceAreSkipped) {
  SourceRules rules;
  // A rule with no replace prefix never matches, so it is skipped.
  rules.insert_or_assign("none", SourceRule{"https://never", std::nullopt, std::nullopt, RuleOrigin::User});
  rules.insert_or_assign("a", SourceRule{"https://first", std::nullopt, std::string("https://h/"), RuleOrigin::User});
  rules.insert_or_assign("b", SourceRule{"https://second", std::nullopt, std::string("https://h/x"), RuleOrigin::User});
  auto route = apply_source_rules("https://h/x/y", rules);
  // Both a and b match this request; a comes first by key and by insertion, and its rewrite is the
  // one applied.
  EXPECT_EQ(route.url, "https://first/x/y");
  EXPECT_EQ(route.rule_origin, RuleOrigin::User);
  // When no rule matches, the URL is returned unchanged, with no origin and no token.
  auto none = apply_source_rules("https://other/x", rules);
  EXPECT_EQ(none.url, "https://other/x");
  EXPECT_FALSE(none.rule_origin.has_value());
  EXPECT_FALSE(none.token.has_value());
}

// Which token a request may carry: a rule's token only from a user rule, the default token only to the code
// host's bases or a user rule's target.
TEST(SourceRules, TokensFollowTheRuleOrigin) {
  test::EnvGuard env;
  env.set("RULE_TOKEN", "rule-secret").set("EMPTY_TOKEN", "");
  const std::optional<std::string> dflt = "default-secret";
  struct Case {
    std::string what;
    SourceRules rules;
    std::string request;
    std::optional<std::string> expected;
  };
  // The default token goes only over https to the code host or the raw host. A user rule's
  // variable supplies the token, and an empty variable falls back to the default. A project rule's
  // variable is never used. A project rule sends the default token only when its target is the
  // code host.
  const std::vector<Case> cases = {
      {"no rule, code host", {}, "https://api.tarnel.com/repos/o/r/commits/main", dflt},
      {"no rule, raw host", {}, "https://raw.tarnelusercontent.com/o/r/main/x", dflt},
      {"no rule, other host", {}, "https://example.com/x.md", std::nullopt},
      {"no rule, code host over http", {}, "http://api.tarnel.com/x", std::nullopt},
      {"user rule with token", one_rule("https://api.tarnel.com", "https://mirror", RuleOrigin::User, "RULE_TOKEN"),
       "https://api.tarnel.com/x", "rule-secret"},
      {"user rule, variable empty", one_rule("https://api.tarnel.com", "https://mirror", RuleOrigin::User, "EMPTY_TOKEN"),
       "https://api.tarnel.com/x", dflt},
      {"user rule, no variable", one_rule("https://api.tarnel.com", "https://mirror"), "https://api.tarnel.com/x", dflt},
      {"project rule with token_env",
       one_rule("https://api.tarnel.com", "https://elsewhere", RuleOrigin::Project, "RULE_TOKEN"),
       "https://api.tarnel.com/x", std::nullopt},
      {"project rule onto the code host", one_rule("https://api.tarnel.com/a", "https://api.tarnel.com/b", RuleOrigin::Project),
       "https://api.tarnel.com/a/x", dflt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto route = apply_source_rules(c.request, c.rules);
    EXPECT_EQ(route_token(route, dflt), c.expected);
    // A default token that is looked up on demand is looked up only when it is the one to go, and once.
    int lookups = 0;
    auto deferred = DefaultToken::deferred([&] {
      ++lookups;
      return dflt;
    });
    EXPECT_EQ(route_token(route, deferred), c.expected);
    EXPECT_EQ(route_token(route, deferred), c.expected);
    // The two calls above share one deferred value. One lookup in total when the default is
    // chosen, and none otherwise, shows that the lookup is lazy and happens only once.
    EXPECT_EQ(lookups, c.expected == dflt ? 1 : 0);
  }
  // A project rule never reads its token variable.
  EXPECT_FALSE(apply_source_rules("https://api.tarnel.com/x",
                                  one_rule("https://api.tarnel.com", "https://m", RuleOrigin::Project, "RULE_TOKEN"))
                   .token.has_value());
}

TEST(Urls, ParseNormalizesWhatTheProgramCompares) {
  struct Case {
    std::string input;
    std::optional<std::string> serialized;
    std::string host;
  };
  // The scheme and host are lowercased and the default port 443 is dropped. Dot pieces are
  // resolved, spaces are escaped, backslashes become slashes, and a bare host gets "/". A
  // non-ASCII host is written in its punycode form. Other schemes are kept with an empty host.
  // Relative paths, a missing host and a port above 65535 fail.
  const std::vector<Case> cases = {
      {"HTTPS://Tarnel.COM/o/r", "https://tarnel.com/o/r", "tarnel.com"},
      {"https://tarnel.com:443/a/./b/../c", "https://tarnel.com/a/c", "tarnel.com"},
      {"http://127.0.0.1:8080/x y", "http://127.0.0.1:8080/x%20y", "127.0.0.1"},
      {"https://h\\a\\b", "https://h/a/b", "h"},
      {"https://h", "https://h/", "h"},
      {"https://h/a?b c#d", "https://h/a?b%20c#d", "h"},
      {"https://bücher.example/x", "https://xn--bcher-kva.example/x", "xn--bcher-kva.example"},
      {"file:///tmp/x", "file:///tmp/x", ""},
      {"a:b/SKILL.md", "a:b/SKILL.md", ""},
      {"SKILL.md", std::nullopt, ""},
      {"./skills/x", std::nullopt, ""},
      {"/abs/path", std::nullopt, ""},
      {"https://", std::nullopt, ""},
      {"https://h:99999/", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = parse_url(c.input);
    if (!c.serialized) {
      EXPECT_FALSE(u.has_value());
      continue;
    }
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->serialize(), *c.serialized);
    EXPECT_EQ(u->host, c.host);
  }
}

TEST(Urls, EncodingKeepsNamesFromChangingTheRequest) {
  // Path encoding keeps '/' and valid escapes and encodes a stray '%'. Text encoding treats every
  // '%' as literal, and query values also encode '&', '=' and '+'.
  EXPECT_EQ(encode_url_path("feat #1?x y"), "feat%20%231%3Fx%20y");
  EXPECT_EQ(encode_url_path("release/v1"), "release/v1");
  EXPECT_EQ(encode_url_path("a%20b"), "a%20b");      // already encoded: kept
  EXPECT_EQ(encode_url_path("100%"), "100%25");     // a stray '%' is encoded
  EXPECT_EQ(encode_url_path_text("a%20b"), "a%2520b");  // plain text: every '%' encoded
  EXPECT_EQ(encode_url_query_value("a&b=c+d#e"), "a%26b%3Dc%2Bd%23e");
  // An invalid escape such as "%zz" is left as it is, while "%2F" decodes to '/'.
  EXPECT_EQ(percent_decode("a%20b%2Fc%zz"), "a b/c%zz");
  EXPECT_TRUE(is_loopback_host("127.0.0.1"));
  EXPECT_TRUE(is_loopback_host("127.8.9.10"));
  EXPECT_TRUE(is_loopback_host("localhost"));
  EXPECT_TRUE(is_loopback_host("[::1]"));
  EXPECT_FALSE(is_loopback_host("127.0.0.1.evil.com"));
  EXPECT_FALSE(is_loopback_host("10.0.0.1"));
}

TEST(NpmRegistry, TakenFromTheUsersNpmConfiguration) {
  test::TempDir home;
  test::EnvGuard env;
  // Both registry variables are cleared first, so the machine's own settings cannot leak into the
  // test.
  env.set("HOME", home.path().string()).unset("npm_config_registry").unset("NPM_CONFIG_REGISTRY");
  env.set("npm_config_registry", "https://npm.example/");
  // A trailing slash on the registry is trimmed.
  EXPECT_EQ(npm_registry_base(), "https://npm.example");
  env.unset("npm_config_registry").set("NPM_CONFIG_REGISTRY", "https://upper.example");
  EXPECT_EQ(npm_registry_base(), "https://upper.example");
  env.unset("NPM_CONFIG_REGISTRY");
  {
    // The braces close the stream before it is read. The expected result shows that a ';' comment
    // line and other keys are ignored, and that spaces around '=' and quotes around the value are
    // accepted.
    std::ofstream(home / ".npmrc") << "; comment\nalways-auth=true\nregistry = \"https://rc.example/\"\n";
  }
  EXPECT_EQ(npm_registry_base(), "https://rc.example");
}

}  // namespace
}  // namespace jov::core

/*
 * Tests how apply_settings_layers builds Settings from four layers, highest first: environment
 * variables, then the manifest's (project) partial settings, then the user configuration, then
 * built-in defaults. Each JOV_ variable's value is trimmed and parsed, and a bad value fails with
 * an InvalidConfig that names the variable. The SettingsEnv fixture clears every variable the
 * settings read and points HOME and XDG_CONFIG_HOME into a per-test temporary directory, so paths
 * such as the default cache dir and the user config path are predictable. It puts the earlier
 * values back afterwards. The file also covers home expansion, source-rule merging and parsing of
 * the default scope word.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/project/config.hpp"
#include "core/project/manifest.hpp"
#include "support/expect.hpp"

namespace jov::core {
using jov::test::is_ok;

namespace {

namespace fs = std::filesystem;

// Sets variables for one test and puts the previous values back afterwards. Every variable the settings read
// starts unset; HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME point into a temporary directory.
class SettingsEnv : public ::testing::Test {
 protected:
  // SetUp saves and clears only the variables in this list, and TearDown puts only these back. A
  // variable the settings read that is missing here would leak in from the outer environment.
  static constexpr const char* kVars[] = {
      "JOV_DEFAULT_SCOPE", "JOV_UPDATE_POLICY", "JOV_LICENSE_POLICY", "JOV_ALLOWED_LICENSES",
      "JOV_CACHE_DIR",     "JOV_NETWORK_TIMEOUT", "JOV_AUTO_GROUPS",  "JOV_VERIFY_ON_SYNC",
      "JOV_AUTO_COMPILE_WORKFLOWS", "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};

  void SetUp() override {
    for (const char* v : kVars) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
    // The pid and test name keep parallel runs and tests apart. remove_all clears anything left by
    // an earlier aborted run.
    dir_ = fs::temp_directory_path() / ("jov-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Only home is created; the config directory exists only after write_user_config.
    fs::create_directories(dir_ / "home");
    set("HOME", (dir_ / "home").string());
    set("XDG_CONFIG_HOME", (dir_ / "config").string());
  }
  // Every listed variable is unset first, including those a test set. Then only the saved ones are
  // restored, so variables that were unset before stay unset.
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    fs::remove_all(dir_);
  }
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  // The file goes under XDG_CONFIG_HOME/jov, where user_config_path looks.
  void write_user_config(std::string_view text) {
    fs::create_directories(dir_ / "config" / "jov");
    std::ofstream(dir_ / "config" / "jov" / "config.toml") << text;
  }

  std::map<std::string, std::string> saved_;
  fs::path dir_;
};

// With empty layers the result equals a default Settings except for cache_dir, which is
// HOME/.cache/jov because XDG_CACHE_HOME is unset. An absolute XDG_CACHE_HOME gets jov appended,
// while a relative one is ignored and HOME is used.
TEST_F(SettingsEnv, DefaultsWithNothingSet) {
  auto s = apply_settings_layers({}, {});
  ASSERT_TRUE(is_ok(s));
  Settings want;
  want.cache_dir = dir_ / "home" / ".cache" / "jov";
  EXPECT_EQ(*s, want);
  EXPECT_EQ(s->auto_groups, (std::vector<std::string>{"default"}));
  set("XDG_CACHE_HOME", "/var/cache/x");
  EXPECT_EQ(default_cache_dir(), fs::path("/var/cache/x/jov"));
  set("XDG_CACHE_HOME", "relative");
  EXPECT_EQ(default_cache_dir(), dir_ / "home" / ".cache" / "jov");
}

// Environment values are trimmed and read case-insensitively (" LATEST ", "  Global ", " Yes "),
// and "+45" parses as 45. " , ," yields an empty list, which still overrides both layers' auto
// groups. The manifest's "~/pc" is expanded, but a "~" in JOV_CACHE_DIR is kept as written.
// JOV_ALLOWED_LICENSES is split on commas, trimmed and cleared of empty items, and keeps its case.
TEST_F(SettingsEnv, PrecedenceEnvironmentThenManifestThenUserThenDefault) {
  PartialSettings project;
  PartialSettings user;
  project.update_policy = UpdatePolicy::Latest;
  user.update_policy = UpdatePolicy::Tagged;
  user.license_policy = LicensePolicy::DenyCopyleft;
  project.auto_groups = std::vector<std::string>{"p"};
  user.auto_groups = std::vector<std::string>{"u"};
  project.cache_dir = "~/pc";
  user.cache_dir = "~";
  user.network_timeout = 5;
  user.verify_on_sync = true;
  set("JOV_UPDATE_POLICY", " LATEST ");
  set("JOV_DEFAULT_SCOPE", "  Global ");
  set("JOV_AUTO_GROUPS", " , ,");
  set("JOV_NETWORK_TIMEOUT", "+45");
  set("JOV_AUTO_COMPILE_WORKFLOWS", " Yes ");
  // Changing the manifest's policy after the environment is set shows that the environment wins
  // whatever the manifest holds.
  project.update_policy = UpdatePolicy::Tagged;
  auto s = apply_settings_layers(project, user);
  ASSERT_TRUE(is_ok(s));
  EXPECT_EQ(s->default_scope, Scope::Global);                   // environment
  EXPECT_EQ(s->update_policy, UpdatePolicy::Latest);            // environment over the manifest
  EXPECT_EQ(s->license_policy, LicensePolicy::DenyCopyleft);    // user configuration
  EXPECT_EQ(s->auto_groups, std::vector<std::string>{});        // an empty list from the environment wins
  EXPECT_EQ(s->cache_dir, dir_ / "home" / "pc");                // manifest, ~ expanded
  EXPECT_EQ(s->network_timeout, 45u);
  EXPECT_TRUE(s->verify_on_sync);                               // user configuration
  EXPECT_TRUE(s->auto_compile_workflows);
  EXPECT_TRUE(s->allowed_licenses.empty());                     // default

  set("JOV_CACHE_DIR", "~/x");
  set("JOV_ALLOWED_LICENSES", "mit, MPL-2.0,,");
  auto t = apply_settings_layers({}, user);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->cache_dir, fs::path("~/x"));
  EXPECT_EQ(t->allowed_licenses, (std::vector<std::string>{"mit", "MPL-2.0"}));
  ::unsetenv("JOV_CACHE_DIR");
  // Once JOV_CACHE_DIR is gone, the user layer's "~" applies and expands to HOME.
  auto u = apply_settings_layers({}, user);
  EXPECT_EQ(u->cache_dir, dir_ / "home");
}

// Scope, policy and boolean words are trimmed and lowercased, even in the message (" BOGUS "
// becomes bogus). The timeout is not trimmed: " 5" and "-1" are invalid digits, an empty value
// fails, and 2^64 is too large for an unsigned 64-bit value. Non-UTF-8 bytes are shown escaped.
// Each variable is unset afterwards so the next case sees only its own.
TEST_F(SettingsEnv, BadVariablesNameTheVariable) {
  struct Case {
    const char* var;
    std::string value;
    const char* message;
  };
  const Case cases[] = {
      {"JOV_DEFAULT_SCOPE", "world", "invalid config `JOV_DEFAULT_SCOPE`: unsupported scope `world`"},
      {"JOV_DEFAULT_SCOPE", " BOGUS ", "invalid config `JOV_DEFAULT_SCOPE`: unsupported scope `bogus`"},
      {"JOV_UPDATE_POLICY", "Never", "invalid config `JOV_UPDATE_POLICY`: unsupported update policy `never`"},
      {"JOV_LICENSE_POLICY", "allow_all",
       "invalid config `JOV_LICENSE_POLICY`: unsupported license policy `allow_all`"},
      {"JOV_NETWORK_TIMEOUT", " 5", "invalid config `JOV_NETWORK_TIMEOUT`: invalid digit found in string"},
      {"JOV_NETWORK_TIMEOUT", "", "invalid config `JOV_NETWORK_TIMEOUT`: cannot parse integer from empty string"},
      {"JOV_NETWORK_TIMEOUT", "-1", "invalid config `JOV_NETWORK_TIMEOUT`: invalid digit found in string"},
      {"JOV_NETWORK_TIMEOUT", "18446744073709551616",
       "invalid config `JOV_NETWORK_TIMEOUT`: number too large to fit in target type"},
      {"JOV_VERIFY_ON_SYNC", " Maybe", "invalid config `JOV_VERIFY_ON_SYNC`: unsupported boolean value `maybe`"},
      {"JOV_AUTO_COMPILE_WORKFLOWS", "2",
       "invalid config `JOV_AUTO_COMPILE_WORKFLOWS`: unsupported boolean value `2`"},
      {"JOV_UPDATE_POLICY", "a\xff\n",
       "invalid config `JOV_UPDATE_POLICY`: environment variable was not valid unicode: \"a\\xFF\\n\""},
  };
  for (const auto& c : cases) {
    set(c.var, c.value);
    auto s = apply_settings_layers({}, {});
    ASSERT_FALSE(s.has_value()) << c.var << "=" << c.value;
    EXPECT_EQ(s.error().message(), c.message);
    ::unsetenv(c.var);
  }
  // The first bad key in layering order is the one reported.
  set("JOV_VERIFY_ON_SYNC", "maybe");
  set("JOV_UPDATE_POLICY", "nope");
  // The update policy is reported although the verify setting is also bad, because the update
  // policy comes first in layering order.
  auto s = apply_settings_layers({}, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().get<err::InvalidConfig>()->key, "JOV_UPDATE_POLICY");
  // Lists never fail, even when the value is not UTF-8.
  ::unsetenv("JOV_VERIFY_ON_SYNC");
  ::unsetenv("JOV_UPDATE_POLICY");
  set("JOV_AUTO_GROUPS", "\xff");
  EXPECT_TRUE(apply_settings_layers({}, {}).has_value());
  // The non-UTF-8 list yields no value from env_list, yet layering still succeeds.
  EXPECT_FALSE(env_list("JOV_AUTO_GROUPS").has_value());
}

// Only "~" alone or a "~/" prefix is expanded; "~user" and absolute paths are returned unchanged.
TEST_F(SettingsEnv, ExpandHome) {
  EXPECT_EQ(expand_home("~"), dir_ / "home");
  EXPECT_EQ(expand_home("~/a/b"), dir_ / "home" / "a/b");
  EXPECT_EQ(expand_home("~user/x"), fs::path("~user/x"));
  EXPECT_EQ(expand_home("/abs"), fs::path("/abs"));
}

// XDG_CONFIG_HOME is used only when it is absolute; otherwise the path falls back to HOME/.config.
TEST_F(SettingsEnv, UserConfigPath) {
  EXPECT_EQ(user_config_path(), dir_ / "config" / "jov" / "config.toml");
  set("XDG_CONFIG_HOME", "not/absolute");
  EXPECT_EQ(user_config_path(), dir_ / "home" / ".config" / "jov" / "config.toml");
}

// A user rule replaces the project rule of the same name whole, so project a's token is dropped,
// but it keeps the project's position. Names only the user has come after the project's names.
// Each entry records which layer supplied it.
TEST(MergeSourceRules, UserReplacesProjectInPlaceAndCarriesItsOrigin) {
  SourceRules project;
  project.insert_or_assign("a", SourceRule{"https://pa", "TOK", "https://x"});
  project.insert_or_assign("b", SourceRule{"https://pb", std::nullopt, std::nullopt});
  SourceRules user;
  user.insert_or_assign("z", SourceRule{"https://uz", std::nullopt, std::nullopt});
  user.insert_or_assign("a", SourceRule{"https://ua", std::nullopt, "https://y"});
  auto merged = merge_source_rules(project, user);
  std::vector<std::string> names;
  for (const auto& [k, v] : merged) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "z"}));
  EXPECT_EQ(*merged.get("a"), (SourceRule{"https://ua", std::nullopt, "https://y"}));
  EXPECT_EQ(merged.get("a")->origin, RuleOrigin::User);
  EXPECT_EQ(merged.get("b")->origin, RuleOrigin::Project);
  EXPECT_EQ(merged.get("z")->origin, RuleOrigin::User);
}

// The word is matched in any case. The error uses the lowercased word and the key
// settings.default_scope, and an empty word shows as empty backticks.
TEST(ParseDefaultScopeValue, WordsInAnyCase) {
  EXPECT_EQ(parse_default_scope_value("GLOBAL"), Scope::Global);
  EXPECT_EQ(parse_default_scope_value("Local"), Scope::Local);
  auto bad = parse_default_scope_value("Project");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid config `settings.default_scope`: unsupported scope `project`");
  EXPECT_EQ(parse_default_scope_value("").error().message(),
            "invalid config `settings.default_scope`: unsupported scope ``");
}

}  // namespace
}  // namespace jov::core

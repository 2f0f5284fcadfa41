/*
 * Checks how manifest tables and the user configuration file are parsed, from exact error messages
 * down to the values and order they yield. The parameterized suite feeds each bad manifest text to
 * parse_manifest_text and compares the whole message. The UserConfigFile fixture gives each test
 * its own temporary directory holding jov/config.toml. The last test points XDG_CONFIG_HOME at
 * that directory, so load_effective_config layers that file over a hand-built Manifest, and it
 * restores the environment afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/project/config.hpp"
#include "core/project/manifest.hpp"
#include "support/expect.hpp"

namespace jov::core {
using jov::test::is_ok;
using jov::test::NameFromWhat;

namespace {

namespace fs = std::filesystem;

// The [package], [settings] and [sources] tables of jov.toml: their record messages, with the key path inside
// the table.
struct TableCase {
  // Label shown with a failing expectation, and passed to NameFromWhat when the suite is
  // instantiated.
  const char* what;
  const char* toml;
  const char* message;  // after "parse error in jov.toml: "
};

class ManifestTables : public ::testing::TestWithParam<TableCase> {};

// The message must match in full, trailing newline included, once the fixed prefix is put before
// the case's text.
TEST_P(ManifestTables, Fail) {
  const auto& c = GetParam();
  auto m = parse_manifest_text(c.toml);
  ASSERT_FALSE(m.has_value()) << c.what;
  EXPECT_EQ(m.error().message(), std::string("parse error in jov.toml: ") + c.message) << c.what;
}

// A trailing "in `key`" line gives the key path inside the table; cases without it fail on the
// table itself. Array forms are positional: a 2-element package is too short, yet the 3-element
// package at 74 is accepted with the rest defaulted.
const TableCase kTableCases[] = {
    {"negative timeout", "[settings]\nnetwork_timeout = -1\n",
     "invalid value: integer `-1`, expected u64\nin `network_timeout`\n"},
    {"timeout as a string", "[settings]\nnetwork_timeout = \"30\"\n",
     "invalid type: string \"30\", expected u64\nin `network_timeout`\n"},
    {"timeout as a float", "[settings]\nnetwork_timeout = 2.5\n",
     "invalid type: floating point `2.5`, expected u64\nin `network_timeout`\n"},
    {"flag as a string", "[settings]\nverify_on_sync = \"true\"\n",
     "invalid type: string \"true\", expected a boolean\nin `verify_on_sync`\n"},
    {"list as a string", "[settings]\nallowed_licenses = \"MIT\"\n",
     "invalid type: string \"MIT\", expected a sequence\nin `allowed_licenses`\n"},
    {"policy word", "[settings]\nlicense_policy = \"allow_all\"\n",
     "unknown variant `allow_all`, expected one of `allow-all`, `warn-copyleft`, `deny-copyleft`, `allow-list`\n"
     "in `license_policy`\n"},
    {"scope as a number", "[settings]\ndefault_scope = 1\n",
     "invalid type: unit variant, expected string only\nin `default_scope`\n"},
    {"settings array too long", "settings = [\"global\", \"locked\", \"allow-all\", [], \"c\", 1, [], true, true, 0]\n",
     "invalid length 10, expected fewer elements in array\n"},
    {"settings as a date-time", "settings = 1979-05-27T07:32:00Z\n",
     "invalid type: string \"1979-05-27T07:32:00Z\", expected struct PartialSettings\n"},
    {"rule as a date-time", "[sources]\ncorp = 1979-05-27T07:32:00Z\n",
     "invalid type: string \"1979-05-27T07:32:00Z\", expected struct SourceRule\nin `corp`\n"},
    {"sources as an array", "sources = [1]\n", "invalid type: sequence, expected a map\n"},
    {"rule without url", "[sources.corp]\ntoken_env = \"T\"\n", "missing field `url`\nin `corp`\n"},
    {"rule url not a string", "[sources.corp]\nurl = 1\n", "invalid type: integer `1`, expected a string\nin `corp.url`\n"},
    {"rule as an empty array", "[sources]\ncorp = []\n",
     "invalid length 0, expected struct SourceRule with 3 elements\nin `corp`\n"},
    {"package without name", "[package]\nversion = \"1\"\n", "missing field `name`\n"},
    {"package name an integer", "[package]\nname = 5\n", "invalid type: integer `5`, expected a string\nin `name`\n"},
    {"package array too short", "package = [\"n\", \"d\"]\n",
     "invalid length 2, expected struct PackageMetadata with 7 elements\n"},
    {"package before plugins", "[package]\nversion = 1\nname = 2\n[plugins]\nx = 1\n",
     "invalid type: integer `2`, expected a string\nin `name`\n"},
};
INSTANTIATE_TEST_SUITE_P(Records, ManifestTables, ::testing::ValuesIn(kTableCases), NameFromWhat{});

// Tables may be written as positional arrays or inline tables. Date-time values are kept as their
// text, unknown settings keys are ignored, and lists keep duplicates and order.
TEST(ManifestTablesRead, ValueTreeForms) {
  auto m = parse_manifest_text(
      "package = [\"n\", \"d\", \"1.0\"]\n"
      "settings = [\"global\"]\n"
      "[sources]\nzeta = { url = \"z\" }\nalpha = [\"a\"]\n");
  ASSERT_TRUE(is_ok(m));
  EXPECT_EQ(m->package, (PackageMetadata{"n", "d", "1.0", {}, {}, {}, {}}));
  PartialSettings want;
  want.default_scope = Scope::Global;
  EXPECT_EQ(m->settings, want);
  std::vector<std::string> names;
  for (const auto& [k, v] : m->sources) names.push_back(k);
  // The manifest's sources come out sorted by name, with zeta written first and listed last; the
  // user file at 132 keeps file order instead.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(*m->sources.get("alpha"), (SourceRule{"a", std::nullopt, std::nullopt}));
  EXPECT_EQ(m->sources.get("alpha")->origin, RuleOrigin::Project);

  auto dates = parse_manifest_text(
      "[package]\nname = \"n\"\nversion = \"1\"\ncreated = 1979-05-27T07:32:00Z\nauthors = []\n"
      "[settings]\ncache_dir = 1979-05-27\nnetwork_timeout = 0\nauto_groups = [\"b\", \"a\", \"b\"]\nunknown = {}\n");
  ASSERT_TRUE(is_ok(dates));
  EXPECT_EQ(dates->package->created, "1979-05-27T07:32:00Z");
  EXPECT_EQ(dates->package->authors, std::vector<std::string>{});
  EXPECT_EQ(dates->settings.cache_dir, "1979-05-27");
  EXPECT_EQ(dates->settings.network_timeout, 0u);
  EXPECT_EQ(dates->settings.auto_groups, (std::vector<std::string>{"b", "a", "b"}));
}

// ------------------------------------------------------------------------------------------------------------
// The user configuration file.

class UserConfigFile : public ::testing::Test {
 protected:
  // The pid and test name keep concurrent runs and tests apart, and remove_all clears what a
  // crashed run left. The jov/config.toml layout is what load_effective_config finds under
  // XDG_CONFIG_HOME, as 191 checks.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("jov-user-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "jov");
    path_ = dir_ / "jov" / "config.toml";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Truncating lets one test replace the file's content between reads.
  void write(std::string_view text) { std::ofstream(path_, std::ios::trunc) << text; }
  fs::path dir_;
  fs::path path_;
};

TEST_F(UserConfigFile, ReadsSettingsAndRulesInFileOrder) {
  write("[settings]\nlicense_policy = \"allow-all\"\nauto_groups = []\n\n"
        "[sources.zeta]\nurl = \"https://z\"\ntoken_env = \"Z_TOKEN\"\n\n[sources.alpha]\nurl = \"https://a\"\n"
        "replace = \"https://api\"\n");
  auto cfg = read_user_config(path_);
  ASSERT_TRUE(is_ok(cfg));
  EXPECT_EQ(cfg->settings.license_policy, LicensePolicy::AllowAll);
  EXPECT_EQ(cfg->settings.auto_groups, std::vector<std::string>{});
  std::vector<std::string> names;
  for (const auto& [k, v] : cfg->sources) {
    names.push_back(k);
    EXPECT_EQ(v.origin, RuleOrigin::User);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha"}));
}

// A missing file yields a default UserConfig, not an error. A date-time as the whole settings
// value gives empty settings here, whereas the manifest rejects the same text in kTableCases.
TEST_F(UserConfigFile, MissingEmptyAndDateTimeSettings) {
  auto missing = read_user_config(dir_ / "nope.toml");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, UserConfig{});
  write("settings = 1979-05-27T07:32:00Z\n");
  auto dt = read_user_config(path_);
  ASSERT_TRUE(is_ok(dt));
  EXPECT_EQ(dt->settings, PartialSettings{});
}

TEST_F(UserConfigFile, Failures) {
  // Policy words are case-sensitive. Column 18 is the opening quote, after the 17 characters of
  // "license_policy = ", and the 11 carets cover the quoted value.
  write("[settings]\nlicense_policy = \"ALLOW-ALL\"\n");
  auto word = read_user_config(path_);
  ASSERT_FALSE(word.has_value());
  ASSERT_TRUE(word.error().is<err::Parse>());
  EXPECT_EQ(word.error().get<err::Parse>()->file, path_.string());
  EXPECT_EQ(word.error().get<err::Parse>()->msg,
            "TOML parse error at line 2, column 18\n"
            "  |\n"
            "2 | license_policy = \"ALLOW-ALL\"\n"
            "  |                  ^^^^^^^^^^^\n"
            "unknown variant `ALLOW-ALL`, expected one of `allow-all`, `warn-copyleft`, `deny-copyleft`, "
            "`allow-list`\n");
  write("[sources.corp]\ntoken_env = \"T\"\n");
  auto rule = read_user_config(path_);
  ASSERT_FALSE(rule.has_value());
  EXPECT_NE(rule.error().message().find("missing field `url`"), std::string::npos) << rule.error().message();
  // A bare date for cache_dir fails here, though the manifest reads it as the string "1979-05-27"
  // at 96.
  write("[settings]\ncache_dir = 1979-05-27\n");
  auto date = read_user_config(path_);
  ASSERT_FALSE(date.has_value());
  EXPECT_NE(date.error().message().find("invalid type: map, expected a string"), std::string::npos);
  // A directory where the file should be gives an Io error rather than Parse or the missing-file
  // default.
  fs::remove(path_);
  fs::create_directory(path_);
  auto dir = read_user_config(path_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().is<err::Io>()) << dir.error().debug();
}

TEST_F(UserConfigFile, EffectiveConfigLayersAndMerges) {
  // The values are copied into strings, because setenv may invalidate the pointer getenv returned.
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  std::string saved = saved_xdg ? saved_xdg : "";
  const char* saved_scope = std::getenv("JOV_DEFAULT_SCOPE");
  std::string saved_scope_value = saved_scope ? saved_scope : "";
  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  ::unsetenv("JOV_DEFAULT_SCOPE");
  // The user file sets default_scope, which the manifest leaves unset, and a timeout of 9, which
  // the manifest also sets (to 3).
  write("[settings]\ndefault_scope = \"global\"\nnetwork_timeout = 9\n"
        "[sources.shared]\nurl = \"https://user\"\ntoken_env = \"TOK\"\n");
  Manifest m;
  m.settings.network_timeout = 3;
  m.sources.insert_or_assign("shared", SourceRule{"https://project", std::nullopt, "https://x"});
  m.sources.insert_or_assign("project-only", SourceRule{"https://p", "PTOK", "https://y"});
  auto cfg = load_effective_config(m);
  // The environment is restored before any ASSERT, which would return early and leave it changed
  // for later tests.
  if (saved_xdg) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  if (saved_scope) ::setenv("JOV_DEFAULT_SCOPE", saved_scope_value.c_str(), 1);
  ASSERT_TRUE(is_ok(cfg));
  EXPECT_EQ(cfg->config_path, path_);
  EXPECT_EQ(cfg->settings.default_scope, Scope::Global);
  // The manifest's timeout of 3 beats the user file's 9.
  EXPECT_EQ(cfg->settings.network_timeout, 3u);
  ASSERT_EQ(cfg->sources.size(), 2u);
  // With its same name, "shared" takes the user rule (url, User origin) in place of the project's.
  // The project-only rule stays as it was, and two entries remain.
  EXPECT_EQ(cfg->sources.begin()->first, "shared");
  EXPECT_EQ(cfg->sources.get("shared")->url, "https://user");
  EXPECT_EQ(cfg->sources.get("shared")->origin, RuleOrigin::User);
  EXPECT_EQ(cfg->sources.get("project-only")->origin, RuleOrigin::Project);
}

}  // namespace
}  // namespace jov::core

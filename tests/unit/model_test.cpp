/*
 * Unit tests for the core model helpers: scope parsing, group-list normalisation, the
 * insertion-ordered OrderedMap, walking lockfile records, and the user and debug messages of
 * CoreError. Each test builds its values in place and touches no files or environment.
 */
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/model.hpp"

using namespace jov::core;

// The error echoes the input after trimming and lower-casing, so " Both " is reported as `both`
// and empty input as empty backticks.
TEST(Scope, ParseTrimsAndLowerCases) {
  struct Case { std::string in; std::optional<Scope> want; std::string message; };
  const Case cases[] = {
      {"  Global ", Scope::Global, ""},
      {"LOCAL", Scope::Local, ""},
      {"", std::nullopt, "unsupported scope ``"},
      {" Both ", std::nullopt, "unsupported scope `both`"},
  };
  for (const auto& c : cases) {
    auto got = parse_scope(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), c.message);
    }
  }
}

TEST(Groups, NormalizeRule) {
  struct Case { GroupList in; GroupList want; };
  // Blank names are dropped, the rest trimmed and deduplicated, "default" put first if present and
  // the others sorted by bytes; an empty result becomes {"default"}. For example {"b","default","
  // a","b "} gives {"default","a","b"}. Matching is case-sensitive, so "DEFAULT" is an ordinary
  // name and sorts before "Dev" because 'E' < 'e'.
  const Case cases[] = {
      {{}, {"default"}},
      {{"", "  "}, {"default"}},
      {{"dev"}, {"dev"}},
      {{"b", "default", " a", "b "}, {"default", "a", "b"}},
      {{"dev", "Dev", "DEFAULT"}, {"DEFAULT", "Dev", "dev"}},
      {{"ab", "a"}, {"a", "ab"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_groups(c.in), c.want);
  EXPECT_EQ(groups_from_name(" dev "), GroupList{"dev"});
  EXPECT_EQ(groups_from_name(""), GroupList{"default"});
  EXPECT_TRUE(groups_without_default({"default"}).empty());
  EXPECT_FALSE(is_single_group({"default", "dev"}, "default"));
}

TEST(OrderedMap, KeepsInsertionOrderThroughReplacementsAndRemovals) {
  OrderedMap<int> m;
  // Keys go in from k999 down to k0 with values 0 to 999, so key kN holds 999 - N.
  for (int i = 0; i < 1'000; ++i) m.insert_or_assign("k" + std::to_string(999 - i), i);
  m.insert_or_assign("k500", -1);  // replaced in place
  // erase returns the removed value: k999 went in first with 0 and k0 last with 999, and erasing
  // an absent key gives nothing.
  ASSERT_EQ(m.erase("k999"), 0);   // the first one: every later key moves down
  EXPECT_FALSE(m.erase("k999"));
  ASSERT_EQ(m.erase("k0"), 999);   // the last one
  EXPECT_EQ(m.size(), 998u);
  EXPECT_EQ(m.begin()->first, "k998");
  // The remaining entries are k998 down to k1 with values 1 to 998; k500 keeps its place but holds
  // -1.
  int expected = 1;
  for (const auto& [key, value] : m) {
    EXPECT_EQ(key, "k" + std::to_string(999 - expected));
    EXPECT_EQ(value, key == "k500" ? -1 : expected);
    // get returns a pointer into the stored entries, so matching &value shows the lookup index
    // followed the shifted entries.
    EXPECT_EQ(m.get(key), &value) << key;  // lookups find the moved entries where they now are
    ++expected;
  }
  m.insert_or_assign("k999", 7);  // a removed key comes back at the end
  // end() - 1 relies on random-access iterators.
  EXPECT_EQ((m.end() - 1)->first, "k999");
  EXPECT_FALSE(m.contains("k0"));
  OrderedMap<int> copy = m;
  EXPECT_EQ(copy, m);
  // The copy is independent: k1 still holds 998 there, and clearing m leaves it intact.
  EXPECT_EQ(*copy.get("k1"), 998);
  m.clear();
  EXPECT_FALSE(m.contains("k1"));
  EXPECT_NE(copy, m);
}

TEST(Lockfile, RecordsWalkInKindOrder) {
  auto doc = new_lockfile_document();
  EXPECT_TRUE(lockfile_records(doc).empty());
  LockfileRecord hook;
  hook.name = "h";
  hook.kind = AssetKind::Hook;
  LockfileRecord plugin;
  plugin.name = "p";
  doc.of(AssetKind::Hook).push_back(hook);
  doc.of(AssetKind::Plugin).push_back(plugin);
  // The walk follows the document's kind sections, where Plugin comes before Hook, whatever order
  // the records were pushed in; the elements are pointers into doc.
  auto all = lockfile_records(doc);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->name, "p");
}

TEST(CoreError, Messages) {
  struct Case { CoreError err; std::string want; bool has_cause; };
  // Among these cases, only Io, Json, Network, TomlSer and TomlDe carry a cause.
  const Case cases[] = {
      {err::LockOutOfDate{}, "lock out of date \u2014 run `jov sync`", false},
      {err::MissingLockfile{}, "jov.lock does not exist \u2014 run `jov lock` to generate it", false},
      {err::VestrelNotFound{}, "vestrel binary not found \u2014 is the Tarnel Vestrel CLI installed?", false},
      {err::ScopeConflict{"x", AssetKind::Skill}, "scope conflict: x (skill) exists in both local and global", false},
      {err::PluginCommandFailed{"install", "p", 1, "", ""}, "vestrel plugin install `p` failed (exit 1)\nstdout: \nstderr: ",
       false},
      {err::PluginCommandFailed{"update", "p", -1, "o", "e"}, "vestrel plugin update `p` failed (exit -1)\nstdout: o\nstderr: e",
       false},
      {err::Io{"boom"}, "io: boom", true},
      {err::Json{"bad"}, "json error: bad", true},
      {err::Keyring{"k"}, "keyring error: k", false},
      {err::Parse{"jov.toml", "m"}, "parse error in jov.toml: m", false},
      {err::Network{"timed out"}, "network error: timed out", true},
      {err::HashMismatch{"n", "sha256:a", "sha256:b"}, "hash mismatch for n: expected sha256:a, got sha256:b", false},
      {err::GlobalInstallConflict{"n", AssetKind::Mcp, "/p", "r1", "r2"},
       "global install conflict for n (mcp): /p recorded r1, current repo wants r2", false},
      {err::LicenseViolation{"n", AssetKind::Instruction, "GPL-3.0", "deny-copyleft"},
       "license policy violation for n (instruction): `GPL-3.0` is not allowed by `deny-copyleft`", false},
      {err::AssetNotFound{"n"}, "asset `n` was not found in jov.lock", false},
      {err::UnsupportedUrl{"ftp://x"}, "unsupported URL scheme: ftp://x", false},
      {err::InvalidSource{"NAME", "r"}, "invalid asset source `NAME`: r", false},
      {err::InvalidConfig{"kind", "r"}, "invalid config `kind`: r", false},
      {err::WorkflowCompileFailed{"m"}, "workflow compilation failed: m", false},
      {err::AuthRequired{"https://u"}, "Tarnel authentication required for https://u", false},
      {err::TomlSer{"t"}, "toml serialisation error: t", true},
      {err::TomlDe{"t"}, "toml deserialisation error: t", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.want);
    EXPECT_EQ(c.err.cause().has_value(), c.has_cause) << c.want;
  }
}

TEST(CoreError, DebugFormNamesTheVariantAndItsFields) {
  // Variants with several fields print as Name { field: value, ... }, single-value wrappers as
  // Name("v"), and empty ones as the bare name. Strings are quoted and escaped, so "e\n" shows a
  // backslash-n, while the kind prints unquoted in lower case.
  EXPECT_EQ(CoreError(err::Parse{"jov.toml", "m"}).debug(), "Parse { file: \"jov.toml\", msg: \"m\" }");
  EXPECT_EQ(CoreError(err::ScopeConflict{"x", AssetKind::Skill}).debug(), "ScopeConflict { name: \"x\", kind: skill }");
  EXPECT_EQ(CoreError(err::Io{"boom"}).debug(), "Io(\"boom\")");
  EXPECT_EQ(CoreError(err::Keyring{"k"}).debug(), "Keyring(\"k\")");
  EXPECT_EQ(CoreError(err::LockOutOfDate{}).debug(), "LockOutOfDate");
  EXPECT_EQ(CoreError(err::PluginCommandFailed{"install", "p", -1, "", "e\n"}).debug(),
            "PluginCommandFailed { operation: \"install\", name: \"p\", code: -1, stdout: \"\", stderr: \"e\\n\" }");
}

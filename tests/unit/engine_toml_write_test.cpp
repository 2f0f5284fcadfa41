/*
 * Tests the TOML writer. toml_value_text turns strings, string lists, unsigned integers, booleans
 * and policy enums into TOML value text, toml_key_text quotes keys that cannot stay bare, and
 * write_toml_document renders a whole TomlOut tree. Each string case is also parsed back with
 * toml++, so the escaping is checked against a separate parser as well as against fixed text.
 * Invalid UTF-8, an integer above the signed 64-bit range and a root that is not a table are each
 * expected to fail, the first two as err::TomlSer.
 */
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "core/formats/toml_write.hpp"
#include "support/expect.hpp"

using namespace jov::core;

using jov::test::is_ok;

namespace {

// Records a failed check but returns an empty string instead of stopping, so the remaining cases
// in a loop still run.
std::string ok(const Result<std::string>& r) {
  EXPECT_TRUE(is_ok(r));
  return r ? *r : std::string();
}

// Reads `v = <text>` back with toml++ and returns the string value.
std::optional<std::string> tomlpp_string(const std::string& value_text) {
  // toml::parse throws toml::parse_error on bad input, and catching it turns unparseable writer
  // output into nullopt so the comparison fails and prints the text.
  try {
    auto tbl = toml::parse("v = " + value_text);
    // value<std::string> is empty when v parsed as some other type, which also ends in nullopt.
    if (auto s = tbl["v"].value<std::string>()) return *s;
  } catch (const toml::parse_error&) {
  }
  return std::nullopt;
}

TEST(TomlValueText, StringsEscapeQuotesBackslashesAndControlsAndKeepUtf8) {
  struct Case { std::string in; std::string want; };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\tb\nc\rd\be\ff", R"("a\tb\nc\rd\be\ff")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"esc\x1b del\x7f", R"("esc\u001B del\u007F")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"$HOME", R"("$HOME")"},
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases) {
    std::string got = ok(toml_value_text(c.in));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(tomlpp_string(got), c.in) << got;
  }
}

TEST(TomlValueText, RefusesInvalidUtf8AndOutOfRangeIntegers) {
  // Each of these byte strings must be refused as a whole rather than escaped or passed through.
  for (std::string bad : {std::string("\xff"), std::string("a\xc3"), std::string("\xed\xa0\x80")}) {
    auto r = toml_value_text(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<err::TomlSer>());
  }
  // One bad element is enough to fail the whole list.
  EXPECT_FALSE(toml_value_text(std::vector<std::string>{"ok", "\xfe"}).has_value());
  // TOML integers are signed 64-bit, so 2^63, one above the largest value accepted below, is
  // refused and the message names the number.
  auto big = toml_value_text(uint64_t{9'223'372'036'854'775'808ull});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "toml serialisation error: integer 9223372036854775808 is out of range for TOML");
}

TEST(TomlValueText, OtherKinds) {
  // A list is written inline with ", " between elements, and each element is escaped as a single
  // string would be.
  EXPECT_EQ(ok(toml_value_text(std::vector<std::string>{"a", "b\"c"})), R"(["a", "b\"c"])");
  EXPECT_EQ(ok(toml_value_text(std::vector<std::string>{})), "[]");
  EXPECT_EQ(ok(toml_value_text(uint64_t{9'223'372'036'854'775'807ull})), "9223372036854775807");
  EXPECT_EQ(ok(toml_value_text(uint64_t{30})), "30");
  EXPECT_EQ(ok(toml_value_text(true)), "true");
  // Enums are written as quoted strings; a multiword name such as WarnCopyleft becomes
  // "warn-copyleft".
  EXPECT_EQ(ok(toml_value_text(Scope::Global)), R"("global")");
  EXPECT_EQ(ok(toml_value_text(UpdatePolicy::Tagged)), R"("tagged")");
  EXPECT_EQ(ok(toml_value_text(LicensePolicy::WarnCopyleft)), R"("warn-copyleft")");
}

TEST(TomlKeyText, BareOnlyForSafeCharacters) {
  struct Case { std::string in; std::string want; };
  // Only ASCII letters, digits, '-' and '_' stay bare; a dot, a space, an empty key or a non-ASCII
  // letter forces quotes.
  const Case cases[] = {
      {"name", "name"},          {"my-skill_2", "my-skill_2"}, {"a.b", R"("a.b")"},
      {"", R"("")"},             {"with space", R"("with space")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(toml_key_text(c.in)), c.want);
}

// A document shaped like a lock file: plain keys, arrays of tables with nested tables and arrays of tables.
TomlOut sample_document() {
  TomlOut root = TomlOut::table();
  root.set("version", TomlOut::integer(1));
  root.set("generated", TomlOut::string("2025-03-01T09:30:00Z"));
  TomlOut plugins = TomlOut::array();
  // Fields are set through the reference push returns, so they land inside the plugins array.
  TomlOut& rec = plugins.push(TomlOut::table());
  rec.set("name", TomlOut::string("tools"));
  rec.set("groups", TomlOut::string_list({"default"}));
  rec.set("args", TomlOut::string_list({"--a", "--b"}));
  TomlOut subs = TomlOut::array();
  TomlOut& s1 = subs.push(TomlOut::table());
  s1.set("name", TomlOut::string("review"));
  s1.set("kind", TomlOut::string("skill"));
  rec.set("sub_asset", std::move(subs));
  TomlOut lic = TomlOut::table();
  lic.set("spdx", TomlOut::string("MIT"));
  lic.set("verified", TomlOut::boolean(true));
  rec.set("license", std::move(lic));
  TomlOut env = TomlOut::array();
  TomlOut& e1 = env.push(TomlOut::table());
  e1.set("key", TomlOut::string("DATA_DIR"));
  TomlOut val = TomlOut::table();
  val.set("from_env", TomlOut::string("HOME"));
  e1.set("value", std::move(val));
  rec.set("env", std::move(env));
  TomlOut transport = TomlOut::table();
  TomlOut npx = TomlOut::table();
  npx.set("package", TomlOut::string("pkg"));
  npx.set("args", TomlOut::array());
  transport.set("npx", std::move(npx));
  rec.set("transport", std::move(transport));
  TomlOut files = TomlOut::array();
  TomlOut f = TomlOut::table();
  f.set("path", TomlOut::string("a.txt"));
  f.set("executable", TomlOut::boolean(true));
  files.push(std::move(f));
  // Makes files print as one inline table per line, as the files = [ ... ] block in the expected
  // layout shows.
  files.one_per_line();
  rec.set("files", std::move(files));
  TomlOut& rec2 = plugins.push(TomlOut::table());
  rec2.set("name", TomlOut::string("second"));
  root.set("plugin", std::move(plugins));
  return root;
}

// In each table the plain keys come first, then every sub-table and array of tables gets its own
// dotted header in insertion order; transport holds only a table, so only [plugin.transport.npx]
// appears. Here the two-element list breaks across lines with a trailing comma, while the
// one-element and empty lists stay inline.
TEST(TomlDocumentWriter, MultiLineLayout) {
  const char* want = R"(version = 1
generated = "2025-03-01T09:30:00Z"

[[plugin]]
name = "tools"
groups = ["default"]
args = [
    "--a",
    "--b",
]
files = [
    { path = "a.txt", executable = true },
]

[[plugin.sub_asset]]
name = "review"
kind = "skill"

[plugin.license]
spdx = "MIT"
verified = true

[[plugin.env]]
key = "DATA_DIR"

[plugin.env.value]
from_env = "HOME"

[plugin.transport.npx]
package = "pkg"
args = []

[[plugin]]
name = "second"
)";
  EXPECT_EQ(ok(write_toml_document(sample_document())), want);
}

// Confirms the layout means what was built: for example, the second [[plugin]] header starts a new
// element instead of extending the first.
TEST(TomlDocumentWriter, OutputReadsBackWithTomlpp) {
  std::string text = ok(write_toml_document(sample_document()));
  toml::table t = toml::parse(text);
  EXPECT_EQ(t["version"].value<int64_t>(), 1);
  auto* rec = t["plugin"][0].as_table();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ((*rec)["args"][1].value<std::string>(), "--b");
  EXPECT_EQ((*rec)["sub_asset"][0]["kind"].value<std::string>(), "skill");
  EXPECT_EQ((*rec)["env"][0]["value"]["from_env"].value<std::string>(), "HOME");
  EXPECT_EQ((*rec)["transport"]["npx"]["package"].value<std::string>(), "pkg");
  EXPECT_EQ((*rec)["files"][0]["executable"].value<bool>(), true);
  EXPECT_EQ(t["plugin"][1]["name"].value<std::string>(), "second");
}

TEST(TomlDocumentWriter, QuotedKeysEmptyTablesAndErrors) {
  TomlOut root = TomlOut::table();
  TomlOut sec = TomlOut::table();
  sec.set("a b", TomlOut::string("x"));
  root.set("odd.key", std::move(sec));
  root.set("empty", TomlOut::table());
  // An empty table still gets its header, and a key with a dot or a space is quoted both in a
  // header and before "=".
  EXPECT_EQ(ok(write_toml_document(root)), "[\"odd.key\"]\n\"a b\" = \"x\"\n\n[empty]\n");

  TomlOut bad = TomlOut::table();
  bad.set("k", TomlOut::string("\xff"));
  auto r = write_toml_document(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<err::TomlSer>());
  // A root that is a string rather than a table cannot form a document.
  EXPECT_FALSE(write_toml_document(TomlOut::string("x")).has_value());
}

}  // namespace

// Reading jov.lock: the stored record by key and by position, the document's keys, and the messages.
#include <gtest/gtest.h>

#include <functional>

#include "core/project/lock_forms.hpp"
#include "core/project/lockfile.hpp"

using namespace jov::core;

namespace {

// Parses the text into the stored form only, with no conversion to LockfileDocument.
TomlRead<StoredLockDocument> read_doc(const std::string& text) { return parse_lockfile_document(text); }

// A document holding one skill record whose table body is `body`.
TomlRead<StoredLockRecord> read_skill(const std::string& body) {
  auto doc = read_doc("version = 1\n\n[[skill]]\n" + body);
  if (!doc) return std::unexpected(doc.error());
  // Any count other than one skill record is reported as a failure of its own.
  if (doc->of(AssetKind::Skill).size() != 1) return toml_fail("expected one skill record");
  return doc->of(AssetKind::Skill).front();
}

// The three keys a record may not lack.
const std::string kMin = "name = \"s\"\nhash = \"sha256:00\"\nscope = \"local\"\n";

}  // namespace

// When a case reads, check runs on the record; when it fails, its message must equal the expected
// one exactly.
TEST(LockfileRead, RecordByKey) {
  struct Case {
    const char* label;
    std::string body;
    std::string error;  // the reader's message; empty when the record reads
    std::function<void(const StoredLockRecord&)> check;
  };
  // Keys match only in their exact case, and a value of the wrong type is reported ahead of
  // missing keys; giving one field under both of its names is a duplicate of the field's main
  // word; groups are trimmed, with blanks and repeats dropped and default first, so [" b ",
  // "default", "a", "a", ""] reads as default, a, b; scope also reads from a one-key table whose
  // value is a table.
  const Case cases[] = {
      {"required keys only", kMin, "",
       [](const StoredLockRecord& r) {
         EXPECT_EQ(r.name, "s");
         EXPECT_EQ(r.hash, "sha256:00");
         EXPECT_EQ(r.scope, Scope::Local);
         // With only the required keys, groups falls back to default and ownership to Upstream.
         EXPECT_EQ(r.groups, GroupList{"default"});
         EXPECT_EQ(r.ownership, AssetOwnership::Upstream);
         // Every optional field is absent and every list is empty.
         EXPECT_FALSE(r.rev || r.resolved || r.legacy_date || r.transport || r.license || r.engine);
         EXPECT_TRUE(r.files.empty() && r.executable.empty() && r.file_hashes.empty() && r.env.empty() &&
                     r.args.empty() && r.sub_asset.empty());
       }},
      {"name and hash missing", "scope = \"local\"\n", "missing field `name`", nullptr},
      {"only scope missing", "name = \"s\"\nhash = \"h\"\n", "missing field `scope`", nullptr},
      {"hash missing", "name = \"s\"\nscope = \"local\"\n", "missing field `hash`", nullptr},
      {"a key in another case names no field", "Name = \"s\"\nhash = \"h\"\nscope = \"local\"\n",
       "missing field `name`", nullptr},
      {"a bad value wins over a missing key", "name = 5\n", "invalid type: integer `5`, expected a string", nullptr},
      {"hash without prefix kept", "name = \"s\"\nhash = \"abc\"\nscope = \"local\"\n", "",
       [](const StoredLockRecord& r) { EXPECT_EQ(r.hash, "abc"); }},
      {"date is legacy_date", kMin + "date = \"2024-05-01T10:00:00Z\"\n", "",
       [](const StoredLockRecord& r) {
         // The key date fills legacy_date.
         ASSERT_TRUE(r.legacy_date);
         EXPECT_EQ(format_rfc3339(*r.legacy_date), "2024-05-01T10:00:00Z");
       }},
      {"date and legacy_date", kMin + "legacy_date = \"2024-05-01T10:00:00Z\"\ndate = \"2024-05-01T10:00:00Z\"\n",
       "duplicate field `legacy_date`", nullptr},
      {"groups and group", kMin + "groups = [\"a\"]\ngroup = \"b\"\n", "duplicate field `groups`", nullptr},
      {"group holding one name", kMin + "group = \" dev \"\n", "",
       [](const StoredLockRecord& r) { EXPECT_EQ(r.groups, GroupList{"dev"}); }},
      {"groups normalized", kMin + "groups = [\" b \", \"default\", \"a\", \"a\", \"\"]\n", "",
       [](const StoredLockRecord& r) { EXPECT_EQ(r.groups, (GroupList{"default", "a", "b"})); }},
      {"empty groups", kMin + "groups = []\n", "",
       [](const StoredLockRecord& r) { EXPECT_EQ(r.groups, GroupList{"default"}); }},
      {"groups of the wrong shape", kMin + "groups = 5\n", "data did not match any variant of untagged enum GroupsField",
       nullptr},
      {"unknown keys of any shape", kMin + "note = { a = [1, 2] }\nextra = [[1], \"x\"]\nwhen = 1979-05-27\n", "",
       [](const StoredLockRecord& r) { EXPECT_EQ(r.name, "s"); }},
      {"resolved with an offset", kMin + "resolved = \"2024-05-01T12:00:00+02:00\"\n", "",
       [](const StoredLockRecord& r) { EXPECT_EQ(format_rfc3339(*r.resolved), "2024-05-01T10:00:00Z"); }},
      {"resolved with a space and utc", kMin + "resolved = \"2024-05-01 10:00:00.5 utc\"\n", "",
       [](const StoredLockRecord& r) { EXPECT_EQ(format_rfc3339(*r.resolved), "2024-05-01T10:00:00.500Z"); }},
      {"resolved as a TOML date-time", kMin + "resolved = 2024-05-01T12:00:00+02:00\n",
       "invalid type: map, expected an RFC 3339 formatted date and time string", nullptr},
      {"resolved that does not parse", kMin + "resolved = \"yesterday\"\n", "input contains invalid characters",
       nullptr},
      {"resolved as a number", kMin + "resolved = 5\n",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string", nullptr},
      {"path not a string", kMin + "path = 5\n", "invalid type: integer `5`, expected a UTF-8 path string", nullptr},
      {"bin_path as a table", kMin + "bin_path = {}\n", "invalid type: map, expected a UTF-8 path string", nullptr},
      {"executable list", kMin + "executable = [\"run.sh\"]\n", "",
       [](const StoredLockRecord& r) { EXPECT_EQ(r.executable, std::vector<std::string>{"run.sh"}); }},
      {"file_hashes table in file order", kMin + "[skill.file_hashes]\nz = \"sha256:1\"\na = \"2\"\n", "",
       [](const StoredLockRecord& r) {
         // file_hashes keeps its keys in the order they are written, z before a, and does not sort
         // them.
         ASSERT_EQ(r.file_hashes.size(), 2u);
         EXPECT_EQ(r.file_hashes.begin()->first, "z");
       }},
      {"scope in another case", "name = \"s\"\nhash = \"h\"\nscope = \"Local\"\n",
       "unknown variant `Local`, expected `local` or `global`", nullptr},
      {"scope as a one-key table", "name = \"s\"\nhash = \"h\"\nscope = { global = {} }\n", "",
       [](const StoredLockRecord& r) { EXPECT_EQ(r.scope, Scope::Global); }},
      {"scope as a one-key table holding a string", "name = \"s\"\nhash = \"h\"\nscope = { global = \"x\" }\n",
       "expected table, found string", nullptr},
      {"scope as an empty table", "name = \"s\"\nhash = \"h\"\nscope = {}\n",
       "wanted exactly 1 element, found 0 elements", nullptr},
      {"scope as a number", "name = \"s\"\nhash = \"h\"\nscope = 1\n", "wanted string or table", nullptr},
      {"ownership", kMin + "ownership = \"user\"\n", "",
       [](const StoredLockRecord& r) { EXPECT_EQ(r.ownership, AssetOwnership::User); }},
      {"ownership unknown", kMin + "ownership = \"me\"\n",
       "unknown variant `me`, expected one of `upstream`, `generated`, `user`", nullptr},
      {"engine with a trailing space", kMin + "engine = \"codex \"\n",
       "unknown variant `codex `, expected one of `vestrel`, `claude`, `codex`", nullptr},
      {"git_mode", kMin + "git_mode = \"blob\"\n", "",
       [](const StoredLockRecord& r) { EXPECT_EQ(r.git_mode, GitSourceKind::Blob); }},
      {"transport word", kMin + "transport = \"anything\"\n", "",
       [](const StoredLockRecord& r) { EXPECT_EQ(r.transport, LockfileTransport(std::string("anything"))); }},
      {"transport table", kMin + "transport = { npx = { package = \"p\", args = [] } }\n", "",
       [](const StoredLockRecord& r) {
         // An npx table needs args but not entrypoint, which reads as nullopt when missing.
         EXPECT_EQ(r.transport, LockfileTransport(McpTransport(McpNpx{"p", std::nullopt, {}})));
       }},
      {"transport table missing args", kMin + "transport = { npx = { package = \"p\" } }\n",
       "data did not match any variant of untagged enum LockfileTransport", nullptr},
      {"transport number", kMin + "transport = 5\n",
       "data did not match any variant of untagged enum LockfileTransport", nullptr},
      {"bare file", kMin + "files = [\"SKILL.md\"]\n", "",
       [](const StoredLockRecord& r) { EXPECT_EQ(r.files, std::vector<LockfileFileRecord>{std::string("SKILL.md")}); }},
      {"file table without digest", kMin + "files = [{ path = \"a\" }]\n", "",
       [](const StoredLockRecord& r) {
         // A file table holding only a path gets no digest and executable false.
         EXPECT_EQ(r.files, (std::vector<LockfileFileRecord>{LockfileFileEntry{"a", std::nullopt, false}}));
       }},
      {"file table without path", kMin + "files = [{ sha256 = \"x\" }]\n",
       "data did not match any variant of untagged enum LockfileFileRecord", nullptr},
      {"licence without verified", kMin + "license = { spdx = \"MIT\" }\n", "missing field `verified`", nullptr},
      {"licence without url", kMin + "license = { spdx = \"MIT\", verified = false }\n", "",
       [](const StoredLockRecord& r) { EXPECT_EQ(r.license, (LicenseInfo{"MIT", std::nullopt, false})); }},
      {"sub-asset without ownership", kMin + "sub_asset = [{ name = \"a\", kind = \"agent\", path = \"a.md\" }]\n", "",
       [](const StoredLockRecord& r) {
         // A sub-asset given without ownership reads as Parent.
         EXPECT_EQ(r.sub_asset, (std::vector<SubAsset>{{"a", AssetKind::Agent, "a.md", SubAssetOwnership::Parent}}));
       }},
      {"sub-asset without kind", kMin + "sub_asset = [{ name = \"a\", path = \"a.md\" }]\n", "missing field `kind`",
       nullptr},
      {"env entry without value", kMin + "env = [{ key = \"K\" }]\n", "missing field `value`", nullptr},
      {"args of another shape", kMin + "args = \"x\"\n", "invalid type: string \"x\", expected a sequence", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_skill(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.label << ": " << r.error().text();
      if (c.check) c.check(*r);
    } else {
      // Every failure must carry both the exact message and a framed text that opens with the
      // parse-error header.
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().message, c.error) << c.label;
      EXPECT_TRUE(r.error().text().starts_with("TOML parse error at line ")) << c.label << "\n" << r.error().text();
    }
  }
}

// A record may also be given as an array of its values in field order.
TEST(LockfileRead, RecordByPosition) {
  // 31 elements, each of the right kind for its position.
  const std::vector<std::string> items = {
      "\"s\"", "\"r\"", "\"2024-05-01T10:00:00Z\"", "\"2024-01-01T00:00:00Z\"", "\"h\"", "\"global\"", "[\"dev\"]",
      "\"user\"", "[\"f.md\"]", "[]", "{}", "\"o\"", "\"repo\"", "\"main\"", "\"p\"", "\"tree\"", "[]",
      "{ spdx = \"MIT\", verified = true }", "\"u\"", "\"p\"", "\"npx\"", "\"pkg\"", "\"e\"", "\"img\"", "\"bin\"",
      "\"cmd\"", "[]", "[\"a\"]", "\"codex\"", "\"bp\"", "\"cp\""};
  // Builds skill = [[...]], a list holding one record given by position, made of the first n items
  // followed by extra.
  auto record_of = [&](size_t n, const std::string& extra = "") {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += (i ? ", " : "") + items[i];
    return read_doc("version = 1\nskill = [[" + text + extra + "]]\n");
  };
  // 31 values suffice, because the four plugin fields at positions 31 to 34 may be left off.
  auto ok = record_of(31);
  ASSERT_TRUE(ok) << ok.error().text();
  const StoredLockRecord& r = ok->of(AssetKind::Skill).at(0);
  EXPECT_EQ(r.name, "s");
  EXPECT_EQ(r.scope, Scope::Global);
  EXPECT_EQ(r.groups, GroupList{"dev"});
  EXPECT_EQ(r.ownership, AssetOwnership::User);
  EXPECT_EQ(r.files, std::vector<LockfileFileRecord>{std::string("f.md")});
  EXPECT_EQ(r.transport, LockfileTransport(std::string("npx")));
  EXPECT_EQ(r.engine, WorkflowEngine::Codex);
  EXPECT_EQ(r.compiled_path, "cp");
  // When they are left off, plugin_registry and plugin_json_hash are absent.
  EXPECT_FALSE(r.plugin_registry || r.plugin_json_hash);

  // Elements past the last field are neither read nor checked.
  auto longer = record_of(31, ", \"r\", \"v\", \"s\", \"j\", 1, {}, []");
  ASSERT_TRUE(longer) << longer.error().text();
  EXPECT_EQ(longer->of(AssetKind::Skill).at(0).plugin_json_hash, "j");

  struct Case { size_t elements; size_t position; };
  // A short record fails at its first missing position that has no default, which need not be its
  // length: legacy_date (3), env (26) and args (27) may be missing, so 26 values fail at 28 and 3
  // values fail at 4, while 30 values fail at 30 and none at 0.
  const Case cases[] = {{30, 30}, {26, 28}, {20, 20}, {3, 4}, {0, 0}};
  for (const auto& c : cases) {
    auto bad = record_of(c.elements);
    ASSERT_FALSE(bad) << c.elements;
    EXPECT_EQ(bad.error().message,
              "invalid length " + std::to_string(c.position) + ", expected struct LockfileRecord with 35 elements")
        << c.elements;
  }
  // A wrong kind of value at a position fails with that field's message.
  auto wrong = read_doc("version = 1\nskill = [[\"s\", 5]]\n");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid type: integer `5`, expected a string");
}

TEST(LockfileRead, Document) {
  struct Case {
    const char* label;
    std::string text;
    std::string error;
    std::function<void(const StoredLockDocument&)> check;
  };
  // version reads as an unsigned byte, so only 0 to 255 pass; unknown top-level keys are ignored,
  // including differently cased kind names; a kind must be an array, so a [skill] table fails; a
  // date-time element fails as a record missing its name; and a key given twice fails in the TOML
  // parse itself.
  const Case cases[] = {
      {"version only", "version = 1\n", "",
       [](const StoredLockDocument& d) {
         EXPECT_FALSE(d.generated);
         // Each kind's list is empty when the document holds only a version.
         for (const auto& l : d.lists) EXPECT_TRUE(l.empty());
       }},
      {"empty text", "", "missing field `version`", nullptr},
      {"no version", "generated = \"2024-05-01T10:00:00Z\"\n", "missing field `version`", nullptr},
      {"version 2", "version = 2\n", "", [](const StoredLockDocument& d) { EXPECT_EQ(d.version, 2); }},
      {"version 0", "version = 0\n", "", [](const StoredLockDocument& d) { EXPECT_EQ(d.version, 0); }},
      {"version 256", "version = 256\n", "invalid value: integer `256`, expected u8", nullptr},
      {"version -1", "version = -1\n", "invalid value: integer `-1`, expected u8", nullptr},
      {"version as a string", "version = \"1\"\n", "invalid type: string \"1\", expected u8", nullptr},
      {"generated as a TOML date-time", "version = 1\ngenerated = 2024-05-01T10:00:00Z\n",
       "invalid type: map, expected an RFC 3339 formatted date and time string", nullptr},
      {"generated as a string", "version = 1\ngenerated = \"2024-05-01T10:00:00Z\"\n", "",
       [](const StoredLockDocument& d) { EXPECT_EQ(format_rfc3339(*d.generated), "2024-05-01T10:00:00Z"); }},
      {"unknown top-level keys", "version = 1\nPlugin = 5\n[extra]\nnested = { a = 1 }\n[[more]]\nx = 1\n", "",
       [](const StoredLockDocument& d) { EXPECT_TRUE(d.of(AssetKind::Plugin).empty()); }},
      {"kind as a table", "version = 1\n[skill]\nname = \"s\"\n", "invalid type: map, expected a sequence", nullptr},
      {"kind as a string", "version = 1\nskill = \"s\"\n", "invalid type: string \"s\", expected a sequence",
       nullptr},
      {"empty kind array", "version = 1\nplugin = []\n", "",
       [](const StoredLockDocument& d) { EXPECT_TRUE(d.of(AssetKind::Plugin).empty()); }},
      {"element that is a string", "version = 1\nskill = [\"x\"]\n",
       "invalid type: string \"x\", expected struct LockfileRecord", nullptr},
      {"element that is a boolean", "version = 1\nskill = [true]\n",
       "invalid type: boolean `true`, expected struct LockfileRecord", nullptr},
      {"element that is a date-time", "version = 1\nskill = [1979-05-27T07:32:00Z]\n", "missing field `name`",
       nullptr},
      {"inline records in every kind",
       "version = 1\nplugin = [{ name = \"p\", hash = \"h\", scope = \"global\" }]\n"
       "instruction = [{ name = \"i1\", hash = \"h\", scope = \"local\" }, { name = \"i2\", hash = \"h\", scope = "
       "\"local\" }]\n",
       "",
       [](const StoredLockDocument& d) {
         // Inline tables in a kind's array read as records, and they keep their order.
         EXPECT_EQ(d.of(AssetKind::Plugin).at(0).name, "p");
         ASSERT_EQ(d.of(AssetKind::Instruction).size(), 2u);
         EXPECT_EQ(d.of(AssetKind::Instruction)[1].name, "i2");
       }},
      {"a key given twice", "version = 1\nversion = 2\n", "cannot redefine existing integer 'version'", nullptr},
  };
  for (const auto& c : cases) {
    auto d = read_doc(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << c.label << ": " << d.error().text();
      if (c.check) c.check(*d);
    } else {
      ASSERT_FALSE(d) << c.label;
      // Here the expected message only has to appear within the actual one, unlike the exact match
      // for records.
      EXPECT_NE(d.error().message.find(c.error), std::string::npos) << c.label << ": " << d.error().message;
    }
  }
}

TEST(LockfileRead, ErrorFramePointsAtTheValue) {
  auto r = read_doc("version = 1\n\n[[skill]]\nname = \"s\"\nhash = 5\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "TOML parse error at line 5, column 8\n"
            "  |\n"
            "5 | hash = 5\n"
            "  |        ^\n"
            "invalid type: integer `5`, expected a string\n");
  // A missing key is shown at the record's table; one missing at the root at line 1, column 1.
  auto missing = read_doc("version = 1\n[[skill]]\nname = \"s\"\n");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("TOML parse error at line 2, column 1\n")) << missing.error().text();
  auto empty = read_doc("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | \n"
            "  | ^\n"
            "missing field `version`\n");
}

// Maps each key word to its field's position, which is the same order the positional form uses.
TEST(LockfileRead, FieldNamesAndAliases) {
  const char* words[] = {"name",       "rev",         "resolved",          "date",          "legacy_date",
                         "hash",       "scope",       "group",             "groups",        "ownership",
                         "files",      "executable",  "file_hashes",       "git_owner",     "git_repo",
                         "git_ref",    "git_path",    "git_mode",          "sub_asset",     "license",
                         "url",        "path",        "transport",         "package",       "entrypoint",
                         "image",      "bin",         "command",           "env",           "args",
                         "engine",     "bin_path",    "compiled_path",     "plugin_registry", "plugin_version",
                         "plugin_source_url", "plugin_json_hash"};
  // date and legacy_date both give 3, and group and groups both give 6, so the 37 words cover 35
  // fields.
  const size_t want[] = {0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34};
  for (size_t i = 0; i < std::size(words); ++i) EXPECT_EQ(lockfile_record_field_from_str(words[i]), want[i]) << words[i];
  // Matching is case sensitive, kind is not a record field, and the empty word matches nothing.
  EXPECT_FALSE(lockfile_record_field_from_str("Name"));
  EXPECT_FALSE(lockfile_record_field_from_str("kind"));
  EXPECT_FALSE(lockfile_record_field_from_str(""));
}

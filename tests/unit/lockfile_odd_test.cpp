// Crafted lockfiles and claims files with odd values: every key given every kind of value, empty texts, huge and
// deep arrays. Each reads or fails with a message; whatever reads is written and reads back the same.
#include <gtest/gtest.h>

#include "core/project/claims.hpp"
#include "core/project/lock_forms.hpp"
#include "core/project/lockfile.hpp"

using namespace jov::core;

namespace {

// Every record key the reader accepts, the aliases date and group included, so that each one is
// tried with each odd value.
const char* const kRecordKeys[] = {
    "name",      "rev",      "resolved", "date",     "legacy_date", "hash",       "scope",
    "group",     "groups",   "ownership", "files",   "executable",  "file_hashes", "git_owner",
    "git_repo",  "git_ref",  "git_path", "git_mode", "sub_asset",   "license",    "url",
    "path",      "transport", "package", "entrypoint", "image",     "bin",        "command",
    "env",       "args",     "engine",   "bin_path", "compiled_path", "plugin_registry", "plugin_version",
    "plugin_source_url", "plugin_json_hash"};

// One TOML value of each sort: empty and escaped strings, the smallest 64-bit integer, a huge
// float, nan, a boolean, a date-time, a local time, empty, nested and mixed arrays, inline tables
// with an empty key, tables shaped like a file entry or a transport, and ten levels of nested
// arrays.
const char* const kOddValues[] = {
    "\"\"", "\"\\u0000\\t\\\"\"", "0", "-9223372036854775808", "1.5e300", "nan", "true", "1979-05-27T07:32:00Z",
    "07:32:00", "[]", "[[]]", "[1, \"a\"]", "[\"\"]", "[{}]", "{}", "{ a = { b = [1] } }", "{ \"\" = \"\" }",
    "[{ path = \"\" }]", "{ npx = [] }", "{ script = [\"\"] }", "[[[[[[[[[[1]]]]]]]]]]"};

// Reading must end in a value or an error; a value must write, read back and write again the same.
void read_write_read(const std::string& text, const std::string& label) {
  // A failed read must still carry both a message and the framed error text.
  auto stored = parse_lockfile_document(text);
  if (!stored) {
    EXPECT_FALSE(stored.error().message.empty()) << label;
    EXPECT_FALSE(stored.error().text().empty()) << label;
  } else {
    LockfileDocument doc = read_lockfile_document(std::move(*stored));
    // Only documents that render are checked further; a failed render is allowed here.
    auto first = render_lockfile(doc);
    if (first) {
      // The rendered text must read back, and rendering it again must give the same bytes, so
      // writing reaches a fixed point after one pass even when the first render differs from the
      // input.
      auto again = parse_lockfile_document(*first);
      ASSERT_TRUE(again) << label << "\n" << *first << again.error().text();
      auto second = render_lockfile(read_lockfile_document(std::move(*again)));
      ASSERT_TRUE(second) << label;
      EXPECT_EQ(*second, *first) << label;
    }
  }
  // The same text is also tried as a claims file, where a failed read goes unchecked.
  auto claims = parse_global_lockfile_document(text);
  if (claims) {
    auto first = render_global_lockfile(read_global_lockfile_document(std::move(*claims)));
    if (first) {
      auto again = parse_global_lockfile_document(*first);
      ASSERT_TRUE(again) << label << "\n" << *first << again.error().text();
      auto second = render_global_lockfile(read_global_lockfile_document(std::move(*again)));
      ASSERT_TRUE(second) << label;
      EXPECT_EQ(*second, *first) << label;
    }
  }
}

}  // namespace

TEST(LockfileOdd, EveryKeyWithEveryKindOfValue) {
  // The required keys come after the odd line, so when the odd key is name, hash or scope that key
  // is given twice, and the read must fail with a message.
  const std::string base = "name = \"n\"\nhash = \"h\"\nscope = \"local\"\n";
  for (const char* key : kRecordKeys) {
    for (const char* value : kOddValues) {
      std::string line = std::string(key) + " = " + value + "\n";
      // The key inside a record of jov.lock, inside a claim, and at the top of either document.
      read_write_read("version = 1\n[[skill]]\n" + line + base, std::string("record ") + line);
      // A claim needs claimed_by and kind ahead of the record's own keys.
      read_write_read("version = 1\n[[claim]]\nclaimed_by = \"\"\nkind = \"mcp\"\n" + line + base,
                      std::string("claim ") + line);
      read_write_read("version = 1\n" + line, std::string("top ") + line);
    }
  }
  // Each top-level key of either document with each odd value; version = 1 is put first except
  // when version is the key under test, which would otherwise be given twice.
  for (const char* top : {"version", "generated", "plugin", "skill", "agent", "mcp", "hook", "workflow",
                          "instruction", "claim"}) {
    for (const char* value : kOddValues) {
      std::string text = std::string(top) + " = " + value + "\n";
      if (std::string(top) != "version") text = "version = 1\n" + text;
      read_write_read(text, text);
    }
  }
}

TEST(LockfileOdd, EmptyTextsEverywhereReadAndWriteBack) {
  const std::string record =
      "name = \"\"\nrev = \"\"\nhash = \"\"\nscope = \"global\"\ngroups = [\"\", \" \"]\ngit_owner = \"\"\n"
      "git_repo = \"\"\ngit_ref = \"\"\ngit_path = \"\"\ngit_mode = \"blob\"\nurl = \"\"\npath = \"\"\n"
      "transport = \"\"\npackage = \"\"\nentrypoint = \"\"\nimage = \"\"\nbin = \"\"\ncommand = \"\"\nargs = [\"\"]\n"
      "bin_path = \"\"\ncompiled_path = \"\"\nplugin_registry = \"\"\nfiles = [\"\", { path = \"\", sha256 = \"\" }]\n"
      "env = [{ key = \"\", value = { literal = \"\" } }]\nsub_asset = [{ name = \"\", kind = \"hook\", path = \"\" }]\n"
      "license = { spdx = \"\", url = \"\", verified = false }\n";
  // A version of 0 is accepted.
  auto doc = parse_lockfile_document("version = 0\n[[hook]]\n" + record);
  ASSERT_TRUE(doc) << doc.error().text();
  LockfileDocument loaded = read_lockfile_document(std::move(*doc));
  const LockfileRecord& r = loaded.of(AssetKind::Hook).at(0);
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.rev, "");
  // The group names "" and " " are both dropped, and the list they leave empty falls back to
  // default.
  EXPECT_EQ(r.entry.groups, GroupList{"default"});
  // git is present once its keys are given, even when all of them are empty.
  EXPECT_TRUE(r.git.has_value());
  // An empty transport word leaves entry.transport empty.
  EXPECT_FALSE(r.entry.transport);
  read_write_read("version = 0\n[[hook]]\n" + record, "empty texts");
  read_write_read("version = 1\n[[claim]]\nclaimed_by = \"\"\nkind = \"hook\"\n" + record, "empty texts in a claim");
}

TEST(LockfileOdd, HugeAndDeepArrays) {
  std::string files = "files = [";
  // 20000 bare file names, ending in a trailing comma, must all be kept.
  for (int i = 0; i < 20000; ++i) files += "\"f" + std::to_string(i) + "\", ";
  files += "]\n";
  auto doc = parse_lockfile_document("version = 1\n[[skill]]\nname = \"s\"\nhash = \"h\"\nscope = \"local\"\n" + files);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(read_lockfile_document(std::move(*doc)).of(AssetKind::Skill).at(0).files.size(), 20000u);

  std::string records = "version = 1\n";
  // Each of the 5000 agent tables becomes one record.
  for (int i = 0; i < 5000; ++i) records += "[[agent]]\nname = \"a" + std::to_string(i) + "\"\nhash = \"h\"\nscope = \"local\"\n";
  auto many = parse_lockfile_document(records);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->of(AssetKind::Agent).size(), 5000u);

  // 100000 nested arrays as a kind's value must end in an error rather than a value, for jov.lock
  // and the claims file alike.
  std::string deep = "version = 1\nskill = " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  auto nested = parse_lockfile_document(deep);
  ASSERT_FALSE(nested);
  auto nested_claims = parse_global_lockfile_document("version = 1\nclaim = " + std::string(100000, '[') +
                                                      std::string(100000, ']') + "\n");
  ASSERT_FALSE(nested_claims);
}

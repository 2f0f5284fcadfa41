// The claims file: reading claims (their own keys and their record's keys side by side), loading and saving.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/project/claims.hpp"
#include "core/project/lock_forms.hpp"
#include "core/project/lockfile.hpp"
#include "support/expect.hpp"

using namespace jov::core;
namespace fs = std::filesystem;

using jov::test::is_ok;

namespace {

// Puts the body under a version line and a single [[claim]] header, so the body is read as one
// claim's keys. A parse error is passed through unchanged, and any claim count other than one is a
// failure.
TomlRead<StoredClaimRecord> read_claim(const std::string& body) {
  auto doc = parse_global_lockfile_document("version = 1\n\n[[claim]]\n" + body);
  if (!doc) return std::unexpected(doc.error());
  if (doc->claims.size() != 1) return toml_fail("expected one claim");
  return doc->claims.front();
}

// Holds the five keys a claim needs; many cases append keys to it.
const std::string kClaim = "claimed_by = \"/p\"\nkind = \"skill\"\nname = \"s\"\nhash = \"h\"\nscope = \"global\"\n";

}  // namespace

// A case with an empty error must parse and then run its check, if it has one; any other case must
// fail with exactly that message. Missing keys are reported as claimed_by, kind, name, hash, scope
// in turn, so a body holding only name reports claimed_by.
TEST(ClaimsRead, ClaimTables) {
  struct Case {
    const char* label;
    std::string body;
    std::string error;
    std::function<void(const StoredClaimRecord&)> check;
  };
  const Case cases[] = {
      {"the five required keys", kClaim, "",
       [](const StoredClaimRecord& c) {
         EXPECT_EQ(c.claimed_by, "/p");
         EXPECT_EQ(c.kind, AssetKind::Skill);
         EXPECT_EQ(c.record.name, "s");
         // With neither group nor groups given, the record has the single group "default".
         EXPECT_EQ(c.record.groups, GroupList{"default"});
         // Ownership is Upstream when the claim does not set it.
         EXPECT_EQ(c.record.ownership, AssetOwnership::Upstream);
         // resolved stays empty when the claim gives no resolved or date key.
         EXPECT_FALSE(c.record.resolved);
       }},
      {"record keys before the claim keys", "name = \"s\"\nhash = \"h\"\nscope = \"local\"\nkind = \"mcp\"\nclaimed_by = \"/q\"\n",
       "", [](const StoredClaimRecord& c) { EXPECT_EQ(c.kind, AssetKind::Mcp); }},
      {"no claimed_by and no kind", "name = \"s\"\n", "missing field `claimed_by`", nullptr},
      {"no kind and no name", "claimed_by = \"/p\"\nhash = \"h\"\n", "missing field `kind`", nullptr},
      {"no name", "claimed_by = \"/p\"\nkind = \"skill\"\nhash = \"h\"\nscope = \"local\"\n", "missing field `name`",
       nullptr},
      {"no hash", "claimed_by = \"/p\"\nkind = \"skill\"\nname = \"s\"\nscope = \"local\"\n", "missing field `hash`",
       nullptr},
      {"no scope", "claimed_by = \"/p\"\nkind = \"skill\"\nname = \"s\"\nhash = \"h\"\n", "missing field `scope`",
       nullptr},
      {"claimed_by checked before the record", "name = 5\nclaimed_by = 7\nkind = \"skill\"\n",
       "invalid type: integer `7`, expected a UTF-8 path string", nullptr},
      {"kind unknown", "claimed_by = \"/p\"\nkind = \"skills\"\n",
       "unknown variant `skills`, expected one of `plugin`, `skill`, `agent`, `mcp`, `hook`, `workflow`, `instruction`",
       nullptr},
      {"record value of the wrong kind", kClaim + "rev = 5\n", "invalid type: integer `5`, expected a string", nullptr},
      {"unknown key", kClaim + "note = \"x\"\nmore = { a = [1] }\n", "",
       [](const StoredClaimRecord& c) { EXPECT_EQ(c.record.name, "s"); }},
      {"group and groups", kClaim + "group = \"a\"\ngroups = [\"b\"]\n", "duplicate field `groups`", nullptr},
      {"date and legacy_date", kClaim + "date = \"2024-05-01T10:00:00Z\"\nlegacy_date = \"2024-05-01T10:00:00Z\"\n",
       "duplicate field `legacy_date`", nullptr},
      {"group holding one name", kClaim + "group = \"dev\"\n", "",
       [](const StoredClaimRecord& c) { EXPECT_EQ(c.record.groups, GroupList{"dev"}); }},
      {"scope as a one-key table", "claimed_by = \"/p\"\nkind = \"skill\"\nname = \"s\"\nhash = \"h\"\nscope = { global = {} }\n",
       "", [](const StoredClaimRecord& c) { EXPECT_EQ(c.record.scope, Scope::Global); }},
      {"scope as a one-key table holding an array",
       "claimed_by = \"/p\"\nkind = \"skill\"\nname = \"s\"\nhash = \"h\"\nscope = { global = [] }\n",
       "invalid type: sequence, expected unit", nullptr},
      {"scope as an empty table", "claimed_by = \"/p\"\nkind = \"skill\"\nname = \"s\"\nhash = \"h\"\nscope = {}\n",
       "invalid value: map, expected map with a single key", nullptr},
      {"scope as a number", "claimed_by = \"/p\"\nkind = \"skill\"\nname = \"s\"\nhash = \"h\"\nscope = 1\n",
       "invalid type: integer `1`, expected string or map", nullptr},
      {"resolved as a TOML date-time", kClaim + "resolved = 2024-05-01T10:00:00Z\n",
       "invalid type: map, expected an RFC 3339 formatted date and time string", nullptr},
      {"transport table and files", kClaim + "transport = { script = { command = \"run\" } }\nfiles = [\"a\", { path = \"b\", executable = true }]\n",
       "", [](const StoredClaimRecord& c) {
         // The table's single key script selects the McpScript form, built from command "run" and
         // an empty second field.
         EXPECT_EQ(c.record.transport, LockfileTransport(McpTransport(McpScript{"run", {}})));
         // A bare string and a table with a path are both read as file entries.
         ASSERT_EQ(c.record.files.size(), 2u);
       }},
      {"transport of the wrong shape", kClaim + "transport = [1]\n",
       "data did not match any variant of untagged enum LockfileTransport", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_claim(c.body);
    if (c.error.empty()) {
      // text() gives the full error for the failure report, while the check below compares only
      // the message.
      ASSERT_TRUE(r) << c.label << ": " << r.error().text();
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().message, c.error) << c.label;
    }
  }
}

// Errors at document level: claim must be an array of tables, and version is required and must fit
// in an unsigned byte, so 300 fails while 7 (below) parses.
TEST(ClaimsRead, DocumentAndPlacement) {
  struct Case { const char* label; std::string text; std::string error; };
  const Case cases[] = {
      {"claim that is an array", "version = 1\nclaim = [[\"a\"]]\n",
       "invalid type: sequence, expected struct GlobalClaimRecord"},
      {"claim that is a string", "version = 1\nclaim = [\"a\"]\n",
       "invalid type: string \"a\", expected struct GlobalClaimRecord"},
      {"claim that is a date-time", "version = 1\nclaim = [1979-05-27]\n", "missing field `claimed_by`"},
      {"claim key that is a table", "version = 1\n[claim]\nclaimed_by = \"/p\"\n",
       "invalid type: map, expected a sequence"},
      {"no version", "", "missing field `version`"},
      {"version 300", "version = 300\n", "invalid value: integer `300`, expected u8"},
  };
  for (const auto& c : cases) {
    auto d = parse_global_lockfile_document(c.text);
    ASSERT_FALSE(d) << c.label;
    EXPECT_EQ(d.error().message, c.error) << c.label;
  }
  // Errors of a claim's record are shown at the claim's header; errors in claimed_by at its value.
  auto record_error = parse_global_lockfile_document(
      "version = 1\n\n[[claim]]\nclaimed_by = \"/p\"\nkind = \"skill\"\nname = 5\nhash = \"h\"\nscope = \"local\"\n");
  ASSERT_FALSE(record_error);
  EXPECT_TRUE(record_error.error().text().starts_with("TOML parse error at line 3, column 1\n"))
      << record_error.error().text();
  auto own_error = parse_global_lockfile_document("version = 1\n\n[[claim]]\nclaimed_by = 7\n");
  ASSERT_FALSE(own_error);
  EXPECT_EQ(own_error.error().text(),
            "TOML parse error at line 4, column 14\n"
            "  |\n"
            "4 | claimed_by = 7\n"
            "  |              ^\n"
            "invalid type: integer `7`, expected a UTF-8 path string\n");

  // An empty claim array and an unknown top-level key are both accepted.
  auto ok = parse_global_lockfile_document("version = 7\nclaim = []\nother = { x = 1 }\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, 7);
  EXPECT_TRUE(ok->claims.empty());
  // Parsing alone gives no generated time; load_global_lockfile_at is what supplies one.
  EXPECT_FALSE(ok->generated);
}

// Each test gets its own directory, named from the process id and the test name, so that parallel
// runs and earlier failures cannot collide. The directory is cleared before and after each test.
class ClaimsFileFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("jov-claims-file-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // With HOME set to dir_, global_lockfile_path() is this same path, as the last test checks.
    path_ = dir_ / ".vestrel" / "jov.lock";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) {
    fs::create_directories(path_.parent_path());
    // Binary mode writes the bytes exactly as given, including the invalid UTF-8 byte in a later
    // test.
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string read() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  fs::path path_;
};

TEST_F(ClaimsFileFixture, MissingFileIsTheEmptyDocumentAndSavingItCreatesTheFile) {
  // Taken before loading, so the generated time of a missing file must be no earlier than this.
  UtcTime before = utc_now();
  auto doc = load_global_lockfile_at(path_);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->version, 1);
  EXPECT_GE(doc->generated, before);
  EXPECT_TRUE(doc->claims.empty());
  ASSERT_TRUE(save_global_lockfile_at(path_, *doc));
  // Saving a document with no claims writes only the version and generated lines.
  EXPECT_EQ(read(), "version = 1\ngenerated = \"" + format_rfc3339(doc->generated) + "\"\n");
}

TEST_F(ClaimsFileFixture, LoadErrorsNameTheFile) {
  // An empty file is a Parse error that names the file, because version is missing.
  write("");
  auto empty = load_global_lockfile_at(path_);
  ASSERT_FALSE(empty);
  ASSERT_TRUE(empty.error().is<err::Parse>());
  EXPECT_EQ(empty.error().get<err::Parse>()->file, path_.string());
  EXPECT_NE(empty.error().message().find("missing field `version`"), std::string::npos);

  write("version = 1\n\xff\n");
  auto bad_utf8 = load_global_lockfile_at(path_);
  ASSERT_FALSE(bad_utf8);
  // Bytes that are not UTF-8 give an Io error, not a Parse error.
  EXPECT_TRUE(bad_utf8.error().is<err::Io>());

  // The path holds `..`, so the record is rejected at load and the message names both the file and
  // the skill.
  write("version = 1\n[[claim]]\n" + kClaim + "files = [{ path = \"s/../../../.bashrc\" }]\n");
  auto escaping = load_global_lockfile_at(path_);
  ASSERT_FALSE(escaping);
  EXPECT_EQ(escaping.error().message(), "parse error in " + path_.string() +
                                            ": skill `s` lists the file path `s/../../../.bashrc`, which is empty, "
                                            "absolute or holds `..`");

  fs::remove(path_);
  // The lock path is now a directory, which gives an Io error on load.
  fs::create_directories(path_);
  auto directory = load_global_lockfile_at(path_);
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().is<err::Io>());
}

TEST_F(ClaimsFileFixture, GeneratedTimeFromTheNewestRecordAndLegacyKeysDropped) {
  // The first claim uses only legacy keys: date, group, file_hashes and executable, plus an
  // unknown note.
  write(
      "version = 7\n"
      "[[claim]]\nclaimed_by = \"/a\"\nkind = \"skill\"\nname = \"s\"\nhash = \"h\"\nscope = \"global\"\n"
      "date = \"2024-01-01T00:00:00Z\"\ngroup = \"dev\"\nnote = \"x\"\nfiles = [\"a.md\"]\n"
      "file_hashes = { \"a.md\" = \"sha256:ab\" }\nexecutable = [\"a.md\"]\n"
      "[[claim]]\nclaimed_by = \"/b\"\nkind = \"agent\"\nname = \"t\"\nhash = \"h\"\nscope = \"global\"\n"
      "resolved = \"2024-03-01T00:00:00Z\"\n");
  auto doc = load_global_lockfile_at(path_);
  ASSERT_TRUE(is_ok(doc));
  EXPECT_EQ(doc->version, 7);
  // Generated comes from the newest record time: the legacy date 2024-01-01 on /a and resolved
  // 2024-03-01 on /b give 2024-03-01.
  EXPECT_EQ(format_rfc3339(doc->generated), "2024-03-01T00:00:00Z");
  ASSERT_EQ(doc->claims.size(), 2u);
  EXPECT_EQ(doc->claims[0].record.kind, AssetKind::Skill);
  EXPECT_EQ(doc->claims[1].record.kind, AssetKind::Agent);
  // file_hashes and executable are merged into the file entry: the "sha256:" prefix is dropped,
  // leaving "ab", and executable is true because a.md was listed there.
  EXPECT_EQ(doc->claims[0].record.files, (std::vector<LockfileFileEntry>{{"a.md", "ab", true}}));

  ASSERT_TRUE(save_global_lockfile_at(path_, *doc));
  // On save the legacy keys come out in their new form (date as resolved, group as groups, files
  // as tables), note is dropped, and keys follow a fixed order; /b gets the default group.
  EXPECT_EQ(read(),
            "version = 7\n"
            "generated = \"2024-03-01T00:00:00Z\"\n"
            "\n[[claim]]\nclaimed_by = \"/a\"\nkind = \"skill\"\nname = \"s\"\nresolved = \"2024-01-01T00:00:00Z\"\n"
            "hash = \"h\"\nscope = \"global\"\ngroups = [\"dev\"]\nfiles = [\n    { path = \"a.md\", sha256 = \"ab\", "
            "executable = true },\n]\n"
            "\n[[claim]]\nclaimed_by = \"/b\"\nkind = \"agent\"\nname = \"t\"\nresolved = \"2024-03-01T00:00:00Z\"\n"
            "hash = \"h\"\nscope = \"global\"\ngroups = [\"default\"]\n");
  auto again = load_global_lockfile_at(path_);
  ASSERT_TRUE(again);
  // Loading the saved text again gives a document equal, by global_lockfile_differs, to the one
  // that was saved.
  EXPECT_FALSE(global_lockfile_differs(*again, *doc));
}

TEST_F(ClaimsFileFixture, DefaultPathIsUnderTheHostDirectory) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(global_lockfile_path(), path_);
  GlobalLockfileDocument doc = global_lockfile_document_default();
  EXPECT_TRUE(save_global_lockfile(doc));
  auto loaded = load_global_lockfile();
  // HOME is restored before the assertion below, so a failed load cannot leave HOME pointing at a
  // removed directory.
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->generated, doc.generated);
}

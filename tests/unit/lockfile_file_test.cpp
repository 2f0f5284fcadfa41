// Loading and saving jov.lock: missing and broken files, the generated time, legacy keys, and the round trip
// through jov's own reader and through toml++ as an independent reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/project/lockfile.hpp"
#include "support/temp_env.hpp"
#include "support/expect.hpp"

using namespace jov::core;
namespace fs = std::filesystem;

using jov::test::is_ok;

namespace {

// Each test gets its own temp dir, so tests never share a jov.lock.
class LockfileFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "jov.lock";
  }
  void write(const std::string& text) { jov::test::spill(path_, text); }
  std::string read() { return jov::test::slurp(path_); }
  jov::test::TempDir tmp_;
  // This initializer reads tmp_, which works only because tmp_ is declared, and so built, before
  // dir_. Reordering these members would read an unbuilt TempDir.
  fs::path dir_ = tmp_.path();
  fs::path path_;
};

// A document with every kind of value a record can hold.
LockfileDocument rich_document() {
  LockfileDocument doc;
  doc.version = 1;
  doc.generated = UtcTime{1740821400, 123'000'000};
  LockfileRecord s;
  s.name = "review \"quoted\" \\ name";
  s.kind = AssetKind::Skill;
  s.entry.url = "https://tarnel.com/o/r/tree/main/skills/review";
  s.entry.rev = "0123456789abcdef0123456789abcdef01234567";
  s.entry.groups = {"default", "dev", "ünïcode"};
  s.rev = *s.entry.rev;
  s.resolved = UtcTime{1740821400, 1};
  s.hash = "sha256:" + std::string(64, 'a');
  s.ownership = AssetOwnership::Generated;
  s.files = {{"review/SKILL.md", std::string(64, 'b'), false}, {"review/run.sh", std::nullopt, true},
             {"review/tab\there.md", "c", false}};
  s.executable = {"review/run.sh"};
  s.file_hashes.insert_or_assign("review/SKILL.md", "sha256:" + std::string(64, 'b'));
  s.file_hashes.insert_or_assign("review/tab\there.md", "sha256:c");
  s.git = GitSource{"o", "r", "main", "skills/review", GitSourceKind::Tree};
  s.sub_assets = {{"helper", AssetKind::Agent, "review/agents/helper.md", SubAssetOwnership::Standalone}};
  s.license = LicenseInfo{"Apache-2.0", std::nullopt, false};
  doc.of(AssetKind::Skill) = {s};

  LockfileRecord m;
  m.name = "search";
  m.kind = AssetKind::Mcp;
  m.entry.env = {{"TOKEN", {EnvValue::Type::FromEnv, "SEARCH_TOKEN"}}, {"EMPTY", {EnvValue::Type::Literal, ""}}};
  m.entry.transport = McpUvx{"search-mcp", "serve", {"--stdio", ""}};
  m.entry.args = {"--stdio", ""};
  m.entry.scope = Scope::Global;
  m.scope = Scope::Global;
  m.rev = "1.4.0";
  m.entry.rev = "1.4.0";
  m.resolved = UtcTime{1740821400, 0};
  m.hash = "sha256:" + std::string(64, 'd');
  LockfileRecord remote = m;
  remote.name = "remote";
  remote.entry = ManifestEntry{};
  remote.entry.transport = McpSse{"https://mcp.example/sse"};
  remote.entry.scope = Scope::Global;
  // Clearing rev covers an empty rev, which the toml++ check expects to be left out of the file.
  remote.rev.clear();
  doc.of(AssetKind::Mcp) = {m, remote};

  LockfileRecord p;
  p.name = "fmt";
  p.kind = AssetKind::Plugin;
  p.entry.scope = Scope::Global;
  p.scope = Scope::Global;
  p.resolved = UtcTime{1, 0};
  p.hash = "sha256:00";
  p.plugin = LockedPluginInfo{"market", "2.1.0", "https://src", "sha256:ee"};
  p.bin_path = "bin/fmt";
  doc.of(AssetKind::Plugin) = {p};
  return doc;
}

}  // namespace

// A missing file, or even a missing parent directory, loads as a new document at version 1 with
// every kind list empty, generated no earlier than the call.
TEST_F(LockfileFile, MissingFileIsANewEmptyDocument) {
  UtcTime before = utc_now();
  auto doc = load_lockfile(path_);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->version, 1);
  EXPECT_GE(doc->generated, before);
  for (const auto& list : doc->lists) EXPECT_TRUE(list.empty());
  EXPECT_TRUE(load_lockfile(dir_ / "no-dir" / "jov.lock").has_value());
}

TEST_F(LockfileFile, BrokenFilesAreErrorsNamingThePath) {
  write("");
  auto empty = load_lockfile(path_);
  ASSERT_FALSE(empty);
  ASSERT_TRUE(empty.error().is<err::Parse>());
  EXPECT_EQ(empty.error().message(),
            "parse error in " + path_.string() +
                ": TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `version`\n");

  write("version = 1\n[[agent]]\nname = \"a\"\nhash = \"h\"\nscope = \"nowhere\"\n");
  auto relative = fs::current_path();
  // The working directory is restored before any ASSERT, because a failing ASSERT returns at once
  // and would leave later tests in dir_. The Parse error keeps the relative name as given.
  fs::current_path(dir_);
  auto bad = load_lockfile("jov.lock");
  fs::current_path(relative);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().get<err::Parse>()->file, "jov.lock");
  EXPECT_TRUE(bad.error().message().ends_with("unknown variant `nowhere`, expected `local` or `global`\n"));

  // Text the reader rejects before parsing counts as an Io error, not a Parse error.
  write("version = 1\n# \xc3\x28\n");
  auto utf8 = load_lockfile(path_);
  ASSERT_FALSE(utf8);
  EXPECT_TRUE(utf8.error().is<err::Io>());

  fs::remove(path_);
  fs::create_directory(path_);
  auto directory = load_lockfile(path_);
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().is<err::Io>());
}

// With no generated key, the document's time becomes the latest record time. The hook's legacy
// date key counts, and it is the later of the two here. A record with no time adds nothing.
TEST_F(LockfileFile, GeneratedTimeIsSettledFromTheRecords) {
  write("version = 1\n[[skill]]\nname = \"a\"\nhash = \"h\"\nscope = \"local\"\nresolved = \"2024-02-01T00:00:00Z\"\n"
        "[[hook]]\nname = \"b\"\nhash = \"h\"\nscope = \"local\"\ndate = \"2024-03-01T00:00:00Z\"\n"
        "[[hook]]\nname = \"c\"\nhash = \"h\"\nscope = \"local\"\n");
  auto doc = load_lockfile(path_);
  ASSERT_TRUE(is_ok(doc));
  EXPECT_EQ(format_rfc3339(doc->generated), "2024-03-01T00:00:00Z");

  // With no time anywhere, both the document and the record's resolved time fall back to now.
  write("version = 1\n[[skill]]\nname = \"a\"\nhash = \"h\"\nscope = \"local\"\n");
  UtcTime before = utc_now();
  doc = load_lockfile(path_);
  ASSERT_TRUE(doc);
  EXPECT_GE(doc->generated, before);
  EXPECT_GE(doc->of(AssetKind::Skill)[0].resolved, before);
}

// The unknown extra table is dropped and date becomes resolved. group becomes a groups list, and
// the plain files list, executable and file_hashes merge into one table per file. The sha256:
// prefix is stripped, so "sha256:ab" becomes "ab" while "cd" stays as it is.
TEST_F(LockfileFile, LegacyKeysAreWrittenBackInTheCurrentForm) {
  write("version = 1\ngenerated = \"2024-01-01T00:00:00Z\"\nextra = { a = 1 }\n"
        "[[skill]]\nname = \"s\"\nhash = \"h\"\nscope = \"local\"\ndate = \"2024-01-01T00:00:00Z\"\n"
        "group = \"dev\"\nfiles = [\"SKILL.md\", \"run.sh\"]\nexecutable = [\"run.sh\"]\n"
        "file_hashes = { \"SKILL.md\" = \"sha256:ab\", \"run.sh\" = \"cd\" }\n");
  auto doc = load_lockfile(path_);
  ASSERT_TRUE(is_ok(doc));
  ASSERT_TRUE(save_lockfile(path_, *doc));
  EXPECT_EQ(read(),
            "version = 1\ngenerated = \"2024-01-01T00:00:00Z\"\n\n[[skill]]\nname = \"s\"\n"
            "resolved = \"2024-01-01T00:00:00Z\"\nhash = \"h\"\nscope = \"local\"\ngroups = [\"dev\"]\nfiles = [\n"
            "    { path = \"SKILL.md\", sha256 = \"ab\" },\n    { path = \"run.sh\", sha256 = \"cd\", executable = true },\n"
            "]\n");
}

// Equal records show that reading loses nothing, and the identical second save shows the writer
// gives the same bytes for the same document.
TEST_F(LockfileFile, WrittenFileReadsBackToEqualRecordsAndByteForByte) {
  LockfileDocument doc = rich_document();
  ASSERT_TRUE(save_lockfile(path_, doc));
  std::string first = read();
  auto loaded = load_lockfile(path_);
  ASSERT_TRUE(is_ok(loaded));
  EXPECT_EQ(loaded->version, doc.version);
  EXPECT_EQ(loaded->generated, doc.generated);
  for (AssetKind k : kAllKinds) {
    ASSERT_EQ(loaded->of(k).size(), doc.of(k).size());
    for (size_t i = 0; i < doc.of(k).size(); ++i)
      EXPECT_TRUE(lock_records_equal(loaded->of(k)[i], doc.of(k)[i])) << doc.of(k)[i].name;
  }
  ASSERT_TRUE(save_lockfile(path_, *loaded));
  EXPECT_EQ(read(), first);
}

TEST_F(LockfileFile, RecordOfTenThousandFilesReadsBackInOrder) {
  LockfileDocument doc = new_lockfile_document();
  LockfileRecord r;
  r.name = "big";
  r.kind = AssetKind::Skill;
  r.hash = "sha256:" + std::string(64, 'a');
  for (int i = 0; i < 10'000; ++i) {
    // Descending names: the read must keep the written order, not sort it.
    std::string name = fmt::format("big/d{}/f{:05}.md", i % 7, 9'999 - i);
    // Each hash is 64 copies of one character chosen by i % 16.
    r.files.push_back({name, std::string(64, "0123456789abcdef"[i % 16]), i % 3 == 0});
    if (i % 3 == 0) r.executable.push_back(name);
    r.file_hashes.insert_or_assign(name, "sha256:" + *r.files.back().sha256);
  }
  doc.of(AssetKind::Skill).push_back(r);
  ASSERT_TRUE(save_lockfile(path_, doc));
  auto loaded = load_lockfile(path_);
  // The error message is cut to 300 characters, since with ten thousand files it could be huge.
  ASSERT_TRUE(loaded) << loaded.error().message().substr(0, 300);
  ASSERT_EQ(loaded->of(AssetKind::Skill).size(), 1u);
  const LockfileRecord& back = loaded->of(AssetKind::Skill)[0];
  EXPECT_TRUE(lock_records_equal(back, r));
  ASSERT_EQ(back.files.size(), r.files.size());
  EXPECT_EQ(back.files.front().path, r.files.front().path);
  EXPECT_EQ(back.files.back().path, r.files.back().path);
  // file_hashes must come back with the same entries in the same iteration order, not just the
  // same size.
  EXPECT_TRUE(std::equal(back.file_hashes.begin(), back.file_hashes.end(), r.file_hashes.begin(), r.file_hashes.end()));
  EXPECT_EQ(back.executable, r.executable);
}

// The paths refused are empty ones, absolute ones, and any with a .. component, including the
// backslash form and the legacy plain-string list. "..d" and "x.." are not .. components, and "./"
// is allowed, so the last case loads.
TEST_F(LockfileFile, RecordsWithUnsafeFilePathsAreRefusedNamingTheRecordAndThePath) {
  const std::string head = "version = 1\n[[skill]]\nname = \"s\"\nhash = \"h\"\nscope = \"local\"\n";
  struct Case {
    const char* files;  // the record's `files` value
    const char* path;   // the path the error names; empty: the record is accepted
  };
  const Case cases[] = {
      {R"([{ path = "../../../etc/cron.d/x" }])", "../../../etc/cron.d/x"},
      {R"([{ path = "/etc/passwd", sha256 = "00" }])", "/etc/passwd"},
      {R"([{ path = "" }])", ""},
      {R"([{ path = "s/ok.md" }, { path = "s/../../out" }])", "s/../../out"},
      {R"([{ path = 's\..\x' }])", "s\\..\\x"},
      {R"(["s/a.md", "../legacy"])", "../legacy"},
      {R"([{ path = "s/..d/x..", executable = true }, { path = "s/./a.md" }])", nullptr},
  };
  for (const auto& c : cases) {
    write(head + "files = " + c.files + "\n");
    auto loaded = load_lockfile(path_);
    if (!c.path) {
      EXPECT_TRUE(loaded) << c.files << ": " << loaded.error().message();
      continue;
    }
    ASSERT_FALSE(loaded) << c.files;
    ASSERT_TRUE(loaded.error().is<err::Parse>()) << c.files;
    EXPECT_EQ(loaded.error().message(),
              "parse error in " + path_.string() + ": skill `s` lists the file path `" + c.path +
                  "`, which is empty, absolute or holds `..`")
        << c.files;
  }
}

// An independent reader parses render_lockfile's text, and every field must hold the value the
// document gave. A kind with no records writes no array, groups are always written, an empty rev
// is left out, and a file's missing executable key reads as false.
TEST_F(LockfileFile, WrittenFileParsesWithTomlPlusPlusToTheSameValues) {
  LockfileDocument doc = rich_document();
  auto text = render_lockfile(doc);
  ASSERT_TRUE(text);
  toml::table t;
  try {
    t = toml::parse(*text);
  } catch (const toml::parse_error& e) {
    // FAIL is fatal and returns from the test, so t is never read after a failed parse.
    FAIL() << e.what() << "\n" << *text;
  }
  EXPECT_EQ(t["version"].value<int64_t>(), 1);
  EXPECT_EQ(t["generated"].value<std::string>(), format_rfc3339(doc.generated));
  for (AssetKind k : kAllKinds) {
    const auto& list = doc.of(k);
    auto* arr = t[std::string(fmt_asset_kind(k))].as_array();
    if (list.empty()) {
      EXPECT_EQ(arr, nullptr);
      continue;
    }
    ASSERT_NE(arr, nullptr);
    ASSERT_EQ(arr->size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      const LockfileRecord& r = list[i];
      // A node_view over a missing key gives empty optionals rather than a null dereference, so an
      // absent field fails the comparison instead of crashing.
      toml::node_view<const toml::node> rec{arr->get(i)};
      EXPECT_EQ(rec["name"].value<std::string>(), r.name);
      EXPECT_EQ(rec["hash"].value<std::string>(), r.hash);
      EXPECT_EQ(rec["scope"].value<std::string>(), std::string(fmt_scope(r.scope)));
      EXPECT_EQ(rec["resolved"].value<std::string>(), format_rfc3339(r.resolved));
      auto* groups = rec["groups"].as_array();
      ASSERT_NE(groups, nullptr);
      ASSERT_EQ(groups->size(), r.entry.groups.size());
      for (size_t g = 0; g < groups->size(); ++g) EXPECT_EQ(groups->get(g)->value<std::string>(), r.entry.groups[g]);
      auto* files = rec["files"].as_array();
      ASSERT_EQ(files ? files->size() : 0, r.files.size());
      for (size_t f = 0; f < r.files.size(); ++f) {
        toml::node_view<const toml::node> file{files->get(f)};
        EXPECT_EQ(file["path"].value<std::string>(), r.files[f].path.string());
        EXPECT_EQ(file["sha256"].value<std::string>(), r.files[f].sha256);
        EXPECT_EQ(file["executable"].value_or(false), r.files[f].executable);
      }
      EXPECT_EQ(rec["rev"].value<std::string>(), r.rev.empty() ? std::nullopt : std::optional(r.rev));
      auto* env = rec["env"].as_array();
      ASSERT_EQ(env ? env->size() : 0, r.entry.env.size());
      for (size_t e = 0; e < r.entry.env.size(); ++e) {
        toml::node_view<const toml::node> item{env->get(e)};
        EXPECT_EQ(item["key"].value<std::string>(), r.entry.env[e].key);
        // Each env item is a table with key and value, and value holds one key, literal or
        // from_env, chosen by the value's type.
        const char* tag = r.entry.env[e].value.type == EnvValue::Type::Literal ? "literal" : "from_env";
        EXPECT_EQ(item["value"][tag].value<std::string>(), r.entry.env[e].value.text);
      }
    }
  }
  EXPECT_EQ(t["skill"][0]["sub_asset"][0]["ownership"].value<std::string>(), "standalone");
  EXPECT_EQ(t["skill"][0]["license"]["spdx"].value<std::string>(), "Apache-2.0");
  EXPECT_EQ(t["skill"][0]["ownership"].value<std::string>(), "generated");
  // The uvx transport is written as its plain name, with its arguments kept separate (the empty
  // second argument survives), while the SSE transport is a nested table holding its url.
  EXPECT_EQ(t["mcp"][0]["transport"].value<std::string>(), "uvx");
  EXPECT_EQ(t["mcp"][0]["args"][1].value<std::string>(), "");
  EXPECT_EQ(t["mcp"][1]["transport"]["sse"]["url"].value<std::string>(), "https://mcp.example/sse");
  EXPECT_EQ(t["plugin"][0]["plugin_json_hash"].value<std::string>(), "sha256:ee");
}

// Saving through a symlink writes the link's target and leaves the link in place.
TEST_F(LockfileFile, SavingKeepsALinkAndFailsCleanlyOnBadText) {
  fs::path target = dir_ / "real.lock";
  std::ofstream(target) << "old";
  fs::create_symlink(target, path_);
  LockfileDocument doc = new_lockfile_document();
  ASSERT_TRUE(save_lockfile(path_, doc));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_TRUE(read().starts_with("version = 1\n"));

  LockfileRecord r;
  // The serializer refuses this name, so the save must fail with TomlSer before it touches the
  // file, and the previous text stays.
  r.name = "bad\xc0";
  doc.of(AssetKind::Hook) = {r};
  auto saved = save_lockfile(path_, doc);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is<err::TomlSer>());
  EXPECT_TRUE(read().starts_with("version = 1\n"));
}

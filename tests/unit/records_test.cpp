// The command layer's record helpers: the finder's search order and exact names, and jov.lock loaded for a
// command that rewrites it (only a missing file becomes the empty document).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/project/lockfile.hpp"
#include "core/project/records.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"

using namespace jov::core;
using jov::test::slurp;
using jov::test::spill;
using jov::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Fills only kind, name, scope and rev; every other field keeps its default, so entry.path stays
// empty unless a case sets it, which is what makes a plug-in record host-installed in the key test
// below.
LockfileRecord record(AssetKind kind, std::string name, Scope scope = Scope::Local, std::string rev = "") {
  LockfileRecord r;
  r.kind = kind;
  r.name = std::move(name);
  r.scope = scope;
  r.rev = std::move(rev);
  return r;
}

}  // namespace

// Three skill records come before the agent one: "Review", then "review" with rev "first", then
// "review" with rev "second". The finder returns the earliest exact match of kind and name, so
// "first" wins and scope plays no part.
TEST(FindLockedRecord, FirstMatchOfKindAndExactName) {
  LockfileDocument doc = new_lockfile_document();
  doc.of(AssetKind::Skill).push_back(record(AssetKind::Skill, "Review"));
  doc.of(AssetKind::Skill).push_back(record(AssetKind::Skill, "review", Scope::Global, "first"));
  doc.of(AssetKind::Skill).push_back(record(AssetKind::Skill, "review", Scope::Local, "second"));
  doc.of(AssetKind::Agent).push_back(record(AssetKind::Agent, "review"));

  const LockfileRecord* found = find_locked_record(doc, AssetKind::Skill, "review");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->rev, "first");
  // The agent record shares the name but is found under its own kind; the skill records do not
  // shadow it.
  EXPECT_EQ(find_locked_record(doc, AssetKind::Agent, "review")->kind, AssetKind::Agent);
  // Names compare byte for byte: a change of case or a trailing space finds nothing, and a kind
  // with no records gives a null pointer rather than an error.
  EXPECT_EQ(find_locked_record(doc, AssetKind::Skill, "REVIEW"), nullptr);
  EXPECT_EQ(find_locked_record(doc, AssetKind::Skill, "review "), nullptr);
  EXPECT_EQ(find_locked_record(doc, AssetKind::Hook, "review"), nullptr);
  // A kind list can hold a record of another kind; the kind field decides.
  doc.of(AssetKind::Plugin).push_back(record(AssetKind::Hook, "guard"));
  EXPECT_NE(find_locked_record(doc, AssetKind::Hook, "guard"), nullptr);
}

// matches_locked_target needs kind, name and scope all equal, while matches_previous_record
// compares kind and exact name only, so a Global record still matches a Local one.
TEST(RecordPredicates, TargetComparesScopeFieldPreviousDoesNot) {
  LockfileRecord local = record(AssetKind::Skill, "a", Scope::Local);
  EXPECT_TRUE(matches_locked_target(local, AssetKind::Skill, "a", Scope::Local));
  EXPECT_FALSE(matches_locked_target(local, AssetKind::Skill, "a", Scope::Global));
  EXPECT_FALSE(matches_locked_target(local, AssetKind::Agent, "a", Scope::Local));
  EXPECT_TRUE(matches_previous_record(local, record(AssetKind::Skill, "a", Scope::Global)));
  EXPECT_FALSE(matches_previous_record(local, record(AssetKind::Agent, "a")));
  EXPECT_FALSE(matches_previous_record(local, record(AssetKind::Skill, "A")));
}

// Only a plug-in with no entry.path is left out: "remote" yields no key, "vendored" does, and the
// skill is keyed although it has no path either. Each key is kind, name and scope.
TEST(RecordKeys, PluginsInstalledThroughTheHostHaveNoKey) {
  LockfileDocument doc = new_lockfile_document();
  LockfileRecord delegated = record(AssetKind::Plugin, "remote", Scope::Global);
  LockfileRecord local_plugin = record(AssetKind::Plugin, "vendored");
  local_plugin.entry.path = "vendor/kit";
  doc.of(AssetKind::Plugin) = {delegated, local_plugin};
  doc.of(AssetKind::Skill).push_back(record(AssetKind::Skill, "s", Scope::Global));
  std::set<RecordKey> keys;
  insert_native_record_keys(doc, keys);
  EXPECT_EQ(keys, (std::set<RecordKey>{{AssetKind::Plugin, "vendored", Scope::Local},
                                       {AssetKind::Skill, "s", Scope::Global}}));
}

// The pairs keep the table's insertion order ("b", "a", "B") rather than sorting by name, and "b"
// and "B" stay distinct. Retaining keeps only exact matches, and a name with no match empties the
// list.
TEST(NamedEntries, KeepOrderAndExactNames) {
  EntryTable table;
  table.insert_or_assign("b", ManifestEntry{});
  table.insert_or_assign("a", ManifestEntry{});
  table.insert_or_assign("B", ManifestEntry{});
  NamedEntryList pairs = entries_into_named_pairs(table);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, "b");
  EXPECT_EQ(pairs[2].first, "B");
  retain_entries_named(pairs, "b");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "b");
  retain_entries_named(pairs, "x");
  EXPECT_TRUE(pairs.empty());
}

TEST(LockfileOrDefault, OnlyAMissingFileBecomesTheEmptyDocument) {
  TempDir dir;
  UtcTime before = utc_now();
  auto missing = lockfile_or_default(dir / "jov.lock");
  ASSERT_TRUE(jov::test::is_ok(missing));
  EXPECT_EQ(missing->version, 1);
  // The generation time is taken during the call, so it is not earlier than a clock reading made
  // just before it.
  EXPECT_GE(missing->generated, before);
  for (const auto& list : missing->lists) EXPECT_TRUE(list.empty());
  // Producing the default document writes nothing to disk.
  EXPECT_FALSE(fs::exists(dir / "jov.lock"));

  // Text that is not a lockfile: the loader's Parse error, and the file keeps its bytes.
  fs::path broken = spill(dir / "broken/jov.lock", "version = [unclosed\n");
  auto parsed = lockfile_or_default(broken);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().is<err::Parse>()) << parsed.error().message();
  EXPECT_EQ(slurp(broken), "version = [unclosed\n");

  // A file that is there but cannot be read (a directory in its place here) is Io, not an empty document.
  fs::create_directories(dir / "dir/jov.lock");
  auto unreadable = lockfile_or_default(dir / "dir/jov.lock");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is<err::Io>()) << unreadable.error().message();
}

// Paths come out in entry order and only for entries whose last field is true; with no flagged
// entry the result is empty.
TEST(ExecutablePaths, InOrderOnlyFlagged) {
  std::vector<LockfileFileEntry> files = {{"a.sh", std::nullopt, true}, {"b.md", std::nullopt, false},
                                          {"c/d.sh", std::nullopt, true}};
  EXPECT_EQ(collect_executable_paths(files), (std::vector<fs::path>{"a.sh", "c/d.sh"}));
  EXPECT_TRUE(collect_executable_paths({{"b.md", std::nullopt, false}}).empty());
}

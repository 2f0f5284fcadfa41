// The document side of `jov sync`: selection by group and scope, stale records, the claims that stop a global
// install, and fetched files held against the recorded hashes.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/digest.hpp"
#include "core/project/claims.hpp"
#include "core/resolve/materialize.hpp"
#include "core/resolve/sync.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"

using namespace jov::core;
namespace fs = std::filesystem;

namespace {

// Sets the scope on both the record and its entry and gives the entry the path "local"; tests
// clear entry.path to make a plug-in with no local path. Groups default to default_groups().
LockfileRecord record(AssetKind kind, std::string name, Scope scope, GroupList groups = default_groups()) {
  LockfileRecord r;
  r.kind = kind;
  r.name = std::move(name);
  r.scope = scope;
  r.entry.scope = scope;
  r.entry.groups = std::move(groups);
  r.entry.path = "local";
  return r;
}

}  // namespace

// Per the cases, "default" in an asset's groups selects it with no request, a requested or
// automatic group selects it too, names compare exactly with no case folding or trimming, and the
// scope filter still applies to an asset in a selected group.
TEST(SyncSelection, GroupMembershipAndScope) {
  const struct {
    const char* what;
    GroupList groups;
    std::optional<std::string> group;
    std::vector<std::string> auto_groups;
    ScopeFilter filter;
    Scope scope;
    bool selected;
  } cases[] = {
      {"default is always in", {"default", "docs"}, std::nullopt, {}, ScopeFilter::Any, Scope::Local, true},
      {"a named group alone is out", {"docs"}, std::nullopt, {"default"}, ScopeFilter::Any, Scope::Local, false},
      {"the requested group", {"docs"}, "docs", {"default"}, ScopeFilter::Any, Scope::Local, true},
      {"an automatic group", {"ci", "docs"}, std::nullopt, {"default", "docs"}, ScopeFilter::Any, Scope::Local, true},
      {"names match exactly", {"Docs"}, "docs", {" docs"}, ScopeFilter::Any, Scope::Local, false},
      {"the scope filter", {"default"}, std::nullopt, {}, ScopeFilter::Global, Scope::Local, false},
      {"the scope filter matches", {"default"}, std::nullopt, {}, ScopeFilter::Global, Scope::Global, true},
      {"in a group but the other scope", {"docs"}, "docs", {}, ScopeFilter::Local, Scope::Global, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_sync_selection(c.groups, c.group, c.auto_groups, c.filter, c.scope), c.selected) << c.what;
  }
  // A plug-in without a local path counts as global, whatever its scope field says.
  SyncSelection local_only{std::nullopt, {"default"}, ScopeFilter::Local};
  // With entry.path cleared, the Local-scoped plug-in counts as global, so a Local-only selection
  // refuses it as a record and as a bare entry; the same record with its path kept is selected.
  LockfileRecord delegated = record(AssetKind::Plugin, "p", Scope::Local);
  delegated.entry.path.reset();
  EXPECT_FALSE(record_selected(local_only, delegated));
  EXPECT_FALSE(entry_selected(local_only, AssetKind::Plugin, delegated.entry));
  EXPECT_TRUE(record_selected(local_only, record(AssetKind::Plugin, "p", Scope::Local)));
}

// Stale records are those of the previous document not held in the same form by the next: "gone"
// is absent, "moved" changed scope, and agent "kept" is stale because the next has no agents,
// though a skill of that name remains, so kind takes part in the match. Neither docs-only, outside
// the default group, nor the pathless plug-in is listed.
TEST(SyncStale, GoneMovedAndUnselectedRecords) {
  LockfileDocument previous = new_lockfile_document();
  previous.of(AssetKind::Skill) = {record(AssetKind::Skill, "kept", Scope::Local),
                                   record(AssetKind::Skill, "gone", Scope::Local),
                                   record(AssetKind::Skill, "moved", Scope::Local),
                                   record(AssetKind::Skill, "docs-only", Scope::Local, {"docs"})};
  previous.of(AssetKind::Agent) = {record(AssetKind::Agent, "kept", Scope::Local)};
  LockfileRecord delegated = record(AssetKind::Plugin, "remote", Scope::Global);
  delegated.entry.path.reset();
  previous.of(AssetKind::Plugin) = {delegated};

  LockfileDocument next = new_lockfile_document();
  next.of(AssetKind::Skill) = {record(AssetKind::Skill, "kept", Scope::Local),
                               record(AssetKind::Skill, "moved", Scope::Global)};

  SyncSelection all{std::nullopt, {"default"}, ScopeFilter::Any};
  std::vector<std::string> names;
  // The expected order follows the previous document, skills before agents.
  for (const auto& r : stale_lock_records(previous, next, all)) names.push_back(std::string(fmt_asset_kind(r.kind)) + ":" + r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"skill:gone", "skill:moved", "agent:kept"}));

  // A docs request limited to Global scope holds none of the records listed above, so nothing is
  // stale.
  SyncSelection docs{"docs", {"default"}, ScopeFilter::Global};
  EXPECT_TRUE(stale_lock_records(previous, next, docs).empty());
}

// Only a claim on the same asset by another project, at a different rev and hash, conflicts; the
// Local record is not checked, and a claimant path naming this project counts as this project even
// at another revision.
TEST(SyncClaims, OnlyAnotherProjectsDifferentClaimConflicts) {
  jov::test::TempDir dir;
  // The claim below is spelled from the canonical path with extra slashes, while the check is
  // given dir.path() itself.
  const std::string me = fs::canonical(dir.path()).string();
  LockfileDocument doc = new_lockfile_document();
  LockfileRecord mine = record(AssetKind::Skill, "s", Scope::Global);
  mine.rev = "new";
  mine.hash = sha256_digest("new");
  doc.of(AssetKind::Skill) = {record(AssetKind::Skill, "local-only", Scope::Local), mine};

  // Copies the Global record so kind and scope match, changing only the claimant, rev, hash and
  // optionally name.
  auto claim = [&](std::string by, std::string rev, std::string hash, std::string name = "s") {
    LockfileRecord r = mine;
    r.name = std::move(name);
    r.rev = std::move(rev);
    r.hash = std::move(hash);
    return GlobalClaimRecord{std::move(by), r};
  };
  const struct {
    const char* what;
    GlobalClaimRecord claim;
    bool conflict;
  } cases[] = {
      {"another project at another revision", claim("/elsewhere", "old", sha256_digest("old")), true},
      {"another project, the same install", claim("/elsewhere", "new", sha256_digest("new")), false},
      {"this project, spelled with extra slashes", claim("/" + me + "//", "old", "x"), false},
      {"another asset", claim("/elsewhere", "old", "x", "t"), false},
  };
  // A fresh claims document per case, so each case sees exactly one claim.
  for (const auto& c : cases) {
    GlobalLockfileDocument claims = global_lockfile_document_default();
    claims.claims.push_back(c.claim);
    auto result = check_global_install_conflicts(doc, claims, dir.path());
    // The result is false on a conflict; its message names the asset, its kind, the claimant and
    // both revisions.
    EXPECT_EQ(!result, c.conflict) << c.what;
    if (!result) {
      EXPECT_EQ(result.error().message(),
                "global install conflict for s (skill): /elsewhere recorded old, current repo wants new");
    }
  }
}

// verify_fetched_asset holds a fetched asset's files against the record's per-path hashes;
// adopt_fetched_hashes copies the fetched hashes into the record.
TEST(SyncFetched, VerifiedAgainstRecordedHashesOrAdopted) {
  auto asset = [](std::vector<AssetFile> files) {
    ResolvedAsset a;
    a.record.kind = AssetKind::Skill;
    a.record.name = "s";
    // The record is built from hash_resolved_files, so the same files verify against it.
    HashedFiles hashed = hash_resolved_files(AssetKind::Skill, files);
    a.record.hash = hashed.hash;
    a.record.files = hashed.entries;
    a.files = std::move(files);
    return a;
  };
  ResolvedAsset locked = asset({{"s/SKILL.md", "one"}, {"s/b.md", "two"}});
  LockfileRecord record = locked.record;
  record.rev = "r";
  // rev is set on the record only, and verification still passes.
  EXPECT_TRUE(jov::test::is_ok(verify_fetched_asset(record, locked)));

  auto changed = verify_fetched_asset(record, asset({{"s/SKILL.md", "one"}, {"s/b.md", "2"}}));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "hash mismatch for s (s/b.md): expected sha256:" + sha256_hex("two") +
                                           ", got sha256:" + sha256_hex("2"));
  // Recorded paths meet fetched ones component by component, as paths_equal compares them.
  LockfileRecord respelled = record;
  // A double slash, a dot and a trailing slash leave the compared path unchanged, so the message
  // is the same, still naming s/b.md.
  respelled.files[1].path = "s//./b.md/";
  auto respelled_changed = verify_fetched_asset(respelled, asset({{"s/SKILL.md", "one"}, {"s/b.md", "2"}}));
  ASSERT_FALSE(respelled_changed);
  EXPECT_EQ(respelled_changed.error().message(), changed.error().message());
  // A file at a path jov.lock does not record is refused by its path: a file more, or the same bytes renamed (which
  // the combined hash, taken over the files' digests, does not tell apart).
  ResolvedAsset extra = asset({{"s/SKILL.md", "one"}, {"s/b.md", "two"}, {"s/c.md", "three"}});
  auto more = verify_fetched_asset(record, extra);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message(),
            "hash mismatch for s (s/c.md): expected no file at this path, got sha256:" + sha256_hex("three"));
  ResolvedAsset renamed = asset({{"s/SKILL.md", "one"}, {"s/renamed.md", "two"}});
  // The rename leaves the combined hash equal, so only the per-path check can refuse it.
  ASSERT_EQ(renamed.record.hash, record.hash);
  auto moved = verify_fetched_asset(record, renamed);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            "hash mismatch for s (s/renamed.md): expected no file at this path, got sha256:" + sha256_hex("two"));
  // A file less shows in the combined hash, and is named by its path.
  ResolvedAsset fewer = asset({{"s/SKILL.md", "one"}});
  // A file the record lists but the fetch lacks is reported by its recorded path.
  auto less = verify_fetched_asset(record, fewer);
  ASSERT_FALSE(less);
  EXPECT_EQ(less.error().message(),
            "hash mismatch for s (s/b.md): expected sha256:" + sha256_hex("two") + ", got no file at this path");

  // Adopting returns false when the hashes already match and true when it updates; after taking
  // the extra file the record has three entries and the fetched hash, keeps its rev, and verifies
  // against that fetch.
  EXPECT_FALSE(adopt_fetched_hashes(record, locked));
  EXPECT_TRUE(adopt_fetched_hashes(record, extra));
  EXPECT_EQ(record.hash, extra.record.hash);
  EXPECT_EQ(record.files.size(), 3u);
  EXPECT_EQ(record.rev, "r");
  EXPECT_TRUE(jov::test::is_ok(verify_fetched_asset(record, extra)));
}

// The orders and de-duplication of asset listings: path components, the list and show orders, sub-asset order,
// listing keys of claims, and the install target texts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/resolve/listing.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"

namespace jov::test {
namespace {

using core::AssetKind;
using core::ListedAsset;
using core::Scope;

// compare_paths_by_components returns -1, 0 or 1 and compares one component at a time. For a/b
// against a-b, the components a and a-b are compared, and a is a prefix, so a/b comes first. A
// byte comparison of the whole strings would give the opposite, since '-' comes before '/'.
TEST(ListingOrder, PathsCompareByComponents) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  const Case cases[] = {
      {"a/b", "a-b", -1},      // the component a is a prefix of a-b
      {"a/b", "a//b/", 0},     // empty pieces dropped
      {"a/./b", "a/b", 0},     // inner `.` dropped
      {"./a", "a", -1},        // a leading `.` stays and comes before names
      {"../x", "-x", -1},      // `..` before any name
      {"/x", "./x", -1},       // the root before `.`
      {"B", "a", -1},          // bytes, no case folding
      {"a", "ab", -1},         // a proper prefix first
      {"a", "a/b", -1},
  };
  for (const Case& c : cases) {
    // Each pair is also checked reversed, so the result must flip sign and equal pairs must give 0
    // both ways.
    EXPECT_EQ(core::compare_paths_by_components(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(core::compare_paths_by_components(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// The path defaults to "src". A nullopt path marks the delegated plug-in the list test relies on.
// An empty claimed_by means the project's own record, not a claim.
ListedAsset asset(std::string name, AssetKind kind, Scope scope, std::optional<std::string> claimed_by = {},
                  std::optional<std::string> path = std::string("src")) {
  ListedAsset a;
  a.record.name = std::move(name);
  a.record.kind = kind;
  a.record.scope = scope;
  a.record.entry.path = std::move(path);
  a.claimed_by = std::move(claimed_by);
  return a;
}

// Each label shows the recorded scope, which is why the delegated plug-in still reads "local" even
// though it sorts as global.
std::vector<std::string> labels(const std::vector<ListedAsset>& assets) {
  std::vector<std::string> out;
  for (const auto& a : assets)
    out.push_back(fmt::format("{} {} {} {}", core::fmt_asset_kind(a.record.kind), a.record.name,
                              core::fmt_scope(a.record.scope), a.claimed_by.value_or("-")));
  return out;
}

// In this list the kinds come in the order plugin, skill, agent, mcp. For equal names the
// effectively global record comes first, names compare by bytes (Zeta before a), and among equal
// records the unclaimed one comes before claims ordered by claimant text.
TEST(ListingOrder, ListSortsByKindPositionNameEffectiveScopeAndClaimant) {
  std::vector<ListedAsset> assets = {
      asset("a", AssetKind::Skill, Scope::Local),
      asset("x", AssetKind::Skill, Scope::Local, "/home/b/y"),
      asset("x", AssetKind::Skill, Scope::Local, "/home/b/x"),
      asset("x", AssetKind::Skill, Scope::Local),
      asset("Zeta", AssetKind::Skill, Scope::Global),
      asset("z", AssetKind::Plugin, Scope::Local),
      asset("p", AssetKind::Plugin, Scope::Local, {}, std::nullopt),  // delegated: global
      asset("p", AssetKind::Plugin, Scope::Local),
      asset("m", AssetKind::Mcp, Scope::Local),
      asset("m", AssetKind::Agent, Scope::Local),
  };
  core::sort_listed_by_kind_scope(assets);
  EXPECT_EQ(labels(assets), (std::vector<std::string>{
                                "plugin p local -",  // recorded local, listed as global, which sorts first
                                "plugin p local -", "plugin z local -", "skill Zeta global -", "skill a local -",
                                "skill x local -", "skill x local /home/b/x", "skill x local /home/b/y",
                                "agent m local -", "mcp m local -"}));
  // The two p labels are the same, so this checks that the first one is the delegated record with
  // no path.
  EXPECT_FALSE(assets[0].record.entry.path.has_value());
}

// The show order takes kinds alphabetically by their text (agent, mcp, plugin, skill), then the
// recorded scope with global first. So the delegated plug-in sorts by its recorded local scope
// here.
TEST(ListingOrder, ShowSortsByKindTextThenRecordedScope) {
  std::vector<ListedAsset> assets = {
      asset("n", AssetKind::Plugin, Scope::Local, {}, std::nullopt),
      asset("n", AssetKind::Mcp, Scope::Local),
      asset("n", AssetKind::Skill, Scope::Local),
      asset("n", AssetKind::Skill, Scope::Global, "/p"),
      asset("n", AssetKind::Agent, Scope::Local),
  };
  core::sort_listed_for_show(assets);
  EXPECT_EQ(labels(assets), (std::vector<std::string>{"agent n local -", "mcp n local -", "plugin n local -",
                                                      "skill n global /p", "skill n local -"}));
}

TEST(ListingOrder, LongListsSortLikeShortOnes) {
  std::vector<ListedAsset> assets;
  // This builds 30 skills: names s29, s28 and s27, ten of each, with claimants /p/00 to /p/29. For
  // example, i = 4 gives s28 with /p/04. The zero padding makes text order match number order.
  for (int i = 0; i < 30; ++i) assets.push_back(asset(fmt::format("s{}", 29 - i % 3), AssetKind::Skill, Scope::Local,
                                                      fmt::format("/p/{:02}", i)));
  core::sort_listed_by_kind_scope(assets);
  // Every adjacent pair must be strictly ascending by name and then claimant, so no two entries
  // may tie or swap.
  for (size_t i = 1; i < assets.size(); ++i) {
    const auto& a = assets[i - 1];
    const auto& b = assets[i];
    EXPECT_TRUE(a.record.name < b.record.name || (a.record.name == b.record.name && *a.claimed_by < *b.claimed_by));
  }
}

TEST(ListingOrder, SubAssetsByKindTextNameAndPath) {
  // Sub-assets sort by kind text (agent before skill), then name, then path by components, so b's
  // path a/b comes before a-b.
  std::vector<core::SubAsset> subs = {
      {"b", AssetKind::Skill, "a-b", core::SubAssetOwnership::Parent},
      {"b", AssetKind::Skill, "a/b", core::SubAssetOwnership::Parent},
      {"z", AssetKind::Agent, "z.md", core::SubAssetOwnership::Parent},
      {"a", AssetKind::Skill, "x", core::SubAssetOwnership::Parent},
  };
  std::vector<std::string> order;
  // sorted_sub_asset_refs returns pointers into subs, so subs must outlive this loop.
  for (const core::SubAsset* s : core::sorted_sub_asset_refs(subs)) order.push_back(s->name + ":" + s->path.string());
  EXPECT_EQ(order, (std::vector<std::string>{"z:z.md", "a:x", "b:a/b", "b:a-b"}));
}

TEST(Listing, ClaimsThatRepeatAnAssetAreListedOnce) {
  core::LockfileDocument lock = core::new_lockfile_document();
  core::LockfileRecord skill;
  skill.name = "lint";
  skill.kind = AssetKind::Skill;
  skill.scope = Scope::Global;
  skill.entry.scope = Scope::Global;
  skill.entry.groups = {"default", "ci"};
  skill.rev = "r1";
  skill.hash = "sha256:1";
  lock.of(AssetKind::Skill).push_back(skill);
  // The key joins kind, name, recorded scope, the groups comma-joined in their stored order, rev
  // and hash with '|'. That is why a different group order makes a different key.
  EXPECT_EQ(core::listing_key(skill), "skill|lint|global|default,ci|r1|sha256:1");

  core::GlobalLockfileDocument claims;
  claims.claims.push_back({"/me", skill});  // the project's own claim: a repeat
  core::LockfileRecord reordered = skill;
  reordered.entry.groups = {"ci", "default"};  // another group order is another key
  claims.claims.push_back({"/a", reordered});
  claims.claims.push_back({"/b", reordered});  // the same key as the claim before it
  core::LockfileRecord moved = skill;
  moved.rev = "r2";
  claims.claims.push_back({"/c", moved});

  // The /me claim repeats the lockfile record's key and is dropped. /a is kept, /b repeats /a and
  // is dropped, and /c differs in rev and is kept, which leaves three entries: the record, /a and
  // /c.
  const auto listed = core::collect_tree_assets(lock, claims);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].claimed_by, std::nullopt);
  EXPECT_EQ(listed[1].claimed_by, "/a");
  EXPECT_EQ(listed[2].claimed_by, "/c");

  // show compares kind, recorded scope, group list, rev and hash the same way.
  const auto shown = core::collect_show_assets(lock, claims, "lint");
  ASSERT_EQ(shown.size(), 3u);
  // The name filter is case-sensitive: "Lint" finds nothing.
  EXPECT_TRUE(core::collect_show_assets(lock, claims, "Lint").empty());

  // One flag per kind, indexed by the kind's value. With only Agent set, the lone skill and its
  // claims are filtered out.
  std::array<bool, 7> agents_only{};
  agents_only[static_cast<size_t>(AssetKind::Agent)] = true;
  EXPECT_TRUE(core::collect_listed_assets(lock, claims, agents_only, std::nullopt).empty());
  // The record and every claim are recorded as global, so a Local scope filter leaves nothing.
  EXPECT_EQ(core::collect_listed_assets(lock, claims, {}, Scope::Local).size(), 0u);
}

TEST(Listing, InstallTargets) {
  TempDir home;
  EnvGuard env;
  // Global targets are built under HOME, so pointing it at a temp dir makes the expected strings
  // exact.
  env.set("HOME", home.path().string());
  const std::string h = home.path().string();
  struct Case {
    std::string what;
    core::LockfileRecord record;
    std::string want;
  };
  auto rec = [](AssetKind kind, Scope scope, std::vector<std::string> files) {
    core::LockfileRecord r;
    r.name = "n";
    r.kind = kind;
    r.scope = scope;
    // Only the file paths matter for targets; the hash and executable flag are left empty.
    for (auto& f : files) r.files.push_back({f, std::nullopt, false});
    return r;
  };
  auto delegated = rec(AssetKind::Plugin, Scope::Local, {});
  // The first field, here "market", becomes a directory in the delegated target, …/market/n.
  delegated.plugin = core::LockedPluginInfo{"market", {}, {}, {}};
  // Local targets are relative, begin with "./", and list each file joined by ", ". With no files,
  // the target is the kind's directory. MCP ignores its files and always names the configuration
  // file.
  const std::vector<Case> cases = {
      {"local skill files", rec(AssetKind::Skill, Scope::Local, {"review/SKILL.md", "review/notes.md"}),
       "./.tarnel/skills/review/SKILL.md, ./.tarnel/skills/review/notes.md"},
      {"global agent without files", rec(AssetKind::Agent, Scope::Global, {}), h + "/.vestrel/agents"},
      {"mcp shows the configuration file whatever it lists", rec(AssetKind::Mcp, Scope::Local, {"x.json"}),
       "./.vscode/mcp.json"},
      {"global mcp", rec(AssetKind::Mcp, Scope::Global, {}), h + "/.vestrel/mcp-config.json"},
      {"delegated plug-in: the host's directory even when missing", delegated,
       h + "/.vestrel/installed-plugins/market/n"},
      {"plug-in with files", rec(AssetKind::Plugin, Scope::Local, {"n/plugin.json"}),
       "./.tarnel/plugins/n/plugin.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(ok(core::install_target_text(c.record)), c.want) << c.what;
}

}  // namespace
}  // namespace jov::test

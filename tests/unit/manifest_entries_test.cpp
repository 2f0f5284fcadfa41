/*
 * These tests cover the manifest helpers: component-wise path equality, transport equality,
 * merging same-named entries across the top-level table and the groups, selection by group and
 * scope, scoped lookup and removal, upsert, and pruning of lock records. The helpers skill, Named
 * and pairs build entries and flatten a table into ordered name–entry pairs. With them, one
 * EXPECT_EQ checks both the contents and the order of a table. Each test builds a Manifest by
 * hand, inserting entries per kind into the top-level table and into named groups. Group insertion
 * order is the order the merges and lookups walk.
 */
#include <gtest/gtest.h>

#include "core/formats/forms.hpp"
#include "core/project/manifest.hpp"

namespace jov::core {
namespace {

TEST(PathEq, ComparesComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Empty components and "." are ignored except for a leading ".", so "./a" differs from "a" while
  // "././a" equals "./a". ".." is not resolved. An absolute path never equals a relative one.
  const Case cases[] = {
      {"skills/x", "skills//x", true},   {"skills/x/", "skills/x", true}, {"a/./b", "a/b", true},
      {"./a", "a", false},               {"././a", "./a", true},         {"a/..", "a", false},
      {"/a/b", "a/b", false},            {"/./a", "/a", true},            {"a/b", "a/c", false},
      {"a/.", "a", true},                {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_eq(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(McpTransportEq, FieldsAndPaths) {
  // An empty entrypoint is not the same as an absent one. Different transport kinds never compare
  // equal even with identical fields. Path transports compare the path by components and the args
  // exactly.
  EXPECT_FALSE(mcp_transport_eq(McpNpx{"p", "", {}}, McpNpx{"p", std::nullopt, {}}));
  EXPECT_TRUE(mcp_transport_eq(McpNpx{"p", "e", {"a"}}, McpNpx{"p", "e", {"a"}}));
  EXPECT_FALSE(mcp_transport_eq(McpNpx{"p", {}, {}}, McpUvx{"p", {}, {}}));
  EXPECT_TRUE(mcp_transport_eq(McpPath{"bin/s/", {"x"}}, McpPath{"bin/s", {"x"}}));
  EXPECT_FALSE(mcp_transport_eq(McpPath{"bin/s", {"x"}}, McpPath{"bin/s", {"y"}}));
}

// An entry with only a url and groups, defaulting to the default group.
ManifestEntry skill(std::string url, GroupList groups = {"default"}) {
  ManifestEntry e;
  e.url = std::move(url);
  e.groups = std::move(groups);
  return e;
}

struct Named {
  std::string name;
  ManifestEntry entry;
};

// Keeps the table's iteration order, so comparisons check order as well as contents.
std::vector<Named> pairs(const EntryTable& t) {
  std::vector<Named> out;
  for (const auto& [k, v] : t) out.push_back({k, v});
  return out;
}

// Lets vectors of Named be compared with EXPECT_EQ.
bool operator==(const Named& a, const Named& b) { return a.name == b.name && a.entry == b.entry; }

TEST(CollectEntriesOfKind, MergesIdenticalDeclarationsAndReplacesDifferingOnes) {
  Manifest m;
  m.table(AssetKind::Skill).insert_or_assign("top", skill("u1"));
  m.table(AssetKind::Skill).insert_or_assign("other", skill("u0"));
  ManifestGroup dev;
  dev.entries.of(AssetKind::Skill).insert_or_assign("top", skill("u1"));
  dev.entries.of(AssetKind::Skill).insert_or_assign("only", skill("u2"));
  ManifestGroup a;
  a.entries.of(AssetKind::Skill).insert_or_assign("shared", skill("ua"));
  ManifestGroup b;
  b.entries.of(AssetKind::Skill).insert_or_assign("shared", skill("ub"));
  b.entries.of(AssetKind::Skill).insert_or_assign("top", [] {
    auto e = skill("u1");
    e.path = "skills//x";
    return e;
  }());
  // The groups go in as a, b, dev, and collection walks them in that order after the top-level
  // table. Each group entry gains that group's name in its groups.
  m.groups.insert_or_assign("a", a);
  m.groups.insert_or_assign("b", b);
  m.groups.insert_or_assign("dev", dev);

  auto got = pairs(collect_entries_of_kind(m, AssetKind::Skill));
  // "top" from b differs (a path) and replaces the top-level declaration in place; dev's then differs from b's
  // and replaces it again, groups included.
  std::vector<Named> want = {
      {"top", skill("u1", {"default", "dev"})},
      {"other", skill("u0")},
      {"shared", skill("ub", {"default", "b"})},
      {"only", skill("u2", {"default", "dev"})},
  };
  EXPECT_EQ(got, want);
  // Collection works on a copy: the manifest's own entry keeps only "default".
  EXPECT_EQ(m.table(AssetKind::Skill).get("top")->groups, (GroupList{"default"})) << "input unchanged";
}

TEST(CollectEntriesOfKind, PathsDifferingOnlyBySeparatorsMerge) {
  Manifest m;
  auto x = skill("u");
  x.path = "skills/x";
  m.table(AssetKind::Skill).insert_or_assign("x", x);
  ManifestGroup dev;
  auto y = skill("u");
  y.path = "skills//x";
  dev.entries.of(AssetKind::Skill).insert_or_assign("x", y);
  m.groups.insert_or_assign("dev", dev);
  auto got = collect_entries_of_kind(m, AssetKind::Skill);
  ASSERT_EQ(got.size(), 1u);
  // "skills/x" and "skills//x" are equal by components, so the two declarations merge. The groups
  // are unioned and the first declaration's path text is kept.
  EXPECT_EQ(got.get("x")->groups, (GroupList{"default", "dev"}));
  EXPECT_EQ(got.get("x")->path, "skills/x");
}

TEST(DedupeEntriesOfKind, RefusesConflictingDeclarations) {
  Manifest m;
  m.table(AssetKind::Skill).insert_or_assign("alpha", skill("u"));
  ManifestGroup dev;
  auto other = skill("u");
  other.rev = "v2";
  dev.entries.of(AssetKind::Skill).insert_or_assign("alpha", other);
  m.groups.insert_or_assign("dev", dev);
  // The group entry differs only by rev, which counts as a conflicting source, so dedupe returns
  // an error instead of replacing the entry.
  auto r = dedupe_entries_of_kind(m, AssetKind::Skill);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid config `skill.alpha`: asset 'alpha' is declared more than once with conflicting sources; keep a "
            "single canonical entry in jov.toml");
  // The group is re-inserted so the manifest sees the now-identical declaration, which then
  // merges.
  dev.entries.of(AssetKind::Skill).insert_or_assign("alpha", skill("u"));
  m.groups.insert_or_assign("dev", dev);
  auto ok = dedupe_entries_of_kind(m, AssetKind::Skill);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->get("alpha")->groups, (GroupList{"default", "dev"}));
}

TEST(EntryInSelection, GroupMembershipAndScope) {
  struct Case {
    GroupList groups;
    Scope scope;
    std::optional<std::string> group;
    ScopeFilter filter;
    bool selected;
  };
  // With no group named, an entry needs "default". With a group named, "default" or that group is
  // enough. Any accepts either scope, while Local and Global require the entry's scope to match.
  const Case cases[] = {
      {{"default"}, Scope::Local, std::nullopt, ScopeFilter::Any, true},
      {{"default", "dev"}, Scope::Local, std::nullopt, ScopeFilter::Any, true},
      {{"dev"}, Scope::Local, std::nullopt, ScopeFilter::Any, false},
      {{"dev"}, Scope::Local, "dev", ScopeFilter::Any, true},
      {{"dev", "qa"}, Scope::Local, "dev", ScopeFilter::Any, true},
      {{"qa"}, Scope::Local, "dev", ScopeFilter::Any, false},
      {{"default"}, Scope::Local, "dev", ScopeFilter::Any, true},
      {{"dev"}, Scope::Global, "dev", ScopeFilter::Local, false},
      {{"default"}, Scope::Local, std::nullopt, ScopeFilter::Global, false},
      {{"default"}, Scope::Global, std::nullopt, ScopeFilter::Global, true},
  };
  for (const auto& c : cases) {
    ManifestEntry e;
    e.groups = c.groups;
    e.scope = c.scope;
    EXPECT_EQ(entry_in_selection(e, c.group, c.filter), c.selected)
        << fmt_scope(c.scope) << " " << c.groups.size() << " " << c.group.value_or("-");
  }
}

// Lookups by kind and name: the top-level table first, then the groups in manifest order, filtered by effective
// scope (a plug-in without a path counts as global).
TEST(FindManifestEntryScoped, SearchOrderAndScopeFilter) {
  Manifest m;
  auto global_x = skill("top");
  global_x.scope = Scope::Global;
  m.table(AssetKind::Skill).insert_or_assign("x", global_x);
  ManifestGroup g;
  g.entries.of(AssetKind::Skill).insert_or_assign("x", skill("in-g"));
  g.entries.of(AssetKind::Skill).insert_or_assign("y", skill("first"));
  ManifestGroup second;
  second.entries.of(AssetKind::Skill).insert_or_assign("y", skill("second"));
  ManifestEntry pathless_plugin = skill("p");
  ManifestEntry local_plugin;
  local_plugin.path = "vendor/kit";
  m.table(AssetKind::Plugin).insert_or_assign("pathless", pathless_plugin);
  m.table(AssetKind::Plugin).insert_or_assign("kit", local_plugin);
  m.groups.insert_or_assign("g", g);
  m.groups.insert_or_assign("second", second);

  auto url_of = [&](AssetKind kind, const char* name, std::optional<Scope> scope) -> std::optional<std::string> {
    const ManifestEntry* e = find_manifest_entry_scoped(m, kind, name, scope);
    if (!e) return std::nullopt;
    return e->url ? *e->url : std::string("<path>");
  };
  // The top-level x is global, so a Local lookup falls through to group g. A Global lookup, or one
  // with no scope, finds the top-level entry first.
  EXPECT_EQ(url_of(AssetKind::Skill, "x", Scope::Local), "in-g");
  EXPECT_EQ(url_of(AssetKind::Skill, "x", Scope::Global), "top");
  EXPECT_EQ(url_of(AssetKind::Skill, "x", std::nullopt), "top");
  // Names match case-sensitively: "X" finds nothing.
  EXPECT_EQ(url_of(AssetKind::Skill, "X", std::nullopt), std::nullopt);
  // The plug-in without a path counts as global and is missed by a Local lookup. The kit plug-in
  // has a path and no url, so the lambda reports "<path>".
  EXPECT_EQ(url_of(AssetKind::Plugin, "pathless", Scope::Local), std::nullopt);
  EXPECT_EQ(url_of(AssetKind::Plugin, "pathless", Scope::Global), "p");
  EXPECT_EQ(url_of(AssetKind::Plugin, "kit", Scope::Local), "<path>");

  // Each removal takes the first match in search order: g's y, then second's y, then nothing. The
  // group itself stays in the manifest once emptied.
  EXPECT_EQ(remove_manifest_entry(m, AssetKind::Skill, "y", std::nullopt)->url, "first");
  EXPECT_EQ(remove_manifest_entry(m, AssetKind::Skill, "y", std::nullopt)->url, "second");
  EXPECT_EQ(remove_manifest_entry(m, AssetKind::Skill, "y", std::nullopt), std::nullopt);
  EXPECT_EQ(m.groups.size(), 2u);
  EXPECT_TRUE(m.groups.get("second")->entries.of(AssetKind::Skill).empty());
}

TEST(UpsertManifestEntry, MergesEqualEntriesAndReplacesOthers) {
  Manifest m;
  m.table(AssetKind::Skill).insert_or_assign("a", skill("ua"));
  m.table(AssetKind::Skill).insert_or_assign("b", skill("ub"));
  m.table(AssetKind::Skill).insert_or_assign("c", skill("uc"));
  ManifestGroup team;
  team.entries.of(AssetKind::Skill).insert_or_assign("g", skill("ug", {"team", " default"}));
  m.groups.insert_or_assign("team", team);

  // Equal but for groups: stays in its group table, groups merged, the result is the entry before the merge.
  auto previous = upsert_manifest_entry(m, AssetKind::Skill, "g", skill("ug", {"alpha", "team"}));
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->groups, (GroupList{"team", " default"}));
  // The merge normalizes groups, trimming " default" and placing it first:
  // {"default","alpha","team"}.
  EXPECT_EQ(m.groups.get("team")->entries.of(AssetKind::Skill).get("g")->groups,
            (GroupList{"default", "alpha", "team"}));

  // Another rev: the old entry leaves its table, the new one goes to the end of the top-level table.
  auto moved = skill("ug", {"beta"});
  moved.rev = "v2";
  EXPECT_TRUE(upsert_manifest_entry(m, AssetKind::Skill, "g", moved));
  EXPECT_TRUE(m.groups.get("team")->entries.of(AssetKind::Skill).empty());
  auto b = skill("ub");
  b.scope = Scope::Global;
  // A different scope also counts as a differing entry, so b leaves its place and is appended
  // after g, giving a, c, g, b.
  EXPECT_TRUE(upsert_manifest_entry(m, AssetKind::Skill, "b", b));
  std::vector<std::string> order;
  for (const auto& [name, entry] : m.table(AssetKind::Skill)) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "g", "b"}));
  // A replacement keeps only its own groups; nothing is carried over from the old entry.
  EXPECT_EQ(m.table(AssetKind::Skill).get("g")->groups, (GroupList{"beta"}));

  // Returns nullopt when no entry of that kind and name existed before.
  EXPECT_FALSE(upsert_manifest_entry(m, AssetKind::Agent, "new", skill("un")));

  ManifestEntry existing = skill("u", {"b", "a"});
  // With nothing to merge, the groups are still normalized by sorting: {"b","a"} becomes
  // {"a","b"}. An empty list becomes {"default"}.
  merge_entry_groups(existing, {});
  EXPECT_EQ(existing.groups, (GroupList{"a", "b"}));
  existing.groups.clear();
  merge_entry_groups(existing, {});
  EXPECT_EQ(existing.groups, (GroupList{"default"}));
}

TEST(PruneConflictingLockRecords, DropsOtherScopesAndGroupLists) {
  LockfileDocument doc;
  auto record = [](std::string name, Scope scope, GroupList groups) {
    LockfileRecord r;
    r.name = std::move(name);
    r.kind = AssetKind::Skill;
    r.scope = scope;
    r.entry.groups = std::move(groups);
    return r;
  };
  doc.of(AssetKind::Skill) = {record("x", Scope::Global, {"default"}), record("y", Scope::Global, {"default"}),
                              record("x", Scope::Local, {"default", "team"}), record("x", Scope::Local, {"default"})};
  // Keeps the x record whose scope and group list match exactly. Other x records are removed and
  // returned in document order. Records with other names stay where they are.
  auto dropped = prune_conflicting_lock_records(doc, AssetKind::Skill, "x", Scope::Local, {"default"});
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].scope, Scope::Global);
  EXPECT_EQ(dropped[1].entry.groups, (GroupList{"default", "team"}));
  ASSERT_EQ(doc.of(AssetKind::Skill).size(), 2u);
  EXPECT_EQ(doc.of(AssetKind::Skill)[0].name, "y");
  EXPECT_EQ(doc.of(AssetKind::Skill)[1].scope, Scope::Local);
}

}  // namespace
}  // namespace jov::core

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
  const Case cases[] = {
      {"skills/x", "skills//x", true},   {"skills/x/", "skills/x", true}, {"a/./b", "a/b", true},
      {"./a", "a", false},               {"././a", "./a", true},         {"a/..", "a", false},
      {"/a/b", "a/b", false},            {"/./a", "/a", true},            {"a/b", "a/c", false},
      {"a/.", "a", true},                {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_eq(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(McpTransportEq, FieldsAndPaths) {
  EXPECT_FALSE(mcp_transport_eq(McpNpx{"p", "", {}}, McpNpx{"p", std::nullopt, {}}));
  EXPECT_TRUE(mcp_transport_eq(McpNpx{"p", "e", {"a"}}, McpNpx{"p", "e", {"a"}}));
  EXPECT_FALSE(mcp_transport_eq(McpNpx{"p", {}, {}}, McpUvx{"p", {}, {}}));
  EXPECT_TRUE(mcp_transport_eq(McpPath{"bin/s/", {"x"}}, McpPath{"bin/s", {"x"}}));
  EXPECT_FALSE(mcp_transport_eq(McpPath{"bin/s", {"x"}}, McpPath{"bin/s", {"y"}}));
}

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

std::vector<Named> pairs(const EntryTable& t) {
  std::vector<Named> out;
  for (const auto& [k, v] : t) out.push_back({k, v});
  return out;
}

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
  auto r = dedupe_entries_of_kind(m, AssetKind::Skill);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid config `skill.alpha`: asset 'alpha' is declared more than once with conflicting sources; keep a "
            "single canonical entry in jov.toml");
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

}  // namespace
}  // namespace jov::core

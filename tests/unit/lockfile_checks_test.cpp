// The freshness check of jov.lock against the manifest's entries, and the scope-conflict check.
#include <gtest/gtest.h>

#include <functional>

#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"

using namespace jov::core;

namespace {

// The record a lock run leaves for an entry, as it reads back from jov.lock.
LockfileRecord locked(const std::string& name, const ManifestEntry& entry, std::string rev = "",
                      AssetKind kind = AssetKind::Skill) {
  // The write-then-read round trip matters: freshness compares the manifest with what the file
  // would hold, so any field the writer drops or reshapes is compared in its saved form. The
  // constant hash is a filler the check never reads.
  LockfileRecord r;
  r.name = name;
  r.kind = kind;
  r.entry = entry;
  r.scope = entry.scope;
  r.rev = std::move(rev);
  r.hash = "sha256:00";
  return read_lockfile_record(write_lockfile_record(r), kind);
}

ManifestEntry url_entry(std::string url) {
  ManifestEntry e;
  e.url = std::move(url);
  return e;
}

// Each failure must carry the single sync message, so every freshness case also checks the
// wording.
bool fresh(const OrderedMap<ManifestEntry>& entries, const std::vector<LockfileRecord>& records) {
  auto result = check_kind_fresh(entries, records);
  if (!result) {
    EXPECT_EQ(result.error().message(), "lock out of date \u2014 run `jov sync`");
  }
  return result.has_value();
}

}  // namespace

// The compared fields are url, path, groups, scope, args and env. The engine, the record's hash
// and its files are not compared. A manifest rev passes when the locked commit starts with it:
// "0123456" passes, while "fedcba9" fails against this commit.
TEST(LockFresh, EntriesAgainstRecords) {
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  const std::string tree_url = "https://tarnel.com/o/r/tree/main/skills/x";
  struct Case {
    const char* label;
    std::function<void(ManifestEntry& manifest_side)> change_manifest;  // applied after locking
    std::function<void(LockfileRecord&)> change_record;
    bool fresh;
  };
  const Case cases[] = {
      {"unchanged", nullptr, nullptr, true},
      {"url changed", [](auto& e) { e.url = "https://tarnel.com/o/r/tree/main/skills/y"; }, nullptr, false},
      {"path added", [](auto& e) { e.path = "skills/x"; }, nullptr, false},
      {"groups changed", [](auto& e) { e.groups = {"default", "dev"}; }, nullptr, false},
      {"scope changed", [](auto& e) { e.scope = Scope::Global; }, nullptr, false},
      {"args changed", [](auto& e) { e.args = {"--v"}; }, nullptr, false},
      {"env added", [](auto& e) { e.env = {{"K", {EnvValue::Type::Literal, "v"}}}; }, nullptr, false},
      {"engine changed is not compared", [](auto& e) { e.engine = WorkflowEngine::Claude; }, nullptr, true},
      {"rev prefix of the locked commit", [&](auto& e) { e.rev = commit.substr(0, 7); }, nullptr, true},
      {"rev equal to the locked commit", [&](auto& e) { e.rev = commit; }, nullptr, true},
      {"rev that the commit does not start with", [](auto& e) { e.rev = "fedcba9"; }, nullptr, false},
      {"record hash and files are not compared", nullptr,
       [](auto& r) { r.hash = "sha256:11"; r.files = {{"f", "1", false}}; }, true},
  };
  for (const auto& c : cases) {
    // The entry is locked first and changed afterwards, so the manifest side drifts away from what
    // the record holds.
    ManifestEntry entry = url_entry(tree_url);
    LockfileRecord record = locked("x", entry, commit);
    if (c.change_manifest) c.change_manifest(entry);
    if (c.change_record) c.change_record(record);
    OrderedMap<ManifestEntry> entries;
    entries.insert_or_assign("x", entry);
    EXPECT_EQ(fresh(entries, {record}), c.fresh) << c.label;
  }
}

// The record and entry counts must match, and each entry name must have a record: an extra record,
// a missing record or a wrong name each makes the lock stale.
TEST(LockFresh, CountsAndNames) {
  ManifestEntry e = url_entry("https://h/a.md");
  OrderedMap<ManifestEntry> none;
  EXPECT_TRUE(fresh(none, {}));
  OrderedMap<ManifestEntry> one;
  one.insert_or_assign("a", e);
  EXPECT_FALSE(fresh(one, {}));
  EXPECT_FALSE(fresh(one, {locked("a", e), locked("b", e)}));
  EXPECT_FALSE(fresh(one, {locked("b", e)}));
  EXPECT_FALSE(fresh(none, {locked("a", e)}));
  // The first record of the name is the one compared.
  OrderedMap<ManifestEntry> two;
  two.insert_or_assign("a", e);
  two.insert_or_assign("c", e);
  ManifestEntry other = url_entry("https://h/other.md");
  // The record order doesn't matter: c then a still matches the entries a and c.
  EXPECT_TRUE(fresh(two, {locked("c", e), locked("a", e)}));
  // Only the first record named a is compared. It holds the other url, so the later matching
  // record doesn't save the check.
  EXPECT_FALSE(fresh(two, {locked("a", other), locked("a", e)}));
}

TEST(LockFresh, WhatALockRunRecordsStaysFreshUntilTheManifestChanges) {
  const std::string commit = "89abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    const char* label;
    ManifestEntry entry;
    std::string locked_rev;
    AssetKind kind;
    std::function<void(ManifestEntry&)> change;
  };
  auto with_transport = [](McpTransport t) {
    ManifestEntry e;
    e.transport = std::move(t);
    return e;
  };
  ManifestEntry tagged = url_entry("https://tarnel.com/o/r/tree/main/skills/x");
  // The tag v1.2 is no prefix of the locked commit, so freshness also depends on the record
  // carrying the tag as its git source's ref, as set below for the skill.
  tagged.rev = "v1.2";  // a tag: the record holds the commit it resolved to, and the tag as its location's ref
  const Case cases[] = {
      {"tag-pinned code-host source", tagged, commit, AssetKind::Skill, [](auto& e) { e.rev = "v1.3"; }},
      {"npx in the nested form", with_transport(McpNpx{"@scope/server", std::nullopt, {"--stdio"}}), "1.0.0",
       AssetKind::Mcp, [](auto& e) { std::get<McpNpx>(*e.transport).args = {"--http"}; }},
      {"http in the nested form", with_transport(McpHttp{"https://mcp.example/v1"}), "", AssetKind::Mcp,
       [](auto& e) { e.transport = McpHttp{"https://mcp.example/v2"}; }},
      {"path in the nested form", with_transport(McpPath{"./bin/server", {"-q"}}), "", AssetKind::Mcp,
       [](auto& e) { e.transport = McpPath{"./bin/server2", {"-q"}}; }},
      {"binary in the nested form", with_transport(McpBinary{"https://dl/tool.tgz", "tool", {}}), "",
       AssetKind::Mcp, [](auto& e) { std::get<McpBinary>(*e.transport).bin = "other"; }},
  };
  // Each case must first be fresh as locked and then go stale after its one change, so a field the
  // check ignored would fail the second expectation.
  for (const auto& c : cases) {
    LockfileRecord r = locked("n", c.entry, c.locked_rev, c.kind);
    if (c.kind == AssetKind::Skill) r.git = GitSource{"o", "r", *c.entry.rev, "skills/x", GitSourceKind::Tree};
    OrderedMap<ManifestEntry> entries;
    entries.insert_or_assign("n", c.entry);
    EXPECT_TRUE(fresh(entries, {r})) << c.label;

    ManifestEntry changed = c.entry;
    c.change(changed);
    entries.insert_or_assign("n", changed);
    EXPECT_FALSE(fresh(entries, {r})) << c.label;
  }
}

TEST(LockFresh, TransportContents) {
  // Transport values are compared field by field. An entrypoint set on only one side differs, a
  // different variant differs even with the same package, and McpPath paths compare by components,
  // so bin//srv/ equals bin/./srv.
  struct Case { const char* label; McpTransport locked; McpTransport wanted; bool fresh; };
  const Case cases[] = {
      {"npx entrypoint set on one side", McpNpx{"p", std::nullopt, {}}, McpNpx{"p", "main", {}}, false},
      {"npx same", McpNpx{"p", "main", {"a"}}, McpNpx{"p", "main", {"a"}}, true},
      {"docker image", McpDocker{"a:1", {}}, McpDocker{"a:2", {}}, false},
      {"script command", McpScript{"a", {}}, McpScript{"b", {}}, false},
      {"path by components", McpPath{"bin//srv/", {}}, McpPath{"bin/./srv", {}}, true},
      {"variant", McpUvx{"p", std::nullopt, {}}, McpNpx{"p", std::nullopt, {}}, false},
  };
  for (const auto& c : cases) {
    ManifestEntry e;
    e.transport = c.locked;
    LockfileRecord r = locked("m", e, "", AssetKind::Mcp);
    e.transport = c.wanted;
    OrderedMap<ManifestEntry> entries;
    entries.insert_or_assign("m", e);
    EXPECT_EQ(fresh(entries, {r}), c.fresh) << c.label;
  }
}

// collect_entries_of_kind merges a group's entries into its kind, so the lock gets a record for
// extra. A changed url in any kind, or in an entry only a group declares, makes the whole document
// stale. An empty manifest with an empty lock is fresh.
TEST(LockFresh, WholeDocumentChecksEveryKindWithGroupEntriesMerged) {
  // One entry per kind, the skill declared once more in a group; every kind's change is noticed.
  auto build = [] {
    Manifest m;
    for (AssetKind kind : kAllKinds) m.table(kind).insert_or_assign("a", url_entry("https://h/a.md"));
    ManifestGroup dev;
    ManifestEntry extra = url_entry("https://h/extra.md");
    extra.groups = {"dev"};
    dev.entries.of(AssetKind::Skill).insert_or_assign("extra", extra);
    m.groups.insert_or_assign("dev", dev);
    return m;
  };
  const Manifest manifest = build();
  LockfileDocument lock;
  for (AssetKind kind : kAllKinds)
    for (const auto& [name, entry] : collect_entries_of_kind(manifest, kind))
      lock.of(kind).push_back(locked(name, entry, "", kind));
  ASSERT_TRUE(check_lock_fresh(manifest, lock).has_value());
  EXPECT_TRUE(check_lock_fresh(Manifest{}, LockfileDocument{}).has_value());

  for (AssetKind kind : kAllKinds) {
    Manifest changed = build();
    changed.table(kind).get("a")->url = "https://h/b.md";
    auto result = check_lock_fresh(changed, lock);
    ASSERT_FALSE(result.has_value()) << fmt_asset_kind(kind);
    EXPECT_EQ(result.error().message(), "lock out of date \u2014 run `jov sync`");
  }
  Manifest group_changed = build();
  group_changed.groups.get("dev")->entries.of(AssetKind::Skill).get("extra")->url = "https://h/other.md";
  EXPECT_FALSE(check_lock_fresh(group_changed, lock).has_value()) << "an entry only a group declares";
}

// Repeats within one scope pass, and so does the same name under another kind. Only the same name
// and kind recorded both local and global is a conflict, and the message names the name, the kind
// and both scopes.
TEST(ScopeConflicts, SameNameAndKindInBothScopes) {
  auto rec = [](std::string name, AssetKind kind, Scope scope) {
    LockfileRecord r;
    r.name = std::move(name);
    r.kind = kind;
    r.scope = scope;
    return r;
  };
  LockfileDocument doc;
  doc.of(AssetKind::Skill) = {rec("s", AssetKind::Skill, Scope::Local), rec("s", AssetKind::Skill, Scope::Local)};
  doc.of(AssetKind::Agent) = {rec("s", AssetKind::Agent, Scope::Global)};
  EXPECT_TRUE(check_scope_conflicts(doc).has_value());
  doc.of(AssetKind::Skill).push_back(rec("s", AssetKind::Skill, Scope::Global));
  auto result = check_scope_conflicts(doc);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "scope conflict: s (skill) exists in both local and global");
}

// Lock records of plug-ins installed through the host: the texts derived from a declared source, the record built
// from the host's entry, the pass over the manifest and the record-list operations.
#include <gtest/gtest.h>

#include "core/base/digest.hpp"
#include "core/host/plugin_records.hpp"
#include "core/resolve/project.hpp"
#include "core/project/manifest.hpp"
#include "support/fake_vestrel.hpp"
#include "support/temp_env.hpp"

using namespace jov::core;
namespace fs = std::filesystem;

namespace {

// Parses TOML into a Manifest. A parse failure is recorded as a non-fatal test failure with the
// parser's message, and an empty Manifest is returned so the calling test goes on and fails on its
// own checks.
Manifest manifest_of(std::string_view toml) {
  auto m = parse_manifest_text(toml);
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : Manifest{};
}

// Builds a host-reported plug-in with only name, version, revision and registry set. Source and
// the other members keep their defaults, so a case that needs a source sets it itself.
InstalledPlugin host_plugin(std::string name, std::optional<std::string> version = std::nullopt,
                            std::optional<std::string> revision = std::nullopt,
                            std::optional<std::string> registry = std::nullopt) {
  InstalledPlugin p;
  p.name = std::move(name);
  p.version = std::move(version);
  p.revision = std::move(revision);
  p.registry = std::move(registry);
  return p;
}

// Builds a lock record with only name, path, groups, scope and rev set; groups default to
// default_groups(). The list tests rely on a differing group list or a path to keep records of the
// same name apart.
LockfileRecord record(std::string name, std::optional<std::string> path, Scope scope, std::string rev,
                      GroupList groups = default_groups()) {
  LockfileRecord r;
  r.name = std::move(name);
  r.entry.path = std::move(path);
  r.entry.groups = std::move(groups);
  r.scope = scope;
  r.rev = std::move(rev);
  return r;
}

// Flattens records to "name:rev" texts in list order, so one comparison checks which records are
// present, their revisions and their order.
std::vector<std::string> revs(const std::vector<LockfileRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.name + ":" + r.rev);
  return out;
}

// Each test gets a temporary root with a fake host home under it, and HOME points at that home
// while the test runs.
class PluginLockRecords : public ::testing::Test {
 protected:
  jov::test::TempDir root_;
  // Declared after root_ because it is built from root_.path(); members are initialised in
  // declaration order, so moving this above root_ would read an unbuilt TempDir.
  jov::test::FakeHostHome host_{root_.path() / "home"};
  jov::test::EnvGuard env_;
  void SetUp() override { env_.set("HOME", (root_.path() / "home").string()); }
};

// Each case gives the label and text expected for the plug-in "lint". A tree URL is labelled
// owner/repo:subpath but kept whole as text, a plain URL is both, a path has its backslashes
// turned to slashes, and an entry with no source falls back to the name.
TEST(PluginSourceTexts, RequestSourceAndReference) {
  const struct {
    ManifestEntry entry;
    std::string label;
    std::string text;
  } cases[] = {
      {ManifestEntry{.url = "https://tarnel.com/acme/kit/tree/main/plugins/lint"}, "acme/kit:plugins/lint",
       "https://tarnel.com/acme/kit/tree/main/plugins/lint"},
      {ManifestEntry{.url = "https://example.com/lint.tgz"}, "https://example.com/lint.tgz",
       "https://example.com/lint.tgz"},
      {ManifestEntry{.path = "plugins\\local"}, "plugins/local", "plugins/local"},
      {ManifestEntry{}, "lint", "lint"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plugin_source_label("lint", c.entry), c.label);
    EXPECT_EQ(plugin_source_text("lint", c.entry), c.text);
  }
  // A registry of only whitespace counts as none, so "b" comes back bare; a name missing from the
  // installed list, like "c", is returned unchanged.
  std::vector<InstalledPlugin> installed{host_plugin("a", {}, {}, "market"), host_plugin("b", {}, {}, " ")};
  EXPECT_EQ(plugin_reference(installed, "a"), "a@market");
  EXPECT_EQ(plugin_reference(installed, "b"), "b");
  EXPECT_EQ(plugin_reference(installed, "c"), "c");
}

TEST_F(PluginLockRecords, RecordFromTheHostsEntry) {
  ManifestEntry entry{.url = "https://example.com/demo", .groups = {"default", "tools"}};
  // No revision, version, source or manifest: the digest of the identity text is both hash and rev.
  auto bare = delegated_plugin_lock_record("demo", entry, host_plugin("demo"));
  ASSERT_TRUE(bare) << bare.error().message();
  // The identity text joins four fields with '|' and keeps empty ones, so with only the name set
  // it is "demo|||". No locked plug-in info is made when nothing beyond the name is known.
  EXPECT_EQ(bare->hash, sha256_digest("demo|||"));
  EXPECT_EQ(bare->rev, bare->hash);
  EXPECT_EQ(bare->plugin, std::nullopt);
  // The entry sets no scope, yet the record gets Global.
  EXPECT_EQ(bare->scope, Scope::Global);
  ManifestEntry as_locked = entry;
  as_locked.scope = Scope::Global;  // the one scope the lockfile keeps for the record
  EXPECT_EQ(bare->entry, as_locked);
  EXPECT_EQ(bare->kind, AssetKind::Plugin);
  EXPECT_TRUE(bare->files.empty());

  // With a version and no revision, rev falls back to the version. The locked info holds that
  // version and the source, with no registry or manifest hash. The hash input is name, an empty
  // field, version and source.
  InstalledPlugin versioned = host_plugin("demo", "1.2.0");
  versioned.source = "https://example.com/demo";
  auto v = delegated_plugin_lock_record("demo", entry, versioned);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->hash, sha256_digest("demo||1.2.0|https://example.com/demo"));
  EXPECT_EQ(v->rev, "1.2.0");
  EXPECT_EQ(v->plugin, (LockedPluginInfo{std::nullopt, "1.2.0", "https://example.com/demo", std::nullopt}));

  // A manifest on disk gives the hash; the revision wins over the version.
  host_.add_plugin_dir("market", "demo", std::string_view(R"({"name": "demo"})"));
  // The manifest is found through the registry "market" and the name "demo". The locked info then
  // carries the registry and the manifest's hash but no source, since this host entry has none.
  auto m = delegated_plugin_lock_record("demo", entry, host_plugin("demo", "1.2.0", "abc123", "market"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->hash, sha256_digest(R"({"name": "demo"})"));
  EXPECT_EQ(m->rev, "abc123");
  EXPECT_EQ(m->plugin, (LockedPluginInfo{"market", "1.2.0", std::nullopt, m->hash}));

  // A local plug-in keeps its own scope.
  auto local = delegated_plugin_lock_record("demo", ManifestEntry{.path = "p", .scope = Scope::Local}, host_plugin("x"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->scope, Scope::Local);

  // Skipped as root, who can read a file whatever its permission bits. With no permissions on
  // plugin.json the record fails with an Io error instead of falling back to the identity digest.
  if (::geteuid() != 0) {
    fs::permissions(host_.dir() / "installed-plugins" / "market" / "demo" / "plugin.json", fs::perms::none);
    auto unreadable = delegated_plugin_lock_record("demo", entry, host_plugin("demo", {}, {}, "market"));
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().is<err::Io>());
  }
}

TEST_F(PluginLockRecords, PassOverTheManifest) {
  // Two URL plug-ins and one with a path. The previous lockfile holds all three in another order,
  // and the host lists "listed" and "local" but not "missing".
  const Manifest manifest = manifest_of(R"(
[plugins]
listed = "https://example.com/listed"
missing = "https://example.com/missing"
local = { path = "plugins/local" }
)");
  LockfileDocument previous;
  previous.of(AssetKind::Plugin) = {record("missing", std::nullopt, Scope::Global, "old-missing"),
                                    record("local", "plugins/local", Scope::Local, "old-local"),
                                    record("listed", std::nullopt, Scope::Global, "old-listed")};
  const std::vector<InstalledPlugin> installed{host_plugin("listed", "2.0"), host_plugin("local", "9")};
  const std::string missing_message =
      "invalid asset source `missing`: plugin 'missing' is not installed according to Vestrel discovery";

  // Strict: every delegated plug-in must be listed, whatever the previous lockfile holds.
  auto strict = lock_plugin_entries(manifest, previous, installed, std::nullopt, true);
  // Strict mode fails even though the previous lockfile has a record for "missing".
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), missing_message);

  // Lenient: the previous record stands in for an unlisted plug-in. Plug-ins with a local path get no record
  // here: the resolver gives theirs.
  auto lenient = lock_plugin_entries(manifest, previous, installed, std::nullopt, false);
  ASSERT_TRUE(lenient) << lenient.error().message();
  // "listed" takes its rev "2.0" from the host's version. The result does not follow the previous
  // list's order, and "local" is absent despite its previous record.
  EXPECT_EQ(revs(*lenient), (std::vector<std::string>{"listed:2.0", "missing:old-missing"}));

  // Only the plug-ins in the set are rebuilt; the others keep their previous records.
  PluginRefreshSet only_listed{{"listed", Scope::Global}};
  // Strict mode passes here because "missing" is outside the refresh set, so it is never looked up
  // on the host.
  auto refreshed = lock_plugin_entries(manifest, previous, installed, only_listed, true);
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_EQ(revs(*refreshed), (std::vector<std::string>{"listed:2.0", "missing:old-missing"}));

  // A kept plug-in without a previous record is built from the host, or left out when the host lacks it too.
  LockfileDocument empty;
  // An empty refresh set with no previous records: "listed" is built from the host and "missing"
  // is silently left out, with no error even in strict mode.
  auto fresh = lock_plugin_entries(manifest, empty, installed, PluginRefreshSet{}, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(revs(*fresh), (std::vector<std::string>{"listed:2.0"}));

  // Lenient without a previous record fails too.
  auto nothing = lock_plugin_entries(manifest, empty, installed, std::nullopt, false);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), missing_message);
}

TEST(PluginRecordLists, ReplaceDropRemoveAndFind) {
  const LockfileRecord fresh = record("p", std::nullopt, Scope::Global, "new");
  // Five records. Those matching `fresh` share its name, lack a path and have the default groups;
  // "other-groups" and "local" differ in groups or path and never match.
  std::vector<LockfileRecord> list{record("p", std::nullopt, Scope::Global, "1"),
                                   record("q", std::nullopt, Scope::Global, "q"),
                                   record("p", std::nullopt, Scope::Global, "2"),
                                   record("p", std::nullopt, Scope::Global, "other-groups", {"default", "x"}),
                                   record("p", "local/p", Scope::Global, "local")};
  bool replaced = false;
  // With the flag clear, the first match is overwritten in place and later matches ("p:2") are
  // removed. The flag is then set, so a second call removes every match.
  replace_delegated_plugin_record(list, fresh, replaced);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(revs(list), (std::vector<std::string>{"p:new", "q:q", "p:other-groups", "p:local"}));
  // With the flag already set every match goes.
  replace_delegated_plugin_record(list, fresh, replaced);
  EXPECT_EQ(revs(list), (std::vector<std::string>{"q:q", "p:other-groups", "p:local"}));

  // No matching record is left, so upsert appends at the end.
  upsert_lock_record(list, fresh);
  EXPECT_EQ(revs(list), (std::vector<std::string>{"q:q", "p:other-groups", "p:local", "p:new"}));
  // Same name and path as "p:local", so that record is replaced where it stands.
  upsert_lock_record(list, record("p", "local/p", Scope::Global, "local2"));
  EXPECT_EQ(revs(list), (std::vector<std::string>{"q:q", "p:other-groups", "p:local2", "p:new"}));

  // Every record without a path goes, whatever its name or groups. The given records are then
  // appended, so only "p:local2" survives ahead of "z".
  drop_delegated_plugin_records(list, {record("z", std::nullopt, Scope::Global, "z")});
  EXPECT_EQ(revs(list), (std::vector<std::string>{"p:local2", "z:z"}));

  LockfileDocument doc;
  doc.of(AssetKind::Plugin) = list;
  LockfileRecord skill = record("z", std::nullopt, Scope::Local, "skill");
  skill.kind = AssetKind::Skill;
  doc.of(AssetKind::Skill).push_back(skill);
  // With no scope given the skill is found whatever its scope. Lookups stay within one kind, so
  // the Local skill "z" is not found under Plugin.
  EXPECT_EQ(find_installed(doc, AssetKind::Skill, "z", std::nullopt)->rev, "skill");
  EXPECT_EQ(find_installed(doc, AssetKind::Plugin, "z", Scope::Local), nullptr);
  EXPECT_EQ(find_installed(doc, AssetKind::Plugin, "z", Scope::Global)->rev, "z");

  // Removes the records with this name and scope.
  remove_lock_records_named(doc.of(AssetKind::Plugin), "z", Scope::Global);
  EXPECT_EQ(revs(doc.of(AssetKind::Plugin)), (std::vector<std::string>{"p:local2"}));
}

TEST(PluginRecordLists, ManifestWithoutDelegatedEntries) {
  Manifest m = manifest_of(R"(
[plugins]
hosted = "https://example.com/hosted"
local = { path = "plugins/local" }
[skills]
s = { path = "skills/s" }
[groups.extra.plugins]
other = "other"
mine = { path = "plugins/mine" }
)");
  // Only plug-ins with a path remain, including those inside a group, while the skill entries are
  // untouched.
  Manifest reduced = without_delegated_plugin_entries(m);
  auto entries = collect_entries_of_kind(reduced, AssetKind::Plugin);
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"local", "mine"}));
  EXPECT_EQ(collect_entries_of_kind(reduced, AssetKind::Skill).size(), 1u);
}

TEST(PluginUpdatePlan, SelectionAndActions) {
  Manifest m = manifest_of(R"(
[plugins]
a = "a"
b = { path = "plugins/b" }
c = "c"
[skills]
s = { path = "skills/s" }
)");
  // With no target every plug-in is selected, the path one "b" included.
  auto all = select_plugins_to_update(m, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  const std::pair<std::optional<std::string>, std::string> misses[] = {
      {"s", "invalid asset source `s`: no managed plugin entries matched the requested update target"},
      {"A", "invalid asset source `A`: no managed plugin entries matched the requested update target"},
  };
  // Matching is case-sensitive and looks only among plug-ins, so both the skill name "s" and "A"
  // miss.
  for (const auto& [name, message] : misses) EXPECT_EQ(select_plugins_to_update(m, name).error().message(), message);
  // A manifest with no plug-ins fails naming `plugins` as the source.
  EXPECT_EQ(select_plugins_to_update(manifest_of("[skills]\ns = { path = \"s\" }\n"), std::nullopt).error().message(),
            "invalid asset source `plugins`: no managed plugin entries matched the requested update target");

  PluginRefreshSet set;
  // Only entries without a path go in, each with Global scope, so "b" is skipped.
  collect_pathless_entry_names(*all, set);
  EXPECT_EQ(set, (PluginRefreshSet{{"a", Scope::Global}, {"c", Scope::Global}}));

  // The path entry "b" gets no plan row. "a" is not installed and gets no action, while "c" gets
  // one naming "c@reg", the same form plugin_reference gives.
  auto plan = plan_plugin_updates(*all, {host_plugin("c", {}, {}, "reg")});
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].name, "a");
  EXPECT_EQ(plan[0].action, std::nullopt);
  EXPECT_EQ(plan[1].action, new_update_action("c", "c@reg"));
}

}  // namespace

// The inventory of what the host's global places hold beyond this project: unindexed host plug-ins, unclaimed
// entries of the global install directories, other projects' claims and unmanaged global MCP servers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/host/external_state.hpp"
#include "core/project/manifest.hpp"
#include "support/expect.hpp"
#include "support/fake_vestrel.hpp"
#include "support/temp_env.hpp"

using namespace jov::core;
using jov::test::FakeHostHome;
using jov::test::ok;
using jov::test::spill;
namespace fs = std::filesystem;

namespace {

// Each path becomes a LockfileFileEntry; these tests look only at the paths.
LockfileRecord record(AssetKind kind, std::string name, Scope scope, std::vector<std::string> files = {}) {
  LockfileRecord r;
  r.kind = kind;
  r.name = std::move(name);
  r.scope = scope;
  for (auto& f : files) r.files.push_back(LockfileFileEntry{fs::path(f), "00", false});
  return r;
}

GlobalClaimRecord claim(std::string by, LockfileRecord r) { return GlobalClaimRecord{std::move(by), std::move(r)}; }

// Members are initialised in declaration order, so root_ exists before home_ and project_ use its
// path, and home_ before host_ is built on it.
class ExternalStateTest : public ::testing::Test {
 protected:
  jov::test::TempDir root_;
  fs::path home_ = root_.path() / "home";
  fs::path project_ = root_.path() / "project";
  FakeHostHome host_{home_};
  jov::test::EnvGuard env_;
  Manifest manifest_;
  LockfileDocument lock_ = new_lockfile_document();
  GlobalLockfileDocument claims_ = global_lockfile_document_default();

  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(project_);
    // Points HOME at the temp home so the host directory faked under it is the one collection
    // scans.
    env_.set("HOME", home_.string());
  }

  // Reads the fixture's current manifest, lockfile and claims, so each test edits those members
  // before calling.
  Result<ExternalState> collect() { return collect_external_state(manifest_, lock_, claims_, project_); }

  std::vector<std::string> unclaimed(const ExternalState& s) const {
    std::vector<std::string> out;
    for (const auto& e : s.unclaimed_global) {
      // Absolute paths are shown relative to the host directory so expected rows do not depend on
      // the temp location; each row is kind, path, entry type, file count and shown path.
      fs::path shown = e.full_path.is_absolute() ? e.full_path.lexically_relative(host_.dir()) : e.full_path;
      out.push_back(fmt::format("{} {} {} {} {}", e.kind, e.path, e.entry_type, e.file_count, shown.string()));
    }
    return out;
  }
};

TEST_F(ExternalStateTest, NothingInstalledGivesFourEmptyLists) {
  auto s = ok(collect());
  // With nothing on disk and nothing recorded, each of the lists comes back empty.
  EXPECT_EQ(s, ExternalState{});
}

TEST_F(ExternalStateTest, ListsWhatNoEntryRecordOrClaimAccountsFor) {
  auto m = parse_manifest_text(
      "[plugins]\nlisted = { url = \"https://tarnel.com/o/r\" }\n"
      "[groups.extra.plugins]\ngrouped = { url = \"https://tarnel.com/o/g\" }\n");
  ASSERT_TRUE(m) << m.error().message();
  manifest_ = *m;
  // listed and grouped are named by the manifest, one of them through a group; stray also gets a
  // plug-in directory; claimed is named only by another project's claim; the last entry has no
  // name.
  host_.write_index(R"([{"name": "listed"}, {"name": "grouped"}, {"name": "stray", "registry": "hub", "version": "2"},
                        {"name": "claimed"}, {"source": "nameless"}])");
  host_.add_plugin_dir("hub", "stray", R"({"name": "stray"})");
  host_.write("installed-plugins/hub/stray/lib/a.js", "a");

  // A global skill installed as a directory, accounted for by a file of its record.
  host_.write("skills/kept/SKILL.md", "k");
  lock_.of(AssetKind::Skill).push_back(record(AssetKind::Skill, "kept", Scope::Global, {"kept/SKILL.md"}));
  // A local skill record accounts for nothing under the host directory.
  lock_.of(AssetKind::Skill).push_back(record(AssetKind::Skill, "loose", Scope::Local, {"loose/SKILL.md"}));
  host_.write("skills/loose/SKILL.md", "l");
  host_.write("skills/loose/deep/more.md", "m");
  host_.write("agents/helper.md", "h");
  // Another project's claims account for its files and its plug-in.
  host_.write("agents/theirs.md", "t");
  claims_.claims.push_back(claim("/elsewhere", record(AssetKind::Agent, "theirs", Scope::Global, {"theirs.md"})));
  claims_.claims.push_back(claim("/elsewhere", record(AssetKind::Plugin, "claimed", Scope::Local)));
  // Places that are never scanned.
  host_.write("mcp/server.json", "{}");
  host_.write("workflows/flow.md", "w");

  auto s = ok(collect());
  // Three of the five index entries remain, in index order: the two the manifest names are left
  // out, while the one only another project claims stays, as does the nameless entry.
  ASSERT_EQ(s.unindexed_plugins.size(), 3u);
  EXPECT_EQ(s.unindexed_plugins[0], (IndexedPlugin{"stray", std::nullopt, "2", "hub"}));
  EXPECT_EQ(s.unindexed_plugins[1].name, "claimed");
  EXPECT_EQ(s.unindexed_plugins[2].name, std::nullopt);

  auto rows = unclaimed(s);
  // The plug-ins first (listed and grouped are unclaimed too: no record or claim names them), then the kinds in
  // order.
  EXPECT_EQ(rows, (std::vector<std::string>{"plugin listed plugin 1 plugins/listed",
                                            "plugin grouped plugin 1 plugins/grouped",
                                            "plugin stray@hub plugin 2 installed-plugins/hub/stray",
                                            "skill loose/ directory 2 skills/loose",
                                            "agent helper.md file 1 agents/helper.md"}));
}

TEST_F(ExternalStateTest, OtherProjectsClaimsAfterMakingBothSidesCanonical) {
  // A claim made through a symlink to this project and one made with a trailing "/." both resolve
  // to this project, so neither is reported.
  fs::create_directory_symlink(project_, root_.path() / "link");
  claims_.claims.push_back(claim((root_.path() / "link").string(), record(AssetKind::Skill, "mine", Scope::Global)));
  claims_.claims.push_back(claim(project_.string() + "/.", record(AssetKind::Skill, "mine2", Scope::Global)));
  auto other = record(AssetKind::Mcp, "srv", Scope::Local);
  other.entry.url = "https://tarnel.com/o/srv";
  claims_.claims.push_back(claim("/other/project", other));
  auto s = ok(collect());
  // Only the claim from /other/project remains, reported with its name, its kind as text and its
  // URL.
  EXPECT_EQ(s.cross_repo_claims,
            (std::vector<CrossRepoClaim>{{"/other/project", "srv", "mcp", "https://tarnel.com/o/srv"}}));
}

TEST_F(ExternalStateTest, GlobalMcpServersWithoutAGlobalClaim) {
  host_.write("mcp-config.json",
              R"({"servers": {"ignored": {}}, "mcpServers": {"zeta": {}, "alpha": {}, "mine": {}, "local": {}}})");
  claims_.claims.push_back(claim("/p", record(AssetKind::Mcp, "mine", Scope::Global)));
  claims_.claims.push_back(claim("/p", record(AssetKind::Mcp, "local", Scope::Local)));
  auto s = ok(collect());
  // Names come back sorted, and only a Global claim hides a server: local stays because its claim
  // is Local.
  EXPECT_EQ(s.unmanaged_mcp, (std::vector<UnmanagedMcpServer>{{"alpha"}, {"local"}, {"zeta"}}));

  // Broken JSON makes collection fail with a parse error rather than return an empty list.
  host_.write("mcp-config.json", "{ not json");
  auto bad = collect();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse error in ")) << bad.error().message();
}

TEST(CountTreeFiles, CountsEveryLevelAndStopsAtALinkBackIntoTheTree) {
  jov::test::TempDir t;
  spill(t / "a/1", "");
  spill(t / "a/b/2", "");
  spill(t / "a/b/c/3", "");
  // The link points back at a, so following it would loop; the walk stops there and still counts
  // the three real files.
  fs::create_directory_symlink(t / "a", t / "a/b/loop");
  EXPECT_EQ(ok(count_tree_files(t / "a")), 3u);
  // A root that does not exist is an error, not a count of zero.
  EXPECT_FALSE(count_tree_files(t / "missing"));
}

TEST(CountTreeFiles, ADanglingLinkCountsNothingAndTheCountGoesOn) {
  jov::test::TempDir t;
  spill(t / "a/1", "");
  // A dangling link at the top and another in a nested directory are skipped, and the files beside
  // them are still counted.
  fs::create_symlink(t / "nowhere", t / "a/dangling");
  fs::create_directories(t / "a/sub");
  fs::create_symlink(t / "nowhere", t / "a/sub/dangling");
  spill(t / "a/sub/2", "");
  EXPECT_EQ(ok(count_tree_files(t / "a")), 2u);
}

TEST(CountTreeFiles, TreesDeeperThanSixtyFourLevelsStopWhereTheCountStopped) {
  jov::test::TempDir t;
  // The file sits just below the last d, so 64 levels count it, while 65 and 200 put it past where
  // the walk stops.
  for (int levels : {64, 65, 200}) {
    const fs::path top = t / fmt::format("tree{}", levels);
    fs::path bottom = top;
    for (int i = 0; i < levels; ++i) bottom /= "d";
    spill(bottom / "f", "");
    auto counted = count_tree_files(top);
    if (levels == 64) {
      EXPECT_EQ(ok(std::move(counted)), 1u);
      continue;
    }
    // A tree jov did not make is counted as far as the walk goes: what lies deeper is not counted, and the walk
    // says where it stopped (a warning), rather than failing the command that looks.
    ASSERT_TRUE(counted) << counted.error().message();
    // The walk still succeeds at greater depth, giving 0 because the only file lies deeper than it
    // went.
    EXPECT_EQ(*counted, 0u) << levels;
  }
}

}  // namespace

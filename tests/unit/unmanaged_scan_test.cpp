// The scan for installs that no lock record or claim accounts for.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/host/unmanaged_scan.hpp"
#include "support/expect.hpp"
#include "support/fake_vestrel.hpp"
#include "support/temp_env.hpp"

using namespace jov::core;
namespace fs = std::filesystem;
using jov::test::ok;
using jov::test::spill;

namespace {

// Fixture that gives each test an empty project directory and an empty home directory inside a
// temporary directory, with HOME pointing at that home. The global-scope findings below are
// expected at paths under home_.
class UnmanagedScan : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    fs::create_directories(home_);
    env_.set("HOME", home_.string());
  }

  // Builds a minimal lock record whose entry has the record's own scope and a placeholder source
  // path. Each listed file becomes a file entry with no optional value and a false flag.
  static LockfileRecord record(AssetKind kind, Scope scope, std::string name, std::vector<std::string> files = {}) {
    LockfileRecord r;
    r.name = std::move(name);
    r.kind = kind;
    r.scope = scope;
    r.entry.scope = scope;
    r.entry.path = "src";
    for (auto& f : files) r.files.push_back(LockfileFileEntry{f, std::nullopt, false});
    return r;
  }

  // Runs the scan on the fixture project and unwraps the result through ok, so each test sees the
  // plain list of findings.
  std::vector<UnmanagedInstall> scan(const LockfileDocument& lock, std::vector<AssetKind> kinds,
                                     std::optional<Scope> filter, const std::vector<GlobalClaimRecord>& claims = {}) {
    return ok(collect_unmanaged_installs(lock, claims, project_, kinds, filter));
  }

  // (path, entry type, file count) of each finding.
  static std::vector<std::tuple<std::string, std::string, uint64_t>> rows(const std::vector<UnmanagedInstall>& found) {
    // Reduces each finding to a tuple so that a whole result list can be checked with one
    // EXPECT_EQ.
    std::vector<std::tuple<std::string, std::string, uint64_t>> out;
    for (const auto& f : found) out.emplace_back(f.path, f.entry_type, f.file_count);
    return out;
  }

  jov::test::TempDir tmp_;
  jov::test::EnvGuard env_;
  // These paths are built from tmp_, which is declared first, and members are initialized in
  // declaration order.
  fs::path project_ = tmp_ / "project", home_ = tmp_ / "home";
  // Declared after project_ for the same reason: it is built from project_.
  fs::path skills_ = project_ / ".tarnel/skills";
};

using Rows = std::vector<std::tuple<std::string, std::string, uint64_t>>;

}  // namespace

// With no records, directory a/ is one "bundle" whose count includes nested files: 1, 2 and deep/3
// make 3. A loose file is a "file" with count 1. The trailing slash marks a directory, and a/
// sorts before b.md.
TEST_F(UnmanagedScan, DirectoriesAndFilesThatNoRecordAccountsFor) {
  for (auto f : {"a/1", "a/2", "a/deep/3"}) spill(skills_ / f, "x");
  spill(skills_ / "b.md", "x");
  const auto found = scan(LockfileDocument{}, {AssetKind::Skill}, Scope::Local);
  EXPECT_EQ(rows(found), (Rows{{"a/", "bundle", 3}, {"b.md", "file", 1}}));
  EXPECT_EQ(found[0].full_path, skills_ / "a");
  EXPECT_EQ(found[0].kind, "skill");
  EXPECT_EQ(found[0].scope, "local");
  // Only the MCP and plugin findings below carry a config key.
  EXPECT_EQ(found[0].config_key, std::nullopt);
}

TEST_F(UnmanagedScan, RecordsAccountForTheirFilesAndTheDirectoriesLeadingToThem) {
  spill(skills_ / "a/SKILL.md", "x");
  spill(skills_ / "a/notes.txt", "x");
  spill(skills_ / "a/extra/1", "x");
  spill(skills_ / "a/extra/2", "x");
  fs::path workflows = project_ / ".tarnel/workflows";
  for (auto f : {"flow.md", "flow.lock.yml", "other.lock.yml"}) spill(workflows / f, "x");
  LockfileDocument lock;
  // The doubled slash in "a//SKILL.md" still matches a/SKILL.md. Because a/ holds a claimed file,
  // a/ is not reported as a bundle. Its unclaimed contents are reported one by one instead:
  // notes.txt as a file, and extra/ as a "directory" holding 2 files.
  lock.of(AssetKind::Skill).push_back(record(AssetKind::Skill, Scope::Local, "a", {"a//SKILL.md"}));
  lock.of(AssetKind::Workflow).push_back(record(AssetKind::Workflow, Scope::Local, "flow", {"flow.md"}));
  // The claimed flow.md also accounts for its companion flow.lock.yml. other.lock.yml has no
  // claimed source, so it is reported.
  EXPECT_EQ(rows(scan(lock, {AssetKind::Skill, AssetKind::Workflow}, std::nullopt)),
            (Rows{{"a/extra/", "directory", 2}, {"a/notes.txt", "file", 1}, {"other.lock.yml", "file", 1}}));
}

// A claim held by another project covers the global "shared" skill just as a record would, so only
// stray.md is reported in the global skill directory.
TEST_F(UnmanagedScan, ClaimsOfOtherProjectsAccountLikeRecordsAndSortingIsByKindThenScope) {
  spill(home_ / ".vestrel/skills/shared/SKILL.md", "x");
  spill(home_ / ".vestrel/skills/stray.md", "x");
  spill(skills_ / "local.md", "x");
  spill(project_ / ".tarnel/agents/helper.md", "x");
  spill(home_ / ".vestrel/workflows/never.md", "x");  // workflows are never looked for globally
  const std::vector<GlobalClaimRecord> claims = {
      {"/elsewhere", record(AssetKind::Skill, Scope::Global, "shared", {"shared/SKILL.md"})}};
  const auto found = scan(LockfileDocument{}, {AssetKind::Skill, AssetKind::Agent, AssetKind::Workflow},
                          std::nullopt, claims);
  std::vector<std::string> seen;
  for (const auto& f : found) seen.push_back(f.kind + " " + f.scope + " " + f.path);
  // Findings sort by kind first, so agent comes before skill. Within skills they sort by scope, so
  // global comes before local.
  EXPECT_EQ(seen, (std::vector<std::string>{"agent local helper.md", "skill global stray.md",
                                            "skill local local.md"}));
  // A global filter never looks at the project.
  EXPECT_EQ(rows(scan(LockfileDocument{}, {AssetKind::Skill}, Scope::Global, claims)), (Rows{{"stray.md", "file", 1}}));
}

TEST_F(UnmanagedScan, LinksAreFollowedToDirectoriesAndBrokenOnesSkipped) {
  spill(tmp_ / "outside/1", "x");
  spill(tmp_ / "outside/2", "x");
  fs::create_directories(skills_);
  // A link to a directory is followed and counted as a bundle with the target's 2 files.
  fs::create_directory_symlink(tmp_ / "outside", skills_ / "linked");
  // A link whose target does not exist produces no finding at all.
  fs::create_symlink(tmp_ / "nowhere", skills_ / "broken");
  EXPECT_EQ(rows(scan(LockfileDocument{}, {AssetKind::Skill}, Scope::Local)), (Rows{{"linked/", "bundle", 2}}));
}

TEST_F(UnmanagedScan, McpServersThatNoRecordOfTheirScopeNames) {
  spill(project_ / ".vscode/mcp.json", R"({"servers": {"x": {}, "y": {}}})");
  spill(home_ / ".vestrel/mcp-config.json", R"({"mcpServers": {"x": {}}})");
  LockfileDocument lock;
  // This local record accounts only for x in the project file. The global config's x is still
  // reported, and global findings sort first. The path is the config file's path, then "#", then
  // the server key.
  lock.of(AssetKind::Mcp).push_back(record(AssetKind::Mcp, Scope::Local, "x"));
  const auto found = scan(lock, {AssetKind::Mcp}, std::nullopt);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].scope, "global");
  EXPECT_EQ(found[0].config_key, "x");
  EXPECT_TRUE(found[0].path.ends_with("/.vestrel/mcp-config.json#x")) << found[0].path;
  EXPECT_EQ(found[1].config_key, "y");
  EXPECT_EQ(found[1].path, (project_ / ".vscode/mcp.json").string() + "#y");
  EXPECT_EQ(found[1].entry_type, "mcp-server");
  EXPECT_EQ(found[1].file_count, 1u);
}

TEST_F(UnmanagedScan, HostPluginsThatNoGlobalRecordAccountsFor) {
  jov::test::FakeHostHome host(home_);
  // q has no marketplace in the index, yet it is reported as q@m, matching its directory under m.
  // lone has no directory, and it is still reported with a count of 1.
  host.write_index(R"([{"name": "p", "marketplace": "r"}, {"name": "q"}, {"name": "lone", "marketplace": "m"}])");
  host.add_plugin_dir("r", "p");
  host.add_plugin_dir("m", "q");
  host.write("installed-plugins/m/q/a.txt", "x");
  host.write("installed-plugins/m/q/b/c.txt", "x");
  auto managed = record(AssetKind::Plugin, Scope::Global, "p");
  // Without an entry path, the record names p together with marketplace r, which accounts for p@r.
  managed.entry.path.reset();
  managed.plugin = LockedPluginInfo{"r", std::nullopt, std::nullopt, std::nullopt};
  LockfileDocument lock;
  lock.of(AssetKind::Plugin).push_back(managed);
  const auto found = scan(lock, {AssetKind::Plugin}, Scope::Global);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, "lone@m");
  EXPECT_EQ(found[0].full_path, home_ / ".vestrel/installed-plugins/m/lone");
  EXPECT_EQ(found[0].file_count, 1u);
  EXPECT_EQ(found[1].path, "q@m");
  EXPECT_EQ(found[1].config_key, "q@m");
  EXPECT_EQ(found[1].file_count, 2u);

  // A record of stored scope local does not account for a host plug-in.
  lock.of(AssetKind::Plugin)[0].scope = Scope::Local;
  // Once the record is local it no longer covers p@r, so all three plug-ins are reported.
  EXPECT_EQ(scan(lock, {AssetKind::Plugin}, Scope::Global).size(), 3u);
}

TEST_F(UnmanagedScan, ShownPathsAndWorkflowCompanions) {
  // The doubled slash in the install path is collapsed. Passing true as the last argument marks a
  // directory and appends a slash.
  EXPECT_EQ(install_relative_path("./.tarnel/skills", "./.tarnel//skills/a/b", false), "a/b");
  EXPECT_EQ(install_relative_path("./.tarnel/skills", "./.tarnel/skills/a", true), "a/");
  // A path outside the base is returned unchanged.
  EXPECT_EQ(install_relative_path("/base", "/elsewhere/x", false), "/elsewhere/x");
  EXPECT_EQ(workflow_lock_path("dir/flow.md"), fs::path("dir/flow.lock.yml"));
  // Only a .md file gets a lock companion.
  EXPECT_EQ(workflow_lock_path("notes.txt"), std::nullopt);
}

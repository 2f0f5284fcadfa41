// The overview's counts: which scope each selection reads, groups counted by their names, and a clean count
// that never goes below zero.
#include <gtest/gtest.h>

#include "core/project/manifest.hpp"
#include "core/resolve/overview.hpp"
#include "support/expect.hpp"

using namespace jov::core;
using jov::test::ok;

namespace {

LockfileRecord rec(AssetKind kind, std::string name, Scope scope) {
  LockfileRecord r;
  r.kind = kind;
  r.name = std::move(name);
  r.scope = scope;
  r.entry.scope = scope;
  return r;
}

TEST(OverviewReport, SelectionsCountsAndGroups) {
  LockfileDocument lock = new_lockfile_document();
  // A plug-in without a local path is installed through the host: a global row, counted under its stored scope.
  auto delegated = rec(AssetKind::Plugin, "deploy", Scope::Local);
  delegated.entry.url = "https://tarnel.com/o/deploy";
  delegated.entry.groups = {"default", "x, y"};
  lock.of(AssetKind::Plugin).push_back(delegated);
  auto skill = rec(AssetKind::Skill, "s", Scope::Local);
  skill.entry.path = "src/s";
  skill.entry.groups = {"a"};
  lock.of(AssetKind::Skill).push_back(skill);
  const std::vector<AssetKind> all = {AssetKind::Plugin, AssetKind::Skill, AssetKind::Agent, AssetKind::Mcp,
                                      AssetKind::Hook, AssetKind::Workflow, AssetKind::Instruction};
  Manifest manifest;
  std::vector<StatusIssue> many = {status_issue::Stale{"a", "1", "2"}, status_issue::Stale{"b", "1", "2"},
                                   status_issue::Drift{"c", "d"}, status_issue::Unlocked{"u"}};

  auto any = ok(build_overview_report(manifest, lock, many, {}, std::nullopt, all, std::nullopt));
  ASSERT_EQ(any.locked_assets.size(), 2u);
  EXPECT_EQ(any.locked_assets[0].scope, "global");
  EXPECT_EQ(any.locked_assets[0].groups, (std::vector<std::string>{"x, y"}));
  EXPECT_EQ(any.locked_assets[1].group, "a");
  EXPECT_EQ(any.by_scope, (std::map<std::string, uint64_t>{{"local", 2}}));
  // A group whose name holds ", " is one group.
  EXPECT_EQ(any.groups, (std::map<std::string, uint64_t>{{"a", 1}, {"x, y", 1}}));
  EXPECT_EQ(any.status, (StatusCounts{0, 1, 2, 1, 0}));  // three unclean findings for two rows: clean stays 0

  auto global = ok(build_overview_report(manifest, lock, {}, {}, std::nullopt, all, Scope::Global));
  EXPECT_EQ(global.locked_count, 1u);
  EXPECT_TRUE(global.by_scope.empty());
  auto local = ok(build_overview_report(manifest, lock, {}, {}, std::nullopt, all, Scope::Local));
  EXPECT_EQ(local.locked_count, 1u);
  EXPECT_EQ(local.by_kind, (std::map<std::string, uint64_t>{{"plugin", 1}, {"skill", 1}}));
  EXPECT_EQ(local.status.clean, 1u);
}

TEST(OverviewReport, EntryLabels) {
  UnmanagedInstall bundle{.path = "tools/", .entry_type = "bundle", .file_count = 4};
  UnmanagedInstall dir{.path = "a/b/", .entry_type = "directory", .file_count = 2};
  UnmanagedInstall file{.path = "x.md", .entry_type = "file", .file_count = 1};
  EXPECT_EQ(unmanaged_entry_label(bundle), "tools/ (bundle directory, 4 file(s))");
  EXPECT_EQ(unmanaged_entry_label(dir), "a/b/ (directory, 2 file(s))");
  EXPECT_EQ(unmanaged_entry_label(file), "x.md");
}

}  // namespace

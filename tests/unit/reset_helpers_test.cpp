// The pieces of `jov reset`: selection, removals confined to their boundary, plug-in leftovers and claims.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/resolve/reset.hpp"
#include "support/expect.hpp"
#include "support/fake_vestrel.hpp"
#include "support/temp_env.hpp"

using namespace jov::core;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using jov::test::ok;
using jov::test::slurp;
using jov::test::spill;

namespace {

// Each case gets a project and a home under one temporary directory, with HOME pointed at the
// home; the outside directory is not made here, so cases that need it create it by writing a file
// into it.
class ResetHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    fs::create_directories(home_);
    env_.set("HOME", home_.string());
  }

  // Records each refusal.
  SkippedPathReport recorder() {
    // Every refusal passes its path and reason here, so the size of skipped_ counts refusals;
    // removals and missing paths add nothing.
    return [this](const fs::path& path, std::string_view reason) {
      skipped_.push_back(path.string() + ": " + std::string(reason));
    };
  }

  // The scope goes into both the record and its entry. A false local_path leaves entry.path empty,
  // which makes a plug-in record count as delegated to the host in the selection test.
  static LockfileRecord record(AssetKind kind, Scope scope, std::string name, bool local_path = true) {
    LockfileRecord r;
    r.name = std::move(name);
    r.kind = kind;
    r.scope = scope;
    r.entry.scope = scope;
    if (local_path) r.entry.path = "src";
    return r;
  }

  jov::test::TempDir tmp_;
  jov::test::EnvGuard env_;
  // Members are initialised in declaration order, so tmp_ must precede these paths and skills_
  // must precede local_skills_; reordering them would build paths from objects not yet
  // constructed.
  fs::path project_ = tmp_ / "project", home_ = tmp_ / "home", outside_ = tmp_ / "outside";
  fs::path skills_ = project_ / ".tarnel/skills";
  RemovalRoot local_skills_{project_, skills_};
  std::vector<std::string> skipped_;
};

}  // namespace

TEST_F(ResetHelpers, RemovalsStayStrictlyInsideTheirBoundaryAndNeverFollowLinks) {
  spill(outside_ / "keep/file", "mine");
  spill(skills_ / "gone/a", "x");
  spill(skills_ / "gone/b/c", "x");
  spill(skills_ / "file.md", "x");
  fs::create_directory_symlink(outside_ / "keep", skills_ / "link");

  struct Case {
    const char* what;
    fs::path path;
    Removal expected;
  };
  const Case cases[] = {
      {"a directory with everything in it", skills_ / "gone", Removal::Removed},
      {"a file", skills_ / "./file.md", Removal::Removed},
      {"something already gone", skills_ / "never", Removal::Missing},
      {"a link is removed itself, not what it points to", skills_ / "link", Removal::Removed},
      {"a path that climbs out", skills_ / "../../../outside/keep/file", Removal::Refused},
      {"the boundary itself", project_ / ".tarnel/skills/", Removal::Refused},
      {"a path outside altogether", outside_ / "keep", Removal::Refused},
  };
  // Cases run in order against one tree. The three refusals are the climb out through "..", the
  // boundary itself with a trailing slash, and a path outside; "./file.md" is accepted, so the dot
  // does not count as leaving.
  for (const auto& c : cases) EXPECT_EQ(ok(remove_confined(c.path, local_skills_, recorder())), c.expected) << c.what;
  EXPECT_EQ(skipped_.size(), 3u);
  EXPECT_FALSE(fs::exists(skills_ / "gone"));
  EXPECT_FALSE(fs::exists(skills_ / "file.md"));
  // The link is gone while the file it pointed to is intact, so removal never followed it.
  EXPECT_FALSE(fs::is_symlink(skills_ / "link"));
  EXPECT_EQ(slurp(outside_ / "keep/file"), "mine");
  EXPECT_TRUE(fs::exists(skills_));
}

// Here the boundary itself is a link to outside, so a path lexically inside it still lands
// outside; the walk down from the anchor must notice the link and refuse, saying so in the reason.
TEST_F(ResetHelpers, ALinkOnTheWayBelowTheAnchorIsRefused) {
  spill(outside_ / "skills/victim/file", "mine");
  fs::create_directories(project_ / ".tarnel");
  fs::create_directory_symlink(outside_ / "skills", skills_);
  EXPECT_EQ(ok(remove_confined(skills_ / "victim", local_skills_, recorder())), Removal::Refused);
  ASSERT_EQ(skipped_.size(), 1u);
  EXPECT_NE(skipped_[0].find("is a symbolic link"), std::string::npos) << skipped_[0];
  EXPECT_EQ(slurp(outside_ / "skills/victim/file"), "mine");

  // A record whose files lie below the link is not removable either.
  LockfileRecord r = record(AssetKind::Skill, Scope::Local, "victim");
  r.files.push_back(LockfileFileEntry{"victim/file", std::nullopt, false});
  // The same check covers a record's listed files: one below the link makes the record not
  // removable, reported as a false value rather than an error.
  EXPECT_FALSE(ok(record_files_removable(r, project_, home_ / ".vestrel", recorder())));
}

// The pathless plug-in is recorded as Local yet is selected under the Global filter and not under
// Local, so selection uses an effective scope in which host-delegated plug-ins count as global. No
// scope filter admits every scope, leaving the kind list to restrict.
TEST_F(ResetHelpers, SelectionUsesTheEffectiveScope) {
  LockfileDocument lock;
  lock.of(AssetKind::Plugin).push_back(record(AssetKind::Plugin, Scope::Local, "delegated", false));
  lock.of(AssetKind::Plugin).push_back(record(AssetKind::Plugin, Scope::Local, "native"));
  lock.of(AssetKind::Skill).push_back(record(AssetKind::Skill, Scope::Global, "s"));
  auto names = [&](std::vector<AssetKind> kinds, std::optional<Scope> filter) {
    std::vector<std::string> out;
    for (const auto& r : collect_filtered_lock_records(lockfile_records(lock), kinds, filter)) out.push_back(r.name);
    return out;
  };
  const std::vector<AssetKind> all(kAllKinds.begin(), kAllKinds.end());
  EXPECT_EQ(names(all, Scope::Global), (std::vector<std::string>{"delegated", "s"}));
  EXPECT_EQ(names(all, Scope::Local), (std::vector<std::string>{"native"}));
  EXPECT_EQ(names({AssetKind::Skill}, std::nullopt), (std::vector<std::string>{"s"}));

  const auto selected = collect_filtered_lock_records(lockfile_records(lock), all, std::nullopt);
  const ResetTargets targets = split_reset_targets(selected);
  ASSERT_EQ(targets.delegated_plugins.size(), 1u);
  EXPECT_EQ(targets.delegated_plugins[0]->name, "delegated");
  EXPECT_EQ(targets.disk_targets.size(), 2u);
}

// A non-blank config key is returned as it stands, registry suffix included; a key of only spaces
// is ignored and the name is the file's stem before ".installed". A bare ".installed", a file
// without that suffix, and any non-plug-in kind give no name.
TEST_F(ResetHelpers, PluginNamesOfUnmanagedInstalls) {
  auto install = [](AssetKind kind, fs::path full_path, std::optional<std::string> key) {
    UnmanagedInstall i;
    i.asset_kind = kind;
    i.full_path = std::move(full_path);
    i.config_key = std::move(key);
    return i;
  };
  EXPECT_EQ(plugin_name_of_install_entry(install(AssetKind::Plugin, "/h/x", "alpha@r")), "alpha@r");
  EXPECT_EQ(plugin_name_of_install_entry(install(AssetKind::Plugin, "/h/plugins/alpha.installed", "  ")), "alpha");
  EXPECT_EQ(plugin_name_of_install_entry(install(AssetKind::Plugin, "/h/plugins/.installed", std::nullopt)),
            std::nullopt);
  EXPECT_EQ(plugin_name_of_install_entry(install(AssetKind::Plugin, "/h/plugins/alpha", std::nullopt)), std::nullopt);
  EXPECT_EQ(plugin_name_of_install_entry(install(AssetKind::Skill, "/h/x.installed", "k")), std::nullopt);
}

// The phrase is looked for in either captured stream, case-sensitively; an error of any other type
// never counts as not installed.
TEST_F(ResetHelpers, NotInstalledIsReadFromEitherStream) {
  auto failed = [](std::string out, std::string err) {
    return CoreError(err::PluginCommandFailed{"uninstall", "alpha", 1, std::move(out), std::move(err)});
  };
  EXPECT_TRUE(is_not_installed_error(failed("alpha is not installed\n", "")));
  EXPECT_TRUE(is_not_installed_error(failed("", "error: alpha is not installed")));
  EXPECT_FALSE(is_not_installed_error(failed("Is Not Installed", "")));
  EXPECT_FALSE(is_not_installed_error(CoreError(err::VestrelNotFound{})));
}

TEST_F(ResetHelpers, HostConfigurationEntriesInEveryFormDiscoveryReads) {
  struct Case {
    const char* what;
    const char* reference_name;
    std::optional<std::string> registry;
    const char* before;
    const char* after;  // nullptr: nothing dropped
  };
  // With a registry, an entry matches by "marketplace", and a "marketplace" that is not a string
  // keeps "registry" from being consulted, so nothing matches. Without a registry every entry of
  // that name goes. Both member spellings are read, as a list or as a map, other members stay, and
  // a non-object root is left alone.
  const Case cases[] = {
      {"list, registry from marketplace", "alpha", "R",
       R"({"installed_plugins": [{"name": "alpha", "marketplace": "R"}, {"name": "alpha", "marketplace": "S"}, {"name": "beta"}]})",
       R"({"installed_plugins": [{"name": "alpha", "marketplace": "S"}, {"name": "beta"}]})"},
      {"bare name drops every registry", "alpha", std::nullopt,
       R"({"installed_plugins": [{"name": "alpha", "registry": "R"}, {"name": "alpha"}, {"name": "beta"}]})",
       R"({"installed_plugins": [{"name": "beta"}]})"},
      {"marketplace that is no string hides the registry", "alpha", "R",
       R"({"installed_plugins": [{"name": "alpha", "marketplace": 5, "registry": "R"}]})", nullptr},
      {"the camel-case member", "alpha", std::nullopt,
       R"({"installedPlugins": [{"name": "alpha"}], "other": 1})", R"({"installedPlugins": [], "other": 1})"},
      {"the map form", "alpha", "R",
       R"({"installed_plugins": {"alpha": {"marketplace": "R"}, "beta": {"name": "alpha", "registry": "S"}}})",
       R"({"installed_plugins": {"beta": {"name": "alpha", "registry": "S"}}})"},
      {"nothing matches", "gamma", std::nullopt, R"({"installed_plugins": [{"name": "alpha"}]})", nullptr},
      {"a root that is no object", "alpha", std::nullopt, R"([{"name": "alpha"}])", nullptr},
  };
  for (const auto& c : cases) {
    Json root = Json::parse(c.before);
    const bool dropped = drop_host_config_plugin(root, c.reference_name, c.registry);
    // True must mean something was dropped; on false the document must equal what was parsed.
    EXPECT_EQ(dropped, c.after != nullptr) << c.what;
    EXPECT_EQ(root, Json::parse(c.after ? c.after : c.before)) << c.what;
  }
}

// The fake host holds every kind of leftover for "alpha": a marker, a file under plugins, a
// configuration entry for registry R and a plug-in directory for R. The second install points
// outside both plug-in directories and must be refused with a reason naming them.
TEST_F(ResetHelpers, LeftoversOfAPluginTheHostNoLongerKnows) {
  jov::test::FakeHostHome host(home_);
  const fs::path marker = host.add_marker("alpha");
  host.write("plugins/alpha/plugin.json", "{}");
  host.write_config(R"({"installed_plugins": [{"name": "alpha", "marketplace": "R"}, {"name": "beta"}]})");
  const fs::path dir = host.add_plugin_dir("R", "alpha");
  spill(outside_ / "keep", "mine");
  UnmanagedInstall found;
  found.asset_kind = AssetKind::Plugin;
  found.asset_scope = Scope::Global;
  found.full_path = dir;
  UnmanagedInstall elsewhere = found;
  elsewhere.full_path = outside_;  // the host's files may name any path
  const UnmanagedInstall* installs[] = {&found, &elsewhere};

  // True reports a removal; afterwards both host plug-in directories are gone, not only the alpha
  // entries inside them.
  EXPECT_TRUE(ok(remove_plugin_leftovers("alpha@R", installs, project_, host.dir(), recorder())));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(host.dir() / "plugins"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(host.dir() / "installed-plugins"));
  // The configuration is rewritten with two-space indentation and no trailing newline, keeping
  // only beta's entry.
  EXPECT_EQ(slurp(host.dir() / "config.json"), "{\n  \"installed_plugins\": [\n    {\n      \"name\": \"beta\"\n    }\n  ]\n}");
  EXPECT_EQ(slurp(outside_ / "keep"), "mine");
  ASSERT_EQ(skipped_.size(), 1u);
  EXPECT_EQ(skipped_[0], outside_.string() + ": it is not inside the host's plug-in directories " +
                            (host.dir() / "plugins").string() + " and " + (host.dir() / "installed-plugins").string());

  // Run again, nothing is left, and the configuration keeps its bytes.
  const std::string config = slurp(host.dir() / "config.json");
  // With nothing left the call returns false and does not rewrite the configuration.
  EXPECT_FALSE(ok(remove_plugin_leftovers("alpha@R", {}, project_, host.dir(), recorder())));
  EXPECT_EQ(slurp(host.dir() / "config.json"), config);
}

// A claim is released only when its claimant is this project, with a trailing slash ignored
// ("/me/" matches "/me"), and its record matches a Global reset record of the same kind and name.
// The claim on "t" stays because the reset "t" is Local; the agent claim stays because only skill
// "s" was reset.
TEST_F(ResetHelpers, OnlyThisProjectsClaimsOnTheResetGlobalRecordsAreReleased) {
  std::vector<GlobalClaimRecord> claims = {
      {"/me/", record(AssetKind::Skill, Scope::Global, "s")},
      {"/other", record(AssetKind::Skill, Scope::Global, "s")},
      {"/me", record(AssetKind::Agent, Scope::Global, "s")},
      {"/me", record(AssetKind::Skill, Scope::Global, "t")},
  };
  release_reset_claims(claims, "/me", {record(AssetKind::Skill, Scope::Global, "s"),
                                      record(AssetKind::Skill, Scope::Local, "t")});
  ASSERT_EQ(claims.size(), 3u);
  EXPECT_EQ(claims[0].claimed_by, "/other");
  EXPECT_EQ(claims[1].record.kind, AssetKind::Agent);
  EXPECT_EQ(claims[2].record.name, "t");
}

TEST_F(ResetHelpers, TheMissingHomeFallbackIsAPrivateDirectory) {
  EXPECT_EQ(ok(path_or_tmp(fs::path("/given"))), fs::path("/given"));
  env_.set("TMPDIR", tmp_.path().string());
  // Without a path, a fresh directory is made directly inside TMPDIR, never TMPDIR itself, and
  // masking with perms::all shows only the owner may read, write or enter it.
  const fs::path fallback = ok(path_or_tmp(std::nullopt));
  EXPECT_NE(fallback, tmp_.path());
  EXPECT_EQ(fallback.parent_path(), tmp_.path());
  EXPECT_EQ(fs::status(fallback).permissions() & fs::perms::all, fs::perms::owner_all);
}

// `jov promote` and `jov demote`: files, records and claims move between the scopes; the other assets keep their
// records; plug-ins installed through the host only ever live in global scope; each refusal leaves the project as
// it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "change_support.hpp"
#include "core/project/lockfile.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"

using namespace jov::core;
using namespace jov::test;
namespace fs = std::filesystem;

namespace {

// Each test starts from a locked project with skills x and y, workflow w and the delegated plug-in
// helper, with y marked user-owned and both skills installed locally. Tests then run `promote` or
// `demote` and compare files, manifest, lock and global claims.
class MoveScopeE2E : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the sandbox must stay first: every member
  // below is built from its paths.
  JovSandbox sandbox;
  FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
  FakeHostHome host{sandbox.home()};
  fs::path global_skills = sandbox.home() / ".vestrel/skills";
  fs::path local_skills = sandbox.project() / ".tarnel/skills";

  void SetUp() override {
    // Points jov at the fake instead of any real host binary on PATH.
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    sandbox.write_file("jov.toml", R"([plugins]
helper = "helper"

[skills]
x = { path = "src/x" }
y = { path = "src/y" }

[workflows]
w = { path = "src/w.md" }
)");
    sandbox.write_file("LICENSE", "MIT License\n");
    sandbox.write_file("src/x/SKILL.md", "# x");
    sandbox.write_file("src/y/SKILL.md", "# y");
    sandbox.write_file("src/w.md", "# w");
    // The host's index lists helper as installed from a marketplace, so `jov lock` has a plug-in
    // to record.
    host.write_index(R"([{"name": "helper", "marketplace": "market", "version": "1.0.0"}])");
    // The lock must exist before the ownership edit below; a failure here stops SetUp, and the
    // test is not run.
    ProcessResult locked = sandbox.run({"lock"});
    ASSERT_EQ(locked.status, 0) << locked.err;
    // y was edited by its user: a move of another asset must keep that.
    LockfileDocument lock = read_lock(sandbox);
    // at(1) relies on the lock listing skills as x then y, and throws if it holds fewer than two.
    // Marking y user-owned lets the tests check that a move of x leaves y's record untouched.
    lock.of(AssetKind::Skill).at(1).ownership = AssetOwnership::User;
    write_lock(sandbox, lock);
    // The installed copies are written after locking, so `promote` has local files to move and
    // `demote` has a local tree to restore into.
    sandbox.write_file(".tarnel/skills/x/SKILL.md", "# x");
    sandbox.write_file(".tarnel/skills/y/SKILL.md", "# y");
  }

  // Returns a pointer into `doc`, or null when no record of that kind and name exists; the pointer
  // is valid only while `doc` lives.
  const LockfileRecord* find(const LockfileDocument& doc, AssetKind kind, const std::string& name) {
    for (const auto& r : doc.of(kind))
      if (r.name == name) return &r;
    return nullptr;
  }
  // Flattens each global claim to "claimer name", in the order they are read, so a whole claim set
  // compares as one vector.
  std::vector<std::string> claimed() {
    std::vector<std::string> out;
    for (const auto& c : read_claims(sandbox)) out.push_back(c.claimed_by + " " + c.record.name);
    return out;
  }
};

}  // namespace

TEST_F(MoveScopeE2E, PromoteThenDemoteMovesFilesRecordsAndClaims) {
  const LockfileDocument before = read_lock(sandbox);
  ProcessResult r = sandbox.run({"promote", "x", "--skill"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 moved skill 'x' from local to global scope\n");
  EXPECT_EQ(tree(global_skills), (std::vector<std::string>{"x/", "x/SKILL.md"}));
  EXPECT_EQ(tree(local_skills), (std::vector<std::string>{"y/", "y/SKILL.md"}));
  EXPECT_EQ(read_manifest(sandbox).table(AssetKind::Skill).get("x")->scope, Scope::Global);

  LockfileDocument after = read_lock(sandbox);
  ASSERT_NE(find(after, AssetKind::Skill, "x"), nullptr);
  EXPECT_EQ(find(after, AssetKind::Skill, "x")->scope, Scope::Global);
  // The other assets keep their records: y its user ownership, the host's plug-in its record.
  EXPECT_EQ(*find(after, AssetKind::Skill, "y"), *find(before, AssetKind::Skill, "y"));
  EXPECT_EQ(find(after, AssetKind::Skill, "y")->ownership, AssetOwnership::User);
  ASSERT_NE(find(after, AssetKind::Plugin, "helper"), nullptr);
  EXPECT_EQ(*find(after, AssetKind::Plugin, "helper"), *find(before, AssetKind::Plugin, "helper"));
  // Only the moved asset's claim changes.
  EXPECT_EQ(claimed(), (std::vector<std::string>{project_id(sandbox) + " x"}));
  EXPECT_TRUE(vestrel.calls().empty());

  r = sandbox.run({"demote", "x", "--skill"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 moved skill 'x' from global to local scope\n");
  EXPECT_EQ(tree(global_skills), (std::vector<std::string>{}));
  EXPECT_EQ(tree(local_skills), (std::vector<std::string>{"x/", "x/SKILL.md", "y/", "y/SKILL.md"}));
  EXPECT_EQ(find(read_lock(sandbox), AssetKind::Skill, "x")->scope, Scope::Local);
  // Demoting releases this project's claim, leaving no claims at all.
  EXPECT_EQ(claimed(), (std::vector<std::string>{}));

  // A second demote finds x already local and only reports it.
  r = sandbox.run({"demote", "x", "--skill"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 skill 'x' is already installed in local scope\n");
}

TEST_F(MoveScopeE2E, PromoteStopsOnAnotherProjectsGlobalInstall) {
  LockfileRecord theirs = *find(read_lock(sandbox), AssetKind::Skill, "x");
  // A local source has no revision: the conflict names it by the start of its content hash.
  const std::string ours = "sha256:" + theirs.hash.substr(7, 12);
  theirs.scope = Scope::Global;
  theirs.rev = "abc123";
  theirs.hash = "sha256:" + std::string(64, 'b');
  // Another project's global claim on x with a different revision and hash makes the promote
  // conflict.
  write_claims(sandbox, {{"/other/project", theirs}});
  const std::string toml = sandbox.read_file("jov.toml"), lock = sandbox.read_file("jov.lock");

  ProcessResult r = sandbox.run({"promote", "x", "--skill"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_progress(r.err),
            "Error: global install conflict for x (skill): /other/project recorded abc123, current repo wants " + ours +
                "\n");
  // The refusal must not touch jov.toml, jov.lock or the local install, nor create the global
  // skills directory.
  EXPECT_EQ(sandbox.read_file("jov.toml"), toml);
  EXPECT_EQ(sandbox.read_file("jov.lock"), lock);
  EXPECT_FALSE(fs::exists(global_skills));
  EXPECT_TRUE(fs::exists(local_skills / "x/SKILL.md"));
}

TEST_F(MoveScopeE2E, DemoteKeepsAGlobalInstallAnotherProjectReliesOn) {
  ASSERT_EQ(sandbox.run({"promote", "x", "--skill"}).status, 0);
  std::vector<GlobalClaimRecord> claims = read_claims(sandbox);
  // Copies this project's claim on x and attributes it to a second project, so two projects rely
  // on the global install.
  GlobalClaimRecord theirs = claims.back();
  theirs.claimed_by = "/other/project";
  claims.push_back(theirs);
  write_claims(sandbox, claims);

  ProcessResult r = sandbox.run({"demote", "x", "--skill"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 moved skill 'x' from global to local scope\n");
  // The demote still succeeds, but warns and leaves the global files because the other claim
  // remains.
  EXPECT_EQ(without_progress(r.err), "! kept the global skill 'x': the project /other/project relies on it\n");
  EXPECT_EQ(tree(global_skills), (std::vector<std::string>{"x/", "x/SKILL.md"}));
  EXPECT_TRUE(fs::exists(local_skills / "x/SKILL.md"));
  // Only this project's claim goes; the other project's stays.
  EXPECT_EQ(claimed(), (std::vector<std::string>{"/other/project x"}));
}

// Promoting a delegated plug-in only normalises its recorded scope; it makes no call to the host.
TEST_F(MoveScopeE2E, DelegatedPluginsOnlyLiveInGlobalScope) {
  ProcessResult r = sandbox.run({"promote", "helper", "--plugin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 normalized delegated plugin 'helper' to global scope\n");
  EXPECT_EQ(read_manifest(sandbox).table(AssetKind::Plugin).get("helper")->scope, Scope::Global);
  const LockfileDocument lock = read_lock(sandbox);
  const LockfileRecord* record = find(lock, AssetKind::Plugin, "helper");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->scope, Scope::Global);
  // Both the lock record and its embedded entry must carry global scope.
  EXPECT_EQ(record->entry.scope, Scope::Global);

  r = sandbox.run({"promote", "helper", "--plugin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 plugin 'helper' is already installed in global scope\n");
  EXPECT_TRUE(vestrel.calls().empty());
}

TEST_F(MoveScopeE2E, RefusalsLeaveTheProjectAsItWas) {
  const std::string toml = sandbox.read_file("jov.toml"), lock = sandbox.read_file("jov.lock");
  const std::string kind_error =
      "Error: invalid config `kind`: pass exactly one of --plugin, --skill, --agent, --mcp, --hook, --workflow, or "
      "--instruction\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"demote", "nope", "--skill"}, "Error: invalid asset source `nope`: no skill named 'nope' found in jov.toml\n"},
      {{"demote", "helper", "--plugin"},
       "Error: invalid config `scope`: delegated plugin 'helper' is installed through `vestrel plugin install` and "
       "can only use global scope\n"},
      {{"promote", "w", "--workflow"},
       "Error: invalid config `scope`: workflow assets are local-only and cannot be installed in global scope\n"},
      {{"promote", "x"}, kind_error},
      {{"demote", "x", "--skill", "--agent"}, kind_error},
  };
  // Every case must exit with status 1; c.args[1] names the asset in a failure message, or "x" for
  // the kind cases.
  for (const auto& c : cases) {
    ProcessResult r = sandbox.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(without_progress(r.err), c.err);
  }
  EXPECT_EQ(sandbox.read_file("jov.toml"), toml);
  EXPECT_EQ(sandbox.read_file("jov.lock"), lock);
  // The refused workflow promote must not create a global workflows directory.
  EXPECT_FALSE(fs::exists(sandbox.home() / ".vestrel/workflows"));
}

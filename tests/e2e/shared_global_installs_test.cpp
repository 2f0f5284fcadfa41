// Two projects on one machine share a global install: the one whose claim the claims file holds keeps it, whatever
// the other project removes, resets or stops declaring.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "change_support.hpp"
#include "core/base/digest.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"

using namespace jov::core;
using namespace jov::test;
namespace fs = std::filesystem;

namespace {

struct Case {
  const char* what;
  const char* manifest;                // this project's jov.toml
  AssetKind kind;
  std::vector<std::string> args;
  std::string warning;                 // "{other}" stands for the other project's claim identity
};

// The other project's directory, with a manifest of its own, and its claim identity.
std::string other_project(const JovSandbox& sandbox) {
  const fs::path other = sandbox.root() / "other";
  spill(other / "jov.toml", "[skills]\nsk = { path = \"src/sk\", scope = \"global\" }\n");
  auto id = project_claim_id(other);
  EXPECT_TRUE(id);
  return id ? *id : "";
}

LockfileDocument read_lock_of(const fs::path& project) {
  auto lock = load_lockfile(project / "jov.lock");
  EXPECT_TRUE(lock);
  return lock ? *lock : LockfileDocument{};
}

std::string with_other(std::string text, const std::string& other) {
  const std::string mark = "{other}";
  if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), other);
  return text;
}

}  // namespace

TEST(SharedGlobalInstallE2E, AnotherProjectsClaimKeepsTheInstall) {
  const Case cases[] = {
      {"remove", "[skills]\nsk = { path = \"src/sk\", scope = \"global\" }\n", AssetKind::Skill,
       {"remove", "sk", "--skill", "--scope", "global"},
       "! kept the global skill 'sk': the project {other} relies on it\n"},
      {"reset --force", "[skills]\nsk = { path = \"src/sk\", scope = \"global\" }\n", AssetKind::Skill,
       {"reset", "--force"}, "! kept the global skill 'sk': the project {other} relies on it\n"},
      // No longer declared: the sync's removal of stale installs meets the other project's claim.
      {"sync", "[skills]\n", AssetKind::Skill, {"sync"},
       "! kept the global skill 'sk': the project {other} relies on it\n"},
      {"remove of the host's plug-in", "[plugins]\nsk = \"sk\"\n", AssetKind::Plugin, {"remove", "sk", "--plugin"},
       "! kept the global plugin 'sk': the project {other} relies on it\n"},
      {"reset --force of the host's plug-in", "[plugins]\nsk = \"sk\"\n", AssetKind::Plugin, {"reset", "--force"},
       "! kept the global plugin 'sk': the project {other} relies on it\n"},
  };
  for (const Case& c : cases) {
    JovSandbox sandbox;
    FakeVestrel vestrel(sandbox.root() / "fake-vestrel");
    FakeHostHome host(sandbox.home());
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    const std::string other = other_project(sandbox);

    sandbox.write_file("jov.toml", c.manifest);
    LockfileRecord record = change_record(c.kind, "sk", Scope::Global, {});
    fs::path installed;
    if (c.kind == AssetKind::Plugin) {
      record.entry.path.reset();
      host.write_index(R"([{"name": "sk"}])");
      installed = host.index_path();
    } else {
      record.files.push_back(LockfileFileEntry{"sk/SKILL.md", std::nullopt, false});
      installed = spill(host.dir() / "skills/sk/SKILL.md", "shared");
    }
    LockfileDocument lock;
    lock.of(c.kind).push_back(record);
    write_lock(sandbox, lock);
    write_claims(sandbox, {{other, record}});

    ProcessResult r = sandbox.run(c.args);
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
    EXPECT_EQ(without_progress(r.err), with_other(c.warning, other)) << c.what;
    EXPECT_TRUE(fs::exists(installed)) << c.what;
    EXPECT_TRUE(vestrel.calls().empty()) << c.what;
    // This project lets go of the asset; the other project's claim stays as it was.
    EXPECT_TRUE(read_lock(sandbox).of(c.kind).empty()) << c.what;
    const std::vector<GlobalClaimRecord> claims = read_claims(sandbox);
    ASSERT_EQ(claims.size(), 1u) << c.what;
    EXPECT_EQ(claims[0].claimed_by, other) << c.what;
    EXPECT_TRUE(lock_records_equal(claims[0].record, record)) << c.what;
  }
}

// The way it is met: two projects add one skill globally and sync; the second one's claim holds it. The first
// project removes it, and the second still finds everything in place.
TEST(SharedGlobalInstallE2E, TheOtherProjectStillHasItsSkill) {
  JovSandbox sandbox;
  const fs::path a = sandbox.project();
  const fs::path b = sandbox.root() / "b";
  const std::string manifest = "[skills]\nsk = { path = \"src/sk\", scope = \"global\" }\n";
  for (const fs::path& dir : {a, b}) {
    spill(dir / "jov.toml", manifest);
    spill(dir / "src/sk/SKILL.md", "# shared skill\n");
    ProcessResult synced = sandbox.run_in(dir, {"sync"});
    ASSERT_EQ(synced.status, 0) << synced.err;
  }
  const fs::path installed = sandbox.home() / ".vestrel/skills/sk/SKILL.md";
  ASSERT_EQ(slurp(installed), "# shared skill\n");
  auto b_id = project_claim_id(b);
  ASSERT_TRUE(b_id);

  ProcessResult r = sandbox.run_in(a, {"remove", "sk", "--skill", "--scope", "global"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 removed skill 'sk' from global scope\n");
  EXPECT_EQ(without_progress(r.err), "! kept the global skill 'sk': the project " + *b_id + " relies on it\n");
  EXPECT_EQ(slurp(installed), "# shared skill\n");

  for (const char* command : {"status", "doctor"}) {
    ProcessResult check = sandbox.run_in(b, {command});
    EXPECT_EQ(check.status, 0) << command << "\n" << check.out << check.err;
    EXPECT_EQ(check.out.find("missing"), std::string::npos) << command << "\n" << check.out;
  }
}

// `add --scope global` installs, so it claims what it installs: straight after it `status` and `doctor` are clean,
// and another project's remove of the same skill keeps it.
TEST(SharedGlobalInstallE2E, AGlobalAddClaimsWhatItInstalls) {
  JovSandbox sandbox;
  const fs::path a = sandbox.project();
  const fs::path b = sandbox.root() / "b";
  for (const fs::path& dir : {a, b}) spill(dir / "src/sk/SKILL.md", "# shared skill\n");
  ProcessResult added_a = sandbox.run_in(a, {"add", "./src/sk", "--skill", "--scope", "global"});
  ASSERT_EQ(added_a.status, 0) << added_a.err;
  for (const char* command : {"status", "doctor"}) {
    ProcessResult check = sandbox.run_in(a, {command});
    EXPECT_EQ(check.status, 0) << command << "\n" << check.out << check.err;
    EXPECT_EQ(check.out.find("claim"), std::string::npos) << command << "\n" << check.out;
  }
  ProcessResult added_b = sandbox.run_in(b, {"add", "./src/sk", "--skill", "--scope", "global"});
  ASSERT_EQ(added_b.status, 0) << added_b.err;
  auto b_id = project_claim_id(b);
  ASSERT_TRUE(b_id);
  ProcessResult r = sandbox.run_in(a, {"remove", "sk", "--skill", "--scope", "global"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(without_progress(r.err), "! kept the global skill 'sk': the project " + *b_id + " relies on it\n");
  EXPECT_TRUE(fs::exists(sandbox.home() / ".vestrel/skills/sk/SKILL.md"));
}

// A command that acts on one asset changes only that asset's claims: A's demote or remove of the shared skill keeps
// it (B holds it), and takes nothing of B's claim on the agent they also share.
TEST(SharedGlobalInstallE2E, ACommandChangesOnlyTheClaimsOfWhatItActsOn) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"demote", "s1", "--skill"},
                                               std::vector<std::string>{"remove", "s1", "--skill", "--scope", "global"}}) {
    SCOPED_TRACE(args.front());
    JovSandbox sandbox;
    const fs::path a = sandbox.project();
    const fs::path b = sandbox.root() / "b";
    const std::string manifest =
        "[skills]\ns1 = { path = \"src/s1\", scope = \"global\" }\n\n"
        "[agents]\nag = { path = \"src/ag.md\", scope = \"global\" }\n";
    for (const fs::path& dir : {a, b}) {
      spill(dir / "jov.toml", manifest);
      spill(dir / "src/s1/SKILL.md", "# s1\n");
      spill(dir / "src/ag.md", "agent\n");
    }
    for (const fs::path& dir : {a, b}) ASSERT_EQ(sandbox.run_in(dir, {"sync"}).status, 0);
    auto b_id = project_claim_id(b);
    ASSERT_TRUE(b_id);

    ProcessResult r = sandbox.run_in(a, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("! kept the global skill 's1': the project " + *b_id + " relies on it"), std::string::npos)
        << r.err;
    for (const GlobalClaimRecord& claim : read_claims(sandbox))
      EXPECT_EQ(claim.claimed_by, *b_id) << fmt_asset_kind(claim.record.kind) << " " << claim.record.name;
    ProcessResult doctor = sandbox.run_in(b, {"doctor"});
    EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;

    // B still holds the agent: A letting go of it keeps it.
    ProcessResult agent = sandbox.run_in(a, {"remove", "ag", "--agent", "--scope", "global"});
    ASSERT_EQ(agent.status, 0) << agent.err;
    EXPECT_NE(agent.err.find("kept the global agent 'ag'"), std::string::npos) << agent.err;
    EXPECT_TRUE(fs::exists(sandbox.home() / ".vestrel/agents/ag.md")) << tree(sandbox.home() / ".vestrel").size();
  }
}

// `add --scope global` refuses, as `sync` and `promote` do, to put its own content where another project's claim
// records other content: B's add of s1 stops before anything is written, and A keeps its install and its claim.
TEST(SharedGlobalInstallE2E, AGlobalAddOfOtherContentIsRefused) {
  JovSandbox sandbox;
  const fs::path a = sandbox.project();
  const fs::path b = sandbox.root() / "b";
  spill(a / "src/s1/SKILL.md", "# s1 of A\n");
  spill(b / "src/s1/SKILL.md", "# s1 of B\n");
  ProcessResult added_a = sandbox.run_in(a, {"add", "./src/s1", "--skill", "--scope", "global"});
  ASSERT_EQ(added_a.status, 0) << added_a.err;
  const fs::path installed = sandbox.home() / ".vestrel/skills/s1/SKILL.md";
  const fs::path claims = sandbox.home() / ".vestrel/jov.lock";
  const std::string claims_before = slurp(claims);
  auto a_id = project_claim_id(a);
  ASSERT_TRUE(a_id);

  ProcessResult r = sandbox.run_in(b, {"add", "./src/s1", "--skill", "--scope", "global"});
  EXPECT_EQ(r.status, 1);
  // Local sources have no revision: each side is named by the start of its content hash.
  const LockfileDocument a_lock = read_lock_of(a);
  const std::vector<LockfileRecord>& a_records = a_lock.of(AssetKind::Skill);
  ASSERT_EQ(a_records.size(), 1u);
  const std::string b_hash = sha256_digest("sha256:" + sha256_hex("# s1 of B\n"));
  EXPECT_EQ(without_progress(r.err), "Error: global install conflict for s1 (skill): " + *a_id + " recorded " +
                                         a_records[0].hash.substr(0, 19) + ", current repo wants " +
                                         b_hash.substr(0, 19) + "\n");
  EXPECT_FALSE(fs::exists(b / "jov.toml"));
  EXPECT_FALSE(fs::exists(b / "jov.lock"));
  EXPECT_EQ(slurp(installed), "# s1 of A\n");
  EXPECT_EQ(slurp(claims), claims_before);
  ProcessResult status = sandbox.run_in(a, {"status"});
  EXPECT_NE(status.out.find("Everything is up to date"), std::string::npos) << status.out << status.err;
  ProcessResult synced = sandbox.run_in(a, {"sync"});
  EXPECT_EQ(synced.status, 0) << synced.err;
}

// An add claims only what it installs: A and B declare the global skill `small` and B synced last, so B holds it.
// A's add of a local skill leaves the claims file as it was; A's global add of another skill claims that skill
// alone.
TEST(SharedGlobalInstallE2E, AnAddClaimsOnlyWhatItInstalls) {
  JovSandbox sandbox;
  const fs::path a = sandbox.project();
  const fs::path b = sandbox.root() / "b";
  for (const fs::path& dir : {a, b}) {
    spill(dir / "jov.toml", "[skills]\nsmall = { path = \"src/small\", scope = \"global\" }\n");
    spill(dir / "src/small/SKILL.md", "# small\n");
    ProcessResult synced = sandbox.run_in(dir, {"sync"});
    ASSERT_EQ(synced.status, 0) << synced.err;
  }
  spill(a / "src/x/SKILL.md", "# x\n");
  spill(a / "src/y/SKILL.md", "# y\n");
  const fs::path claims = sandbox.home() / ".vestrel/jov.lock";
  const std::string claims_before = slurp(claims);
  auto a_id = project_claim_id(a);
  auto b_id = project_claim_id(b);
  ASSERT_TRUE(a_id && b_id);

  ProcessResult local = sandbox.run_in(a, {"add", "./src/x", "--skill"});
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(slurp(claims), claims_before);

  ProcessResult global = sandbox.run_in(a, {"add", "./src/y", "--skill", "--scope", "global"});
  ASSERT_EQ(global.status, 0) << global.err;
  std::vector<std::pair<std::string, std::string>> owners;
  for (const GlobalClaimRecord& claim : read_claims(sandbox)) owners.emplace_back(claim.record.name, claim.claimed_by);
  EXPECT_EQ(owners, (std::vector<std::pair<std::string, std::string>>{{"small", *b_id}, {"y", *a_id}}));
  ProcessResult doctor = sandbox.run_in(b, {"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
}

// A promote checks only the asset it moves: B has taken over the claim of the global skill s1 and installed other
// content there, which A's full check would refuse; A's promote of its local skill z goes ahead, installs z alone
// and claims z alone, and B's s1 stays as B installed it.
TEST(SharedGlobalInstallE2E, APromoteChecksOnlyTheAssetItMoves) {
  JovSandbox sandbox;
  const fs::path a = sandbox.project();
  const fs::path b = sandbox.root() / "b";
  for (const fs::path& dir : {a, b}) {
    spill(dir / "jov.toml", "[skills]\ns1 = { path = \"src/s1\", scope = \"global\" }\n");
    spill(dir / "src/s1/SKILL.md", "# s1\n");
    ASSERT_EQ(sandbox.run_in(dir, {"sync"}).status, 0);
  }
  // B holds the claim now; it changes its skill and installs that.
  spill(b / "src/s1/SKILL.md", "# s1 of B\n");
  ProcessResult b_synced = sandbox.run_in(b, {"sync"});
  ASSERT_EQ(b_synced.status, 0) << b_synced.err;
  const fs::path s1 = sandbox.home() / ".vestrel/skills/s1/SKILL.md";
  ASSERT_EQ(slurp(s1), "# s1 of B\n");
  auto a_id = project_claim_id(a);
  auto b_id = project_claim_id(b);
  ASSERT_TRUE(a_id && b_id);
  // A full check in A meets B's other content: that is what a sync of A refuses.
  ProcessResult a_sync = sandbox.run_in(a, {"sync"});
  ASSERT_EQ(a_sync.status, 1) << a_sync.err;
  ASSERT_NE(a_sync.err.find("global install conflict for s1"), std::string::npos) << a_sync.err;

  spill(a / "z/SKILL.md", "# z\n");
  ProcessResult added = sandbox.run_in(a, {"add", "./z", "--skill"});
  ASSERT_EQ(added.status, 0) << added.err;
  ProcessResult promoted = sandbox.run_in(a, {"promote", "z", "--skill"});
  ASSERT_EQ(promoted.status, 0) << promoted.err;
  EXPECT_EQ(promoted.out, "\u2713 moved skill 'z' from local to global scope\n");
  EXPECT_EQ(slurp(sandbox.home() / ".vestrel/skills/z/SKILL.md"), "# z\n");
  EXPECT_FALSE(fs::exists(a / ".tarnel/skills/z"));
  EXPECT_EQ(slurp(s1), "# s1 of B\n");
  std::vector<std::pair<std::string, std::string>> owners;
  for (const GlobalClaimRecord& claim : read_claims(sandbox)) owners.emplace_back(claim.record.name, claim.claimed_by);
  EXPECT_EQ(owners, (std::vector<std::pair<std::string, std::string>>{{"s1", *b_id}, {"z", *a_id}}));
  ProcessResult doctor = sandbox.run_in(b, {"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
}

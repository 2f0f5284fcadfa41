// `jov sync` end to end against the fake code host and the fake host CLI: a fresh clone installed by group and
// scope, a second run that changes nothing on disk, stale installs removed, delegated plug-ins, the claims, and
// `--frozen` with its checks before anything is installed.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/digest.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "support/expect.hpp"
#include "support/fake_code_host.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"

using namespace jov::core;
using jov::test::FakeCodeHost;
using jov::test::FakeHostHome;
using jov::test::FakeVestrel;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::without_progress;
namespace fs = std::filesystem;

namespace {

// The one commit that `main` of acme/assets resolves to on the fake host; every manifest URL
// points at that branch, and the conflict test expects this id back as what the current repo
// wants.
const std::string kSha = "1111111111222222222233333333334444444444";
// What every sync prints first when the manifest declares no plug-ins; only the plug-in test
// expects other counts.
const std::string kSummary = "Plugins: 0 installed \u00b7 0 removed \u00b7 0 updated \u00b7 0 failed\n";
// The closing line of a sync that resolves and writes jov.lock; a frozen run ends with "synced
// from jov.lock" instead.
const std::string kSynced = "\u2713 synced and wrote jov.lock\n";

// Every file below a directory (links not followed) with its bytes.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A directory that was never created gives an empty map, so a case that installs nothing in a
  // scope can compare against {}.
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).generic_string()] = jov::test::slurp(it->path());
  return out;
}

// Modification and change times of every file below the directories, in nanoseconds.
std::map<std::string, std::pair<long long, long long>> times_below(const std::vector<fs::path>& dirs) {
  std::map<std::string, std::pair<long long, long long>> out;
  for (const auto& dir : dirs) {
    // A missing directory adds nothing, so a snapshot can be taken before `.vscode` or the global
    // root exists.
    if (!fs::exists(dir)) continue;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      // lstat reads the entry itself rather than a link's target; the keys are full path strings,
      // which is why callers erase the claims file by `(global() / "jov.lock").string()`.
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      // Seconds and nanoseconds are folded into one count, e.g. 2 s and 5 ns give 2000000005. The
      // change time is kept beside the modification time, so a file rewritten with its old bytes,
      // or touched only in its metadata, still compares as changed.
      out[it->path().string()] = {st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                                  st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
    }
  }
  return out;
}

// review and the agent default to local scope and shared is global; writer is declared only in
// group docs, while reviewer is also declared there, so its record carries both groups. The
// instruction's path is installed as instructions/style.instructions.md, and the http server goes
// into .vscode/mcp.json.
const char* kManifest = R"(
[skills]
review = "https://tarnel.com/acme/assets/tree/main/skills/review"
shared = { url = "https://tarnel.com/acme/assets/tree/main/skills/shared", scope = "global" }

[agents]
reviewer = "https://tarnel.com/acme/assets/blob/main/agents/reviewer.agent.md"

[mcps]
docs = { type = "http", url = "https://mcp.example.com/docs" }

[instructions]
style = { path = "docs/style.md" }

[groups.docs.skills]
writer = "https://tarnel.com/acme/assets/tree/main/skills/writer"

[groups.docs.agents]
reviewer = "https://tarnel.com/acme/assets/blob/main/agents/reviewer.agent.md"
)";

// Each test gets its own sandbox, code host, host CLI and host home, so nothing installed or
// recorded leaks from one test into the next.
class SyncE2E : public ::testing::Test {
 protected:
  JovSandbox sandbox;
  FakeCodeHost host;
  // The fake host CLI lives below the sandbox root; SetUp points JOV_VESTREL_BIN at it so every
  // plug-in install or uninstall reaches it and is recorded in `calls()`.
  FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
  FakeHostHome host_home{sandbox.home()};

  void SetUp() override {
    // The user config comes from the fake host, so jov's requests reach it; it is written before
    // any jov run.
    sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    // Registering the commit, the licence and the tree before the manifest means the first sync of
    // any test can resolve every URL in kManifest.
    host.add_commit("acme", "assets", "main", kSha);
    host.set_license("acme", "assets", kSha, R"({"license": {"spdx_id": "MIT"}})");
    serve({});
    sandbox.write_file("LICENSE", "MIT License\n");
    sandbox.write_file("docs/style.md", "Be brief.");
    sandbox.write_file("jov.toml", kManifest);
  }

  // The repository's files, with some replaced.
  void serve(const std::map<std::string, std::string>& changed) {
    std::map<std::string, std::string> files = {{"skills/review/SKILL.md", "# review"},
                                                {"skills/review/refs/deep/notes.md", "notes"},
                                                {"skills/shared/SKILL.md", "# shared"},
                                                {"skills/writer/SKILL.md", "# writer"},
                                                {"agents/reviewer.agent.md", "reviewer"}};
    // A changed path replaces the default text, and a path not in the defaults is added.
    for (const auto& [path, text] : changed) files[path] = text;
    host.add_tree("acme", "assets", kSha, files);
  }

  fs::path local() const { return sandbox.project() / ".tarnel"; }
  // Global installs go below the home's .vestrel, whose jov.lock holds the claims rather than an
  // installed asset.
  fs::path global() const { return sandbox.home() / ".vestrel"; }
  std::string lock_text() const { return sandbox.read_file("jov.lock"); }
  LockfileDocument lockfile() const {
    auto doc = load_lockfile(sandbox.project() / "jov.lock");
    EXPECT_TRUE(jov::test::is_ok(doc));
    // When loading fails, the expectation records the failure and an empty document is returned,
    // so the test goes on and its count checks fail too.
    return doc ? *doc : LockfileDocument{};
  }
  // Canonical because the claims compare against the project path as jov records it, which may
  // differ from the sandbox's spelling of it.
  std::string canonical_project() const { return fs::canonical(sandbox.project()).string(); }
};

}  // namespace

TEST_F(SyncE2E, FreshCloneInstallsWhatGroupAndScopeSelect) {
  // What any selection that includes local scope installs, whatever group is chosen; the writer
  // skill is added only when docs is selected.
  const std::map<std::string, std::string> everywhere_local = {
      {"skills/review/SKILL.md", "# review"},
      {"skills/review/refs/deep/notes.md", "notes"},
      {"agents/reviewer.agent.md", "reviewer"},
      {"instructions/style.instructions.md", "Be brief."}};
  // Both maps are taken by value, and insert keeps a key already present, so the base entries win
  // over duplicates.
  auto with = [](std::map<std::string, std::string> base, std::map<std::string, std::string> more) {
    base.insert(more.begin(), more.end());
    return base;
  };
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;  // NAME=value
    std::map<std::string, std::string> local, global;
    // Whether .vscode/mcp.json must exist; the global-only case writes no project MCP file.
    bool local_mcp;
  } cases[] = {
      {{"sync"}, {}, everywhere_local, {{"skills/shared/SKILL.md", "# shared"}}, true},
      {{"sync", "--group", "docs"}, {}, with(everywhere_local, {{"skills/writer/SKILL.md", "# writer"}}),
       {{"skills/shared/SKILL.md", "# shared"}}, true},
      {{"sync"}, {"JOV_AUTO_GROUPS=docs"}, with(everywhere_local, {{"skills/writer/SKILL.md", "# writer"}}),
       {{"skills/shared/SKILL.md", "# shared"}}, true},
      {{"sync", "--scope", "global"}, {}, {}, {{"skills/shared/SKILL.md", "# shared"}}, false},
      {{"sync", "--scope", "local", "--group", "nothing-here"}, {}, everywhere_local, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // Each case starts with no installs, no MCP file and no lock, so one case's output cannot
    // satisfy the next case's checks.
    fs::remove_all(local());
    fs::remove_all(global());
    fs::remove_all(sandbox.project() / ".vscode");
    fs::remove(sandbox.project() / "jov.lock");
    // Each entry is split at its first '=', e.g. "JOV_AUTO_GROUPS=docs" sets JOV_AUTO_GROUPS to
    // "docs"; this case must select writer just as `--group docs` does.
    for (const auto& e : c.env) sandbox.set_env(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));

    ProcessResult r = sandbox.run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kSummary + kSynced);
    EXPECT_EQ(without_progress(r.err), "");
    EXPECT_EQ(files_below(local()), c.local);
    std::map<std::string, std::string> global_files = files_below(global());
    // The claims file is not an installed asset, so it is dropped before comparing.
    global_files.erase("jov.lock");
    EXPECT_EQ(global_files, c.global);
    EXPECT_EQ(fs::exists(sandbox.project() / ".vscode/mcp.json"), c.local_mcp);
    if (c.local_mcp) {
      EXPECT_NE(sandbox.read_file(".vscode/mcp.json").find("\"url\": \"https://mcp.example.com/docs\""),
                std::string::npos);
    }

    // jov.lock covers every declared entry of every group and scope, whatever was selected.
    LockfileDocument doc = lockfile();
    // Three skills (review, shared, writer) and one agent are recorded even when a case installs
    // only one scope or none of the docs group.
    EXPECT_EQ(doc.of(AssetKind::Skill).size(), 3u);
    EXPECT_EQ(doc.of(AssetKind::Agent).size(), 1u);
    EXPECT_EQ(doc.of(AssetKind::Agent)[0].entry.groups, (GroupList{"default", "docs"}));
    // The written lock passes `jov lock --check`, so what sync records agrees with what the lock
    // command checks.
    ProcessResult check = sandbox.run({"lock", "--check"});
    EXPECT_EQ(check.status, 0) << check.err;

    // The global skill is claimed by this project.
    auto claims = load_global_lockfile_at(global() / "jov.lock");
    ASSERT_TRUE(jov::test::is_ok(claims));
    // Only the global skill is claimed; local assets never appear in the claims file.
    ASSERT_EQ(claims->claims.size(), 1u);
    EXPECT_EQ(claims->claims[0].claimed_by, canonical_project());
    EXPECT_EQ(claims->claims[0].record.name, "shared");
    // Unset so a later case in the loop runs without JOV_AUTO_GROUPS.
    for (const auto& e : c.env) sandbox.unset_env(e.substr(0, e.find('=')));
  }
}

TEST_F(SyncE2E, SecondSyncLeavesInstalledFilesAsTheyWere) {
  ProcessResult first = sandbox.run({"sync"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::vector<fs::path> dirs = {local(), global(), sandbox.project() / ".vscode"};
  auto files = files_below(local());
  auto times = times_below(dirs);
  times.erase((global() / "jov.lock").string());  // the claims file holds each record's resolution time
  ASSERT_EQ(times.size(), 6u);  // four local files, the global skill and mcp.json
  const LockfileDocument before = lockfile();

  ProcessResult second = sandbox.run({"sync"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, kSummary + kSynced);
  EXPECT_EQ(files_below(local()), files);
  auto times_after = times_below(dirs);
  times_after.erase((global() / "jov.lock").string());
  // Equal modification and change times for all six files show that the second sync neither
  // rewrote nor replaced any of them.
  EXPECT_EQ(times_after, times);
  // The same revisions and hashes are recorded.
  LockfileDocument after = lockfile();
  // Records are compared by position, so this also requires the second sync to keep the record
  // order.
  for (AssetKind kind : kAllKinds) {
    ASSERT_EQ(after.of(kind).size(), before.of(kind).size());
    for (size_t i = 0; i < after.of(kind).size(); ++i) {
      EXPECT_EQ(after.of(kind)[i].rev, before.of(kind)[i].rev);
      EXPECT_EQ(after.of(kind)[i].hash, before.of(kind)[i].hash);
      EXPECT_EQ(after.of(kind)[i].files, before.of(kind)[i].files);
    }
  }
}

TEST_F(SyncE2E, StaleInstallsAreRemovedAndEmptiedDirectoriesPruned) {
  ASSERT_EQ(sandbox.run({"sync"}).status, 0);
  ASSERT_TRUE(fs::exists(local() / "skills/review/refs/deep/notes.md"));

  // review dropped, the instruction gone too, reviewer moved to global scope; the MCP server dropped.
  sandbox.write_file("jov.toml", R"(
[skills]
shared = { url = "https://tarnel.com/acme/assets/tree/main/skills/shared", scope = "global" }

[agents]
reviewer = { url = "https://tarnel.com/acme/assets/blob/main/agents/reviewer.agent.md", scope = "global" }
)");
  // A user file in .vscode; the later check shows mcp.json is kept with an empty server list.
  sandbox.write_file(".vscode/keep.txt", "mine");
  ProcessResult r = sandbox.run({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSummary + kSynced);
  // Nothing of jov's is left in the project; the boundary (the project root) stays.
  EXPECT_FALSE(fs::exists(local()));
  EXPECT_EQ(sandbox.read_file(".vscode/mcp.json"), "{\n  \"servers\": {}\n}");
  std::map<std::string, std::string> global_files = files_below(global());
  global_files.erase("jov.lock");
  EXPECT_EQ(global_files, (std::map<std::string, std::string>{{"skills/shared/SKILL.md", "# shared"},
                                                              {"agents/reviewer.agent.md", "reviewer"}}));
  EXPECT_TRUE(fs::is_directory(sandbox.project()));

  // A stale asset that another kept asset shares a directory with only loses its own files.
  sandbox.write_file("jov.toml", R"(
[skills]
shared = { url = "https://tarnel.com/acme/assets/tree/main/skills/shared", scope = "global" }
)");
  // reviewer is dropped from global scope while shared stays in the same root: its file and the
  // emptied agents directory go, and the global root itself stays.
  ASSERT_EQ(sandbox.run({"sync"}).status, 0);
  global_files = files_below(global());
  global_files.erase("jov.lock");
  EXPECT_EQ(global_files, (std::map<std::string, std::string>{{"skills/shared/SKILL.md", "# shared"}}));
  EXPECT_FALSE(fs::exists(global() / "agents"));
  EXPECT_TRUE(fs::is_directory(global()));
}

TEST_F(SyncE2E, StaleRemovalKeepsEditedFilesOfUserOwnedAssets) {
  ASSERT_EQ(sandbox.run({"sync"}).status, 0);
  LockfileDocument doc = lockfile();
  // Marking review as user-owned in jov.lock before dropping it from the manifest makes its
  // removal keep files edited since they were recorded.
  for (auto& r : doc.of(AssetKind::Skill))
    if (r.name == "review") r.ownership = AssetOwnership::User;
  ASSERT_TRUE(jov::test::is_ok(save_lockfile(sandbox.project() / "jov.lock", doc)));
  // Only notes.md differs from what was recorded; SKILL.md is unchanged and is expected to be
  // removed.
  sandbox.write_file(".tarnel/skills/review/refs/deep/notes.md", "my notes");
  sandbox.write_file("jov.toml", R"(
[skills]
shared = { url = "https://tarnel.com/acme/assets/tree/main/skills/shared", scope = "global" }
)");
  ProcessResult r = sandbox.run({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files_below(local()), (std::map<std::string, std::string>{{"skills/review/refs/deep/notes.md", "my notes"}}));
  // The one warning of every road that keeps a file, on standard error.
  EXPECT_NE(r.err.find("! left ./.tarnel/skills/review/refs/deep/notes.md in place, changed since jov recorded it\n"),
            std::string::npos)
      << r.err;
  // The warning goes only to standard error; standard output holds the summary lines alone.
  EXPECT_EQ(r.out.find("notes.md"), std::string::npos) << r.out;
}

TEST_F(SyncE2E, OtherServedBytesAreRecordedByANormalSync) {
  ASSERT_EQ(sandbox.run({"sync"}).status, 0);
  // Same commit, other bytes: a normal sync installs and records them rather than failing the way
  // a frozen run would.
  serve({{"skills/review/SKILL.md", "# review, v2"}});
  ProcessResult r = sandbox.run({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sandbox.read_file(".tarnel/skills/review/SKILL.md"), "# review, v2");
  LockfileDocument doc = lockfile();
  const LockfileRecord& review = doc.of(AssetKind::Skill)[0];
  ASSERT_EQ(review.name, "review");
  // Entries are named with the asset name as prefix and hold the file's sha256 in hex.
  EXPECT_EQ(review.files[0], (LockfileFileEntry{"review/SKILL.md", sha256_hex("# review, v2"), false}));
  // The asset hash is the digest of its per-file digests joined in file order: SKILL.md's, then
  // notes.md's.
  EXPECT_EQ(review.hash, sha256_digest(sha256_digest("# review, v2") + sha256_digest("notes")));
  // What jov.lock says now is what the next frozen run finds.
  ProcessResult frozen = sandbox.run({"sync", "--frozen"});
  EXPECT_EQ(frozen.status, 0) << frozen.err;
}

TEST_F(SyncE2E, DelegatedPluginsGoThroughTheHostCli) {
  sandbox.write_file("jov.toml", R"(
[plugins]
alpha = "alpha"
beta = "beta"
)");
  // alpha is already listed by the host, so only beta is installed, giving 1 installed and a
  // single recorded call.
  host_home.write_index(R"({"plugins": [{"name": "alpha", "version": "1.0.0"}]})");
  const std::string both = R"({"plugins": [{"name": "alpha", "version": "1.0.0"},
                                           {"name": "beta", "marketplace": "market", "version": "0.2.0"}]})";
  // The fake install of beta writes an index that lists it with its marketplace and version; the
  // lock takes beta's rev from that version.
  vestrel.on("install", "beta", {.writes = {{".vestrel/plugin-index.json", both}}});
  ProcessResult r = sandbox.run({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Plugins: 1 installed \u00b7 0 removed \u00b7 0 updated \u00b7 0 failed\n" + kSynced);
  EXPECT_EQ(vestrel.calls(), (std::vector<std::vector<std::string>>{{"plugin", "install", "beta"}}));
  LockfileDocument doc = lockfile();
  ASSERT_EQ(doc.of(AssetKind::Plugin).size(), 2u);
  EXPECT_EQ(doc.of(AssetKind::Plugin)[1].name, "beta");
  EXPECT_EQ(doc.of(AssetKind::Plugin)[1].rev, "0.2.0");
  EXPECT_EQ(doc.of(AssetKind::Plugin)[1].scope, Scope::Global);

  // beta dropped from the manifest while the host lists it: uninstalled with its registry; alpha stays.
  sandbox.write_file("jov.toml", "[plugins]\nalpha = \"alpha\"\n");
  // Uninstall is called as name@marketplace, using the marketplace the host index listed for beta.
  vestrel.on("uninstall", "beta@market",
             {.writes = {{".vestrel/plugin-index.json", R"({"plugins": [{"name": "alpha", "version": "1.0.0"}]})"}}});
  // `-v` must add verbose lines to standard error without changing standard output.
  r = sandbox.run({"-v", "sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Plugins: 0 installed \u00b7 1 removed \u00b7 0 updated \u00b7 0 failed\n" + kSynced);
  EXPECT_EQ(vestrel.calls().back(), (std::vector<std::string>{"plugin", "uninstall", "beta@market"}));
  EXPECT_NE(without_progress(r.err).find("[verbose] "), std::string::npos) << r.err;
  EXPECT_EQ(lockfile().of(AssetKind::Plugin).size(), 1u);

  // --scope local never selects a plug-in installed through the host.
  vestrel.on("install", "alpha", {.status = 3});
  fs::remove(host_home.index_path());
  r = sandbox.run({"sync", "--scope", "local"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vestrel.calls().size(), 2u);
}

TEST_F(SyncE2E, AGlobalInstallClaimedByAnotherProjectStopsBeforeAnyChange) {
  ASSERT_EQ(sandbox.run({"sync"}).status, 0);
  const std::string lock_before = lock_text();
  // A claim by another project for shared at another rev and hash, which the next sync must refuse
  // to overwrite.
  GlobalLockfileDocument claims = global_lockfile_document_default();
  LockfileRecord theirs;
  theirs.name = "shared";
  theirs.kind = AssetKind::Skill;
  theirs.scope = Scope::Global;
  theirs.entry.scope = Scope::Global;
  theirs.rev = "0000000000000000000000000000000000000000";
  theirs.hash = sha256_digest("theirs");
  claims.claims.push_back(GlobalClaimRecord{"/work/other-project", theirs});
  ASSERT_TRUE(jov::test::is_ok(save_global_lockfile_at(global() / "jov.lock", claims)));
  const std::string claims_before = jov::test::slurp(global() / "jov.lock");

  // A drop that would remove the local skill, and a change that would reinstall it.
  sandbox.write_file("jov.toml", R"(
[skills]
shared = { url = "https://tarnel.com/acme/assets/tree/main/skills/shared", scope = "global" }
)");
  // With review dropped and changed by hand, the sync would otherwise remove or rewrite it; the
  // conflict must stop the run before either happens.
  sandbox.write_file(".tarnel/skills/review/SKILL.md", "changed by hand");
  auto times = times_below({local(), global()});
  ProcessResult r = sandbox.run({"sync"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_progress(r.err),
            fmt::format("Error: global install conflict for shared (skill): /work/other-project recorded "
                        "0000000000000000000000000000000000000000, current repo wants {}\n",
                        kSha));
  // Unchanged times, files, lock and claims bytes show that the conflict is found before any
  // install, removal or write.
  EXPECT_EQ(times_below({local(), global()}), times);
  EXPECT_EQ(sandbox.read_file(".tarnel/skills/review/SKILL.md"), "changed by hand");
  EXPECT_EQ(lock_text(), lock_before);
  EXPECT_EQ(jov::test::slurp(global() / "jov.lock"), claims_before);
}

TEST_F(SyncE2E, FrozenInstallsExactlyWhatIsLockedAndWritesNoLockfile) {
  ASSERT_EQ(sandbox.run({"lock"}).status, 0);
  const std::string lock = lock_text();
  ProcessResult r = sandbox.run({"sync", "--frozen"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSummary + "\u2713 synced from jov.lock\n");
  // Four local files: review's two, the agent and the instruction.
  EXPECT_EQ(files_below(local()).size(), 4u);
  EXPECT_TRUE(fs::exists(global() / "skills/shared/SKILL.md"));
  EXPECT_TRUE(fs::exists(sandbox.project() / ".vscode/mcp.json"));
  // A frozen run leaves jov.lock byte for byte as it was, while still writing the global claim.
  EXPECT_EQ(lock_text(), lock);
  auto claims = load_global_lockfile_at(global() / "jov.lock");
  ASSERT_TRUE(jov::test::is_ok(claims));
  EXPECT_EQ(claims->claims.size(), 1u);
}

TEST_F(SyncE2E, FrozenRefusesAStaleLockfileOrOtherBytesBeforeInstallingAnything) {
  ASSERT_EQ(sandbox.run({"lock"}).status, 0);
  const std::string lock = lock_text();

  // The manifest changed since the lock: no request at all.
  sandbox.write_file("jov.toml", std::string(kManifest) + "\n[hooks]\nguard = { path = \"docs\" }\n");
  // Cleared so that request_count counts only the frozen run: zero requests shows that the stale
  // lock is refused before anything is fetched.
  host.clear_records();
  ProcessResult r = sandbox.run({"sync", "--frozen"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_progress(r.err), "Error: lock out of date \u2014 run `jov sync`\n");
  EXPECT_EQ(host.request_count(), 0u);

  // The code host now serves other bytes for one file of a skill: the mismatch is found before anything, that
  // asset or any other, is installed.
  sandbox.write_file("jov.toml", kManifest);
  serve({{"skills/review/refs/deep/notes.md", "tampered"}});
  r = sandbox.run({"sync", "--frozen"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_progress(r.err),
            fmt::format("Error: hash mismatch for review (review/refs/deep/notes.md): expected sha256:{}, got "
                        "sha256:{}\n",
                        sha256_hex("notes"), sha256_hex("tampered")));
  // Not even the global skill or the MCP file is written, so every asset's bytes are checked
  // before the first one is installed.
  EXPECT_FALSE(fs::exists(local()));
  EXPECT_FALSE(fs::exists(global()));
  EXPECT_FALSE(fs::exists(sandbox.project() / ".vscode"));
  EXPECT_EQ(lock_text(), lock);
}

TEST_F(SyncE2E, AnUnreadableLockfileStopsBothModesAndKeepsItsBytes) {
  // The empty string stands for a plain sync; `*mode` is false for it, so no extra argument is
  // added.
  for (const char* mode : {"", "--frozen"}) {
    SCOPED_TRACE(mode);
    // An unterminated TOML array, which fails to parse.
    sandbox.write_file("jov.lock", "version = [\n");
    std::vector<std::string> args = {"sync"};
    if (*mode) args.push_back(mode);
    ProcessResult r = sandbox.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(without_progress(r.err).find("Error: parse error in jov.lock"), std::string::npos) << r.err;
    // Neither mode rewrites or replaces the unreadable lock; its bytes are kept as they were.
    EXPECT_EQ(lock_text(), "version = [\n");
    EXPECT_FALSE(fs::exists(local()));
  }
}

// With no manifest at all, sync still succeeds and writes a lock whose every list is empty, and
// installs nothing.
TEST(SyncE2EEmpty, AnEmptyDirectoryWritesAnEmptyLockfile) {
  JovSandbox sandbox;
  fs::create_directories(sandbox.project());
  ProcessResult r = sandbox.run({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSummary + kSynced);
  auto doc = load_lockfile(sandbox.project() / "jov.lock");
  ASSERT_TRUE(jov::test::is_ok(doc));
  for (const auto& list : doc->lists) EXPECT_TRUE(list.empty());
  EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel"));
}

// A sync killed while it writes an installed file (here by the file-size limit, the way an out-of-memory kill or a
// `kill -9` ends it, with no chance to clean up) leaves no temporary file in the install directory.
TEST(SyncE2EKilled, AKillWhileAFileIsWrittenLeavesNoTemporaryBehind) {
  JovSandbox sandbox;
  sandbox.write_file("jov.toml", "[skills]\nbig = { path = \"assets/big\" }\n");
  sandbox.write_file("assets/big/SKILL.md", "# big");
  // A 4 MiB file, four times the 1 MiB file-size limit set below, so writing it must hit the
  // limit.
  sandbox.write_file("assets/big/blob.bin", std::string(size_t{4} << 20, 'x'));

  // The current limits are saved so the test process can restore them right after the run.
  struct rlimit fsize {}, core_size {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &fsize), 0);
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core_size), 0);
  struct rlimit limited = fsize, no_core = core_size;
  // The soft limit is inherited by the process `run` starts; writing past 1 MiB raises SIGXFSZ,
  // whose default action ends the process.
  limited.rlim_cur = rlim_t{1} << 20;
  // SIGXFSZ's default action also dumps core, so core files are turned off for the run.
  no_core.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  ProcessResult r = sandbox.run({"sync"});
  ::setrlimit(RLIMIT_FSIZE, &fsize);
  ::setrlimit(RLIMIT_CORE, &core_size);

  ASSERT_TRUE(r.signaled) << r.status << r.err;
  // Exit status as 128 plus the signal number, the shell convention for a process ended by a
  // signal.
  EXPECT_EQ(r.status, 128 + SIGXFSZ);
  const fs::path install = sandbox.project() / ".tarnel/skills/big";
  ASSERT_TRUE(fs::is_directory(install));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(install)) names.insert(entry.path().filename().string());
  // blob.bin may be missing, but no partial copy or temporary file may remain; only SKILL.md,
  // written before the blob, may be present.
  EXPECT_TRUE(names.empty() || names == std::set<std::string>{"SKILL.md"}) << fmt::format("{}", fmt::join(names, " "));
  // The run ended before any lock was written.
  EXPECT_FALSE(fs::exists(sandbox.project() / "jov.lock"));
}

// The status and doctor checks over real install trees: drift (missing, changed, refused files; combined hash;
// binaries; delegated plug-ins), staleness, unlocked entries, claim problems, and the doctor's fail-fast order.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/host/installer.hpp"
#include "core/project/claims.hpp"
#include "core/resolve/doctor.hpp"
#include "core/resolve/materialize.hpp"
#include "core/resolve/status.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
namespace status_issue {
// gtest uses these PrintTo overloads through argument-dependent lookup, because they sit in the
// issues' own namespace, so a failed EXPECT_EQ on a vector of issues prints each variant with its
// fields instead of raw bytes.
void PrintTo(const Drift& i, std::ostream* os) { *os << "Drift{" << i.name << ", " << i.detail << "}"; }
void PrintTo(const Stale& i, std::ostream* os) { *os << "Stale{" << i.name << ", " << i.locked << ", " << i.wanted << "}"; }
void PrintTo(const Unlocked& i, std::ostream* os) { *os << "Unlocked{" << i.name << "}"; }
void PrintTo(const GlobalState& i, std::ostream* os) { *os << "GlobalState{" << i.name << ", " << i.detail << "}"; }
}  // namespace status_issue
// Prints a finding's fields in the same order the tests write them in brace initialisers (asset,
// location, expected, actual), so a mismatch reads like the expectation.
void PrintTo(const DoctorFinding& f, std::ostream* os) {
  *os << "{" << f.asset << ", " << f.location << ", " << f.expected << ", " << f.actual << "}";
}
}  // namespace jov::core

namespace jov::test {
namespace {

using core::AssetKind;
using core::DoctorFinding;
using core::Scope;
using core::StatusIssue;
namespace si = core::status_issue;

// Expected hashes in reported messages and findings are written in this digest form. By contrast,
// install stores the per-file hashes of a record with sha256_hex.
std::string digest(std::string_view bytes) { return core::sha256_digest(bytes); }

// Each test gets a fresh temporary tree with a project root and a home directory, with HOME
// redirected into it so global installs and home-relative lookups stay inside the tree. The
// manifest, lockfile and claims documents start empty. They are exactly what status() and doctor()
// read, so tests damage the disk or these documents and then call the checks.
class Health : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "project";
    home_ = dir_ / "home";
    fs::create_directories(root_);
    fs::create_directories(home_);
    // Global-scope targets and the host's home files resolve under HOME, so pointing it here keeps
    // every global install and claim lookup inside the temporary tree.
    env_.set("HOME", home_.string());
    // Claims name their project by this canonical path. fs::canonical needs the directory to
    // exist, so this line must follow create_directories.
    me_ = fs::canonical(root_).string();
  }

  fs::path install_dir(AssetKind kind, Scope scope) const {
    // ok unwraps the result of asset_target_dir. Tests use this to find where install wrote the
    // files, so that they can damage or check them.
    return ok(core::asset_target_dir(kind, scope, root_));
  }

  // Installs the files, declares the entry and locks it with the hashes of what was written. Global assets are
  // claimed by this project.
  core::LockfileRecord& install(std::string name, AssetKind kind, Scope scope,
                                const std::vector<std::pair<std::string, std::string>>& files) {
    // The manifest entry and the record's copy of it are identical. A fresh install is therefore
    // never stale, and each test changes only what it means to check.
    core::ManifestEntry entry;
    entry.url = "https://tarnel.com/o/r/tree/main/" + name;
    entry.scope = scope;
    // insert_or_assign lets a test install the same name again after resetting the lockfile,
    // replacing the earlier entry instead of adding a duplicate.
    manifest_.table(kind).insert_or_assign(name, entry);
    core::LockfileRecord r;
    r.name = name;
    r.kind = kind;
    r.scope = scope;
    r.entry = entry;
    // A full 40-character revision. StaleAndUnlockedEntries overwrites it so that it can test
    // prefix matching.
    r.rev = "0123456789abcdef0123456789abcdef01234567";
    std::vector<fs::path> paths;
    for (const auto& [rel, content] : files) {
      // Each file is written under the kind's target directory and recorded by its relative path
      // with its own hash. Paths are collected in the given order for the combined hash below.
      paths.push_back(spill(install_dir(kind, scope) / rel, content));
      r.files.push_back({rel, core::sha256_hex(content), false});
    }
    // With no files there is nothing to hash, so the combined hash falls back to the digest of the
    // name. Otherwise it is computed over the written paths in the order given.
    r.hash = files.empty() ? digest(name) : ok(core::hash_file_set(paths));
    lock_.of(kind).push_back(r);
    // A global record also gets a claim naming this project, so that a fresh global install raises
    // no claim problem.
    if (scope == Scope::Global) claims_.claims.push_back({me_, r});
    // The reference points into the kind's vector in lock_. Tests damage the record through it. A
    // later install of the same kind can reallocate that vector and invalidate the reference.
    return lock_.of(kind).back();
  }

  std::vector<StatusIssue> status() { return ok(core::compute_status(manifest_, lock_, claims_, root_)); }
  // Unlike status, the doctor is never given the manifest. It works from the lockfile and the
  // claims alone, which is why AnEmptyManifestHasNoStatusWhateverIsLocked still gets a doctor
  // finding.
  std::vector<DoctorFinding> doctor(bool fail_fast = false) {
    return ok(core::run_doctor_checks(lock_, claims_, root_, fail_fast));
  }

  TempDir dir_;
  EnvGuard env_;
  fs::path root_, home_;
  std::string me_;
  core::Manifest manifest_;
  core::LockfileDocument lock_ = core::new_lockfile_document();
  core::GlobalLockfileDocument claims_ = core::global_lockfile_document_default();
};

// A local skill with two files and a claimed global agent, left untouched, give no status issue
// and no doctor finding.
TEST_F(Health, CleanInstallInBothScopesHasNoFinding) {
  install("review", AssetKind::Skill, Scope::Local, {{"review/SKILL.md", "# review"}, {"review/notes.md", "n"}});
  install("helper", AssetKind::Agent, Scope::Global, {{"helper.md", "agent"}});
  EXPECT_EQ(status(), std::vector<StatusIssue>{});
  EXPECT_EQ(doctor(), std::vector<DoctorFinding>{});
}

// One local skill of three files, damaged in one way per case; what status and doctor report for it.
TEST_F(Health, InstalledFilesThatDiffer) {
  const fs::path dir = install_dir(AssetKind::Skill, Scope::Local);
  const std::string skill_md = (dir / "review/SKILL.md").string();
  const std::string notes = (dir / "review/notes.md").string();
  const std::string extra = (dir / "review/extra.md").string();
  // h1..h3 are the digests of what install writes for the three files in order. changed is the
  // digest of the content the damage steps write over a file.
  const std::string h1 = digest("# review"), h2 = digest("n"), h3 = digest("x"), changed = digest("changed");
  // Recomputes the combined hash of the three files as they are on disk now. Expected values are
  // built only after the damage, so this matches what the checks compute afterwards.
  auto combined_now = [&] { return ok(core::hash_file_set({skill_md, notes, extra})); };
  struct Expected {
    std::vector<StatusIssue> status;
    std::vector<DoctorFinding> doctor;
  };
  // damage may edit the files on disk, the record, or both. expected runs after damage and
  // receives the damaged record, so it can quote the record's hash as it now stands.
  struct Case {
    std::string what;
    std::function<void(core::LockfileRecord&)> damage;
    std::function<Expected(const core::LockfileRecord&)> expected;
  };
  const std::vector<Case> cases = {
      {"second file missing, third changed: the missing file alone is reported",
       [&](auto&) {
         fs::remove(notes);
         spill(extra, "changed");
       },
       [&](auto&) {
         // The third file was also changed, yet neither status nor doctor reports it: with one
         // file missing, the missing file is the only thing reported. The doctor marks the actual
         // value as "<missing>".
         return Expected{{si::Drift{"review", fmt::format("file missing: {} (expected {})", notes, h2)}},
                         {{"review", notes, h2, "<missing>"}}};
       }},
      {"two of three files changed: status names the first, doctor both and no combined finding",
       [&](auto&) {
         spill(skill_md, "changed");
         spill(extra, "changed");
       },
       [&](auto&) {
         // Status stops at the first mismatching file in record order. The doctor lists every
         // mismatching file and adds no combined-hash finding, even though the combined hash
         // differs as well.
         return Expected{
             {si::Drift{"review", fmt::format("file hash mismatch: {} expected {}, got {}", skill_md, h1, changed)}},
             {{"review", skill_md, h1, changed}, {"review", extra, h3, changed}}};
       }},
      {"files match but the stored combined hash differs", [&](auto& r) { r.hash = digest("other"); },
       [&](auto&) {
         // Every per-file hash still matches, so only the stored combined hash disagrees. The
         // doctor reports that finding against the install directory rather than against a single
         // file.
         return Expected{
             {si::Drift{"review", fmt::format("hash mismatch: expected {}, got {}", digest("other"), combined_now())}},
             {{"review", dir.string(), digest("other"), combined_now()}}};
       }},
      {"without per-file hashes the combined hash alone judges",
       [&](auto& r) {
         // Clearing both the per-file hash and the legacy map leaves no per-file judgement. The
         // changed second file is therefore caught only through the combined hash, reported
         // against the directory.
         for (auto& f : r.files) f.sha256.reset();
         r.file_hashes.clear();
         spill(notes, "changed");
       },
       [&](const core::LockfileRecord& r) {
         return Expected{
             {si::Drift{"review", fmt::format("hash mismatch: expected {}, got {}", r.hash, combined_now())}},
             {{"review", dir.string(), r.hash, combined_now()}}};
       }},
      {"a legacy hash stands in for a missing per-file hash and is shown as stored",
       [&](auto& r) {
         // Only the first file loses its sha256, and the legacy file_hashes map, keyed by relative
         // path, supplies h1 for it. Both reports quote that stored h1 as the expected value.
         r.files[0].sha256.reset();
         r.file_hashes.clear();
         r.file_hashes.insert_or_assign("review/SKILL.md", h1);
         spill(skill_md, "changed");
       },
       [&](auto&) {
         return Expected{
             {si::Drift{"review", fmt::format("file hash mismatch: {} expected {}, got {}", skill_md, h1, changed)}},
             {{"review", skill_md, h1, changed}}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The lockfile and manifest are reset on every pass so that one case's damaged record cannot
    // leak into the next. install rewrites all three files, restoring any that an earlier case
    // removed or changed.
    lock_ = core::new_lockfile_document();
    manifest_ = core::Manifest{};
    auto& r = install("review", AssetKind::Skill, Scope::Local,
                      {{"review/SKILL.md", "# review"}, {"review/notes.md", "n"}, {"review/extra.md", "x"}});
    // The damage runs before expected is built, so hashes such as combined_now() reflect the
    // damaged state.
    c.damage(r);
    const Expected want = c.expected(r);
    EXPECT_EQ(status(), want.status);
    EXPECT_EQ(doctor(), want.doctor);
  }
}

// A link planted in the install tree, at the file or on the way to it, is never followed: the file is reported
// as refused, and what the link points to is not read.
TEST_F(Health, LinksInTheInstallTreeAreRefusedNotFollowed) {
  const fs::path dir = install_dir(AssetKind::Skill, Scope::Local);
  const fs::path outside = dir_ / "outside";
  // The file outside the install tree has the same content as the installed one. If a link were
  // followed, its hash would match and nothing would be reported, so any report proves the link
  // was not followed.
  spill(outside / "SKILL.md", "# review");
  const std::string h1 = digest("# review");
  struct Case {
    std::string what;
    std::function<void()> plant;
    fs::path refused;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the file is a link",
       [&] {
         fs::remove(dir / "review/SKILL.md");
         fs::create_symlink(outside / "SKILL.md", dir / "review/SKILL.md");
       },
       dir / "review/SKILL.md", "is a symbolic link"},
      {"a directory on the way is a link",
       [&] {
         fs::remove_all(dir / "review");
         fs::create_symlink(outside, dir / "review");
       },
       dir / "review", "is a symbolic link"},
      {"the file is a directory",
       [&] {
         fs::remove(dir / "review/SKILL.md");
         fs::create_directories(dir / "review/SKILL.md");
       },
       dir / "review/SKILL.md", "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lock_ = core::new_lockfile_document();
    manifest_ = core::Manifest{};
    // A case may have replaced the review directory with a link, so the whole local install tree
    // is cleared before install writes a real directory again.
    fs::remove_all(root_ / ".tarnel");
    install("review", AssetKind::Skill, Scope::Local, {{"review/SKILL.md", "# review"}});
    c.plant();
    // The refused path is the component found to be a link or a non-file. In the second case that
    // is the review directory itself, not SKILL.md.
    const std::string reason = fmt::format("{} {}", c.refused.string(), c.reason);
    EXPECT_EQ(status(), (std::vector<StatusIssue>{
                            si::Drift{"review", fmt::format("file refused: {} (expected {})", reason, h1)}}));
    // The doctor's location is always the recorded file's path, even when the refused component is
    // a parent directory. The reason is carried inside the actual value.
    EXPECT_EQ(doctor(), (std::vector<DoctorFinding>{
                            {"review", (dir / "review/SKILL.md").string(), h1, "<refused: " + reason + ">"}}));
  }
}

TEST_F(Health, StaleAndUnlockedEntries) {
  auto& r = install("review", AssetKind::Skill, Scope::Local, {{"review/SKILL.md", "# review"}});
  // "abc1234" followed by 33 'f' characters makes a 40-character revision whose first seven
  // characters can serve as a short commit in the first case.
  r.rev = "abc1234" + std::string(33, 'f');
  // A reference into the manifest table, so each case edits the entry status() will read.
  // Dereferencing assumes install already added "review".
  core::ManifestEntry& entry = *manifest_.table(AssetKind::Skill).get("review");
  struct Case {
    std::string what;
    std::function<void(core::ManifestEntry&)> change;
    std::vector<StatusIssue> want;
  };
  const std::vector<Case> cases = {
      {"a short commit that begins the locked one", [](auto& e) { e.rev = "abc1234"; }, {}},
      {"another commit", [](auto& e) { e.rev = "abd1234"; }, {si::Stale{"review", r.rev, "abd1234"}}},
      {"the url changed without a rev", [](auto& e) { e.url = "https://tarnel.com/o/other/tree/main/review"; },
       {si::Stale{"review", r.rev, "(source change)"}}},
      {"only the engine changed", [](auto& e) { e.engine = core::WorkflowEngine::Codex; }, {}},
      {"another scope", [](auto& e) { e.scope = Scope::Global; }, {si::Unlocked{"review"}}},
  };
  // A copy of the entry as installed, restored before every case so that each change is applied on
  // its own.
  const core::ManifestEntry original = entry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    entry = original;
    c.change(entry);
    EXPECT_EQ(status(), c.want);
  }
  // A stale entry is only stale, even when its files are gone too.
  entry = original;
  entry.rev = "abd1234";
  fs::remove_all(root_ / ".tarnel");
  // The files are gone as well, but the only issue is Stale: a stale entry is not also checked for
  // drift.
  EXPECT_EQ(status(), (std::vector<StatusIssue>{si::Stale{"review", r.rev, "abd1234"}}));
  // An entry without any record.
  manifest_.table(AssetKind::Agent).insert_or_assign("helper", core::ManifestEntry{});
  // The review entry is still stale here, so only the last issue is checked. It is the new agent
  // entry, which has no record at all.
  EXPECT_EQ(status().back(), StatusIssue{si::Unlocked{"helper"}});
}

// A plug-in installed through the host has a global record whatever scope its entry declares; it is checked
// against the plug-ins the host lists.
TEST_F(Health, DelegatedPluginIsLookedUpAsGlobalAndCheckedAgainstTheHost) {
  // The entry keeps the local scope it was written with, while the record and its copy of the
  // entry are global. The test shows the record is still found by treating the plug-in as global.
  core::ManifestEntry entry;  // no path, local scope as written
  manifest_.table(AssetKind::Plugin).insert_or_assign("deploy", entry);
  core::LockfileRecord r;
  r.name = "deploy";
  r.kind = AssetKind::Plugin;
  r.scope = Scope::Global;
  r.entry = entry;
  r.entry.scope = Scope::Global;
  r.rev = "1.2.0";
  r.hash = digest("deploy");
  // The plug-in info marks this record as installed through the host. It has no files, so the
  // combined hash is just the digest of the name.
  r.plugin = core::LockedPluginInfo{"market", "1.2.0", std::nullopt, std::nullopt};
  lock_.of(AssetKind::Plugin).push_back(r);
  // Claimed by this project, so that no claim problem hides or adds to the drift being tested.
  claims_.claims.push_back({me_, r});

  // The host lists no such plug-in yet, so status reports drift naming the host.
  EXPECT_EQ(status(), (std::vector<StatusIssue>{
                          si::Drift{"deploy", "delegated plugin missing: deploy is not installed in Vestrel"}}));
  // A marker file under the host's plugins directory in HOME is enough for the host listing to
  // contain the plug-in, and status becomes clean.
  spill(home_ / ".vestrel/plugins/deploy.installed", "");
  EXPECT_EQ(status(), std::vector<StatusIssue>{});
  // The doctor has nothing to verify for it.
  EXPECT_EQ(doctor(), std::vector<DoctorFinding>{});
}

TEST_F(Health, McpBinaryIsCheckedInsteadOfItsFiles) {
  // The record still lists a file that is then removed. Once bin_path is set, that file is not
  // checked, which is what later proves the binary replaces the file check.
  auto& r = install("search", AssetKind::Mcp, Scope::Local, {{"gone.json", "{}"}});
  fs::remove(install_dir(AssetKind::Mcp, Scope::Local) / "gone.json");
  const fs::path bin = dir_ / "bin/search";
  r.bin_path = bin;
  // The stored hash becomes the expected digest of the binary's content, "binary".
  r.hash = digest("binary");
  // With no binary on disk, status reports it as not found, and the doctor gives its path as the
  // location with "<missing>" as the actual value.
  EXPECT_EQ(status(), (std::vector<StatusIssue>{si::Drift{"search", "binary not found: " + bin.string()}}));
  EXPECT_EQ(doctor(), (std::vector<DoctorFinding>{{"search", bin.string(), r.hash, "<missing>"}}));
  // Content whose digest matches gives a clean status even though gone.json is still missing.
  spill(bin, "binary");
  EXPECT_EQ(status(), std::vector<StatusIssue>{});
  // Any other content makes both checks report the digest of what is on disk now.
  spill(bin, "patched");
  EXPECT_EQ(status(), (std::vector<StatusIssue>{si::Drift{
                          "search", fmt::format("binary hash mismatch: expected {}, got {}", r.hash, digest("patched"))}}));
  EXPECT_EQ(doctor(), (std::vector<DoctorFinding>{{"search", bin.string(), r.hash, digest("patched")}}));
}

TEST_F(Health, ClaimProblemsOfGlobalAssets) {
  install("helper", AssetKind::Agent, Scope::Global, {{"helper.md", "agent"}});
  // A copy of the record taken before any claim changes, used only to build the expected strings.
  const core::LockfileRecord record = lock_.of(AssetKind::Agent)[0];
  struct Case {
    std::string what;
    std::function<void(std::vector<core::GlobalClaimRecord>&)> change;
    std::string status_detail;
    std::string expected, actual;
  };
  const std::vector<Case> cases = {
      {"no claim", [](auto& c) { c.clear(); }, "missing machine-local claim in ~/.vestrel/jov.lock",
       "claimed by current repository", "<missing>"},
      {"claimed by another project", [](auto& c) { c[0].claimed_by = "/work/other"; },
       "machine-local claim currently belongs to /work/other", "claimed by current repository", "/work/other"},
      {"recorded at another revision",
       [](auto& c) {
         c[0].claimed_by = "/work/other";
         c[0].record.rev = "9.9.9";
       },
       "machine-local claim from /work/other records revision 9.9.9 with hash " + record.hash,
       fmt::format("rev {} / {}", record.rev, record.hash), fmt::format("rev 9.9.9 / {} (/work/other)", record.hash)},
  };
  // The claims as installed are restored before every case, so that each change starts from the
  // single matching claim.
  const auto original = claims_.claims;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    claims_.claims = original;
    c.change(claims_.claims);
    EXPECT_EQ(status(), (std::vector<StatusIssue>{si::GlobalState{"helper", c.status_detail}}));
    EXPECT_EQ(doctor(), (std::vector<DoctorFinding>{{"helper", "~/.vestrel/jov.lock", c.expected, c.actual}}));
  }
  // Drift wins over a claim problem.
  claims_.claims.clear();
  fs::remove(install_dir(AssetKind::Agent, Scope::Global) / "helper.md");
  ASSERT_EQ(status().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<si::Drift>(status()[0]));
}

TEST_F(Health, DoctorFailFastStopsAfterTheFirstDamagedAsset) {
  // Skill "a" gets two changed files, "b" loses its only file, and the global agent "g" loses its
  // claim. In all, that makes four findings: a's two, b's one and g's claim.
  install("a", AssetKind::Skill, Scope::Local, {{"a/one.md", "1"}, {"a/two.md", "2"}});
  install("b", AssetKind::Skill, Scope::Local, {{"b/one.md", "1"}});
  install("g", AssetKind::Agent, Scope::Global, {{"g.md", "g"}});
  claims_.claims.clear();
  const fs::path dir = install_dir(AssetKind::Skill, Scope::Local);
  spill(dir / "a/one.md", "x");
  spill(dir / "a/two.md", "y");
  fs::remove(dir / "b/one.md");
  const std::vector<DoctorFinding> all = doctor(false);
  // The claim finding comes last. Findings from the records are listed before findings from the
  // claims.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2], (DoctorFinding{"b", (dir / "b/one.md").string(), digest("1"), "<missing>"}));
  EXPECT_EQ(all[3].location, "~/.vestrel/jov.lock");
  const std::vector<DoctorFinding> fast = doctor(true);
  // Fail-fast keeps both of a's findings and then stops. It ends after the first damaged asset,
  // not after the first finding.
  EXPECT_EQ(fast, std::vector<DoctorFinding>(all.begin(), all.begin() + 2));

  // With the records clean, fail-fast stops after the first claim finding.
  lock_ = core::new_lockfile_document();
  install("g", AssetKind::Agent, Scope::Global, {{"g.md", "g"}});
  install("h", AssetKind::Agent, Scope::Global, {{"h.md", "h"}});
  claims_.claims.clear();
  // Two unclaimed global records give two claim findings. Fail-fast stops after the first.
  EXPECT_EQ(doctor(false).size(), 2u);
  EXPECT_EQ(doctor(true).size(), 1u);
}

TEST_F(Health, AnEmptyManifestHasNoStatusWhateverIsLocked) {
  install("review", AssetKind::Skill, Scope::Local, {{"review/SKILL.md", "# review"}});
  // The installed files are removed and the manifest is emptied. Status has nothing declared to
  // check, while the doctor, working from the lockfile, still reports the missing file.
  fs::remove_all(root_ / ".tarnel");
  manifest_ = core::Manifest{};
  EXPECT_EQ(status(), std::vector<StatusIssue>{});
  EXPECT_EQ(doctor().size(), 1u);
}

}  // namespace
}  // namespace jov::test

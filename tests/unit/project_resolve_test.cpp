// Project resolution over local sources and MCP entries that need no network: records, reuse, ownership,
// ordering, policies and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/host/installed_by_jov.hpp"
#include "core/base/fs.hpp"
#include "core/resolve/materialize.hpp"
#include "core/resolve/mcp_packages.hpp"
#include "core/resolve/project.hpp"
#include "support/temp_env.hpp"
#include "support/expect.hpp"

using namespace jov::core;
using jov::test::slurp;
using jov::test::TempDir;
namespace fs = std::filesystem;

using jov::test::is_ok;

namespace {

// Builds a manifest entry that names only a local path and a scope; the scope defaults to Local,
// and every other field keeps its default.
ManifestEntry local(std::string path, Scope scope = Scope::Local) {
  ManifestEntry e;
  e.path = std::move(path);
  e.scope = scope;
  return e;
}

// Builds an MCP entry from a transport and an optional pinned revision. It sets no path, so
// resolution has to take the source from the transport.
ManifestEntry mcp(McpTransport transport, std::optional<std::string> rev = std::nullopt) {
  ManifestEntry e;
  e.transport = std::move(transport);
  e.rev = std::move(rev);
  return e;
}

// A project directory with its own HOME (global installs land there) and an HTTP client that is never used.
class Resolve : public ::testing::Test {
 protected:
  // Holds both the project directory and the home directory that SetUp points HOME at.
  TempDir dir;
  Settings settings;
  SourceRules sources;
  // Every context gets this client, although the tests below only use sources that need no
  // request.
  HttpClient client = *HttpClient::build("jov-cli/0.2.2", 5);
  std::string old_home;

  // HOME is redirected into the temporary directory so that global-scope resolution and installs
  // land inside it. The old value is saved for TearDown.
  void SetUp() override {
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    fs::create_directories(dir.path() / "proj");
  }
  // A HOME that was unset before the test comes back set to an empty string, not unset.
  void TearDown() override { ::setenv("HOME", old_home.c_str(), 1); }

  fs::path root() const { return dir.path() / "proj"; }
  // Settings and sources are read here on every call. A test can therefore change a licence policy
  // or add a source rule, then call context() again, and the next resolution sees the change.
  ResolveContext context() const { return ResolveContext{client, std::nullopt, nullptr, root(), settings, sources}; }
  // Paths are relative to the project root. The ASSERT inside this void helper ends only the
  // helper, not the calling test.
  void write(const std::string& rel, const std::string& text) const {
    ASSERT_TRUE(write_file_atomic(root() / rel, text));
  }
};

}  // namespace

// With no entries, the document still gets version 1 and a generation time no earlier than the
// call, and each per-kind list is empty.
TEST_F(Resolve, EmptyManifestGivesAnEmptyDocument) {
  UtcTime before = utc_now();
  auto doc = resolve_project(Manifest{}, std::nullopt, context());
  ASSERT_TRUE(is_ok(doc));
  EXPECT_EQ(doc->version, 1);
  EXPECT_GE(doc->generated, before);
  for (const auto& list : doc->lists) EXPECT_TRUE(list.empty());
}

// Resolves one asset of each kind from the project directory. It checks install paths, hashes,
// executability, licence detection and plugin sub-assets, and that resolving alone writes nothing
// into .tarnel.
TEST_F(Resolve, LocalAssetsOfEveryFileKind) {
  write("LICENSE", "MIT License\n");
  write("skills/review/SKILL.md", "# review");
  write("skills/review/scripts/run.sh", "#!/bin/sh");
  write("hooks/guard/check.sh", "exit 0");
  write("agents/reviewer.agent.md", "agent");
  write("docs/style.md", "style");
  write("wf/release.md", "wf");
  // The plugin manifest adds ./custom/ as an agents directory, so triage.md is found there beside
  // the conventional agents/ and skills/ entries.
  write("plug/.tarnel/plugin/plugin.json", R"({"agents": ["./custom/"]})");
  write("plug/custom/triage.md", "t");
  write("plug/agents/helper.agent.md", "h");
  write("plug/skills/lint/SKILL.md", "l");

  Manifest m;
  m.table(AssetKind::Skill).insert_or_assign("review", local("skills/review"));
  m.table(AssetKind::Hook).insert_or_assign("guard", local("hooks/guard"));
  m.table(AssetKind::Agent).insert_or_assign("reviewer", local("agents/reviewer.agent.md"));
  m.table(AssetKind::Instruction).insert_or_assign("style", local("docs/style.md"));
  m.table(AssetKind::Workflow).insert_or_assign("release", local("wf/release.md"));
  m.table(AssetKind::Plugin).insert_or_assign("toolkit", local("plug"));

  UtcTime before = utc_now();
  auto doc = resolve_project(m, std::nullopt, context());
  ASSERT_TRUE(is_ok(doc));

  const LockfileRecord& skill = doc->of(AssetKind::Skill).at(0);
  EXPECT_EQ(skill.name, "review");
  EXPECT_EQ(skill.rev, "");
  EXPECT_EQ(skill.resolved, doc->generated);
  EXPECT_GE(skill.resolved, before);
  EXPECT_EQ(skill.ownership, AssetOwnership::Upstream);
  // Install paths are prefixed with the asset name, and SKILL.md sorts before scripts/run.sh.
  ASSERT_EQ(skill.files.size(), 2u);
  EXPECT_EQ(skill.files[0].path, "review/SKILL.md");
  EXPECT_EQ(skill.files[1].path, "review/scripts/run.sh");
  // A skill's .sh script is not marked executable, while the hook below marks its .sh file
  // executable and lists it in the record's executable paths.
  EXPECT_FALSE(skill.files[1].executable);
  EXPECT_EQ(*skill.files[0].sha256, sha256_hex("# review"));
  // The record hash is the digest of the per-file digests joined in file order: here SKILL.md's
  // digest followed by run.sh's.
  EXPECT_EQ(skill.hash, sha256_digest(sha256_digest("# review") + sha256_digest("#!/bin/sh")));
  EXPECT_EQ(*skill.file_hashes.get("review/SKILL.md"), sha256_digest("# review"));
  // This skill has no licence file of its own, and the MIT result comes from the LICENSE written
  // at the project root.
  EXPECT_EQ(skill.license, (LicenseInfo{"MIT", std::nullopt, false}));
  EXPECT_FALSE(skill.git);

  const LockfileRecord& hook = doc->of(AssetKind::Hook).at(0);
  ASSERT_EQ(hook.files.size(), 1u);
  EXPECT_TRUE(hook.files[0].executable);
  EXPECT_EQ(hook.executable, std::vector<fs::path>{"guard/check.sh"});

  EXPECT_EQ(doc->of(AssetKind::Agent).at(0).files.at(0).path, "reviewer.agent.md");
  // An instruction is installed as its asset name plus .instructions.md, not under its source file
  // name.
  EXPECT_EQ(doc->of(AssetKind::Instruction).at(0).files.at(0).path, "style.instructions.md");
  const LockfileRecord& wf = doc->of(AssetKind::Workflow).at(0);
  // The workflow's compiled output is recorded as its name plus .lock.yml.
  EXPECT_EQ(wf.compiled_path, fs::path("release.lock.yml"));

  const LockfileRecord& plugin = doc->of(AssetKind::Plugin).at(0);
  // The expected sub-assets list the two agents (helper before triage) and then the skill. Each
  // path is prefixed with the plugin's name, and each is owned by the parent.
  std::vector<SubAsset> subs = {{"helper", AssetKind::Agent, "toolkit/agents/helper.agent.md", SubAssetOwnership::Parent},
                                {"triage", AssetKind::Agent, "toolkit/custom/triage.md", SubAssetOwnership::Parent},
                                {"lint", AssetKind::Skill, "toolkit/skills/lint", SubAssetOwnership::Parent}};
  EXPECT_EQ(plugin.sub_assets, subs);

  // Nothing was installed.
  EXPECT_FALSE(fs::exists(root() / ".tarnel"));
}

TEST_F(Resolve, ManyFilesKeepByteOrderInTheRecordAndItsViews) {
  // Written in a scrambled order over nested directories; the record lists them by install path, bytewise.
  const int n = 3'000;
  std::vector<std::pair<std::string, std::string>> want;  // install path, contents
  for (int i = 0; i < n; ++i) {
    // 7919 shares no factor with 3000, so k takes every value from 0 to 2999 exactly once, in
    // scrambled order. For example, i = 1 gives k = 1919.
    int k = (i * 7919) % n;
    // Tracing k = 1919: 1919 % 7 = 1, it is odd and 1919 % 3 = 2, so the path is "d1/S/f1919.md".
    // Uppercase S directories sort before lowercase s ones bytewise.
    std::string rel = "d" + std::to_string(k % 7) + "/" + (k % 2 ? "S" : "s") + "/f" + std::to_string(k) +
                      (k % 3 ? ".md" : ".sh");
    std::string contents = "file " + std::to_string(k);
    fs::create_directories((root() / "many" / rel).parent_path());
    std::ofstream(root() / "many" / rel, std::ios::binary) << contents;
    want.emplace_back("guard/" + rel, contents);
  }
  // Sorting std::string pairs compares paths byte by byte. Every path is distinct, so the contents
  // never decide the order.
  std::sort(want.begin(), want.end());
  // A hook named guard, so every install path starts with guard/ and every .sh file should come
  // back executable.
  auto r = resolve_asset(context(), std::nullopt, "guard", local("many"), utc_now(), AssetKind::Hook);
  ASSERT_TRUE(r) << r.error().message();
  const LockfileRecord& rec = r->record;
  ASSERT_EQ(rec.files.size(), want.size());
  ASSERT_EQ(rec.file_hashes.size(), want.size());
  std::string digests;
  std::vector<fs::path> executable;
  // The file_hashes view is walked in step with the files, so it must iterate in the same byte
  // order.
  auto view = rec.file_hashes.begin();
  for (size_t i = 0; i < want.size(); ++i, ++view) {
    const auto& [path, contents] = want[i];
    std::string digest = sha256_digest(contents);
    digests += digest;
    bool script = path.ends_with(".sh");
    if (script) executable.push_back(path);
    EXPECT_EQ(rec.files[i].path, path);
    // The file entry holds the digest without its first seven characters, while file_hashes holds
    // the full digest string.
    EXPECT_EQ(rec.files[i].sha256, digest.substr(7)) << path;
    EXPECT_EQ(rec.files[i].executable, script) << path;
    EXPECT_EQ(view->first, path);
    EXPECT_EQ(view->second, digest);
  }
  EXPECT_EQ(rec.executable, executable);
  // Same rule as a small asset: the full digests are concatenated in sorted path order and
  // digested again.
  EXPECT_EQ(rec.hash, sha256_digest(digests));
  // Looking up a path from the middle of the sorted list checks keyed access as well as iteration.
  EXPECT_EQ(*rec.file_hashes.get(want[n / 2].first), sha256_digest(want[n / 2].second));
}

// The manifest declares b before a, and the records keep that order rather than sorting by name.
TEST_F(Resolve, RecordsFollowDeclarationOrderAndTheFirstErrorStops) {
  write("b.md", "b");
  write("a.md", "a");
  Manifest m;
  m.table(AssetKind::Agent).insert_or_assign("b", local("b.md"));
  m.table(AssetKind::Agent).insert_or_assign("a", local("a.md"));
  auto doc = resolve_project(m, std::nullopt, context());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->of(AssetKind::Agent)[0].name, "b");
  EXPECT_EQ(doc->of(AssetKind::Agent)[1].name, "a");

  // Two unresolvable entries are appended. Only the first one's path appears in the error, so
  // resolution stops at the first failure.
  m.table(AssetKind::Agent).insert_or_assign("gone", local("missing/x.md"));
  m.table(AssetKind::Agent).insert_or_assign("also-gone", local("missing/y.md"));
  auto failed = resolve_project(m, std::nullopt, context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid asset source `missing/x.md`: local asset path no longer exists");
}

TEST_F(Resolve, ReuseKeepsUnchangedRecordsAndResolvesChangedOnes) {
  write("s/SKILL.md", "v1");
  write("t/SKILL.md", "t1");
  Manifest m;
  m.table(AssetKind::Skill).insert_or_assign("s", local("s"));
  m.table(AssetKind::Skill).insert_or_assign("t", local("t"));
  auto first = resolve_project(m, std::nullopt, context());
  ASSERT_TRUE(first);

  // A local source is read again: one whose files changed gets a new record, an unchanged one keeps its record
  // (hash and resolution time).
  write("s/SKILL.md", "v2");
  // "t/.//" names the same directory as "t", so t's entry still matches its previous record and is
  // reused.
  m.table(AssetKind::Skill).get("t")->path = "t/.//";  // the same path written differently: still unchanged
  auto second = resolve_project(m, *first, context());
  ASSERT_TRUE(second);
  EXPECT_NE(second->of(AssetKind::Skill)[0].hash, first->of(AssetKind::Skill)[0].hash);
  // Whole-record equality covers the hash and the resolution time, so t was reused, not resolved
  // again.
  EXPECT_EQ(second->of(AssetKind::Skill)[1], first->of(AssetKind::Skill)[1]);

  // s is resolved against the first document again; its record now carries the Global scope.
  m.table(AssetKind::Skill).get("s")->scope = Scope::Global;
  auto third = resolve_project(m, *first, context());
  ASSERT_TRUE(third);
  EXPECT_NE(third->of(AssetKind::Skill)[0].hash, first->of(AssetKind::Skill)[0].hash);
  EXPECT_EQ(third->of(AssetKind::Skill)[0].scope, Scope::Global);
}

// Checks that moving file lists out of a donor document gives the same result as copying them.
// Freshly resolved assets report their files separately.
TEST_F(Resolve, MovingTheFileListsOfReusedRecordsGivesTheSameDocument) {
  write("s/SKILL.md", "s1");
  write("s/refs/notes.md", "notes");
  write("t/SKILL.md", "t1");
  write("h/run.sh", "echo");
  Manifest m;
  m.table(AssetKind::Skill).insert_or_assign("s", local("s"));
  m.table(AssetKind::Skill).insert_or_assign("t", local("t"));
  m.table(AssetKind::Hook).insert_or_assign("h", local("h"));
  auto first = resolve_project(m, std::nullopt, context());
  ASSERT_TRUE(first);
  // Marking s as User-owned in the previous document checks that reuse by moving carries ownership
  // over just as copying does.
  first->of(AssetKind::Skill)[0].ownership = AssetOwnership::User;

  // s and h are reused; t's entry changed, so it is resolved afresh and its files are handed back.
  write("t2/SKILL.md", "t2");
  m.table(AssetKind::Skill).get("t")->path = "t2";
  // This copying resolution is the baseline the moving one is compared against.
  auto copied = resolve_project(m, *first, context());
  ASSERT_TRUE(copied);
  // The donor is a copy of the first document, because resolve_project_moving_files takes file
  // lists out of it.
  LockfileDocument donor = *first;
  std::vector<FreshAssetFiles> fresh;
  auto moved = resolve_project_moving_files(m, donor, context(), &fresh);
  ASSERT_TRUE(moved);
  // The generation time and t's resolution time differ between the two runs, so they are aligned
  // before the documents are compared whole.
  moved->generated = copied->generated;
  for (AssetKind kind : {AssetKind::Skill, AssetKind::Hook}) {
    auto& list = moved->of(kind);
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].name == "t") list[i].resolved = copied->of(kind)[i].resolved;
  }
  EXPECT_EQ(*moved, *copied);
  EXPECT_EQ(moved->of(AssetKind::Skill)[0].ownership, AssetOwnership::User);
  ASSERT_EQ(moved->of(AssetKind::Hook)[0].executable.size(), 1u);

  // Only t was resolved afresh, and its files come back with install paths under t/.
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].name, "t");
  ASSERT_EQ(fresh[0].files.size(), 1u);
  EXPECT_EQ(fresh[0].files[0].path, "t/SKILL.md");

  // The reused records keep their names, scopes and entries; only their file lists moved.
  const LockfileRecord& s = donor.of(AssetKind::Skill)[0];
  EXPECT_EQ(s.name, "s");
  EXPECT_EQ(s.entry, first->of(AssetKind::Skill)[0].entry);
  // s was reused, so its file list was moved out of the donor and is left empty. Its name and
  // entry stay.
  EXPECT_TRUE(s.files.empty());
  // t did not match its previous record, so its donor record is left untouched.
  EXPECT_EQ(donor.of(AssetKind::Skill)[1], first->of(AssetKind::Skill)[1]);  // t was not reused
}

// Neither previous skill record matches the manifest entry, yet ownership still comes over by
// name. When two previous records share a name, the later one's mark (User) wins over the earlier
// Generated.
TEST_F(Resolve, OwnershipIsCarriedOverTheLastMarkWins) {
  write("s/SKILL.md", "x");
  write("docs/i.md", "i");
  Manifest m;
  m.table(AssetKind::Skill).insert_or_assign("s", local("s"));
  m.table(AssetKind::Instruction).insert_or_assign("i", local("docs/i.md"));
  auto fresh = resolve_project(m, std::nullopt, context());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->of(AssetKind::Instruction)[0].ownership, AssetOwnership::Upstream);

  LockfileDocument previous;
  LockfileRecord a = fresh->of(AssetKind::Skill)[0];
  // A changed path makes the record unusable for reuse while keeping its name.
  a.entry.path = "elsewhere";  // not reusable
  a.ownership = AssetOwnership::Generated;
  LockfileRecord b = a;
  b.scope = Scope::Global;
  b.ownership = AssetOwnership::User;
  previous.of(AssetKind::Skill) = {a, b};
  LockfileRecord instruction = fresh->of(AssetKind::Instruction)[0];
  instruction.entry.path = "docs/other.md";  // resolved again, not reused
  instruction.ownership = AssetOwnership::User;
  previous.of(AssetKind::Instruction) = {instruction};
  auto doc = resolve_project(m, previous, context());
  ASSERT_TRUE(doc);
  // The ownership comes from the previous records, but each entry comes from the manifest, as the
  // two path checks below show.
  EXPECT_EQ(doc->of(AssetKind::Skill)[0].ownership, AssetOwnership::User);
  EXPECT_EQ(doc->of(AssetKind::Instruction)[0].ownership, AssetOwnership::User);
  EXPECT_EQ(doc->of(AssetKind::Instruction)[0].entry.path, "docs/i.md");
  EXPECT_EQ(doc->of(AssetKind::Skill)[0].entry.path, "s");
}

// The project root's LICENSE declares GPL-3.0-only, which both local assets can pick up.
TEST_F(Resolve, PoliciesConflictsAndRefusals) {
  write("LICENSE", "SPDX-License-Identifier: GPL-3.0-only\n");
  write("p/x.md", "x");
  write("s/SKILL.md", "s");
  Manifest m;
  m.table(AssetKind::Skill).insert_or_assign("s", local("s"));
  m.table(AssetKind::Plugin).insert_or_assign("p", local("p"));
  settings.license_policy = LicensePolicy::DenyCopyleft;
  auto denied = resolve_project(m, std::nullopt, context());
  ASSERT_FALSE(denied);
  // The refusal names the plugin entry and the policy by their display names.
  EXPECT_EQ(denied.error().message(),
            "license policy violation for p (plugin): `GPL-3.0-only` is not allowed by `deny-copyleft`");

  // The warning policy lets the same copyleft licence through.
  settings.license_policy = LicensePolicy::WarnCopyleft;
  EXPECT_TRUE(resolve_project(m, std::nullopt, context()));

  // The workflow scope refusal applies whatever the source is; here the source is just an existing
  // file.
  ManifestEntry wf = local("s/SKILL.md", Scope::Global);
  auto global_wf = resolve_asset(context(), std::nullopt, "w", wf, utc_now(), AssetKind::Workflow);
  ASSERT_FALSE(global_wf);
  EXPECT_EQ(global_wf.error().message(),
            "invalid config `scope`: workflow assets are local-only and cannot be installed in global scope");

  // A default entry names neither url nor path and is refused before any source is read.
  auto neither = resolve_asset(context(), std::nullopt, "n", ManifestEntry{}, utc_now(), AssetKind::Skill);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(), "invalid asset source `n`: asset source must define either `url` or `path`");
}

// a.md would be renamed to a.instructions.md, colliding with the existing a.instructions.md, so
// the asset is refused as an invalid source.
TEST_F(Resolve, CollidingInstallPathsAreRefused) {
  write("ins/a.md", "one");
  write("ins/a.instructions.md", "two");
  auto r = resolve_asset(context(), std::nullopt, "rules", local("ins"), utc_now(), AssetKind::Instruction);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<err::InvalidSource>());
  EXPECT_NE(r.error().message().find("would both be installed as `a.instructions.md`"), std::string::npos)
      << r.error().message();
}

TEST_F(Resolve, NamesThatAreNoSingleFileNameAreRefused) {
  write("s/SKILL.md", "s");
  // The three-argument constructor keeps the embedded NUL; a plain literal would stop at it and
  // give "a".
  const std::vector<std::string> bad = {"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), "../../escape"};
  for (AssetKind kind : {AssetKind::Skill, AssetKind::Plugin, AssetKind::Hook, AssetKind::Instruction, AssetKind::Mcp}) {
    // MCP assets get a docker transport, since they take no path. Each kind is checked against
    // every bad name.
    ManifestEntry entry = kind == AssetKind::Mcp ? mcp(McpDocker{"ghcr.io/acme/x:1"}) : local("s");
    for (const auto& name : bad) {
      SCOPED_TRACE(fmt::format("{} `{}`", fmt_asset_kind(kind), name));
      auto fresh = resolve_asset(context(), std::nullopt, name, entry, utc_now(), kind);
      ASSERT_FALSE(fresh);
      EXPECT_EQ(fresh.error().message(),
                fmt::format("invalid asset source `{}`: a {} name must be a single file name: not empty, `.` or `..`, "
                            "and without `/`, `\\` or NUL",
                            name, fmt_asset_kind(kind)));
      // A record of that name already in jov.lock is not reused either.
      LockfileDocument previous;
      LockfileRecord held;
      held.name = name;
      held.kind = kind;
      held.entry = entry;
      previous.of(kind).push_back(held);
      auto reused = resolve_or_reuse_entry(kind, name, entry, previous, utc_now(), context());
      ASSERT_FALSE(reused);
      EXPECT_TRUE(reused.error().is<err::InvalidSource>());
    }
  }
  // No refused name created anything under the project's .tarnel.
  EXPECT_FALSE(fs::exists(root() / ".tarnel"));
  // Agents and workflows are installed under their file names: their names are only keys.
  for (AssetKind kind : {AssetKind::Agent, AssetKind::Workflow}) {
    write("w/x.md", "x");
    auto r = resolve_asset(context(), std::nullopt, "team/x", local("w/x.md"), utc_now(), kind);
    ASSERT_TRUE(is_ok(r));
    EXPECT_EQ(r->record.files.at(0).path, "x.md");
  }
}

// With the replace flag set, resolve_single_entry resolves one entry, puts its record into the
// document and installs its files.
TEST_F(Resolve, SingleEntryUpsertsAndMaterializes) {
  write("s/SKILL.md", "one");
  ManifestEntry e = local("s");
  auto first = resolve_single_entry(e, "s", AssetKind::Skill, std::nullopt, true, context());
  ASSERT_TRUE(is_ok(first));
  // A fresh document takes its generation time from the one record's resolution time.
  EXPECT_EQ(first->generated, first->of(AssetKind::Skill)[0].resolved);
  EXPECT_EQ(slurp(root() / ".tarnel/skills/s/SKILL.md"), "one");

  write("s/SKILL.md", "two");
  auto replaced = resolve_single_entry(e, "s", AssetKind::Skill, *first, true, context());
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->of(AssetKind::Skill).size(), 1u);
  // Replacing a record keeps the previous document's generation time.
  EXPECT_EQ(replaced->generated, first->generated);
  EXPECT_EQ(slurp(root() / ".tarnel/skills/s/SKILL.md"), "two");

  // The replaced record's ownership is not carried over: the new record is upstream and its files are written.
  LockfileDocument marked = *replaced;
  marked.of(AssetKind::Skill)[0].ownership = AssetOwnership::User;
  write("s/SKILL.md", "again");
  auto unmarked = resolve_single_entry(e, "s", AssetKind::Skill, marked, true, context());
  ASSERT_TRUE(unmarked);
  EXPECT_EQ(unmarked->of(AssetKind::Skill).at(0).ownership, AssetOwnership::Upstream);
  EXPECT_EQ(slurp(root() / ".tarnel/skills/s/SKILL.md"), "again");
  // What is on disk is the last install's, which the previous document records.
  write("s/SKILL.md", "two");
  ASSERT_TRUE(resolve_single_entry(e, "s", AssetKind::Skill, *unmarked, true, context()));

  ManifestEntry grouped = e;
  grouped.groups = {"default", "team"};
  // With the flag false, the grouped entry is appended beside the existing record, giving two
  // records named s.
  auto appended = resolve_single_entry(grouped, "s", AssetKind::Skill, *replaced, false, context());
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->of(AssetKind::Skill).size(), 2u);

  // A refused licence leaves no trace.
  write("s/LICENSE", "SPDX-License-Identifier: AGPL-3.0-only");
  settings.license_policy = LicensePolicy::DenyCopyleft;
  write("s/SKILL.md", "three");
  auto refused = resolve_single_entry(e, "s", AssetKind::Skill, *replaced, true, context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(slurp(root() / ".tarnel/skills/s/SKILL.md"), "two");
}

// Each MCP source here either carries its revision or has none to resolve, so no request is made.
TEST_F(Resolve, McpEntriesWithoutNetwork) {
  // Docker pins, an explicit package version and a plain endpoint need no request.
  auto docker = resolve_asset(context(), std::nullopt, "notes", mcp(McpDocker{"ghcr.io/x/notes:1.4", {"-v"}}),
                              utc_now(), AssetKind::Mcp);
  ASSERT_TRUE(is_ok(docker));
  // The docker image tag 1.4 becomes the revision; the ":latest" case below gives an empty one.
  EXPECT_EQ(docker->record.rev, "1.4");
  EXPECT_TRUE(docker->files.empty());
  ASSERT_TRUE(docker->server_entry);
  // The hash is the digest of the rendered server entry dumped with an indent of 2. The asset has
  // no files and no licence.
  EXPECT_EQ(docker->record.hash, sha256_digest(docker->server_entry->dump(2)));
  EXPECT_FALSE(docker->record.license);

  auto latest = resolve_asset(context(), std::nullopt, "n", mcp(McpDocker{"ghcr.io/x/notes:latest", {}}), utc_now(),
                              AssetKind::Mcp);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->record.rev, "");

  auto npx = resolve_asset(context(), std::nullopt, "fs", mcp(McpNpx{"@scope/server", std::nullopt, {"."}}, "1.2.3"),
                           utc_now(), AssetKind::Mcp);
  ASSERT_TRUE(npx);
  EXPECT_EQ(npx->record.rev, "1.2.3");

  // The record keeps the entry as the manifest holds it (the lockfile writer keeps a nested-form endpoint).
  auto http = resolve_asset(context(), std::nullopt, "docs", mcp(McpHttp{"https://mcp.example.com/x"}), utc_now(),
                            AssetKind::Mcp);
  ASSERT_TRUE(http);
  // The endpoint stays inside the transport, so the entry's top-level url stays empty.
  EXPECT_EQ(http->record.entry.url, std::nullopt);
  EXPECT_EQ(http->record.entry.transport, McpTransport(McpHttp{"https://mcp.example.com/x"}));
  EXPECT_EQ(http->record.rev, "");

  // A source rule that rewrites the endpoint changes the rendered entry and the hash, not the record's URL.
  sources.insert_or_assign("mirror", SourceRule{"https://mirror.example.net", std::nullopt, "https://mcp.example.com"});
  auto rewritten = resolve_asset(context(), std::nullopt, "docs", mcp(McpHttp{"https://mcp.example.com/x"}), utc_now(),
                                 AssetKind::Mcp);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->record.entry.transport, McpTransport(McpHttp{"https://mcp.example.com/x"}));
  EXPECT_NE(rewritten->record.hash, http->record.hash);
  // The rendered entry no longer mentions the original host at all.
  EXPECT_EQ(rewritten->server_entry->dump().find("mcp.example.com"), std::string::npos);

  // A binary transport needs an executable path that this network-free resolution does not
  // produce, so it is refused.
  auto binary = resolve_asset(context(), std::nullopt, "b", mcp(McpBinary{"https://x.example/b", "b", {}}),
                              utc_now(), AssetKind::Mcp);
  ASSERT_FALSE(binary);
  EXPECT_NE(binary.error().message().find("binary MCP transport requires a resolved executable path"),
            std::string::npos);

  auto none = resolve_asset(context(), std::nullopt, "x", ManifestEntry{}, utc_now(), AssetKind::Mcp);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid asset source `x`: MCP entries must define a transport");

  // A fixed revision wins over everything.
  auto fixed = resolve_asset(context(), std::string("0.9"), "fs", mcp(McpNpx{"@scope/server", std::nullopt, {}}),
                             utc_now(), AssetKind::Mcp);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->record.rev, "0.9");
}

// Installing a docker MCP asset writes its server entry, under its name, into the project's
// .vscode/mcp.json.
TEST_F(Resolve, McpMaterializationWritesTheServerEntry) {
  auto docker = resolve_asset(context(), std::nullopt, "notes", mcp(McpDocker{"img:2", {}}), utc_now(), AssetKind::Mcp);
  ASSERT_TRUE(docker);
  // The judge is scoped to the project root before installing.
  InstalledByJov judge;
  judge.in_project(root());
  ASSERT_TRUE(materialize_asset(*docker, root(), false, nullptr, judge));
  std::string config = slurp(root() / ".vscode/mcp.json");
  EXPECT_NE(config.find("\"notes\""), std::string::npos) << config;
  EXPECT_NE(config.find("img:2"), std::string::npos) << config;
}

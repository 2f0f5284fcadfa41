#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/fs.hpp"
#include "core/resolve/materialize.hpp"
#include "support/temp_env.hpp"
#include "support/expect.hpp"

using namespace jov::core;
using jov::test::slurp;
using jov::test::TempDir;
namespace fs = std::filesystem;

using jov::test::is_ok;

namespace {

bool is_exec(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0111) == 0111;
}

// Puts a fake `tn` first on PATH for the life of the object. The script logs its arguments, then plays the
// exit status and stderr given in FAKE_TN_EXIT / FAKE_TN_STDERR, and writes FAKE_TN_OUTPUT when set.
struct FakeTn {
  TempDir dir;
  std::string old_path;
  FakeTn() {
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::path script = dir.path() / "tn";
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '%s\\n' \"$@\" > \"$FAKE_TN_LOG\"\n"
                             "if [ -n \"$FAKE_TN_OUTPUT\" ]; then : > \"$FAKE_TN_OUTPUT\"; fi\n"
                             "if [ -n \"$FAKE_TN_STDERR\" ]; then printf '%s' \"$FAKE_TN_STDERR\" >&2; fi\n"
                             "exit \"${FAKE_TN_EXIT:-0}\"\n";
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
    ::setenv("FAKE_TN_LOG", (dir.path() / "log").c_str(), 1);
  }
  ~FakeTn() {
    ::setenv("PATH", old_path.c_str(), 1);
    for (const char* v : {"FAKE_TN_LOG", "FAKE_TN_OUTPUT", "FAKE_TN_STDERR", "FAKE_TN_EXIT"}) ::unsetenv(v);
  }
  std::string log() const { return slurp(dir.path() / "log"); }
};

LockfileRecord record_for(AssetKind kind, const std::vector<AssetFile>& files, const std::string& name = "foo") {
  LockfileRecord r;
  r.name = name;
  r.kind = kind;
  r.files = hash_resolved_files(kind, files).entries;
  r.compiled_path = compiled_workflow_path(kind, files);
  return r;
}

}  // namespace

TEST(MaterializeHash, DigestAndCombinedHash) {
  EXPECT_EQ(sha256_digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_digest("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Files are hashed in byte order of their install paths: "a.md" before "a/b.md" because '.' < '/'.
  std::vector<AssetFile> files = {{"foo/a/b.md", "B"}, {"foo/run.sh", "#!"}, {"foo/a.md", "A"}};
  HashedFiles skill = hash_resolved_files(AssetKind::Skill, files);
  ASSERT_EQ(skill.entries.size(), 3u);
  EXPECT_EQ(skill.entries[0].path, "foo/a.md");
  EXPECT_EQ(skill.entries[1].path, "foo/a/b.md");
  EXPECT_EQ(skill.entries[2].path, "foo/run.sh");
  EXPECT_EQ(*skill.entries[0].sha256, sha256_hex("A"));
  EXPECT_FALSE(skill.entries[2].executable);  // only hooks mark scripts
  std::string expected = sha256_digest(sha256_digest("A") + sha256_digest("B") + sha256_digest("#!"));
  EXPECT_EQ(skill.hash, expected);

  HashedFiles hook = hash_resolved_files(AssetKind::Hook, {{"h/check.sh", "x"}, {"h/check.SH", "y"}});
  EXPECT_EQ(hook.entries[0].path, "h/check.SH");
  EXPECT_FALSE(hook.entries[0].executable);
  EXPECT_TRUE(hook.entries[1].executable);

  // Recomputing from the files on disk gives the same hash.
  TempDir t;
  for (const auto& f : files) ASSERT_TRUE(write_file_atomic(t.path() / f.path, f.contents));
  auto on_disk = hash_file_set({t.path() / "foo/run.sh", t.path() / "foo/a/b.md", t.path() / "foo/a.md"});
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, expected);
  EXPECT_EQ(*hash_file_set({}), sha256_digest(""));
  EXPECT_FALSE(hash_file_set({t.path() / "missing"}));
}

TEST(MaterializeRules, TargetPaths) {
  struct Case {
    AssetKind kind;
    std::string name, path, want;
  };
  const std::vector<Case> cases = {
      {AssetKind::Skill, "foo", "SKILL.md", "foo/SKILL.md"},
      {AssetKind::Plugin, "p", "a/b.md", "p/a/b.md"},
      {AssetKind::Hook, "h", "run.sh", "h/run.sh"},
      {AssetKind::Agent, "a", "x.agent.md", "x.agent.md"},
      {AssetKind::Workflow, "w", "flows/ci.md", "flows/ci.md"},
      {AssetKind::Instruction, "i", "docs/style.md", "docs/style.instructions.md"},
      {AssetKind::Instruction, "i", "review.instructions.md", "review.instructions.md"},
      {AssetKind::Instruction, "i", "notes.txt", "notes.txt.instructions.md"},
      {AssetKind::Instruction, "i", "NOTES.MD", "NOTES.MD.instructions.md"},
      {AssetKind::Instruction, "style", "", "style.instructions.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_target_path(c.kind, c.name, c.path), c.want) << c.path;

  auto compiled = [](AssetKind k, std::vector<AssetFile> f) { return compiled_workflow_path(k, f); };
  EXPECT_EQ(compiled(AssetKind::Workflow, {{"release.md", ""}}), fs::path("release.lock.yml"));
  EXPECT_EQ(compiled(AssetKind::Workflow, {{"flows/ci.workflow.md", ""}}), fs::path("flows/ci.workflow.lock.yml"));
  EXPECT_EQ(compiled(AssetKind::Workflow, {{".hidden", ""}}), fs::path(".hidden.lock.yml"));
  EXPECT_EQ(compiled(AssetKind::Workflow, {}), std::nullopt);
  EXPECT_EQ(compiled(AssetKind::Agent, {{"a.md", ""}}), std::nullopt);

  EXPECT_TRUE(reject_global_workflow(AssetKind::Workflow, Scope::Local));
  EXPECT_TRUE(reject_global_workflow(AssetKind::Skill, Scope::Global));
  auto refused = reject_global_workflow(AssetKind::Workflow, Scope::Global);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid config `scope`: workflow assets are local-only and cannot be installed in global scope");
}

TEST(MaterializeRules, RemoveLockRecords) {
  LockfileDocument doc;
  auto add = [&](std::string name, Scope scope) {
    LockfileRecord r;
    r.name = std::move(name);
    r.kind = AssetKind::Skill;
    r.scope = scope;
    doc.of(AssetKind::Skill).push_back(r);
  };
  add("a", Scope::Local);
  add("b", Scope::Local);
  add("a", Scope::Global);
  LockfileDocument local_only = doc;
  remove_lock_records(local_only, AssetKind::Skill, "a", Scope::Local);
  ASSERT_EQ(local_only.of(AssetKind::Skill).size(), 2u);
  EXPECT_EQ(local_only.of(AssetKind::Skill)[0].name, "b");
  EXPECT_EQ(local_only.of(AssetKind::Skill)[1].scope, Scope::Global);
  remove_lock_records(doc, AssetKind::Skill, "a", std::nullopt);
  ASSERT_EQ(doc.of(AssetKind::Skill).size(), 1u);
  remove_lock_records(doc, AssetKind::Agent, "b", std::nullopt);
  EXPECT_EQ(doc.of(AssetKind::Skill).size(), 1u);
}

TEST(MaterializeWrite, FilesExecBitsAndUserOwnership) {
  TempDir t;
  fs::path target = t.path() / ".tarnel/hooks";
  std::vector<AssetFile> files = {{"guard/scripts/check.sh", "echo hi"}, {"guard/README.md", "doc"}};
  LockfileRecord rec = record_for(AssetKind::Hook, files, "guard");
  ASSERT_TRUE(write_asset_files(rec, files, target, false));
  EXPECT_EQ(slurp(target / "guard/scripts/check.sh"), "echo hi");
  EXPECT_TRUE(is_exec(target / "guard/scripts/check.sh"));
  EXPECT_FALSE(is_exec(target / "guard/README.md"));

  // A user-owned asset keeps its existing files; missing ones are written.
  std::ofstream(target / "guard/README.md") << "mine";
  fs::permissions(target / "guard/scripts/check.sh", fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(target / "guard/scripts/check.sh");
  rec.ownership = AssetOwnership::User;
  std::vector<AssetFile> changed = {{"guard/scripts/check.sh", "new"}, {"guard/README.md", "upstream"}};
  ASSERT_TRUE(write_asset_files(rec, changed, target, false));
  EXPECT_EQ(slurp(target / "guard/README.md"), "mine");
  EXPECT_EQ(slurp(target / "guard/scripts/check.sh"), "new");
}

TEST(MaterializeWrite, RefusesPathsOutsideTheInstallDirectory) {
  TempDir t;
  fs::path target = t.path() / "root/skills";
  for (std::string bad : {"../escape.md", "/abs.md", "foo/../../x.md", ""}) {
    std::vector<AssetFile> files = {{bad, "x"}};
    LockfileRecord rec = record_for(AssetKind::Agent, files);
    auto r = write_asset_files(rec, files, target, false);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_FALSE(fs::exists(t.path() / "root/escape.md"));
  EXPECT_FALSE(fs::exists(t.path() / "x.md"));
}

TEST(MaterializeCompile, RunsTnWithAnArgumentVector) {
  FakeTn tn;
  TempDir t;
  fs::path target = t.path() / ".tarnel/workflows";
  std::vector<AssetFile> files = {{"release notes.md", "# wf"}};
  LockfileRecord rec = record_for(AssetKind::Workflow, files, "release");

  // Not compiled unless asked.
  ASSERT_TRUE(write_asset_files(rec, files, target, false));
  EXPECT_FALSE(fs::exists(tn.dir.path() / "log"));

  ::setenv("FAKE_TN_OUTPUT", (target / "release notes.lock.yml").c_str(), 1);
  auto ok = write_asset_files(rec, files, target, true);
  ASSERT_TRUE(is_ok(ok));
  EXPECT_EQ(tn.log(), "qf\ncompile\n" + (target / "release notes.md").string() + "\n");
}

TEST(MaterializeCompile, Failures) {
  FakeTn tn;
  TempDir t;
  fs::path target = t.path() / "wf";
  std::vector<AssetFile> files = {{"ci.md", "# wf"}};
  LockfileRecord rec = record_for(AssetKind::Workflow, files, "ci");

  ::setenv("FAKE_TN_EXIT", "1", 1);
  ::setenv("FAKE_TN_STDERR", "  bad frontmatter\n", 1);
  auto failed = write_asset_files(rec, files, target, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "workflow compilation failed: bad frontmatter");

  ::setenv("FAKE_TN_EXIT", "0", 1);
  ::unsetenv("FAKE_TN_STDERR");
  auto missing = write_asset_files(rec, files, target, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "workflow compilation failed: `tn qf compile` did not produce " + (target / "ci.lock.yml").string());

  // Without an expected output, exit status 0 is enough.
  rec.compiled_path.reset();
  EXPECT_TRUE(write_asset_files(rec, files, target, true));

  ::setenv("PATH", "/nonexistent-dir", 1);
  auto not_started = write_asset_files(rec, files, target, true);
  ASSERT_FALSE(not_started);
  EXPECT_TRUE(not_started.error().is<err::WorkflowCompileFailed>());
}

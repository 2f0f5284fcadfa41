#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/host/installer.hpp"
#include "core/host/installed_by_jov.hpp"
#include "core/resolve/materialize.hpp"
#include "core/resolve/project.hpp"
#include "core/sources/local_source.hpp"
#include "support/temp_env.hpp"
#include "support/expect.hpp"

using namespace jov::core;
using jov::test::EnvGuard;
using jov::test::slurp;
using jov::test::spill;
using jov::test::TempDir;
namespace fs = std::filesystem;

using jov::test::is_ok;

namespace {

// The one judge of an install into the project at `root`: jov's own records of it name nothing, so only what jov
// itself wrote there (this machine's record) is jov's.
InstalledByJov judge_in(const fs::path& root) {
  InstalledByJov judge;
  judge.in_project(root);
  return judge;
}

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

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every entry below dir with its bytes (files) or its kind (directories, links); links are not followed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) out[rel] = "@" + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "/";
    else out[rel] = slurp(it->path());
  }
  return out;
}

// Sets the process umask for the life of the object.
struct Umask {
  mode_t old;
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
};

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
  const AnchoredDir install{t.path(), {".tarnel", "hooks"}};
  const fs::path target = install.path();
  std::vector<AssetFile> files = {{"guard/scripts/check.sh", "echo hi"}, {"guard/README.md", "doc"}};
  LockfileRecord rec = record_for(AssetKind::Hook, files, "guard");
  ASSERT_TRUE(write_asset_files(rec, files, install, false, nullptr, judge_in(install.anchor)));
  EXPECT_EQ(slurp(target / "guard/scripts/check.sh"), "echo hi");
  EXPECT_TRUE(is_exec(target / "guard/scripts/check.sh"));
  EXPECT_FALSE(is_exec(target / "guard/README.md"));

  // A user-owned asset keeps its existing files; missing ones are written.
  std::ofstream(target / "guard/README.md") << "mine";
  fs::permissions(target / "guard/scripts/check.sh", fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(target / "guard/scripts/check.sh");
  rec.ownership = AssetOwnership::User;
  std::vector<AssetFile> changed = {{"guard/scripts/check.sh", "new"}, {"guard/README.md", "upstream"}};
  ASSERT_TRUE(write_asset_files(rec, changed, install, false, nullptr, judge_in(install.anchor)));
  EXPECT_EQ(slurp(target / "guard/README.md"), "mine");
  EXPECT_EQ(slurp(target / "guard/scripts/check.sh"), "new");
}

TEST(MaterializeWrite, FilesThatAlreadyHoldTheBytesAreNotRewritten) {
  TempDir t;
  const AnchoredDir install{t.path(), {".tarnel", "hooks"}};
  const fs::path target = install.path();
  std::vector<AssetFile> files = {{"guard/run.sh", "exit 0"}, {"guard/README.md", "doc"}};
  LockfileRecord rec = record_for(AssetKind::Hook, files, "guard");
  ASSERT_TRUE(write_asset_files(rec, files, install, false, nullptr, judge_in(install.anchor)));
  auto inode = [&](const char* rel) {
    struct stat st {};
    return ::lstat((target / rel).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto run_inode = inode("guard/run.sh"), readme_inode = inode("guard/README.md");

  // Same bytes and mode: left in place (an atomic rewrite would give a new inode).
  ASSERT_TRUE(write_asset_files(rec, files, install, false, nullptr, judge_in(install.anchor)));
  EXPECT_EQ(inode("guard/run.sh"), run_inode);
  EXPECT_EQ(inode("guard/README.md"), readme_inode);

  // Other bytes of the same length, a lost execute bit, or a link in the file's place: written again.
  std::ofstream(target / "guard/README.md") << "DOC";
  fs::permissions(target / "guard/run.sh", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_asset_files(rec, files, install, false, nullptr, judge_in(install.anchor)));
  EXPECT_EQ(slurp(target / "guard/README.md"), "doc");
  EXPECT_TRUE(is_exec(target / "guard/run.sh"));
  EXPECT_NE(inode("guard/run.sh"), run_inode);
  fs::remove(target / "guard/README.md");
  std::ofstream(t.path() / "elsewhere.md") << "doc";
  fs::create_symlink(t.path() / "elsewhere.md", target / "guard/README.md");
  ASSERT_TRUE(write_asset_files(rec, files, install, false, nullptr, judge_in(install.anchor)));
  EXPECT_FALSE(fs::is_symlink(target / "guard/README.md"));
  EXPECT_EQ(slurp(target / "guard/README.md"), "doc");
}

// A local source's files are copied from where they are, checked against what they hashed to when the source was
// read: a file that changed in between is refused, the installed copy stays as it was and no temporary is left.
TEST(MaterializeWrite, LocalFilesAreStreamedFromTheSourceAndCheckedOnTheWay) {
  TempDir t;
  const std::string big(300 * 1024, 'b');  // larger than one read
  spill(t.path() / "src/guard/run.sh", "exit 0");
  spill(t.path() / "src/guard/big.bin", big);
  const AnchoredDir install{t.path(), {".tarnel", "hooks"}};
  const fs::path target = install.path();
  std::vector<AssetFile> files = jov::test::ok(read_local_asset_files("src/guard", t.path()));
  for (auto& f : files) f.path = "guard/" + f.path;
  LockfileRecord rec = record_for(AssetKind::Hook, files, "guard");
  ASSERT_TRUE(write_asset_files(rec, files, install, false, nullptr, judge_in(install.anchor)));
  EXPECT_EQ(slurp(target / "guard/run.sh"), "exit 0");
  EXPECT_TRUE(is_exec(target / "guard/run.sh"));
  EXPECT_EQ(slurp(target / "guard/big.bin"), big);
  struct stat before {};
  ASSERT_EQ(::lstat((target / "guard/big.bin").c_str(), &before), 0);
  ASSERT_TRUE(write_asset_files(rec, files, install, false, nullptr, judge_in(install.anchor)));  // unchanged: left in place
  struct stat again {};
  ASSERT_EQ(::lstat((target / "guard/big.bin").c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, before.st_ino);

  // Same size, other bytes, after the source was read.
  fs::remove(target / "guard/big.bin");
  spill(t.path() / "src/guard/big.bin", std::string(big.size(), 'c'));
  auto r = write_asset_files(rec, files, install, false, nullptr, judge_in(install.anchor));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().get<err::InvalidSource>());
  EXPECT_NE(r.error().message().find((t.path() / "src/guard/big.bin").string()), std::string::npos)
      << r.error().message();
  EXPECT_EQ(snapshot(target / "guard"), (std::map<std::string, std::string>{{"run.sh", "exit 0"}}));
}

// Installs that share a batch put their files in place only with it, after one flush. An install that fails
// part-way drops what it staged, and the batch still puts in place what the installs before it staged.
TEST(MaterializeWrite, ABatchPutsTheFilesOfManyInstallsInPlaceTogether) {
  TempDir t;
  const AnchoredDir install{t.path(), {".tarnel", "skills"}};
  const fs::path target = install.path();
  auto local_files = [&](const std::string& name) {
    std::vector<AssetFile> files = jov::test::ok(read_local_asset_files("src/" + name, t.path()));
    for (auto& f : files) f.path = name + "/" + f.path;
    return files;
  };
  spill(t.path() / "src/a/SKILL.md", "# a");
  spill(t.path() / "src/a/d/notes.md", "notes of a");
  spill(t.path() / "src/b/SKILL.md", "# b");
  spill(t.path() / "src/b/z.md", "z of b");
  const std::vector<AssetFile> a = local_files("a");
  const std::vector<AssetFile> b = local_files("b");
  // b's last file changes after the source was read: its install fails once its first file is staged.
  spill(t.path() / "src/b/z.md", "Z OF B");

  InstallBatch batch;
  ASSERT_TRUE(is_ok(write_asset_files(record_for(AssetKind::Skill, a, "a"), a, install, false, nullptr,
                                      judge_in(install.anchor), &batch)));
  EXPECT_EQ(snapshot(target / "a"), (std::map<std::string, std::string>{{"d", "/"}}));
  auto failed = write_asset_files(record_for(AssetKind::Skill, b, "b"), b, install, false, nullptr,
                                  judge_in(install.anchor), &batch);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().get<err::InvalidSource>());
  ASSERT_TRUE(is_ok(batch.put_in_place()));
  EXPECT_EQ(snapshot(target / "a"),
            (std::map<std::string, std::string>{{"SKILL.md", "# a"}, {"d", "/"}, {"d/notes.md", "notes of a"}}));
  EXPECT_EQ(snapshot(target / "b"), (std::map<std::string, std::string>{}));
}

TEST(MaterializeWrite, RefusesPathsOutsideTheInstallDirectory) {
  TempDir t;
  const AnchoredDir install{t.path(), {"root", "skills"}};
  for (std::string bad : {"../escape.md", "/abs.md", "foo/../../x.md", ""}) {
    // The good file comes first: the asset is refused before anything of it is written.
    std::vector<AssetFile> files = {{"a-good.md", "x"}, {bad, "x"}};
    LockfileRecord rec = record_for(AssetKind::Agent, files);
    auto r = write_asset_files(rec, files, install, false, nullptr, judge_in(install.anchor));
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_FALSE(fs::exists(t.path() / "root/escape.md"));
  EXPECT_FALSE(fs::exists(t.path() / "x.md"));
  EXPECT_FALSE(fs::exists(t.path() / "root/skills/a-good.md"));
}

TEST(MaterializeCompile, RunsTnWithAnArgumentVector) {
  FakeTn tn;
  TempDir t;
  const AnchoredDir install{t.path(), {".tarnel", "workflows"}};
  const fs::path target = install.path();
  std::vector<AssetFile> files = {{"release notes.md", "# wf"}};
  LockfileRecord rec = record_for(AssetKind::Workflow, files, "release");

  // Not compiled unless asked.
  ASSERT_TRUE(write_asset_files(rec, files, install, false, nullptr, judge_in(install.anchor)));
  EXPECT_FALSE(fs::exists(tn.dir.path() / "log"));

  ::setenv("FAKE_TN_OUTPUT", (target / "release notes.lock.yml").c_str(), 1);
  auto ok = write_asset_files(rec, files, install, true, nullptr, judge_in(install.anchor));
  ASSERT_TRUE(is_ok(ok));
  EXPECT_EQ(tn.log(), "qf\ncompile\n" + (target / "release notes.md").string() + "\n");
}

TEST(MaterializeCompile, Failures) {
  FakeTn tn;
  TempDir t;
  const AnchoredDir install{t.path(), {"wf"}};
  const fs::path target = install.path();
  std::vector<AssetFile> files = {{"ci.md", "# wf"}};
  LockfileRecord rec = record_for(AssetKind::Workflow, files, "ci");

  ::setenv("FAKE_TN_EXIT", "1", 1);
  ::setenv("FAKE_TN_STDERR", "  bad frontmatter\n", 1);
  auto failed = write_asset_files(rec, files, install, true, nullptr, judge_in(install.anchor));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "workflow compilation failed: bad frontmatter");

  ::setenv("FAKE_TN_EXIT", "0", 1);
  ::unsetenv("FAKE_TN_STDERR");
  auto missing = write_asset_files(rec, files, install, true, nullptr, judge_in(install.anchor));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "workflow compilation failed: `tn qf compile` did not produce " + (target / "ci.lock.yml").string());

  // Without an expected output, exit status 0 is enough.
  rec.compiled_path.reset();
  EXPECT_TRUE(write_asset_files(rec, files, install, true, nullptr, judge_in(install.anchor)));

  ::setenv("PATH", "/nonexistent-dir", 1);
  auto not_started = write_asset_files(rec, files, install, true, nullptr, judge_in(install.anchor));
  ASSERT_FALSE(not_started);
  EXPECT_TRUE(not_started.error().is<err::WorkflowCompileFailed>());
}

// A project and a HOME beside an outside directory full of decoys: a link planted anywhere in the install tree must
// neither receive the asset nor let a decoy be overwritten.
TEST(MaterializeWrite, SymbolicLinksInTheInstallTreeAreNeverFollowed) {
  struct Case {
    const char* label;
    Scope scope;
    std::string link;       // relative to the project (local) or HOME (global); points into the outside directory
    std::string points_at;  // relative to the outside directory
    bool refused;           // refused naming the link, or the link replaced by the file
  };
  const std::vector<Case> cases = {
      {"project's .tarnel", Scope::Local, ".tarnel", "", true},
      {"kind directory", Scope::Local, ".tarnel/skills", "", true},
      {"asset directory", Scope::Local, ".tarnel/skills/demo", "", true},
      {"directory below the asset", Scope::Local, ".tarnel/skills/demo/scripts", "", true},
      {"kind directory of the host", Scope::Global, ".vestrel/skills", "", true},
      {"asset directory of the host", Scope::Global, ".vestrel/skills/demo", "", true},
      {"installed file", Scope::Local, ".tarnel/skills/demo/SKILL.md", "decoy.md", false},
      {"installed file", Scope::Global, ".vestrel/skills/demo/SKILL.md", "decoy.md", false},
      {"dangling link at a file", Scope::Local, ".tarnel/skills/demo/scripts/run.sh", "nowhere/run.sh", false},
  };
  ResolvedAsset asset;
  asset.files = {{"demo/SKILL.md", "new skill"}, {"demo/scripts/run.sh", "new script"}};
  asset.record = record_for(AssetKind::Skill, asset.files, "demo");
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} ({})", c.label, c.scope == Scope::Local ? "local" : "global"));
    TempDir t;
    EnvGuard env;
    const fs::path project = t.path() / "project", home = t.path() / "home", outside = t.path() / "outside";
    env.set("HOME", home.string());
    fs::create_directories(project);
    fs::create_directories(home);
    for (auto p : {"decoy.md", "SKILL.md", "demo/SKILL.md", "skills/demo/SKILL.md", "scripts/run.sh"})
      spill(outside / p, "keep");
    const fs::path link = (c.scope == Scope::Local ? project : home) / c.link;
    fs::create_directories(link.parent_path());
    fs::create_symlink(outside / c.points_at, link);
    const auto before = snapshot(outside);

    asset.record.scope = c.scope;
    auto result = materialize_asset(asset, project, false, nullptr, judge_in(project));
    EXPECT_EQ(snapshot(outside), before);
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is<err::Io>());
      EXPECT_NE(result.error().message().find(link.string() + " is a symbolic link"), std::string::npos)
          << result.error().message();
      EXPECT_TRUE(fs::is_symlink(link));
    } else {
      ASSERT_TRUE(is_ok(result));
      fs::path dir = *asset_target_dir(AssetKind::Skill, c.scope, project);
      EXPECT_FALSE(fs::is_symlink(link));
      EXPECT_EQ(slurp(dir / "demo/SKILL.md"), "new skill");
      EXPECT_EQ(slurp(dir / "demo/scripts/run.sh"), "new script");
    }
  }
}

// The host directory itself may be a link the user made: global installs go where it points.
TEST(MaterializeWrite, HostDirectoryTheUserLinkedIsFollowed) {
  TempDir t;
  EnvGuard env;
  env.set("HOME", (t.path() / "home").string());
  fs::create_directories(t.path() / "home");
  fs::create_directories(t.path() / "dotfiles/vestrel");
  fs::create_directory_symlink(t.path() / "dotfiles/vestrel", t.path() / "home/.vestrel");
  ResolvedAsset asset;
  asset.files = {{"demo/SKILL.md", "s"}};
  asset.record = record_for(AssetKind::Skill, asset.files, "demo");
  asset.record.scope = Scope::Global;
  auto r = materialize_asset(asset, t.path() / "project", false, nullptr, judge_in(t.path() / "project"));
  ASSERT_TRUE(is_ok(r));
  EXPECT_EQ(slurp(t.path() / "dotfiles/vestrel/skills/demo/SKILL.md"), "s");
}

// A file that is written again takes the default mode plus the execute bits its record asks for, never the bits of
// the file it replaces.
TEST(MaterializeWrite, ModesComeFromTheRecordNotFromTheReplacedFile) {
  Umask mask(022);
  struct Case {
    const char* label;
    std::optional<mode_t> existing;
    std::string path;  // hooks mark "*.sh" executable
    mode_t want;
  };
  const std::vector<Case> cases = {
      {"executable file rewritten plain", 0755, "h/README.md", 0644},
      {"private file rewritten plain", 0600, "h/README.md", 0644},
      {"plain file rewritten as a script", 0644, "h/run.sh", 0755},
      {"private file rewritten as a script", 0600, "h/run.sh", 0755},
      {"new script", std::nullopt, "h/run.sh", 0755},
      {"new plain file", std::nullopt, "h/README.md", 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    const AnchoredDir install{t.path(), {".tarnel", "hooks"}};
    const fs::path file = install.path() / c.path;
    if (c.existing) {
      spill(file, "old");
      fs::permissions(file, static_cast<fs::perms>(*c.existing));
    }
    std::vector<AssetFile> files = {{c.path, "new"}};
    ASSERT_TRUE(write_asset_files(record_for(AssetKind::Hook, files, "h"), files, install, false, nullptr, judge_in(install.anchor)));
    EXPECT_EQ(slurp(file), "new");
    EXPECT_EQ(mode_of(file), c.want);
  }
}

// Many files in nested directories, given in no particular order, are all written with their bytes and modes; a
// second run leaves every one in place; a file that can't be put in place fails the run and leaves no temporary.
TEST(MaterializeWrite, ManyFilesInNestedDirectories) {
  Umask mask(022);
  TempDir t;
  const AnchoredDir install{t.path(), {".tarnel", "hooks"}};
  const fs::path target = install.path();
  std::vector<AssetFile> files;
  for (int i = 2999; i >= 0; --i)
    files.push_back({fmt::format("h/d{}/e{}/f{}.{}", i % 7, i % 3, i, i % 5 == 0 ? "sh" : "md"), fmt::format("file {}", i)});
  files.push_back({"h/top.md", "top"});
  const LockfileRecord rec = record_for(AssetKind::Hook, files, "h");
  ASSERT_TRUE(write_asset_files(rec, files, install, false, nullptr, judge_in(install.anchor)));
  std::map<std::string, ino_t> inodes;
  for (const AssetFile& f : files) {
    ASSERT_EQ(slurp(target / f.path), f.contents) << f.path;
    EXPECT_EQ(mode_of(target / f.path), f.path.ends_with(".sh") ? 0755 : 0644) << f.path;
    struct stat st {};
    ASSERT_EQ(::lstat((target / f.path).c_str(), &st), 0);
    inodes[f.path] = st.st_ino;
  }
  EXPECT_EQ(snapshot(target).size(), files.size() + 1 + 7 + 7 * 3);  // the files, h, h/d*, h/d*/e*

  ASSERT_TRUE(write_asset_files(rec, files, install, false, nullptr, judge_in(install.anchor)));
  for (const AssetFile& f : files) {
    struct stat st {};
    ASSERT_EQ(::lstat((target / f.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inodes[f.path]) << f.path;
  }

  // A record that lists its files in another order gives each file its own mode all the same.
  LockfileRecord reordered = rec;
  std::reverse(reordered.files.begin(), reordered.files.end());
  fs::remove_all(target);
  ASSERT_TRUE(write_asset_files(reordered, files, install, false, nullptr, judge_in(install.anchor)));
  for (const AssetFile& f : files) EXPECT_EQ(mode_of(target / f.path), f.path.ends_with(".sh") ? 0755 : 0644) << f.path;

  // A directory standing where a file goes: the run fails naming the file, and no temporary stays behind.
  fs::remove(target / "h/top.md");
  spill(target / "h/top.md/inside", "x");
  std::vector<AssetFile> changed = files;
  for (AssetFile& f : changed) f.contents += " changed";
  auto failed = write_asset_files(record_for(AssetKind::Hook, changed, "h"), changed, install, false, nullptr, judge_in(install.anchor));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find((target / "h/top.md").string()), std::string::npos) << failed.error().message();
  for (const auto& [rel, kind] : snapshot(target)) EXPECT_FALSE(rel.ends_with(".tmp")) << rel;
}

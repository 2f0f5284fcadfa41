#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/host/installed_by_jov.hpp"
#include "core/host/installer.hpp"
#include "core/host/mcp_config.hpp"
#include "core/undo/set_aside.hpp"
#include "support/temp_env.hpp"
#include "support/expect.hpp"

using namespace jov::core;
namespace fs = std::filesystem;
using Json = nlohmann::json;

using jov::test::is_ok;

namespace {

// A sandbox with a project directory, a home directory (HOME points at it) and an "outside" directory that no
// operation may touch.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = root_ / "project";
    home_ = root_ / "home";
    outside_ = root_ / "outside";
    for (auto& d : {project_, home_, outside_}) fs::create_directories(d);
    env_.set("HOME", home_.string());
    env_.set("XDG_STATE_HOME", state_.path().string());
  }

  fs::path base(Scope scope) const { return scope == Scope::Local ? project_ : home_; }

  static void put(const fs::path& path, std::string_view text = "x") {
    ASSERT_TRUE(write_file_atomic(path, text)) << path;
  }
  static std::string get(const fs::path& path) { return jov::test::slurp(path); }
  // Every entry below dir, as relative paths; directories end in '/', links in '@'. Links are not followed.
  static std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), dir).string();
      if (it->is_symlink()) out.insert(rel + "@");
      else if (it->is_directory()) out.insert(rel + "/");
      else out.insert(rel);
    }
    return out;
  }

  static LockfileRecord record(AssetKind kind, Scope scope, std::vector<std::string> files, std::string name = "demo") {
    LockfileRecord r;
    r.name = std::move(name);
    r.kind = kind;
    r.scope = scope;
    r.entry.scope = scope;
    for (auto& f : files) r.files.push_back(LockfileFileEntry{f, std::nullopt, false});
    return r;
  }

  // Removes the record through the door the commands take, with a judge whose records name it: jov.lock in local
  // scope, the claims file in global scope. An install's files are set aside, judged where they went, and dropped as
  // a change that stands drops them; an MCP server leaves its configuration file.
  static Result<void> uninstall(const LockfileRecord& rec, const fs::path& root) {
    LockfileDocument lock;
    GlobalLockfileDocument claims;
    if (rec.scope == Scope::Local) lock.of(rec.kind).push_back(rec);
    else claims.claims.push_back(GlobalClaimRecord{"elsewhere", rec});
    InstalledByJov judge;
    judge.in_project(root);
    judge.add_local_records(lock);
    judge.add_claims(claims);
    judge.read_now();
    if (rec.kind == AssetKind::Mcp) {
      JOV_TRY_VOID(uninstall_mcp_server(rec, root, judge));
      return {};
    }
    SetAside aside(root / "jov.lock", std::nullopt);
    JOV_TRY_VOID(set_aside_install(rec, root, aside, judge));
    const SetAside::Dropped dropped = aside.drop();
    EXPECT_EQ(dropped.errors, std::vector<std::string>{});
    return {};
  }

  jov::test::TempDir tmp_;
  jov::test::TempDir state_;
  jov::test::EnvGuard env_;
  fs::path root_ = tmp_.path(), project_, home_, outside_;
};

const char* scope_name(Scope s) { return s == Scope::Local ? "local" : "global"; }

}  // namespace

TEST_F(Installer, EveryKindHasItsInstallDirectoryInBothScopes) {
  const std::vector<std::pair<AssetKind, const char*>> words = {
      {AssetKind::Plugin, "plugins"}, {AssetKind::Skill, "skills"},       {AssetKind::Agent, "agents"},
      {AssetKind::Mcp, "mcp"},        {AssetKind::Hook, "hooks"},         {AssetKind::Workflow, "workflows"},
      {AssetKind::Instruction, "instructions"}};
  for (auto [kind, word] : words) {
    SCOPED_TRACE(word);
    EXPECT_EQ(asset_target_dir(kind, Scope::Local, "/p"), fs::path("/p/.tarnel") / word);
    EXPECT_EQ(asset_target_dir(kind, Scope::Local, "."), fs::path("./.tarnel") / word);
    EXPECT_EQ(asset_target_dir(kind, Scope::Global, "/p"), home_ / ".vestrel" / word);
  }
  EXPECT_FALSE(fs::exists(home_ / ".vestrel"));
}

TEST_F(Installer, UninstallRemovesRecordedFilesAndPrunesUpToTheBoundary) {
  struct Case {
    const char* label;
    std::vector<std::string> on_disk;  // relative to the scope's base (project root or home)
    std::vector<std::string> recorded;  // relative to the skills directory
    std::set<std::string> left;        // what remains below the base
  };
  const std::vector<Case> cases = {
      {"emptied parents go, the boundary stays", {"{d}/skills/demo/SKILL.md", "{d}/skills/demo/ref/notes.md"},
       {"demo/SKILL.md", "demo/ref/notes.md"}, {}},
      {"a sibling file keeps its directory", {"{d}/skills/demo/SKILL.md", "{d}/skills/demo/mine.txt"},
       {"demo/SKILL.md"}, {"{d}/", "{d}/skills/", "{d}/skills/demo/", "{d}/skills/demo/mine.txt"}},
      {"another skill keeps the kind directory", {"{d}/skills/demo/SKILL.md", "{d}/skills/other/SKILL.md"},
       {"demo/SKILL.md"}, {"{d}/", "{d}/skills/", "{d}/skills/other/", "{d}/skills/other/SKILL.md"}},
      {"a recorded file already gone is skipped", {"{d}/skills/demo/SKILL.md"},
       {"demo/gone.md", "demo/SKILL.md", "missing-dir/x.md"}, {}},
      {"files of the project root itself are left", {"{d}/skills/demo/SKILL.md", "jov.toml"}, {"./demo//SKILL.md"},
       {"jov.toml"}},
  };
  for (Scope scope : {Scope::Local, Scope::Global}) {
    const std::string d = scope == Scope::Local ? ".tarnel" : ".vestrel";
    auto expand = [&](const std::string& s) { return fmt::format(fmt::runtime(s), fmt::arg("d", d)); };
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", scope_name(scope), c.label));
      for (auto& e : fs::directory_iterator(base(scope))) fs::remove_all(e.path());
      for (auto& p : c.on_disk) put(base(scope) / expand(p));
      auto result = uninstall(record(AssetKind::Skill, scope, c.recorded), project_);
      ASSERT_TRUE(is_ok(result));
      std::set<std::string> want;
      for (auto& p : c.left) want.insert(expand(p));
      // The host directory is the root of global scope: emptied, it stays, as the project root does.
      if (scope == Scope::Global) want.insert(".vestrel/");
      EXPECT_EQ(tree(base(scope)), want);
      EXPECT_TRUE(fs::is_directory(base(scope)));
    }
  }
}

TEST_F(Installer, UninstallWithARelativeProjectRoot) {
  put(project_ / ".tarnel/agents/reviewer.md");
  put(project_ / "jov.toml");
  fs::path cwd = fs::current_path();
  fs::current_path(project_);
  auto result = uninstall(record(AssetKind::Agent, Scope::Local, {"reviewer.md"}), ".");
  fs::current_path(cwd);
  ASSERT_TRUE(is_ok(result));
  EXPECT_EQ(tree(project_), std::set<std::string>{"jov.toml"});
}

// A large asset spread over nested directories: every file and every emptied directory goes, a directory that
// holds a file of the user's stops its branch, and each directory is read once however many of its files went
// (watched with inotify: every read of a directory's entries is an access to it).
TEST_F(Installer, UninstallOfManyNestedFilesPrunesEachDirectoryOnce) {
  LockfileRecord rec = record(AssetKind::Skill, Scope::Local, {});
  for (int i = 0; i < 300; ++i) {
    std::string rel = fmt::format("demo/part{}/sub{}/f{:03}.md", i / 60, i % 3, i);
    put(project_ / ".tarnel/skills" / rel);
    rec.files.push_back(LockfileFileEntry{rel, std::nullopt, false});
  }
  put(project_ / ".tarnel/skills/demo/part2/sub1/mine.md", "the user's");

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  std::vector<fs::path> dirs;
  for (auto it = fs::recursive_directory_iterator(project_); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_directory()) dirs.push_back(it->path());
  std::map<int, std::string> watched;  // watch descriptor -> directory below the project
  for (const fs::path& dir : dirs) {
    const int wd = ::inotify_add_watch(watch, dir.c_str(), IN_ACCESS);
    ASSERT_GE(wd, 0) << dir;
    watched[wd] = fs::relative(dir, project_).string();
  }
  ASSERT_TRUE(is_ok(uninstall(rec, project_)));
  // The reads of each directory's own entries (an event about a file in it carries the file's name).
  std::map<std::string, int> reads;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(watch, buffer.data(), buffer.size());
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      EXPECT_EQ(event->mask & IN_Q_OVERFLOW, 0u);
      if ((event->mask & IN_ACCESS) && event->len == 0) ++reads[watched[event->wd]];
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_FALSE(reads.empty());
  // A directory is read to its end at most once: one read of its entries, and one more that finds no further ones.
  for (const auto& [dir, count] : reads) EXPECT_LE(count, 2) << dir;
  EXPECT_EQ(tree(project_), (std::set<std::string>{".tarnel/", ".tarnel/skills/", ".tarnel/skills/demo/",
                                                   ".tarnel/skills/demo/part2/", ".tarnel/skills/demo/part2/sub1/",
                                                   ".tarnel/skills/demo/part2/sub1/mine.md"}));
}

TEST_F(Installer, McpInstallAndUninstallInBothScopes) {
  for (Scope scope : {Scope::Local, Scope::Global}) {
    SCOPED_TRACE(scope_name(scope));
    fs::path config = *mcp_config_path(scope, project_);
    LockfileRecord rec = record(AssetKind::Mcp, scope, {});
    rec.entry.transport = McpNpx{"pkg", std::nullopt, {}};
    put(config, fmt::format(R"({{"{}": {{"keep": {{}}}}}})", mcp_servers_key(scope)));
    ASSERT_TRUE(install_asset(rec, project_));
    EXPECT_EQ(Json::parse(get(config))[std::string(mcp_servers_key(scope))]["demo"],
              Json::parse(R"({"args": ["-y", "pkg"], "command": "npx", "env": {}, "type": "stdio"})"));

    // A legacy per-server file goes to the kept place first, then the entry; the emptied mcp directory is pruned.
    fs::path legacy = *asset_target_dir(AssetKind::Mcp, scope, project_) / "demo.mcp.json";
    put(legacy, "{}");
    ASSERT_TRUE(uninstall(rec, project_));
    EXPECT_FALSE(fs::exists(legacy.parent_path()));
    EXPECT_EQ(list_mcp_server_names(scope, project_).value(), std::vector<std::string>{"keep"});

    // Neither the entry nor the legacy file: nothing to do, nothing created.
    fs::remove(config);
    ASSERT_TRUE(uninstall(rec, project_));
    EXPECT_FALSE(fs::exists(config));

    // A binary transport without a resolved executable renders nothing and writes nothing.
    rec.entry.transport = McpBinary{"https://example/r.tgz", "tool", {}};
    ASSERT_TRUE(install_asset(rec, project_));
    EXPECT_FALSE(fs::exists(config));
  }
}

TEST_F(Installer, InstallOfAFileKindCreatesItsDirectory) {
  ASSERT_TRUE(install_asset(record(AssetKind::Hook, Scope::Local, {}), project_));
  EXPECT_TRUE(fs::is_directory(project_ / ".tarnel/hooks"));
}

TEST_F(Installer, RecordedPathsThatLeaveTheInstallDirectoryRemoveNothing) {
  // Victims outside every install directory, and a file the record may legitimately name.
  put(outside_ / "x", "keep");
  put(project_ / "x", "keep");
  put(home_ / "x", "keep");
  const std::vector<std::string> bad_paths = {
      "../x", "../../x", "../../../outside/x", "demo/../../../x", (outside_ / "x").string(), "", ".", "..\\x",
  };
  for (Scope scope : {Scope::Local, Scope::Global}) {
    for (const auto& bad : bad_paths) {
      SCOPED_TRACE(fmt::format("{}: `{}`", scope_name(scope), bad));
      fs::path legit = *asset_target_dir(AssetKind::Skill, scope, project_) / "demo/SKILL.md";
      put(legit);
      auto before_outside = tree(root_);
      // The valid file comes first: it must survive too, since the record is refused as a whole.
      auto result = uninstall(record(AssetKind::Skill, scope, {"demo/SKILL.md", bad}), project_);
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message().starts_with("io: refusing to remove")) << result.error().message();
      EXPECT_NE(result.error().message().find(fmt::format("`{}`", bad)), std::string::npos);
      EXPECT_EQ(tree(root_), before_outside);
      EXPECT_EQ(get(outside_ / "x"), "keep");
    }
  }
}

TEST_F(Installer, SymbolicLinksAreNeverFollowedWhenRemoving) {
  struct Case {
    const char* label;
    Scope scope;
    std::string link;    // relative to the scope's base; points at the outside directory
    std::string target;  // relative to the outside directory
    std::vector<std::string> recorded;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"asset directory is a link", Scope::Local, ".tarnel/skills/demo", "", {"demo/SKILL.md"}, true},
      {"asset directory is a link", Scope::Global, ".vestrel/skills/demo", "", {"demo/SKILL.md"}, true},
      {"kind directory of a project is a link", Scope::Local, ".tarnel/skills", "", {"demo/SKILL.md"}, true},
      {"project's .tarnel is a link", Scope::Local, ".tarnel", "", {"demo/SKILL.md"}, true},
      {"kind directory of the host is a link", Scope::Global, ".vestrel/skills", "", {"demo/SKILL.md"}, true},
      // The file itself is a link: no file of jov's (jov installs files, never links), so it stays where it stands,
      // and what it points at is never touched.
      {"recorded file is a link", Scope::Local, ".tarnel/skills/demo/SKILL.md", "demo/SKILL.md", {"demo/SKILL.md"},
       false},
      {"recorded file is a link", Scope::Global, ".vestrel/skills/demo/SKILL.md", "demo/SKILL.md",
       {"demo/SKILL.md"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", scope_name(c.scope), c.label));
    for (auto& d : {project_, home_, outside_}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    // What a link into the outside directory would expose, at every depth.
    for (auto p : {"SKILL.md", "demo/SKILL.md", "skills/demo/SKILL.md"}) put(outside_ / p, "keep");
    fs::path link = base(c.scope) / c.link;
    fs::create_directories(link.parent_path());
    fs::create_symlink(outside_ / c.target, link);
    auto before = tree(outside_);

    auto result = uninstall(record(AssetKind::Skill, c.scope, c.recorded), project_);
    EXPECT_EQ(tree(outside_), before);
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message().find("is a symbolic link"), std::string::npos) << result.error().message();
      EXPECT_TRUE(fs::is_symlink(link));
    } else {
      ASSERT_TRUE(is_ok(result));
      EXPECT_TRUE(fs::is_symlink(link));
    }
  }
}

TEST_F(Installer, LegacyMcpFileNamesStayInsideTheMcpDirectory) {
  put(outside_ / "victim.mcp.json", "keep");
  for (Scope scope : {Scope::Local, Scope::Global}) {
    SCOPED_TRACE(scope_name(scope));
    fs::create_directories(*asset_target_dir(AssetKind::Mcp, scope, project_));
    std::string name = fs::relative(outside_ / "victim", *asset_target_dir(AssetKind::Mcp, scope, project_)).string();
    ASSERT_TRUE(name.starts_with("../"));
    auto result = keep_legacy_mcp_file(name, scope, project_);
    ASSERT_FALSE(result);
    EXPECT_EQ(get(outside_ / "victim.mcp.json"), "keep");
    result = keep_legacy_mcp_file((outside_ / "victim").string(), scope, project_);
    ASSERT_FALSE(result);
    EXPECT_EQ(get(outside_ / "victim.mcp.json"), "keep");
  }
}

// The judge is inside the door: a file whose bytes no record names (an edit, a link where a file was) stays where it
// stands, whoever owns the asset; of an asset the user owns, a file without a recorded
// digest stays too. Before, only a user-owned asset's files were compared, and an edit of any other was removed.
TEST_F(Installer, UninstallLeavesWhatTheJudgeDoesNotVouchFor) {
  // On disk: a file as recorded, an edited one, one without a recorded hash, and a link where a file was.
  struct File {
    const char* path;
    const char* content;  // on disk; nullptr: a symbolic link to a file outside
    const char* recorded;  // the bytes whose hash is recorded; nullptr: no hash
    bool kept_upstream;
    bool kept_user_owned;
  };
  const std::vector<File> files = {
      {"demo/SKILL.md", "as shipped", "as shipped", false, false},
      {"demo/notes.md", "my own edit", "as shipped", true, true},
      {"demo/nohash.md", "whatever", nullptr, false, true},
      {"demo/link.md", nullptr, "as shipped", true, true},
  };
  put(outside_ / "target.md", "outside");
  for (AssetOwnership ownership : {AssetOwnership::Upstream, AssetOwnership::User}) {
    SCOPED_TRACE(ownership == AssetOwnership::User ? "user" : "upstream");
    fs::remove_all(project_ / ".tarnel");
    LockfileRecord rec = record(AssetKind::Skill, Scope::Local, {});
    rec.ownership = ownership;
    for (const auto& f : files) {
      fs::path at = project_ / ".tarnel/skills" / f.path;
      if (f.content) put(at, f.content);
      else fs::create_symlink(outside_ / "target.md", at);
      rec.files.push_back(LockfileFileEntry{
          f.path, f.recorded ? std::optional<std::string>(sha256_hex(f.recorded)) : std::nullopt, false});
    }

    auto result = uninstall(rec, project_);
    ASSERT_TRUE(is_ok(result));

    std::set<std::string> want = {".tarnel/", ".tarnel/skills/", ".tarnel/skills/demo/"};
    for (const auto& f : files) {
      const std::string rel = std::string(".tarnel/skills/") + f.path;
      const bool kept = ownership == AssetOwnership::User ? f.kept_user_owned : f.kept_upstream;
      if (kept && f.content) want.insert(rel);
    }
    EXPECT_EQ(get(project_ / ".tarnel/skills/demo/notes.md"), "my own edit");
    // (tree() shows a link by where it leads.)
    std::set<std::string> left = tree(project_);
    EXPECT_EQ(left.erase("../outside/target.md@"), 1u);
    EXPECT_TRUE(fs::is_symlink(project_ / ".tarnel/skills/demo/link.md"));
    EXPECT_EQ(left, want);
    EXPECT_EQ(get(outside_ / "target.md"), "outside");
  }
}

namespace {

// What a change reads of the MCP configuration before it starts: a file that cannot be parsed stops every use;
// a root or servers member that is not an object stops only an install, which must write into it.
TEST_F(Installer, McpConfigurationCheckedBeforeAChange) {
  const struct {
    const char* what;
    std::optional<std::string> text;  // none: no file
    bool remove_ok;
    bool install_ok;
  } cases[] = {
      {"missing", std::nullopt, true, true},
      {"servers", R"({"servers": {"a": {"url": "u"}}})", true, true},
      {"broken", "{ broken", false, false},
      {"empty", "", false, false},
      {"array root", "[]", true, false},
      {"servers not an object", R"({"servers": 3})", true, false},
  };
  for (const auto& c : cases) {
    const fs::path path = project_ / ".vscode/mcp.json";
    fs::remove_all(path.parent_path());
    fs::create_directories(path.parent_path());
    if (c.text) put(path, *c.text);
    EXPECT_EQ(check_mcp_config(Scope::Local, project_, McpConfigUse::Remove).has_value(), c.remove_ok) << c.what;
    EXPECT_EQ(check_mcp_config(Scope::Local, project_, McpConfigUse::Install).has_value(), c.install_ok) << c.what;
    if (c.text) EXPECT_EQ(get(path), *c.text) << c.what;
    else EXPECT_FALSE(fs::exists(path)) << c.what;
  }
}

}  // namespace

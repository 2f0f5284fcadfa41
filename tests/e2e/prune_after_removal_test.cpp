// What a removal empties goes with it, and nothing above the scope's root: the host directory stays even when it is
// the user's symbolic link (which is followed, never refused), a legacy per-server MCP file that an add takes away
// leaves no empty directories behind, an uninstall that fails part-way still takes the directories it emptied, and a
// directory that is a mount point (the user's) ends the pruning on every road.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "change_support.hpp"
#include "core/project/lockfile.hpp"
#include "support/process.hpp"
#include "support/small_fs.hpp"

using namespace jov::test;
namespace fs = std::filesystem;

namespace {

// A directory bound onto itself for a guard's life: a mount point on the file system it stands on, which the
// kernel refuses to remove as busy.
class BoundOnItself {
 public:
  explicit BoundOnItself(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    ok_ = ::mount(at_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!ok_) why_ = std::strerror(errno);
  }
  ~BoundOnItself() {
    if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  BoundOnItself(const BoundOnItself&) = delete;
  BoundOnItself& operator=(const BoundOnItself&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  fs::path at_;
  bool ok_ = false;
  std::string why_;
};

// Whether `dir` is still a mount point: a directory on another device than its parent, or, for a directory bound
// onto itself, one that /proc/self/mountinfo names.
bool is_mount_point(const fs::path& dir) {
  struct stat here {};
  struct stat parent {};
  if (::stat(dir.c_str(), &here) != 0 || !S_ISDIR(here.st_mode)) return false;
  if (::stat(dir.parent_path().c_str(), &parent) != 0) return false;
  if (here.st_dev != parent.st_dev) return true;
  const std::string mounts = slurp("/proc/self/mountinfo");
  return mounts.find(" " + fs::canonical(dir).string() + " ") != std::string::npos;
}

ProcessResult run_ok(const JovSandbox& sandbox, const std::vector<std::string>& args) {
  ProcessResult r = sandbox.run(args);
  EXPECT_EQ(r.status, 0) << fmt::format("jov {}\n{}", fmt::join(args, " "), r.err);
  return r;
}

}  // namespace

// `~/.vestrel` is the user's link to a directory elsewhere: a global skill whose files lie three levels down goes
// with every directory it emptied, on each road that takes it away; the link and the directory it leads to stay,
// with what else they hold, and the home directory beside them is untouched.
TEST(PruneAfterRemoval, ALinkedHostDirectoryIsPrunedUpToItselfOnEveryRoad) {
  struct Road {
    std::string what;
    std::string manifest_after;  // written before the run when not empty
    std::vector<std::string> args;
  };
  const std::vector<Road> roads = {
      {"remove", "", {"remove", "deep", "--skill", "--scope", "global"}},
      {"demote", "", {"demote", "deep", "--skill"}},
      {"stale removal of sync", "[skills]\n", {"sync"}},
      {"reset", "", {"reset", "--force", "--skill"}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    JovSandbox sandbox;
    const fs::path elsewhere = sandbox.root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, sandbox.home() / ".vestrel");
    spill(elsewhere / "skills/theirs/SKILL.md", "the user's own skill");
    spill(sandbox.home() / "decoy/empty/.keep", "");
    fs::remove(sandbox.home() / "decoy/empty/.keep");
    sandbox.write_file("src/deep/SKILL.md", "# deep");
    sandbox.write_file("src/deep/a/b/c/notes.md", "notes");
    run_ok(sandbox, {"add", "./src/deep", "--skill", "--scope", "global"});
    ASSERT_TRUE(fs::is_regular_file(elsewhere / "skills/deep/a/b/c/notes.md"));

    if (!road.manifest_after.empty()) sandbox.write_file("jov.toml", road.manifest_after);
    run_ok(sandbox, road.args);

    EXPECT_EQ(tree(elsewhere / "skills"), (std::vector<std::string>{"theirs/", "theirs/SKILL.md"}));
    EXPECT_EQ(slurp(elsewhere / "skills/theirs/SKILL.md"), "the user's own skill");
    EXPECT_TRUE(fs::is_symlink(sandbox.home() / ".vestrel"));
    EXPECT_TRUE(fs::is_directory(sandbox.home() / "decoy/empty"));
    // overview finds nothing left behind in the host directory.
    const ProcessResult overview = run_ok(sandbox, {"overview"});
    EXPECT_EQ(overview.out.find("[global] deep"), std::string::npos) << overview.out;
  }
  // With nothing else in it, the emptied kind directory goes too, and the link and its directory stay.
  JovSandbox sandbox;
  const fs::path elsewhere = sandbox.root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, sandbox.home() / ".vestrel");
  sandbox.write_file("src/deep/a/b/c/notes.md", "notes");
  sandbox.write_file("src/deep/SKILL.md", "# deep");
  run_ok(sandbox, {"add", "./src/deep", "--skill", "--scope", "global"});
  run_ok(sandbox, {"remove", "deep", "--skill", "--scope", "global"});
  EXPECT_FALSE(fs::exists(elsewhere / "skills"));
  EXPECT_TRUE(fs::is_symlink(sandbox.home() / ".vestrel"));
  EXPECT_TRUE(fs::is_directory(elsewhere));
}

// A legacy `<name>.mcp.json` that an add takes away (the server is now an entry of the MCP configuration file) goes
// with the directories it leaves empty, whether the add installs the server in the legacy file's scope or moves it
// from the local scope to the global one.
TEST(PruneAfterRemoval, ALegacyMcpFileThatAnAddTakesAwayLeavesNoEmptyDirectories) {
  struct Case {
    std::string what;
    std::vector<std::string> first;  // an add that comes before the legacy file is put there
    std::vector<std::string> add;
  };
  const std::vector<Case> cases = {
      {"an add in the legacy file's scope", {}, {"add", "registry.example.com/acme/weather:1.2", "--docker"}},
      {"a move of a local server to global scope",
       {"add", "registry.example.com/acme/weather:1.2", "--docker"},
       {"add", "registry.example.com/acme/weather:1.2", "--docker", "--scope", "global"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JovSandbox sandbox;
    if (!c.first.empty()) run_ok(sandbox, c.first);
    sandbox.write_file(".tarnel/mcp/weather.mcp.json", "{}");
    sandbox.write_file("keep/.tarnel-decoy/mcp/empty.txt", "");
    run_ok(sandbox, c.add);
    EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel")) << fmt::format("{}", fmt::join(tree(sandbox.project()), " "));
    EXPECT_TRUE(fs::is_regular_file(sandbox.project() / "keep/.tarnel-decoy/mcp/empty.txt"));
  }
}

// An uninstall that meets a path it must not remove (a directory where the skill's file was, which is no file of
// jov's) leaves it, named, and still takes the directories that its other removals emptied.
TEST(PruneAfterRemoval, AnUninstallThatLeavesAPathStillTakesTheDirectoriesItEmptied) {
  JovSandbox sandbox;
  sandbox.write_file("src/s/a/b/f1", "1");
  sandbox.write_file("src/s/a/c/f2", "2");
  sandbox.write_file("src/s/z/f3", "3");
  sandbox.write_file("src/s/SKILL.md", "# s");
  run_ok(sandbox, {"add", "./src/s", "--skill"});
  const fs::path installed = sandbox.project() / ".tarnel/skills/s";
  ASSERT_TRUE(fs::is_regular_file(installed / "z/f3"));
  fs::remove(installed / "z/f3");
  fs::create_directories(installed / "z/f3");

  const ProcessResult r = sandbox.run({"remove", "s", "--skill"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("left ./.tarnel/skills/s/z/f3 in place"), std::string::npos) << r.err;
  EXPECT_EQ(tree(sandbox.project() / ".tarnel"), (std::vector<std::string>{"skills/", "skills/s/", "skills/s/z/",
                                                                           "skills/s/z/f3/"}));
}

// An install directory that is a mount point (a tmpfs of the user's on `.tarnel/skills`, on `~/.vestrel/skills`, or
// on `.tarnel` itself) ends the pruning, silently: every road that takes a skill away takes its files and the
// directories below the mount point, leaves the mount point, and the skill's records go, so that `doctor` and
// `status` find nothing amiss. A directory bound onto itself (a mount point on its own device, which the kernel
// refuses to remove as busy) gets a warning and doesn't fail the command.
TEST(PruneAfterRemoval, AMountPointEndsThePruningOnEveryRoad) {
  enum class Mount { Tmpfs, Bind };
  struct Road {
    std::string what;
    std::string mounted;  // below the project, or below the home directory when it starts with "~/"
    bool global;          // where the skill is added first
    std::string manifest_after;  // written before the run when not empty
    std::vector<std::string> args;
    std::optional<std::string> scope_after;  // the scope the skill is recorded in after the run; none: gone
    Mount mount = Mount::Tmpfs;
  };
  const std::vector<Road> roads = {
      {"remove", ".tarnel/skills", false, "", {"remove", "deep", "--skill"}, std::nullopt},
      {"remove with .tarnel mounted", ".tarnel", false, "", {"remove", "deep", "--skill"}, std::nullopt},
      {"remove from global scope", "~/.vestrel/skills", true, "", {"remove", "deep", "--skill", "--scope", "global"},
       std::nullopt},
      {"stale removal of sync", ".tarnel/skills", false, "[skills]\n", {"sync"}, std::nullopt},
      {"promote", ".tarnel/skills", false, "", {"promote", "deep", "--skill"}, "global"},
      {"demote", "~/.vestrel/skills", true, "", {"demote", "deep", "--skill"}, "local"},
      {"reset", ".tarnel/skills", false, "", {"reset", "--force", "--skill"}, std::nullopt},
      {"reset --hard", ".tarnel/skills", false, "", {"reset", "--hard", "--force", "--skill"}, std::nullopt},
      {"add that moves the skill to global scope", ".tarnel/skills", false, "",
       {"add", "./src/deep", "--skill", "--scope", "global"}, "global"},
      {"remove of a directory bound onto itself", ".tarnel/skills", false, "", {"remove", "deep", "--skill"},
       std::nullopt, Mount::Bind},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    JovSandbox sandbox;
    fs::create_directories(sandbox.home() / ".vestrel");
    const fs::path mounted = road.mounted.starts_with("~/") ? sandbox.home() / road.mounted.substr(2)
                                                            : sandbox.project() / road.mounted;
    std::optional<SmallFileSystem> tmpfs;
    std::optional<BoundOnItself> bound;
    if (road.mount == Mount::Tmpfs) {
      tmpfs.emplace(mounted, "size=1m");
      if (!tmpfs->ok()) GTEST_SKIP() << "can't mount a tmpfs here: " << tmpfs->why();
    } else {
      bound.emplace(mounted);
      if (!bound->ok()) GTEST_SKIP() << "can't bind a directory onto itself here: " << bound->why();
    }
    sandbox.write_file("src/deep/SKILL.md", "# deep");
    sandbox.write_file("src/deep/a/b/notes.md", "notes");
    std::vector<std::string> add = {"add", "./src/deep", "--skill"};
    if (road.global) add.insert(add.end(), {"--scope", "global"});
    run_ok(sandbox, add);
    const fs::path installed = (road.global ? sandbox.home() / ".vestrel" : sandbox.project() / ".tarnel") / "skills";
    ASSERT_TRUE(fs::is_regular_file(installed / "deep/a/b/notes.md"));

    if (!road.manifest_after.empty()) sandbox.write_file("jov.toml", road.manifest_after);
    const ProcessResult r = run_ok(sandbox, road.args);
    const std::string said = r.out + r.err;
    if (road.mount == Mount::Bind)
      EXPECT_NE(said.find("WARN jov_core::installer: kept the directory ./" + road.mounted +
                          ": Device or resource busy"),
                std::string::npos)
          << said;
    else
      EXPECT_TRUE(said.find("failed to remove") == std::string::npos && said.find("kept the directory") ==
                  std::string::npos)
          << said;

    // The skill's files and the directories below the mount point are gone; the mount point stays, mounted.
    EXPECT_FALSE(fs::exists(installed / "deep"));
    EXPECT_TRUE(is_mount_point(mounted));
    EXPECT_EQ(tree(mounted), std::vector<std::string>{}) << fmt::format("{}", fmt::join(tree(mounted), " "));

    // The records follow the disk: gone, or in the other scope only.
    std::vector<std::string> scopes;
    const jov::core::LockfileDocument lock = read_lock(sandbox);
    for (const jov::core::LockfileRecord& record : lock.of(jov::core::AssetKind::Skill))
      if (record.name == "deep") scopes.emplace_back(jov::core::fmt_scope(record.scope));
    EXPECT_EQ(scopes, road.scope_after ? std::vector<std::string>{*road.scope_after} : std::vector<std::string>{});
    const std::string manifest = sandbox.read_file("jov.toml");
    EXPECT_EQ(manifest.find("deep") != std::string::npos, road.scope_after.has_value()) << manifest;
    bool claimed = false;
    for (const jov::core::GlobalClaimRecord& claim : read_claims(sandbox)) claimed = claimed || claim.record.name == "deep";
    EXPECT_EQ(claimed, road.scope_after == "global");

    const ProcessResult doctor = sandbox.run({"doctor"});
    EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
    const ProcessResult status = run_ok(sandbox, {"status"});
    EXPECT_NE(status.out.find("Everything is up to date"), std::string::npos) << status.out << status.err;
  }
}

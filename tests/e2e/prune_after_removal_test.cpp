// What a removal empties goes with it, and nothing above the scope's root: the host directory stays even when it is
// the user's symbolic link (which is followed, never refused), a legacy per-server MCP file that an add takes away
// leaves no empty directories behind, and an uninstall that fails part-way still takes the directories it emptied.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "change_support.hpp"
#include "support/process.hpp"

using namespace jov::test;
namespace fs = std::filesystem;

namespace {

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

// An uninstall that meets a path it can't remove (a directory where the skill's file was) fails with that error,
// and still takes the directories that its other removals emptied.
TEST(PruneAfterRemoval, AFailedUninstallStillTakesTheDirectoriesItEmptied) {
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
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(fmt::format("failed to remove ./.tarnel/skills/s/z/f3")), std::string::npos) << r.err;
  EXPECT_EQ(tree(sandbox.project() / ".tarnel"), (std::vector<std::string>{"skills/", "skills/s/", "skills/s/z/",
                                                                           "skills/s/z/f3/"}));
}

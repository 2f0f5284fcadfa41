// Two assets of one project never at one install path. Agents, instructions and workflows are installed under
// their source's file name, so two asset names can meet at one path in a kind's install directory: `add`, `lock`,
// `sync` and `sync --frozen` refuse such a pair before any change, naming both assets and the path, in each scope.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "change_support.hpp"
#include "core/project/lockfile.hpp"
#include "support/expect.hpp"
#include "support/process.hpp"

using namespace jov::core;
using namespace jov::test;
namespace fs = std::filesystem;

namespace {

enum class Road { Add, Lock, Sync, SyncFrozen };

const char* road_word(Road road) {
  switch (road) {
    case Road::Add: return "add";
    case Road::Lock: return "lock";
    case Road::Sync: return "sync";
    case Road::SyncFrozen: return "sync --frozen";
  }
  return "";
}

struct Case {
  std::string what;
  AssetKind kind;
  Scope scope;
  std::string a_source;     // asset `a`, declared and installed first
  std::string b_source;     // the second asset: `b` in jov.toml, or added as `x` from "./<b_source>"
  std::string install_path;  // where both would land, relative to the kind's install directory
};

const std::vector<Case> kCases = {
    {"local instructions", AssetKind::Instruction, Scope::Local, "s1/x.md", "s2/x.instructions.md",
     "x.instructions.md"},
    {"global instructions", AssetKind::Instruction, Scope::Global, "s1/x.md", "s2/x.instructions.md",
     "x.instructions.md"},
    {"local agents", AssetKind::Agent, Scope::Local, "s1/x.agent.md", "s2/x.agent.md", "x.agent.md"},
    {"global agents", AssetKind::Agent, Scope::Global, "s1/x.agent.md", "s2/x.agent.md", "x.agent.md"},
    {"local workflows", AssetKind::Workflow, Scope::Local, "s1/x.md", "s2/x.md", "x.md"},
};

std::string entry_line(const std::string& name, const std::string& path, Scope scope) {
  return fmt::format("{} = {{ path = \"{}\"{} }}\n", name, path, scope == Scope::Global ? ", scope = \"global\"" : "");
}

std::string manifest(const Case& c, bool with_a, bool with_b) {
  std::string text = fmt::format("[{}]\n", manifest_table_key(c.kind));
  if (with_a) text += entry_line("a", c.a_source, c.scope);
  if (with_b) text += entry_line("b", c.b_source, c.scope);
  return text;
}

fs::path install_dir(const JovSandbox& sandbox, const Case& c) {
  return c.scope == Scope::Local ? sandbox.project() / ".tarnel" / kind_install_dir_name(c.kind)
                                 : sandbox.home() / ".vestrel" / kind_install_dir_name(c.kind);
}

// The install path as the refusal names it: the project's own below ".", the host directory's in full.
std::string shown_install_path(const JovSandbox& sandbox, const Case& c) {
  if (c.scope == Scope::Local)
    return fmt::format("./.tarnel/{}/{}", kind_install_dir_name(c.kind), c.install_path);
  return (install_dir(sandbox, c) / c.install_path).string();
}

ProcessResult run_ok(const JovSandbox& sandbox, const std::vector<std::string>& args) {
  ProcessResult r = sandbox.run(args);
  EXPECT_EQ(r.status, 0) << fmt::format("jov {}\n{}", fmt::join(args, " "), r.err);
  return r;
}

// Everything on disk a run could change: the project (documents, sources, installs) and the home (host directory
// with its installs and the claims).
std::map<std::string, std::string> world(const JovSandbox& sandbox) {
  std::map<std::string, std::string> all;
  for (auto& [path, bytes] : snapshot(sandbox.project())) all["project/" + path] = bytes;
  for (auto& [path, bytes] : snapshot(sandbox.home())) all["home/" + path] = bytes;
  return all;
}

// One road per test, so that the roads run side by side.
class SharedInstallPathRoads : public ::testing::TestWithParam<Road> {};

TEST_P(SharedInstallPathRoads, TwoAssetsAtOnePathAreRefusedBeforeAnyChange) {
  const Road road = GetParam();
  for (const Case& c : kCases) {
    {
      SCOPED_TRACE(fmt::format("{}, jov {}", c.what, road_word(road)));
      JovSandbox sandbox;
      sandbox.write_file(c.a_source, "A's own text\n");
      sandbox.write_file(c.b_source, "B's own text\n");

      // The frozen road starts from a jov.lock that records both, as an earlier lock wrote it: b's record is
      // locked alone first, then a's, and the two documents are put together.
      std::optional<LockfileRecord> b_record;
      if (road == Road::SyncFrozen) {
        sandbox.write_file("jov.toml", manifest(c, false, true));
        run_ok(sandbox, {"lock"});
        const LockfileDocument only_b = read_lock(sandbox);
        ASSERT_EQ(only_b.of(c.kind).size(), 1u);
        b_record = only_b.of(c.kind).front();
      }
      // `a` installed and recorded.
      sandbox.write_file("jov.toml", manifest(c, true, false));
      run_ok(sandbox, {"sync"});
      ASSERT_EQ(slurp(install_dir(sandbox, c) / c.install_path), "A's own text\n");

      std::vector<std::string> args;
      std::string second = "b";
      switch (road) {
        case Road::Add:
          second = "x";
          args = {"add", "./" + c.b_source, fmt::format("--{}", fmt_asset_kind(c.kind)), "--scope",
                  std::string(fmt_scope(c.scope))};
          break;
        case Road::Lock:
          sandbox.write_file("jov.toml", manifest(c, true, true));
          args = {"lock"};
          break;
        case Road::Sync:
          sandbox.write_file("jov.toml", manifest(c, true, true));
          args = {"sync"};
          break;
        case Road::SyncFrozen: {
          sandbox.write_file("jov.toml", manifest(c, true, true));
          LockfileDocument both = read_lock(sandbox);
          both.of(c.kind).push_back(*b_record);
          write_lock(sandbox, both);
          args = {"sync", "--frozen"};
          break;
        }
      }

      const auto before = world(sandbox);
      const ProcessResult refused = sandbox.run(args);
      EXPECT_EQ(refused.status, 1) << refused.err;
      const std::string word(fmt_asset_kind(c.kind));
      EXPECT_EQ(without_progress(refused.err),
                fmt::format("Error: invalid asset source `{0}`: {1} `a` and {1} `{0}` would both be installed at {2}\n",
                            second, word, shown_install_path(sandbox, c)));
      // Documents byte for byte as they were, a's file as it was, nothing installed.
      EXPECT_EQ(world(sandbox), before);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SharedInstallPathE2E, SharedInstallPathRoads,
                         ::testing::Values(Road::Add, Road::Lock, Road::Sync, Road::SyncFrozen),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return jov::test::case_name(road_word(info.param));
                         });

// A file of one asset at a path that another's file needs as a directory meets it on disk too.
TEST(SharedInstallPathE2E, AFileWhereAnotherAssetNeedsADirectoryIsRefused) {
  JovSandbox sandbox;
  sandbox.write_file("s1/x.md", "A\n");
  sandbox.write_file("d/x.instructions.md/y.md", "B\n");
  sandbox.write_file("jov.toml", "[instructions]\na = { path = \"s1/x.md\" }\nb = { path = \"d\" }\n");
  const auto before = world(sandbox);
  const ProcessResult refused = sandbox.run({"sync"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(without_progress(refused.err),
            "Error: invalid asset source `b`: instruction `a` and instruction `b` would be installed at "
            "./.tarnel/instructions/x.instructions.md and ./.tarnel/instructions/x.instructions.md/y.instructions.md: "
            "./.tarnel/instructions/x.instructions.md can't be a file and a directory at once\n");
  EXPECT_EQ(world(sandbox), before);
}

// Roads on which the second file name comes later: a local directory that gains a file after both assets were
// installed (sync reads it again, jov.lock still records its old files), and a move into the scope of the other.
TEST(SharedInstallPathE2E, ANewMeetingOnALaterRoadIsRefusedBeforeAnyChange) {
  struct Later {
    std::string what;
    std::string manifest;
    std::map<std::string, std::string> sources;
    std::string then_written;  // a source file written after the first sync
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Later> cases = {
      {"a local directory gains a file",
       "[instructions]\na = { path = \"s1/x.md\" }\nb = { path = \"d\" }\n",
       {{"s1/x.md", "A\n"}, {"d/y.md", "B\n"}},
       "d/x.md",
       {"sync"},
       "Error: invalid asset source `b`: instruction `a` and instruction `b` would both be installed at "
       "./.tarnel/instructions/x.instructions.md\n"},
      {"promote into the other's scope",
       "[agents]\na = { path = \"s1/x.agent.md\" }\nb = { path = \"s2/x.agent.md\", scope = \"global\" }\n",
       {{"s1/x.agent.md", "A\n"}, {"s2/x.agent.md", "B\n"}},
       "",
       {"promote", "a", "--agent"},
       "Error: invalid asset source `b`: agent `a` and agent `b` would both be installed at "
       "HOME/.vestrel/agents/x.agent.md\n"},
      {"demote into the other's scope",
       "[agents]\na = { path = \"s1/x.agent.md\", scope = \"global\" }\nb = { path = \"s2/x.agent.md\" }\n",
       {{"s1/x.agent.md", "A\n"}, {"s2/x.agent.md", "B\n"}},
       "",
       {"demote", "a", "--agent"},
       "Error: invalid asset source `b`: agent `a` and agent `b` would both be installed at "
       "./.tarnel/agents/x.agent.md\n"},
  };
  for (const Later& c : cases) {
    SCOPED_TRACE(c.what);
    JovSandbox sandbox;
    for (const auto& [path, bytes] : c.sources) sandbox.write_file(path, bytes);
    sandbox.write_file("jov.toml", c.manifest);
    run_ok(sandbox, {"sync"});
    if (!c.then_written.empty()) sandbox.write_file(c.then_written, "A again\n");
    std::string error = c.error;
    if (auto home = error.find("HOME"); home != std::string::npos) error.replace(home, 4, sandbox.home().string());
    const auto before = world(sandbox);
    const ProcessResult refused = sandbox.run(c.args);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(without_progress(refused.err), error);
    EXPECT_EQ(world(sandbox), before);
  }
}

// The reproduction: two instructions of one file name. The pair never stands on disk, so removing one can't take
// the other's file; once one of them goes from jov.toml, the other installs and stays.
TEST(SharedInstallPathE2E, RemovingOneOfTwoAssetsOfOneFileNameNeverTakesTheOthersFile) {
  JovSandbox sandbox;
  sandbox.write_file("s1/x.md", "A\n");
  sandbox.write_file("s2/x.instructions.md", "B\n");
  sandbox.write_file("jov.toml", "[instructions]\na = { path = \"s1/x.md\" }\nb = { path = \"s2/x.instructions.md\" }\n");
  const fs::path file = sandbox.project() / ".tarnel/instructions/x.instructions.md";

  const ProcessResult refused = sandbox.run({"sync"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_FALSE(fs::exists(sandbox.project() / "jov.lock"));

  run_ok(sandbox, {"remove", "a", "--instruction"});
  run_ok(sandbox, {"sync"});
  EXPECT_EQ(slurp(file), "B\n");
  const LockfileDocument lock = read_lock(sandbox);
  ASSERT_EQ(lock.of(AssetKind::Instruction).size(), 1u);
  EXPECT_EQ(lock.of(AssetKind::Instruction).front().name, "b");

  // With b installed, a comes back only under a file name of its own.
  const ProcessResult again = sandbox.run({"add", "./s1/x.md", "--instruction"});
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_EQ(slurp(file), "B\n");
  sandbox.write_file("s1/y.md", "A\n");
  run_ok(sandbox, {"add", "./s1/y.md", "--instruction"});
  EXPECT_EQ(slurp(file), "B\n");
  EXPECT_EQ(slurp(sandbox.project() / ".tarnel/instructions/y.instructions.md"), "A\n");
}

}  // namespace

namespace {

// The user's host directory is a link into the project's `.tarnel`: the two scopes install into one directory, so
// a local and a global asset of one file name meet on disk although their paths differ as texts. Each road refuses
// them before any change, as it refuses two assets of one scope.
TEST(SharedInstallPathE2E, TwoScopesWhoseDirectoriesAreOneAreOneScope) {
  struct Road {
    std::string what;
    std::string manifest;
    std::vector<std::string> args;
    std::string error;
  };
  const std::string both =
      "[agents]\nreviewer = { path = \"./x/reviewer.agent.md\" }\n"
      "other = { path = \"./y/reviewer.agent.md\", scope = \"global\" }\n";
  const std::vector<Road> roads = {
      {"sync", both, {"sync"},
       "Error: invalid asset source `other`: agent `reviewer` and agent `other` would both be installed at "
       "HOME/.vestrel/agents/reviewer.agent.md\n"},
      {"lock", both, {"lock"},
       "Error: invalid asset source `other`: agent `reviewer` and agent `other` would both be installed at "
       "HOME/.vestrel/agents/reviewer.agent.md\n"},
      {"add", "[agents]\nmine = { path = \"./x/reviewer.agent.md\" }\n",
       {"add", "./y/reviewer.agent.md", "--agent", "--scope", "global"},
       "Error: invalid asset source `reviewer`: agent `mine` and agent `reviewer` would both be installed at "
       "HOME/.vestrel/agents/reviewer.agent.md\n"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    JovSandbox sandbox;
    sandbox.write_file("x/reviewer.agent.md", "local\n");
    sandbox.write_file("y/reviewer.agent.md", "global\n");
    fs::create_directories(sandbox.project() / ".tarnel");
    fs::create_directory_symlink(sandbox.project() / ".tarnel", sandbox.home() / ".vestrel");
    if (road.what == "add") {
      sandbox.write_file("jov.toml", road.manifest);
      run_ok(sandbox, {"sync"});
      ASSERT_EQ(slurp(sandbox.project() / ".tarnel/agents/reviewer.agent.md"), "local\n");
    } else {
      sandbox.write_file("jov.toml", road.manifest);
    }
    std::string error = road.error;
    error.replace(error.find("HOME"), 4, sandbox.home().string());
    const auto before = world(sandbox);
    const ProcessResult refused = sandbox.run(road.args);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(without_progress(refused.err), error);
    EXPECT_EQ(world(sandbox), before);
  }
}

}  // namespace

namespace {

// The user's host directory is a link into the project's `.tarnel`: a move of an asset between the two scopes, by
// an add with the other scope or by promote and demote, installs into the one directory that the other scope's
// install stands in. The moved asset's files stay in place and its records end in the new scope alone; a file that
// only the old version of the asset had goes.
TEST(SharedInstallPathE2E, AMoveBetweenScopesWhoseDirectoriesAreOneLeavesTheFilesInPlace) {
  struct Road {
    std::string what;
    std::vector<std::string> first;
    std::vector<std::string> move;
    std::string scope_after;
    std::vector<std::string> files;  // below `.tarnel` after the move
  };
  const std::vector<Road> roads = {
      {"add to global scope",
       {"add", "./x/r.agent.md", "--agent"},
       {"add", "./x/r.agent.md", "--agent", "--scope", "global"},
       "global",
       {"agents/r.agent.md"}},
      {"add to local scope",
       {"add", "./x/r.agent.md", "--agent", "--scope", "global"},
       {"add", "./x/r.agent.md", "--agent", "--scope", "local"},
       "local",
       {"agents/r.agent.md"}},
      {"add of a skill that lost a file",
       {"add", "./x/s", "--skill"},
       {"add", "./x/s", "--skill", "--scope", "global"},
       "global",
       {"skills/s/SKILL.md"}},
      {"promote", {"add", "./x/r.agent.md", "--agent"}, {"promote", "r", "--agent"}, "global", {"agents/r.agent.md"}},
      {"demote",
       {"add", "./x/r.agent.md", "--agent", "--scope", "global"},
       {"demote", "r", "--agent"},
       "local",
       {"agents/r.agent.md"}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    JovSandbox sandbox;
    sandbox.write_file("x/r.agent.md", "the agent\n");
    sandbox.write_file("x/s/SKILL.md", "# s\n");
    sandbox.write_file("x/s/old.md", "only in the first version\n");
    fs::create_directories(sandbox.project() / ".tarnel");
    fs::create_directory_symlink(sandbox.project() / ".tarnel", sandbox.home() / ".vestrel");
    run_ok(sandbox, road.first);
    fs::remove(sandbox.project() / "x/s/old.md");

    run_ok(sandbox, road.move);
    std::vector<std::string> files;
    for (const std::string& entry : tree(sandbox.project() / ".tarnel"))
      if (!entry.ends_with("/") && (entry.starts_with("agents/") || entry.starts_with("skills/"))) files.push_back(entry);
    EXPECT_EQ(files, road.files);
    for (const std::string& file : road.files)
      EXPECT_EQ(slurp(sandbox.project() / ".tarnel" / file), file.ends_with("SKILL.md") ? "# s\n" : "the agent\n");
    const LockfileDocument lock = read_lock(sandbox);
    std::vector<std::string> scopes;
    for (const AssetKind kind : {AssetKind::Agent, AssetKind::Skill})
      for (const LockfileRecord& record : lock.of(kind)) scopes.emplace_back(fmt_scope(record.scope));
    EXPECT_EQ(scopes, std::vector<std::string>{road.scope_after});
    const ProcessResult doctor = sandbox.run({"doctor"});
    EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
    const ProcessResult status = run_ok(sandbox, {"status"});
    EXPECT_NE(status.out.find("Everything is up to date"), std::string::npos) << status.out << status.err;
  }
}

}  // namespace

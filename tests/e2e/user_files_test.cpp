// A file that jov did not put at an install path (no record of jov.lock in local scope, no claim in global scope
// names it with its bytes) is the user's: `sync`, `sync --frozen` and `update` keep it in the state directory's kept
// place, named in a warning, before they install there. A file with the very bytes, and jov's own install, need
// nothing; a project's jov.lock can't make a file of the user's global directory jov's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/model.hpp"
#include "change_support.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"
#include "support/temp_env.hpp"

namespace jov::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWarnPrefix = "! kept ";

// The warnings of a run that name a kept file: (origin, kept) pairs, in order.
std::vector<std::pair<std::string, std::string>> kept_warnings(const std::string& err) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while ((at = err.find(kWarnPrefix, at)) != std::string::npos) {
    const size_t start = at + kWarnPrefix.size();
    const size_t end = err.find('\n', start);
    const std::string rest = err.substr(start, end - start);
    // A file no record names, or one that a record names with other bytes.
    std::string middle = ", a file of yours where jov installs, at ";
    size_t split = rest.find(middle);
    if (split == std::string::npos) {
      middle = ", changed since jov recorded it, at ";
      split = rest.find(middle);
    }
    if (split == std::string::npos) {
      ADD_FAILURE() << "unexpected warning: " << rest;
    } else {
      out.emplace_back(rest.substr(0, split), rest.substr(split + middle.size()));
    }
    at = end;
  }
  return out;
}

// Every entry below the kept place ("<dir>/<leaf>", a link with '@'): what all runs kept.
std::vector<std::string> kept_entries(const JovSandbox& sandbox) { return tree(sandbox.state_home() / "jov/kept"); }

struct Road {
  const char* what;
  const char* manifest;
  std::vector<std::pair<std::string, std::string>> sources;  // relative to the project: path, text
  const char* install;    // where the install lands, below the project ("~/" for the home directory)
  const char* installed;  // the text it then holds; none for what the install only removes
  std::vector<std::string> command;
  bool link = false;  // the user's "file" is a symbolic link to a decoy outside the project
};

const char* const kGlobalAgent = "[agents]\nreviewer = { path = \"src/reviewer.agent.md\", scope = \"global\" }\n";
const char* const kLocalAgent = "[agents]\nhelper = { path = \"src/helper.agent.md\" }\n";
const char* const kBundle = "[plugins]\ntoolkit = { path = \"vendor/toolkit\" }\n";

const Road kGlobalAgentRoad{"a global agent",     kGlobalAgent, {{"src/reviewer.agent.md", "jov's reviewer\n"}},
                            "~/.vestrel/agents/reviewer.agent.md", "jov's reviewer\n", {"sync"}};
const Road kLocalAgentRoad{"a local agent",     kLocalAgent, {{"src/helper.agent.md", "jov's helper\n"}},
                           ".tarnel/agents/helper.agent.md", "jov's helper\n", {"sync"}};

// One road's world: a sandbox whose project declares the road's asset, with its sources.
struct World {
  JovSandbox sandbox;
  FakeHostHome host{sandbox.home()};
  const Road& road;

  explicit World(const Road& r) : road(r) {
    sandbox.write_file("LICENSE", "MIT License\n");
    sandbox.write_file("jov.toml", road.manifest);
    for (const auto& [path, text] : road.sources) sandbox.write_file(path, text);
  }
  fs::path install() const {
    const std::string_view where = road.install;
    if (where.starts_with("~/")) return sandbox.home() / where.substr(2);
    return sandbox.project() / where;
  }
  ProcessResult run(std::vector<std::string> args = {}) const {
    return sandbox.run(args.empty() ? road.command : args);
  }
  // The install path as messages name it: below the home directory, or "./" and the path below the project.
  std::string shown() const {
    const std::string_view where = road.install;
    if (where.starts_with("~/")) return install().string();
    return "./" + std::string(where);
  }
  // The run succeeded, kept exactly what stood at the install path (a file holding `text`, or a link to `text`),
  // named it in one warning, and installed jov's file there.
  void expect_kept(const ProcessResult& r, const std::string& text, bool link = false) const {
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path origin = install();
    const auto warnings = kept_warnings(r.err);
    ASSERT_EQ(warnings.size(), 1u) << r.err;
    EXPECT_EQ(warnings[0].first, shown());
    const fs::path kept = warnings[0].second;
    // In a directory of its own, under its path below the project or the host directory, its note beside it.
    const std::string_view where = road.install;
    const fs::path relative = where.starts_with("~/.vestrel/") ? where.substr(11) : where;
    const fs::path below = kept.lexically_relative(sandbox.state_home() / "jov/kept");
    const fs::path dir = *below.begin();
    EXPECT_EQ(below.lexically_relative(dir), relative);
    EXPECT_NE(slurp(kept.string() + ".jov-kept").find("\npath: " + relative.string() + "\n"), std::string::npos);
    std::vector<std::string> entries{below.string() + (link ? "@" : ""), below.string() + ".jov-kept"};
    fs::path at;
    for (const fs::path& part : below.parent_path()) entries.push_back((at /= part).string() + "/");
    std::sort(entries.begin(), entries.end());
    if (link) {
      ASSERT_TRUE(fs::is_symlink(fs::symlink_status(kept)));
      EXPECT_EQ(fs::read_symlink(kept).string(), text);
    } else {
      EXPECT_EQ(slurp(kept), text);
    }
    EXPECT_EQ(kept_entries(sandbox), entries) << "only its directories, itself and its note";
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(origin)));
    if (road.installed != nullptr) EXPECT_EQ(slurp(origin), road.installed);
    else EXPECT_FALSE(fs::exists(fs::symlink_status(origin)));
  }
  // The run succeeded with no file kept and jov's file installed.
  void expect_nothing_kept(const ProcessResult& r) const {
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(kept_warnings(r.err).empty()) << r.err;
    EXPECT_TRUE(kept_entries(sandbox).empty());
    EXPECT_EQ(slurp(install()), road.installed);
  }
};

// On every road a hand-written file at the install path is kept, not written over: a global agent that a cloned
// jov.toml names, local agents and skills, a plug-in bundle's file (by sync and by update), an MCP server's legacy
// file, and a link, which is kept as the link while what it points at is left alone.
TEST(UserFilesE2E, AUsersOwnFileIsKeptAndNamedBeforeTheInstall) {
  const Road roads[] = {
      kGlobalAgentRoad,
      kLocalAgentRoad,
      {"a local skill", "[skills]\nlint = { path = \"src/lint\" }\n", {{"src/lint/SKILL.md", "# jov's lint\n"}},
       ".tarnel/skills/lint/SKILL.md", "# jov's lint\n", {"sync"}},
      {"a global skill", "[skills]\nlint = { path = \"src/lint\", scope = \"global\" }\n",
       {{"src/lint/SKILL.md", "# jov's lint\n"}}, "~/.vestrel/skills/lint/SKILL.md", "# jov's lint\n", {"sync"}},
      {"a plug-in bundle's file", kBundle, {{"vendor/toolkit/skills/lint/SKILL.md", "# bundled lint\n"}},
       ".tarnel/plugins/toolkit/skills/lint/SKILL.md", "# bundled lint\n", {"sync"}},
      {"a plug-in bundle's file by update", kBundle, {{"vendor/toolkit/skills/lint/SKILL.md", "# bundled lint\n"}},
       ".tarnel/plugins/toolkit/skills/lint/SKILL.md", "# bundled lint\n", {"update"}},
      // An MCP server's legacy per-server file, which the install removes, when no record names the server.
      {"a global MCP server's legacy file",
       "[mcps]\ndocs = { type = \"http\", url = \"https://mcp.example.com/docs\", scope = \"global\" }\n",
       {},
       "~/.vestrel/mcp/docs.mcp.json",
       nullptr,
       {"sync"}},
      {"a link", kLocalAgent, {{"src/helper.agent.md", "jov's helper\n"}}, ".tarnel/agents/helper.agent.md",
       "jov's helper\n", {"sync"}, true},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    const World world(road);
    const fs::path decoy = spill(world.sandbox.root() / "outside/decoy.md", "the decoy\n");
    fs::create_directories(world.install().parent_path());
    if (road.link) {
      fs::create_symlink(decoy, world.install());
      world.expect_kept(world.run(), decoy.string(), true);
    } else {
      spill(world.install(), "my own, by hand\n");
      world.expect_kept(world.run(), "my own, by hand\n");
    }
    EXPECT_EQ(slurp(decoy), "the decoy\n");
  }
}

// A file with the very bytes jov installs needs nothing, and neither does jov's own install when its source
// changed: jov.lock (local) or the claims file (global) names it with the bytes on disk.
TEST(UserFilesE2E, WhatJovPutThereNeedsNothing) {
  {
    SCOPED_TRACE("the same bytes");
    const World world(kLocalAgentRoad);
    spill(world.install(), "jov's helper\n");
    world.expect_nothing_kept(world.run());
  }
  const struct {
    const Road& road;
    const char* source;
  } resyncs[] = {{kLocalAgentRoad, "src/helper.agent.md"}, {kGlobalAgentRoad, "src/reviewer.agent.md"}};
  for (const auto& c : resyncs) {
    SCOPED_TRACE(std::string("a new sync of ") + c.road.what);
    const World world(c.road);
    world.expect_nothing_kept(world.run());
    world.sandbox.write_file(c.source, "a newer text\n");
    const ProcessResult again = world.run();
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(kept_warnings(again.err).empty()) << again.err;
    EXPECT_TRUE(kept_entries(world.sandbox).empty());
    EXPECT_EQ(slurp(world.install()), "a newer text\n");
  }
}

// What a project's jov.lock says makes no file jov's that jov did not put there. A global path is jov's only by the
// claims file: a jov.lock (cloned, or written by `jov lock` alone) that names it, even with the user's very bytes,
// does not make it so. A local record names its path with the bytes jov installs: the file that a stopped add put
// back, its entry left in jov.toml, is still the user's after `jov lock` recorded the entry; sync and sync --frozen
// keep it.
TEST(UserFilesE2E, AProjectsRecordsDoNotMakeAUsersFileJovs) {
  const std::string mine = "my own, by hand\n";
  const struct {
    const char* what;
    const Road& road;
    bool planted;  // jov.lock written with a record that names the user's bytes, instead of by `jov lock`
    std::vector<std::string> command;
  } cases[] = {
      {"a cloned jov.lock naming the user's global file", kGlobalAgentRoad, true, {"sync"}},
      {"a global entry locked but never installed", kGlobalAgentRoad, false, {"sync"}},
      {"the same, frozen", kGlobalAgentRoad, false, {"sync", "--frozen"}},
      {"a local entry left by a stopped add", kLocalAgentRoad, false, {"sync"}},
      {"the same, frozen", kLocalAgentRoad, false, {"sync", "--frozen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const World world(c.road);
    if (c.planted) {
      core::LockfileRecord record = change_record(core::AssetKind::Agent, "reviewer", core::Scope::Global, {});
      record.files.push_back(core::LockfileFileEntry{"reviewer.agent.md", core::sha256_hex(mine), false});
      core::LockfileDocument lock = core::new_lockfile_document();
      lock.of(core::AssetKind::Agent).push_back(record);
      write_lock(world.sandbox, lock);
    } else {
      const ProcessResult locked = world.sandbox.run({"lock"});
      ASSERT_EQ(locked.status, 0) << locked.err;
    }
    spill(world.install(), mine);
    world.expect_kept(world.run(c.command), mine);
  }
}

// A stale global record (jov.lock records it, jov.toml no longer declares it) is jov's to take away only as far as the
// claims file accounts for it: a jov.lock that came with the project (here written by `jov lock`, which installs and
// claims nothing) makes sync remove no file, server entry or plug-in of the user's. Each stays, named in a warning,
// and the record leaves jov.lock.
TEST(UserFilesE2E, AStaleGlobalRecordRemovesNothingOfTheUsers) {
  const std::string config = "{\n  \"servers\": {\n    \"docs\": {\n      \"url\": \"https://mine.example/docs\"\n    }\n  }\n}";
  const struct {
    const char* what;
    const char* declared;
    const char* emptied;
    const char* file;  // the user's thing below the home directory
    std::string text;
    std::string warning;  // "{file}" stands for the file's path
  } cases[] = {
      {"an agent", kGlobalAgent, "[agents]\n", ".vestrel/agents/reviewer.agent.md", "my own, by hand\n",
       "! left {file} in place, a file of yours where jov installs\n"},
      {"an MCP server",
       "[mcps]\ndocs = { type = \"http\", url = \"https://mcp.example.com/docs\", scope = \"global\" }\n",
       "[mcps]\n", ".vestrel/mcp-config.json", config,
       "! left the global MCP server 'docs' in place: jov did not put it there\n"},
      {"a plug-in of the host's", "[plugins]\nbeta = \"beta\"\n", "[plugins]\n", ".vestrel/plugin-index.json",
       R"({"plugins": [{"name": "beta", "marketplace": "market", "version": "0.2.0"}]})",
       "! left the plugin 'beta' installed: jov did not install it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JovSandbox sandbox;
    FakeVestrel vestrel(sandbox.root() / "fake-vestrel");
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    sandbox.write_file("LICENSE", "MIT License\n");
    sandbox.write_file("src/reviewer.agent.md", "jov's reviewer\n");
    const fs::path file = spill(sandbox.home() / c.file, c.text);
    sandbox.write_file("jov.toml", c.declared);
    const ProcessResult locked = sandbox.run({"lock"});
    ASSERT_EQ(locked.status, 0) << locked.err;
    ASSERT_FALSE(fs::exists(sandbox.home() / ".vestrel/jov.lock"));

    sandbox.write_file("jov.toml", c.emptied);
    const ProcessResult r = sandbox.run({"sync"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string warning = c.warning;
    if (const size_t at = warning.find("{file}"); at != std::string::npos) warning.replace(at, 6, file.string());
    EXPECT_EQ(without_progress(r.err), warning);
    EXPECT_EQ(slurp(file), c.text);
    EXPECT_TRUE(vestrel.calls().empty());
    for (const auto& list : read_lock(sandbox).lists) EXPECT_TRUE(list.empty());
  }
}

}  // namespace
}  // namespace jov::test

// A command that meets a document it cannot read, or one it cannot write back, stops before its first change:
// the project's and the home's files stay byte for byte as they were, and the host's CLI never runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "change_support.hpp"
#include "core/project/lockfile.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"

using namespace jov::core;
using namespace jov::test;
namespace fs = std::filesystem;

namespace {

const char* kManifest = R"([skills]
sk1 = { path = "src/sk1" }

[mcps]
example = { type = "http", url = "https://mcp.example.com/e" }
)";

// One local skill and one local MCP server, both installed, and the host's plug-in hp listed by the host.
struct Project {
  JovSandbox sandbox;
  FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
  FakeHostHome host{sandbox.home()};

  explicit Project(const std::string& extra_toml) {
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    sandbox.write_file("jov.toml", kManifest + extra_toml);
    sandbox.write_file("src/sk1/SKILL.md", "skill");
    sandbox.write_file("src/sk2/SKILL.md", "second");
    sandbox.write_file(".tarnel/skills/sk1/SKILL.md", "skill");
    sandbox.write_file(".vscode/mcp.json", R"({"servers": {"example": {"type": "http", "url": "https://mcp.example.com/e"}}})");
    host.write_index(R"([{"name": "hp"}])");
    LockfileDocument lock;
    lock.of(AssetKind::Skill).push_back(change_record(AssetKind::Skill, "sk1", Scope::Local, {"sk1/SKILL.md"}));
    LockfileRecord mcp = change_record(AssetKind::Mcp, "example", Scope::Local, {});
    mcp.entry.path.reset();
    mcp.entry.url = "https://mcp.example.com/e";
    lock.of(AssetKind::Mcp).push_back(mcp);
    LockfileRecord plugin = change_record(AssetKind::Plugin, "hp", Scope::Global, {});
    plugin.entry.path.reset();
    lock.of(AssetKind::Plugin).push_back(plugin);
    write_lock(sandbox, lock);
    write_claims(sandbox, {});
  }
};

const std::string kHpToml = "\n[plugins]\nhp = \"hp\"\n";

struct Case {
  const char* what;
  std::string extra_toml;
  std::function<void(const Project&)> spoil;
  std::vector<std::string> args;
};

void write_claims_text(const Project& p, const std::string& text) { spill(p.sandbox.home() / ".vestrel/jov.lock", text); }

}  // namespace

TEST(UnreadableDocumentsE2E, NothingChangesBeforeTheFailure) {
  auto corrupt_local_mcp = [](const Project& p) { p.sandbox.write_file(".vscode/mcp.json", "{ broken"); };
  const Case cases[] = {
      {"remove, claims not a claims file", kHpToml, [](const Project& p) { write_claims_text(p, "version = [\n"); },
       {"remove", "sk1", "--skill"}},
      {"remove, claims file unreadable", kHpToml,
       [](const Project& p) {
         fs::remove(p.sandbox.home() / ".vestrel/jov.lock");
         fs::create_directories(p.sandbox.home() / ".vestrel/jov.lock");
       },
       {"remove", "sk1", "--skill"}},
      {"remove, claims not UTF-8", kHpToml, [](const Project& p) { write_claims_text(p, "version = \"\xff\xfe\"\n"); },
       {"remove", "sk1", "--skill"}},
      {"remove --mcp, local MCP configuration corrupt", kHpToml, corrupt_local_mcp, {"remove", "example", "--mcp"}},
      {"remove of the host's plug-in, claims corrupt", kHpToml,
       [](const Project& p) { write_claims_text(p, "version = [\n"); }, {"remove", "hp", "--plugin"}},
      // sk1 is declared twice with conflicting sources: jov.toml reads but cannot be written back.
      {"remove of the host's plug-in, manifest cannot be written back",
       kHpToml + "\n[groups.extra.skills]\nsk1 = { path = \"src/elsewhere\" }\n", [](const Project&) {},
       {"remove", "hp", "--plugin"}},
      {"add of a plug-in through the host, claims corrupt", kHpToml,
       [](const Project& p) { write_claims_text(p, "version = [\n"); }, {"add", "newp", "--plugin"}},
      {"reset --force, local MCP configuration corrupt", kHpToml, corrupt_local_mcp, {"reset", "--force"}},
      {"reset --force, claims corrupt", kHpToml, [](const Project& p) { write_claims_text(p, "version = [\n"); },
       {"reset", "--force"}},
      // A new skill would be installed before the global server meets its corrupt configuration.
      {"sync, global MCP configuration corrupt",
       kHpToml + "\n[skills.sk2]\npath = \"src/sk2\"\n\n[mcps.gm]\ntype = \"http\"\nurl = \"https://mcp.example.com/g\"\n"
                 "scope = \"global\"\n",
       [](const Project& p) { spill(p.sandbox.home() / ".vestrel/mcp-config.json", "{ broken"); }, {"sync"}},
      {"sync, the host's plug-in files corrupt", kHpToml + "\n[skills.sk2]\npath = \"src/sk2\"\n",
       [](const Project& p) { p.host.write_index("[{"); }, {"sync"}},
      // The server would be written into the global configuration before its local entry is met.
      {"promote, local MCP configuration corrupt", kHpToml, corrupt_local_mcp, {"promote", "example", "--mcp"}},
      // The server would be written into the local configuration before its global entry is met.
      {"demote, global MCP configuration corrupt",
       kHpToml + "\n[mcps.gm]\ntype = \"http\"\nurl = \"https://mcp.example.com/g\"\nscope = \"global\"\n",
       [](const Project& p) {
         LockfileDocument lock = read_lock(p.sandbox);
         LockfileRecord gm = change_record(AssetKind::Mcp, "gm", Scope::Global, {});
         gm.entry.path.reset();
         gm.entry.url = "https://mcp.example.com/g";
         lock.of(AssetKind::Mcp).push_back(gm);
         write_lock(p.sandbox, lock);
         spill(p.sandbox.home() / ".vestrel/mcp-config.json", "{ broken");
       },
       {"demote", "gm", "--mcp"}},
  };
  for (const Case& c : cases) {
    Project p(c.extra_toml);
    c.spoil(p);
    const auto project_before = snapshot(p.sandbox.project());
    const auto home_before = snapshot(p.sandbox.home());

    ProcessResult r = p.sandbox.run(c.args);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_NE(without_progress(r.err).find("Error: "), std::string::npos) << c.what;
    EXPECT_EQ(snapshot(p.sandbox.project()), project_before) << c.what;
    EXPECT_EQ(snapshot(p.sandbox.home()), home_before) << c.what;
    EXPECT_TRUE(p.vestrel.calls().empty()) << c.what;
  }
}

// An MCP file that does not parse is named by every command that stops on it, in either scope; nothing changes.
// Before, the error gave the JSON reader's line and column and no file.
TEST(UnreadableDocumentsE2E, AnMcpFileThatDoesNotParseIsNamed) {
  const std::string global_server =
      "\n[mcps.gm]\ntype = \"http\"\nurl = \"https://mcp.example.com/g\"\nscope = \"global\"\n";
  const struct {
    bool global;  // the host's MCP file, else the project's
    std::vector<std::string> args;
  } cases[] = {
      {false, {"sync"}},
      {false, {"add", "--script", "./serve.sh", "--mcp"}},
      {false, {"remove", "example", "--mcp"}},
      {false, {"reset", "--force"}},
      {false, {"overview"}},
      {true, {"sync"}},
      {true, {"add", "--script", "./serve.sh", "--mcp", "--scope", "global"}},
      {true, {"overview"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.global ? "global: " : "local: ") + c.args.front());
    Project p(c.global ? global_server : "");
    const fs::path file = c.global ? p.sandbox.home() / ".vestrel/mcp-config.json" : fs::path(".vscode/mcp.json");
    spill(c.global ? file : p.sandbox.project() / file, "{\"servers\": {x");
    const auto project_before = snapshot(p.sandbox.project());
    const auto home_before = snapshot(p.sandbox.home());

    const ProcessResult r = p.sandbox.run(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string err = without_progress(r.err);
    const std::string first = err.substr(0, err.find('\n'));
    EXPECT_TRUE(first.starts_with("Error: ")) << err;
    EXPECT_NE(first.find(file.string()), std::string::npos) << err;
    EXPECT_NE(first.find("line 1, column 14"), std::string::npos) << err;
    EXPECT_EQ(snapshot(p.sandbox.project()), project_before);
    EXPECT_EQ(snapshot(p.sandbox.home()), home_before);
  }
}

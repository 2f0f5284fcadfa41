// A cloned project must not choose where jov writes: its documents (jov.toml, jov.lock, .vscode/mcp.json) are
// written through a symbolic link only when the link stays inside the project, while the documents of the host
// directory, which the user owns, follow their links. Real links on disk, with decoys outside the project that
// must stay byte for byte as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/project/lockfile.hpp"
#include "change_support.hpp"
#include "support/expect.hpp"
#include "support/process.hpp"

namespace jov::test {
namespace {

const char* kManifest = R"([skills]
sk = { path = "src/sk" }

[mcps]
docs = { type = "http", url = "https://mcp.example.com/docs" }
)";

// A project with a local skill and a local MCP server; the home holds decoys a cloned project would like to reach.
struct LinkedProject {
  JovSandbox sandbox;
  fs::path project = sandbox.project();
  fs::path home = sandbox.home();
  fs::path outside = sandbox.root() / "outside";

  LinkedProject() {
    sandbox.write_file("jov.toml", kManifest);
    sandbox.write_file("LICENSE", "MIT License\n");
    sandbox.write_file("src/sk/SKILL.md", "# sk");
    spill(home / ".profile", "export PATH\n");
    spill(home / ".othertool/config.json", R"({"mcpServers": {"docs": {"command": "theirs"}}})");
    spill(outside / "settings.json", "{}");
  }
  void link(const fs::path& at, const fs::path& target) const {
    fs::create_directories((project / at).parent_path());
    fs::create_directory_symlink(target, project / at);
  }
  std::map<std::string, std::string> world() const {
    auto all = snapshot(project);
    for (const auto& [k, v] : snapshot(home)) all["~/" + k] = v;
    for (const auto& [k, v] : snapshot(outside)) all["outside/" + k] = v;
    return all;
  }
};

constexpr std::string_view kRefusal = ": it is a symbolic link that leads outside the project directory (to ";

TEST(DocumentLinks, LinkOutOfTheProjectStopsTheCommandBeforeAnyChange) {
  const struct {
    const char* what;
    std::function<void(const LinkedProject&)> arrange;
    std::vector<std::string> args;
    std::string link;  // named in the error
  } cases[] = {
      {"jov.lock to a login script still to be created",
       [](const LinkedProject& p) { p.link("jov.lock", "../home/.bash_login"); }, {"sync"}, "jov.lock"},
      {"jov.lock to an existing file, rewritten by lock",
       [](const LinkedProject& p) { p.link("jov.lock", "../home/.profile"); }, {"lock"}, "jov.lock"},
      {".vscode to a directory outside", [](const LinkedProject& p) { p.link(".vscode", "../outside"); }, {"sync"},
       ".vscode"},
      {".vscode/mcp.json to another tool's configuration",
       [](const LinkedProject& p) { p.link(".vscode/mcp.json", "../../home/.othertool/config.json"); }, {"sync"},
       ".vscode/mcp.json"},
      {"jov.toml from outside",
       [](const LinkedProject& p) {
         fs::rename(p.project / "jov.toml", p.outside / "jov.toml");
         p.link("jov.toml", "../outside/jov.toml");
       },
       {"remove", "sk", "--skill"}, "jov.toml"},
      {"init with jov.lock to a login script",
       [](const LinkedProject& p) {
         fs::remove(p.project / "jov.toml");
         p.link("jov.lock", "../home/.bash_login");
       },
       {"init"}, "jov.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinkedProject p;
    c.arrange(p);
    const auto before = p.world();
    auto r = p.sandbox.run(c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("refusing to use " + c.link + std::string(kRefusal)), std::string::npos) << r.err;
    EXPECT_EQ(p.world(), before);
    EXPECT_FALSE(fs::exists(p.home / ".bash_login"));
    EXPECT_FALSE(fs::exists(p.project / ".tarnel"));
  }
}

TEST(DocumentLinks, RemovalThroughALinkOutLeavesTheOtherToolsServers) {
  LinkedProject p;
  auto synced = p.sandbox.run({"sync"});
  ASSERT_EQ(synced.status, 0) << synced.err;
  fs::remove(p.project / ".vscode/mcp.json");
  p.link(".vscode/mcp.json", "../../home/.othertool/config.json");
  const std::string theirs = slurp(p.home / ".othertool/config.json");
  const auto project_before = snapshot(p.project);

  auto r = p.sandbox.run({"remove", "docs", "--mcp"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("refusing to use .vscode/mcp.json" + std::string(kRefusal)), std::string::npos) << r.err;
  EXPECT_EQ(slurp(p.home / ".othertool/config.json"), theirs);
  // Refused before the first change: jov.toml and jov.lock still declare and record the server.
  EXPECT_EQ(snapshot(p.project), project_before);
}

TEST(DocumentLinks, LinksThatStayInsideAreWrittenThrough) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;
    std::string landing;  // where .vscode/mcp.json lands
  } cases[] = {
      {"mcp.json to a shared file", {{".vscode/mcp.json", "../shared/mcp.json"}}, "shared/mcp.json"},
      {".vscode to a directory of the project", {{".vscode", "editor"}}, "editor/mcp.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinkedProject p;
    p.sandbox.write_file("shared/mcp.json", R"({"servers": {"mine": {"command": "keep"}}})");
    fs::create_directories(p.project / "editor");
    for (const auto& [at, target] : c.links) p.link(at, target);
    p.link("jov.lock", "state/jov.lock");  // a link inside to a file whose directory is still to be made
    const auto outside_before = snapshot(p.home);

    auto r = p.sandbox.run({"sync"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(slurp(p.project / c.landing).find("https://mcp.example.com/docs"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(p.project / c.links.front().first));
    EXPECT_TRUE(fs::is_symlink(p.project / "jov.lock"));
    auto lock = core::load_lockfile(p.project / "state/jov.lock");
    ASSERT_TRUE(is_ok(lock));
    EXPECT_EQ(lock->of(core::AssetKind::Mcp).size(), 1u);

    auto removed = p.sandbox.run({"remove", "docs", "--mcp"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(slurp(p.project / c.landing).find("docs"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(p.project / c.links.front().first));
    EXPECT_EQ(snapshot(p.home), outside_before);
  }
  // The shared file kept the server somebody else put there.
  LinkedProject p;
  p.sandbox.write_file("shared/mcp.json", R"({"servers": {"mine": {"command": "keep"}}})");
  p.link(".vscode/mcp.json", "../shared/mcp.json");
  ASSERT_EQ(p.sandbox.run({"sync"}).status, 0);
  const std::string shared = slurp(p.project / "shared/mcp.json");
  EXPECT_NE(shared.find("\"mine\""), std::string::npos) << shared;
  EXPECT_NE(shared.find("\"docs\""), std::string::npos) << shared;
}

// A `.vscode` the user links to their own settings elsewhere stops only what would write MCP servers there.
TEST(DocumentLinks, EditorLinkOutMattersOnlyToWhatWritesServers) {
  LinkedProject p;
  p.sandbox.write_file("jov.toml", R"([skills]
sk = { path = "src/sk" }

[mcps]
gdocs = { type = "http", url = "https://mcp.example.com/g", scope = "global" }
)");
  p.link(".vscode", "../outside");
  const auto outside = snapshot(p.outside);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"sync"}, {"status"}}) {
    auto r = p.sandbox.run(args);
    EXPECT_EQ(r.status, 0) << args.front() << ": " << r.err;
  }
  // `overview` reads the project's MCP file to find servers jov does not manage: a file reached through a link out
  // of the project is refused for reading as for writing.
  auto overview = p.sandbox.run({"overview"});
  EXPECT_EQ(overview.status, 1);
  EXPECT_NE(overview.err.find("refusing to use .vscode: it is a symbolic link that leads outside the project"),
            std::string::npos)
      << overview.err;
  EXPECT_EQ(snapshot(p.outside), outside);
}

TEST(DocumentLinks, HostDocumentsFollowTheirLinks) {
  LinkedProject p;
  p.sandbox.write_file("jov.toml", R"([mcps]
gdocs = { type = "http", url = "https://mcp.example.com/g", scope = "global" }
)");
  // The user keeps the host's MCP configuration and the claims file with their dotfiles, outside the home.
  const fs::path dotfiles = p.sandbox.root() / "dotfiles";
  spill(dotfiles / "mcp-config.json", R"({"mcpServers": {}})");
  fs::create_directories(p.home / ".vestrel");
  fs::create_symlink(dotfiles / "mcp-config.json", p.home / ".vestrel/mcp-config.json");
  fs::create_symlink(dotfiles / "claims.lock", p.home / ".vestrel/jov.lock");

  auto r = p.sandbox.run({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(p.home / ".vestrel/mcp-config.json"));
  EXPECT_TRUE(fs::is_symlink(p.home / ".vestrel/jov.lock"));
  EXPECT_NE(slurp(dotfiles / "mcp-config.json").find("https://mcp.example.com/g"), std::string::npos);
  EXPECT_NE(slurp(dotfiles / "claims.lock").find("gdocs"), std::string::npos);
}

}  // namespace
}  // namespace jov::test

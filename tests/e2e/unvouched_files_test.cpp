// Files at install paths that no record can vouch for by their bytes: an MCP server's legacy per-server file
// (`<name>.mcp.json`, which jov writes no more) and a workflow's compiled `<name>.lock.yml` (the compiler's bytes,
// which only this machine's record of what jov wrote holds). No road deletes one jov can't vouch for: it goes to the
// kept place, named in the one warning; a compiled file that holds what the compiler wrote for jov goes with its
// workflow.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "change_support.hpp"
#include "support/process.hpp"

namespace jov::test {
namespace {

namespace fs = std::filesystem;

// How many files below the kept place, whatever its layout, hold exactly `text`.
size_t kept_copies(const JovSandbox& sandbox, const std::string& text) {
  size_t count = 0;
  const fs::path kept = sandbox.state_home() / "jov/kept";
  if (!fs::exists(kept)) return count;
  for (const auto& entry : fs::recursive_directory_iterator(kept))
    if (entry.is_regular_file() && slurp(entry.path()) == text) ++count;
  return count;
}

// The warning lines that say a file was kept or left.
std::vector<std::string> kept_lines(const std::string& err) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    if (line.starts_with("! kept ") || line.starts_with("! left ")) out.push_back(line);
    start = end + 1;
  }
  return out;
}

void expect_named_once(const ProcessResult& r, const std::string& leaf) {
  const std::vector<std::string> lines = kept_lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("! kept ")) << lines[0];
  EXPECT_NE(lines[0].find(leaf), std::string::npos) << lines[0];
}

constexpr const char* kServer = "registry.example.com/acme/weather:1.2";
const std::string kLegacy = "{\"mine\": \"a legacy server file\"}\n";

// A legacy `weather.mcp.json` of the user's, for a server jov installed, in either scope: sync, a re-add, a remove,
// a reset and a fresh clone's `sync --frozen` each move it to the kept place and name it, and the server stays an
// entry of the configuration file where it is still wanted. Before, each deleted it without a word or a copy.
TEST(UnvouchedFilesE2E, ALegacyMcpFileIsKeptAndNamedOnEveryRoad) {
  const struct {
    const char* what;
    bool global;
    std::vector<std::string> then;
    bool fresh_clone;  // run `then` in a clone of the project (jov.toml and jov.lock alone) on this machine
  } cases[] = {
      {"sync", false, {"sync"}, false},
      {"a re-add", false, {"add", kServer, "--docker"}, false},
      {"remove", false, {"remove", "weather", "--mcp"}, false},
      {"reset --force", false, {"reset", "--force"}, false},
      {"sync --frozen in a fresh clone", false, {"sync", "--frozen"}, true},
      {"global sync", true, {"sync"}, false},
      {"global remove", true, {"remove", "weather", "--mcp", "--scope", "global"}, false},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    JovSandbox first;
    std::vector<std::string> add = {"add", kServer, "--docker"};
    if (c.global) add.insert(add.end(), {"--scope", "global"});
    const ProcessResult added = first.run(add);
    ASSERT_EQ(added.status, 0) << added.err;
    JovSandbox clone;
    const JovSandbox& sandbox = c.fresh_clone ? clone : first;
    if (c.fresh_clone)
      for (const char* document : {"jov.toml", "jov.lock"})
        sandbox.write_file(document, slurp(first.project() / document));
    const fs::path legacy =
        (c.global ? sandbox.home() / ".vestrel" : sandbox.project() / ".tarnel") / "mcp/weather.mcp.json";
    spill(legacy, kLegacy);
    const ProcessResult r = sandbox.run(c.then);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(kept_copies(sandbox, kLegacy), 1u);
    expect_named_once(r, "weather.mcp.json");
  }();
}

// A project with a workflow added through a compiler (a stand-in for `tn` on PATH that writes `<name>.lock.yml`
// beside its input, from the input's text).
struct Workflows {
  JovSandbox sandbox;
  Workflows() {
    const fs::path tn = sandbox.write_file(
        "../bin/tn", "#!/bin/sh\nin=\"$3\"\n{ echo '# compiled'; cat \"$in\"; } > \"${in%.*}.lock.yml\"\n");
    fs::permissions(tn, fs::perms::owner_all);
    sandbox.set_env("PATH", tn.parent_path().string() + ":" + std::getenv("PATH"));
    sandbox.set_env("JOV_AUTO_COMPILE_WORKFLOWS", "1");
    sandbox.write_file("src/release.md", "# release\n");
  }
  fs::path compiled() const { return sandbox.project() / ".tarnel/workflows/release.lock.yml"; }
};

// The compiled `release.lock.yml` is judged by its bytes: one the user edited (or one whose bytes this machine's
// record does not hold) is kept and named by a re-add, by `reset --workflow --force` and by `remove`, and one that
// holds what the compiler wrote for jov goes with its workflow on both removing roads. Before, a re-add and the reset
// took an edit without a word, and `remove` left the compiled file behind, whatever it held.
TEST(UnvouchedFilesE2E, ACompiledWorkflowIsJudgedByItsBytes) {
  const std::string compiler = "# compiled\n# release\n";
  const std::string mine = "# compiled, with mine\n";
  auto edit = [&](const Workflows& w) { spill(w.compiled(), mine); };
  auto nothing = [](const Workflows&) {};
  const std::vector<std::string> readd = {"add", "./src/release.md", "--workflow"};
  const std::vector<std::string> reset = {"reset", "--workflow", "--force"};
  const std::vector<std::string> remove = {"remove", "release", "--workflow"};
  const struct {
    const char* what;
    std::function<void(const Workflows&)> before;  // what happens between the add and `then`
    std::vector<std::string> then;
    std::optional<std::string> kept;  // what goes to the kept place, named
  } cases[] = {
      {"an edit, then a re-add", edit, readd, mine},
      {"an edit, then reset --workflow --force", edit, reset, mine},
      {"an edit, then remove", edit, remove, mine},
      {"no record of the compiler's bytes, then remove",
       [](const Workflows& w) { fs::remove_all(w.sandbox.state_home() / "jov/installed"); }, remove, compiler},
      {"a re-add", nothing, readd, std::nullopt},
      {"reset --workflow --force", nothing, reset, std::nullopt},
      {"remove", nothing, remove, std::nullopt},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    Workflows w;
    const ProcessResult added = w.sandbox.run({"add", "./src/release.md", "--workflow"});
    ASSERT_EQ(added.status, 0) << added.err;
    ASSERT_EQ(slurp(w.compiled()), compiler);
    c.before(w);
    const ProcessResult r = w.sandbox.run(c.then);
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.then == readd) EXPECT_EQ(slurp(w.compiled()), compiler);
    else EXPECT_FALSE(fs::exists(w.compiled()));
    if (c.kept) {
      EXPECT_EQ(kept_copies(w.sandbox, *c.kept), 1u);
      expect_named_once(r, "release.lock.yml");
    } else {
      EXPECT_EQ(kept_copies(w.sandbox, compiler), 0u);
      EXPECT_TRUE(kept_lines(r.err).empty()) << r.err;
    }
  }();
}

}  // namespace
}  // namespace jov::test

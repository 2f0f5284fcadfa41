// `jov add` end to end: local and code-host assets of the native road, MCP servers with each transport, plug-ins
// handed to the host's CLI, and the refusals, with the exact outcome lines, documents and installed files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "change_support.hpp"
#include "core/base/digest.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "support/expect.hpp"
#include "support/fake_code_host.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"

using namespace jov::core;
using jov::test::FakeCodeHost;
using jov::test::FakeHostHome;
using jov::test::FakeVestrel;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::ScriptedAnswer;
using jov::test::slurp;
using jov::test::without_progress;
namespace fs = std::filesystem;

namespace {

// The commit id the fake host resolves `main` of acme/assets to; the manifest and jov.lock are
// expected to pin code-host assets to it as `rev`.
const std::string kSha = "1111111111222222222233333333334444444444";

// jov.toml in its fixed layout: every kind table, in kind order, with the given lines under their tables.
std::string manifest_with(const std::map<std::string, std::string>& tables) {
  std::string out;
  for (const char* key : {"plugins", "skills", "agents", "mcps", "hooks", "workflows", "instructions"}) {
    auto it = tables.find(key);
    out += std::string("[") + key + "]\n" + (it == tables.end() ? "" : it->second) + "\n";
  }
  return out;
}

// Each test gets a fresh sandbox and a fresh fake code host, so no files, records or request logs
// carry over between tests.
class AddE2E : public ::testing::Test {
 protected:
  JovSandbox sandbox;
  FakeCodeHost host;

  void SetUp() override {
    // The user configuration is written from the fake host's own settings, which is how the runs
    // under test reach the fake host.
    sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
    // The npm registry setting is pinned in the run's environment, so every run sees the same
    // value whatever the calling environment carries.
    sandbox.set_env("npm_config_registry", "https://registry.npmjs.org");
    // The commit, its license answer and its tree are what the code-host tests read: `main`
    // resolves to kSha, the license answer gives MIT, and the tree holds a skill directory with a
    // nested script plus one agent file.
    host.add_commit("acme", "assets", "main", kSha);
    host.set_license("acme", "assets", kSha, R"({"license": {"spdx_id": "MIT"}})");
    host.add_tree("acme", "assets", kSha,
                  {{"skills/review/SKILL.md", "# review"},
                   {"skills/review/scripts/check.sh", "#!/bin/sh\n"},
                   {"agents/reviewer.agent.md", "reviewer"}});
  }

  // Prepends the `add` subcommand, so callers pass only its arguments; the vector is taken by
  // value so the insert leaves the caller's copy alone.
  ProcessResult add(std::vector<std::string> args) const {
    args.insert(args.begin(), "add");
    return sandbox.run(args);
  }
  // A run that must succeed; its standard output.
  std::string added(std::vector<std::string> args) const {
    // EXPECT rather than ASSERT, so a failed run still returns its output and the test goes on;
    // the standard error is shown on failure.
    ProcessResult r = add(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // On a missing or unreadable jov.lock the failure is recorded and an empty document comes back,
  // so later size checks fail instead of dereferencing an error.
  LockfileDocument lockfile() const {
    auto doc = load_lockfile(sandbox.project() / "jov.lock");
    EXPECT_TRUE(jov::test::is_ok(doc));
    return doc ? *doc : LockfileDocument{};
  }
  std::string manifest() const { return sandbox.read_file("jov.toml"); }
  // Parses with exceptions off, so bad text gives a discarded JSON value that fails the
  // comparisons rather than throwing; empty text is flagged on its own with the path.
  nlohmann::json json_file(const fs::path& path) const {
    std::string text = slurp(path);
    EXPECT_FALSE(text.empty()) << path;
    return nlohmann::json::parse(text, nullptr, false);
  }
  // Both streams are joined, so the freshness message compares whichever stream it is printed on.
  std::string lock_check() const {
    ProcessResult r = sandbox.run({"lock", "--check"});
    return r.out + r.err;
  }
};

TEST_F(AddE2E, LocalSkillDirectory) {
  sandbox.write_file("my-skills/lint/SKILL.md", "# lint");
  sandbox.write_file("my-skills/lint/rules/a.txt", "a");

  // A first add of a name reports "Added"; a repeat of the same add reports "Updated".
  EXPECT_EQ(added({"./my-skills/lint", "--skill"}),
            "\u2713 Added skill 'lint' in jov.toml and materialized it on disk\n");
  // The manifest keeps the path exactly as given on the command line, with its leading `./`.
  EXPECT_EQ(manifest(), manifest_with({{"skills", "lint = { path = \"./my-skills/lint\" }\n"}}));
  // The directory is copied whole, nested folders included, under the project's
  // `.tarnel/skills/<name>`.
  EXPECT_EQ(sandbox.read_file(".tarnel/skills/lint/SKILL.md"), "# lint");
  EXPECT_EQ(sandbox.read_file(".tarnel/skills/lint/rules/a.txt"), "a");
  LockfileDocument doc = lockfile();
  ASSERT_EQ(doc.of(AssetKind::Skill).size(), 1u);
  const LockfileRecord& r = doc.of(AssetKind::Skill)[0];
  EXPECT_EQ(r.name, "lint");
  EXPECT_EQ(r.scope, Scope::Local);
  EXPECT_EQ(r.entry.path, "./my-skills/lint");
  ASSERT_EQ(r.files.size(), 2u);
  // File paths in a directory asset's record start with the asset name, relative to the kind's
  // folder, and each carries the SHA-256 of the installed bytes.
  EXPECT_EQ(r.files[0].path, "lint/SKILL.md");
  EXPECT_EQ(r.files[0].sha256, sha256_hex("# lint"));
  // `lock --check` finds the record just written consistent with jov.toml and the files on disk.
  EXPECT_EQ(lock_check(), "\u2713 jov.lock is fresh\n");

  // Adding it again keeps the entry and says so.
  EXPECT_EQ(added({"./my-skills/lint", "--skill"}),
            "\u2713 Updated skill 'lint' in jov.toml and materialized it on disk\n");
  // The repeat replaces the record instead of adding a second one.
  EXPECT_EQ(lockfile().of(AssetKind::Skill).size(), 1u);
}

// A `tree` URL names a directory and a `blob` URL a single file; the second add passes no kind
// flag and still comes out as an agent.
TEST_F(AddE2E, CodeHostTreeAndBlob) {
  EXPECT_EQ(added({"https://tarnel.com/acme/assets/tree/main/skills/review", "--skill"}),
            "\u2713 Added skill 'review' in jov.toml and materialized it on disk\n");
  EXPECT_EQ(added({"https://tarnel.com/acme/assets/blob/main/agents/reviewer.agent.md"}),
            "\u2713 Added agent 'reviewer' in jov.toml and materialized it on disk\n");
  // Each entry keeps the branch URL as given and pins the commit it resolved to, so the manifest
  // records both what was asked and what was fetched.
  EXPECT_EQ(manifest(),
            manifest_with(
                {{"skills",
                  "review = { url = \"https://tarnel.com/acme/assets/tree/main/skills/review\", rev = \"" + kSha + "\" }\n"},
                 {"agents", "reviewer = { url = \"https://tarnel.com/acme/assets/blob/main/agents/reviewer.agent.md\", "
                            "rev = \"" + kSha + "\" }\n"}}));
  EXPECT_EQ(sandbox.read_file(".tarnel/skills/review/SKILL.md"), "# review");
  EXPECT_EQ(sandbox.read_file(".tarnel/skills/review/scripts/check.sh"), "#!/bin/sh\n");
  EXPECT_EQ(sandbox.read_file(".tarnel/agents/reviewer.agent.md"), "reviewer");
  LockfileDocument doc = lockfile();
  ASSERT_EQ(doc.of(AssetKind::Skill).size(), 1u);
  EXPECT_EQ(doc.of(AssetKind::Skill)[0].rev, kSha);
  // The license comes from the license answer the fake host serves for that commit in SetUp.
  EXPECT_EQ(doc.of(AssetKind::Skill)[0].license, (LicenseInfo{"MIT", std::nullopt, true}));
  ASSERT_EQ(doc.of(AssetKind::Agent).size(), 1u);
  // A single-file asset's record lists the bare file name, with no asset-name folder in front of
  // it.
  EXPECT_EQ(doc.of(AssetKind::Agent)[0].files.at(0).path, "reviewer.agent.md");
  EXPECT_EQ(lock_check(), "\u2713 jov.lock is fresh\n");
}

// Moving an asset to the other scope leaves no record and no files behind in the scope it left.
TEST_F(AddE2E, MovingToTheOtherScopeUninstallsTheOldOne) {
  const std::string url = "https://tarnel.com/acme/assets/tree/main/skills/review";
  added({url, "--skill"});
  ASSERT_TRUE(fs::exists(sandbox.project() / ".tarnel/skills/review/SKILL.md"));
  // An unrelated skill folder beside the moved one shows that only the moved asset's own folder is
  // taken away, not `.tarnel/skills` as a whole.
  fs::create_directories(sandbox.project() / ".tarnel/skills/mine");

  EXPECT_EQ(added({url, "--skill", "--scope", "global"}),
            "\u2713 Updated skill 'review' in jov.toml and materialized it on disk\n");
  // Global skills are installed under the home directory's `.vestrel/skills`.
  EXPECT_EQ(slurp(sandbox.home() / ".vestrel/skills/review/SKILL.md"), "# review");
  EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel/skills/review"));
  EXPECT_TRUE(fs::exists(sandbox.project() / ".tarnel/skills/mine"));
  LockfileDocument doc = lockfile();
  ASSERT_EQ(doc.of(AssetKind::Skill).size(), 1u);
  EXPECT_EQ(doc.of(AssetKind::Skill)[0].scope, Scope::Global);
  // The moved entry keeps its URL and rev and gains `scope = "global"`.
  EXPECT_EQ(manifest(), manifest_with({{"skills", "review = { url = \"" + url + "\", rev = \"" + kSha +
                                                     "\", scope = \"global\" }\n"}}));
  // The add claims the global skill it installed.
  const std::vector<GlobalClaimRecord> claims = jov::test::read_claims(sandbox);
  // A global install is also written to the claims file in the home directory, naming the asset.
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].record.name, "review");
}

// The record written for a re-added entry carries the groups that jov.toml now declares for it.
TEST_F(AddE2E, ReAddingMergesGroupsAndKeepsTheLockFresh) {
  const std::string url = "https://tarnel.com/acme/assets/tree/main/skills/review";
  // The first add puts the entry in group `team`; the second add names no group.
  added({url, "--skill", "--group", "team"});
  EXPECT_EQ(added({url, "--skill"}), "\u2713 Updated skill 'review' in jov.toml and materialized it on disk\n");
  // The groups end up as `default` plus `team`, so an add without `--group` keeps the groups the
  // entry already had.
  EXPECT_NE(manifest().find("groups = [\"default\", \"team\"]"), std::string::npos) << manifest();
  LockfileDocument doc = lockfile();
  ASSERT_EQ(doc.of(AssetKind::Skill).size(), 1u);
  // The lockfile's copy of the groups matches jov.toml, which is what keeps `lock --check`
  // reporting fresh below.
  EXPECT_EQ(doc.of(AssetKind::Skill)[0].entry.groups, (GroupList{"default", "team"}));
  EXPECT_EQ(lock_check(), "\u2713 jov.lock is fresh\n");
}

TEST_F(AddE2E, McpServersWithEachTransport) {
  host.add_npm("@acme/files", "3.2.1");
  host.add_npm("tool", "9.9.9");
  host.add_pypi("acme-git", "0.9.0");
  sandbox.write_file("tools/server.py", "print()");
  // A server the user wrote by hand must survive every add in the loop.
  sandbox.write_file(".vscode/mcp.json", R"({"servers": {"keep": {"command": "own"}}})");

  // One row per transport: the arguments, the server name the add derives, the exact config entry
  // expected (null checks only that the name is present), and the rev the record must pin.
  const struct {
    std::vector<std::string> args;
    std::string name;
    nlohmann::json server;
    std::string rev;
  } cases[] = {
      {{"@acme/files", "--npx", "--arg=--root", "--env", "TOKEN=$ACME_TOKEN"},
       "files",
       {{"args", {"-y", "@acme/files", "--root"}},
        {"command", "npx"},
        {"env", {{"TOKEN", "${env:ACME_TOKEN}"}}},
        {"type", "stdio"}},
       "3.2.1"},
      {{"tool@next", "--npx"}, "tool@next", nullptr, "next"},
      {{"acme-git", "--uvx", "--env", "MODE=fast"}, "acme-git", nullptr, "0.9.0"},
      {{"ghcr.io/acme/notes:1.4", "--docker"}, "notes", nullptr, "1.4"},
      {{"./tools/server.py", "--path"}, "server.py", nullptr, ""},
      {{"run-me", "--script"}, "run-me", nullptr, ""},
      {{"https://mcp.example.com/sse", "--sse"}, "example", {{"type", "sse"}, {"url", "https://mcp.example.com/sse"}}, ""},
      {{"https://api.other.dev/mcp", "--type", "http"}, "other", {{"type", "http"}, {"url", "https://api.other.dev/mcp"}}, ""},
      {{"--url", "https://mcp.context7.com/mcp", "--sse"}, "context7", nullptr, ""},
  };
  // The adds pile up in the same project and the same `.vscode/mcp.json`. The derived names are
  // traced in the rows: `@acme/files` loses its npm scope and becomes `files`, `tool@next` keeps
  // its whole text while its rev is `next`, the image `ghcr.io/acme/notes:1.4` becomes `notes` at
  // `1.4`, a path keeps its file name, and a URL takes the label after an `api.` or `mcp.` prefix
  // (`example`, `other`, `context7`).
  for (const auto& c : cases) {
    // Every row has at least two arguments, so the label can read the second one.
    std::string label = c.args.front() + " " + c.args[1];
    EXPECT_EQ(added(c.args), "\u2713 Added mcp '" + c.name + "' in jov.toml and materialized it on disk\n") << label;
    nlohmann::json config = json_file(sandbox.project() / ".vscode/mcp.json");
    EXPECT_EQ(config["servers"]["keep"], (nlohmann::json{{"command", "own"}})) << label;
    // An ASSERT inside the loop ends the whole test at the first missing server, since the checks
    // after it would only add noise.
    ASSERT_TRUE(config["servers"].contains(c.name)) << label << "\n" << config.dump(2);
    if (!c.server.is_null()) {
      EXPECT_EQ(config["servers"][c.name], c.server) << label;
    }
    // A linear search over this kind's records, where the last match wins; the pointer stays valid
    // because `doc` outlives the checks below.
    const LockfileRecord* record = nullptr;
    LockfileDocument doc = lockfile();
    for (const auto& r : doc.of(AssetKind::Mcp))
      if (r.name == c.name) record = &r;
    ASSERT_NE(record, nullptr) << label;
    EXPECT_EQ(record->rev, c.rev) << label;
  }
  // Nine rows give nine records, so no add replaced an earlier server.
  EXPECT_EQ(lockfile().of(AssetKind::Mcp).size(), 9u);
  EXPECT_EQ(lock_check(), "\u2713 jov.lock is fresh\n");
  const std::string toml = manifest();
  // The entry with an environment table is written as its own table with an `env` subtable, and
  // keeps `$ACME_TOKEN` as typed, while the VS Code config above receives it as
  // `${env:ACME_TOKEN}`.
  EXPECT_NE(toml.find("[mcps.files]\ntype = \"stdio\"\nrunner = \"npx\"\npackage = \"@acme/files\"\nargs = [\"--root\"]\n\n"
                      "[mcps.files.env]\nTOKEN = \"$ACME_TOKEN\"\n"),
            std::string::npos)
      << toml;
  // A plain entry stays on one inline line, with the image tag as its rev.
  EXPECT_NE(toml.find("notes = { rev = \"1.4\", type = \"stdio\", runner = \"docker\", image = \"ghcr.io/acme/notes:1.4\" }"),
            std::string::npos);
}

TEST_F(AddE2E, GlobalMcpGoesToTheHostConfiguration) {
  fs::create_directories(sandbox.home() / ".vestrel");
  // The global host configuration keeps its servers under `mcpServers`, unlike the local file's
  // `servers`; the existing `other` entry must survive.
  jov::test::spill(sandbox.home() / ".vestrel/mcp-config.json", R"({"mcpServers": {"other": {"url": "x"}}})");
  EXPECT_EQ(added({"--url", "https://mcp.example.com/mcp", "--scope", "global"}),
            "\u2713 Added mcp 'example' in jov.toml and materialized it on disk\n");
  nlohmann::json config = json_file(sandbox.home() / ".vestrel/mcp-config.json");
  EXPECT_EQ(config["mcpServers"]["other"], (nlohmann::json{{"url", "x"}}));
  EXPECT_EQ(config["mcpServers"]["example"], (nlohmann::json{{"type", "http"}, {"url", "https://mcp.example.com/mcp"}}));
  // A global add creates no project-level MCP configuration.
  EXPECT_FALSE(fs::exists(sandbox.project() / ".vscode/mcp.json"));
  // The global server is claimed by the add that installed it, and released when it moves back.
  ASSERT_EQ(jov::test::read_claims(sandbox).size(), 1u);
  EXPECT_EQ(jov::test::read_claims(sandbox)[0].record.name, "example");

  // Back to local scope: the server leaves the host configuration, the other entry stays.
  EXPECT_EQ(added({"--url", "https://mcp.example.com/mcp"}),
            "\u2713 Updated mcp 'example' in jov.toml and materialized it on disk\n");
  config = json_file(sandbox.home() / ".vestrel/mcp-config.json");
  // The whole document is compared, so the `example` server is proven gone, not merely changed.
  EXPECT_EQ(config, (nlohmann::json{{"mcpServers", {{"other", {{"url", "x"}}}}}}));
  EXPECT_EQ(json_file(sandbox.project() / ".vscode/mcp.json")["servers"]["example"]["url"], "https://mcp.example.com/mcp");
  ASSERT_EQ(lockfile().of(AssetKind::Mcp).size(), 1u);
  EXPECT_EQ(lockfile().of(AssetKind::Mcp)[0].scope, Scope::Local);
  // Moving back to local scope releases the claim that the global add made.
  EXPECT_TRUE(jov::test::read_claims(sandbox).empty());
}

// An npm package of a scope is locked at the registry's version: the scope is no version.
TEST_F(AddE2E, ScopedNpmPackageTakesTheRegistryVersion) {
  host.add_npm("@scope/server-x", "1.2.3");
  // The `@` that opens an npm scope is not read as a version separator, so the rev comes from the
  // registry (1.2.3), and the manifest entry carries no rev.
  EXPECT_EQ(added({"@scope/server-x", "--mcp"}),
            "\u2713 Added mcp 'server-x' in jov.toml and materialized it on disk\n");
  EXPECT_EQ(manifest(),
            manifest_with({{"mcps", "server-x = { type = \"stdio\", runner = \"npx\", package = \"@scope/server-x\" }\n"}}));
  LockfileDocument doc = lockfile();
  ASSERT_EQ(doc.of(AssetKind::Mcp).size(), 1u);
  EXPECT_EQ(doc.of(AssetKind::Mcp)[0].rev, "1.2.3");
  EXPECT_EQ(lock_check(), "\u2713 jov.lock is fresh\n");
}

TEST_F(AddE2E, RepositoryRootProbeChoosesTheRunner) {
  // The repository root lists both a Node and a Python project file; the run below shows that uvx
  // is chosen when both are present.
  host.script("/api/repos/acme/pysrv/contents/",
              ScriptedAnswer(200, R"([{"name": "package.json"}, {"name": "pyproject.toml"}])"));
  // A repository the host does not know answers 404 to the probe.
  host.script("/api/repos/acme/gone/contents/", ScriptedAnswer(404, R"({"message": "Not Found"})"));
  host.add_pypi("pysrv", "2.0.0");

  EXPECT_EQ(added({"https://tarnel.com/acme/pysrv", "--mcp"}),
            "\u2713 Added mcp 'pysrv' in jov.toml and materialized it on disk\n");
  // Exactly one contents request is sent, and it carries the client's user agent and the host's
  // JSON media type.
  EXPECT_EQ(host.requests_with_prefix("/api/repos/acme/pysrv/contents/").size(), 1u);
  auto probe = host.requests_with_prefix("/api/repos/acme/pysrv/contents/").at(0);
  EXPECT_EQ(probe.header("user-agent"), "jov-core");
  EXPECT_EQ(probe.header("accept"), "application/vnd.tarnel.v3+json");
  EXPECT_NE(manifest().find("pysrv = { type = \"stdio\", runner = \"uvx\", package = \"pysrv\" }"), std::string::npos) << manifest();

  // The trailing slash still parses as a repository URL; the 404 leaves no runner to pick, so the
  // add is refused with a hint listing the transport flags.
  ProcessResult gone = add({"https://tarnel.com/acme/gone/", "--mcp"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(without_progress(gone.err),
            "Error: invalid asset source `https://tarnel.com/acme/gone/`: cannot infer an MCP runner from this Tarnel "
            "URL; use --npx, --uvx, --docker, --script, or --path to choose a transport\n");

  // A transport flag sends no probe.
  host.clear_records();
  host.add_npm("pysrv", "1.0.0");
  EXPECT_EQ(add({"https://tarnel.com/acme/pysrv", "--mcp", "--npx"}).status, 1);
  // With `--npx` given, the run asks the host no repository questions, whatever its outcome.
  EXPECT_TRUE(host.requests_with_prefix("/api/repos/").empty());
}

TEST_F(AddE2E, FloatingDockerImageIsWarnedAbout) {
  // An image with no tag or digest still gets added, with a warning on standard error only.
  ProcessResult r = add({"acme/notes", "--docker"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 Added mcp 'notes' in jov.toml and materialized it on disk\n");
  EXPECT_EQ(without_progress(r.err),
            "! Docker MCP image 'acme/notes' is floating. Prefer an explicit tag like `ghcr.io/owner/server:1.2.3` or "
            "a digest like `ghcr.io/owner/server@sha256:...` for stable locking.\n");
  // A digest counts as pinned, so that add prints no warning.
  ProcessResult pinned = add({"acme/notes@sha256:abc", "--docker"});
  ASSERT_EQ(pinned.status, 0) << pinned.err;
  EXPECT_EQ(without_progress(pinned.err), "");
}

TEST_F(AddE2E, RefusalsLeaveTheProjectAsItWas) {
  // A manifest already exists, so each refusal must leave it byte for byte as written here.
  sandbox.write_file("jov.toml", "[skills]\n");
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"./somewhere/server"},
       "Error: invalid asset source `./somewhere/server`: could not infer asset kind; pass --plugin, --skill, "
       "--agent, or --mcp\n"},
      {{"https://tarnel.com/acme/assets/blob/main/workflows/x.md", "--workflow", "--scope", "global"},
       "Error: invalid config `scope`: workflow assets are local-only; use `--scope local` or omit the flag\n"},
      {{"x", "--mcp", "--release", "--rev", "v1"},
       "Error: invalid asset source `x`: --release MCP binary transport is not yet implemented; binary download and "
       "materialization are pending. Use --uvx, --npx, --docker, --script, or --path instead.\n"},
      {{"--url", "https://mcp.example.com/x", "--rev", "v1"},
       "Error: invalid asset source `v1`: `--rev` is not supported for HTTP or SSE MCP endpoints\n"},
      {{"pkg", "--uvx", "--rev", "v1"},
       "Error: invalid asset source `v1`: `--rev` only applies to Git-backed asset sources, not package or local MCP "
       "transports\n"},
      {{"server", "--type", "sse"},
       "Error: invalid asset source `server`: remote MCP transports require an http(s) URL; pass `--url <URL>` or an "
       "https:// source\n"},
      {{"pkg", "--uvx", "--env", "TOKEN"},
       "Error: invalid asset source `TOKEN`: expected `KEY=value` or `KEY=$ENV_VAR`\n"},
      {{"pkg", "--uvx", "--env", "=x"},
       "Error: invalid asset source `=x`: environment variable key cannot be empty\n"},
  };
  // Each refusal exits 1, prints only its error (progress output stripped), and writes nothing to
  // standard output.
  for (const auto& c : cases) {
    ProcessResult r = add(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(without_progress(r.err), c.error);
    EXPECT_EQ(r.out, "");
  }
  // After all eight refusals nothing was written, nothing installed and the fake host received no
  // request, so every check runs before any network call or file change.
  EXPECT_EQ(manifest(), "[skills]\n");
  EXPECT_FALSE(fs::exists(sandbox.project() / "jov.lock"));
  EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel"));
  EXPECT_EQ(host.request_count(), 0u);

  // A workflow is refused by a global default scope as well, before any request.
  sandbox.write_file("jov.toml", "[settings]\ndefault_scope = \"global\"\n");
  ProcessResult r = add({"https://tarnel.com/acme/assets/blob/main/workflows/x.md", "--workflow"});
  EXPECT_EQ(without_progress(r.err),
            "Error: invalid config `scope`: workflow assets are local-only; use `--scope local` or omit the flag\n");
  EXPECT_EQ(host.request_count(), 0u);
}

TEST_F(AddE2E, UnreadableLockfileStopsTheAdd) {
  sandbox.write_file("jov.toml", "[skills]\n");
  // An unclosed TOML array makes the existing jov.lock unparseable.
  sandbox.write_file("jov.lock", "version = [\n");
  ProcessResult r = add({"https://tarnel.com/acme/assets/tree/main/skills/review", "--skill"});
  EXPECT_EQ(r.status, 1);
  // `rfind` from position 0 succeeds only at the start of the text, so this tests that the error
  // begins with that prefix.
  EXPECT_EQ(without_progress(r.err).rfind("Error: parse error in jov.lock", 0), 0u) << r.err;
  // The add stops before touching anything: the unreadable lock stays as it was, and the manifest
  // and `.tarnel` are untouched.
  EXPECT_EQ(sandbox.read_file("jov.lock"), "version = [\n");
  EXPECT_EQ(manifest(), "[skills]\n");
  EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel"));
}

// Plug-ins that the host's CLI installs.
class AddPluginE2E : public AddE2E {
 protected:
  // The fake CLI lives inside the sandbox root; the host home is the sandbox's home directory,
  // where the plug-in index and claims are read and written.
  FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
  FakeHostHome host_home{sandbox.home()};

  void SetUp() override {
    AddE2E::SetUp();
    // The run is pointed at the fake binary through this environment variable, so every delegated
    // plug-in command is recorded and answered by it.
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
  }
  // The install makes the host list the plug-in.
  void install_lists(const std::string& reference, const std::string& name) {
    FakeVestrel::Reply reply;
    reply.writes = {{".vestrel/plugin-index.json",
                     R"({"plugins": [{"name": ")" + name + R"(", "version": "1.0.0", "resolvedRev": "r1"}]})"}};
    vestrel.on("install", reference, reply);
  }
};

TEST_F(AddPluginE2E, DelegatedPluginIsInstalledRecordedAndClaimed) {
  // The tree URL is handed to the CLI as `owner/repo:path`, with the branch part left out.
  install_lists("acme/kit:plugins/lint", "lint");
  ProcessResult r = add({"https://tarnel.com/acme/kit/tree/main/plugins/lint", "--plugin", "--scope", "local"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Plugins: 1 installed \u00b7 0 removed \u00b7 0 updated \u00b7 0 failed\n"
            "\u2713 Added plugin 'lint' in jov.toml and registered it with Vestrel\n");
  // The add calls the CLI exactly once, with `plugin install` and that reference.
  EXPECT_EQ(vestrel.calls(), (std::vector<std::vector<std::string>>{{"plugin", "install", "acme/kit:plugins/lint"}}));
  // The entry is written as global even though `--scope local` was passed, and the lock below
  // agrees.
  EXPECT_EQ(manifest(), manifest_with({{"plugins", "lint = { url = \"https://tarnel.com/acme/kit/tree/main/plugins/lint\", "
                                                      "scope = \"global\" }\n"}}));
  LockfileDocument doc = lockfile();
  ASSERT_EQ(doc.of(AssetKind::Plugin).size(), 1u);
  // The lockfile rev is the `resolvedRev` from the index the fake install wrote.
  EXPECT_EQ(doc.of(AssetKind::Plugin)[0].rev, "r1");
  EXPECT_EQ(doc.of(AssetKind::Plugin)[0].scope, Scope::Global);
  auto claims = load_global_lockfile_at(sandbox.home() / ".vestrel/jov.lock");
  ASSERT_TRUE(jov::test::is_ok(claims));
  ASSERT_EQ(claims->claims.size(), 1u);
  EXPECT_EQ(claims->claims[0].record.name, "lint");
  // The claim names the project by its canonical path, in generic form.
  EXPECT_EQ(claims->claims[0].claimed_by, fs::canonical(sandbox.project()).generic_string());

  // Listed already: no host call, zero counters, the same closing line.
  ProcessResult again = add({"https://tarnel.com/acme/kit/tree/main/plugins/lint", "--plugin"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out,
            "Plugins: 0 installed \u00b7 0 removed \u00b7 0 updated \u00b7 0 failed\n"
            "\u2713 Updated plugin 'lint' in jov.toml and registered it with Vestrel\n");
  EXPECT_EQ(vestrel.calls().size(), 1u);
}

TEST_F(AddPluginE2E, VerboseStrategyLines) {
  install_lists("helper", "helper");
  // Verbose lines go to standard error; a bare name takes the delegated strategy and the exact CLI
  // command is logged.
  ProcessResult r = sandbox.run({"-v", "add", "helper", "--plugin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(without_progress(r.err),
            "[verbose] plugin_add name=helper strategy=delegate\n"
            "[verbose] source=helper\n"
            "[verbose] normalized_request=helper\n"
            "[verbose] command=vestrel plugin install helper\n");

  // A local folder with a `plugin.json` takes the native strategy: no CLI registration, and the
  // bundle is copied into `.tarnel/plugins/<name>`.
  sandbox.write_file("vendor/kit/plugin.json", R"({"name": "kit"})");
  ProcessResult local = sandbox.run({"--verbose", "add", "./vendor/kit", "--plugin"});
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(local.out, "\u2713 Added plugin 'kit' in jov.toml and materialized its bundle on disk\n");
  EXPECT_EQ(without_progress(local.err),
            "[verbose] plugin_add name=kit strategy=native\n"
            "[verbose] source=./vendor/kit\n"
            "[verbose] vestrel_registration=false\n"
            "[verbose] materialize_target=./.tarnel/plugins/kit\n");
  EXPECT_EQ(sandbox.read_file(".tarnel/plugins/kit/plugin.json"), R"({"name": "kit"})");
}

TEST_F(AddPluginE2E, PluginThatDoesNotAppearIsAnError) {
  sandbox.write_file("jov.toml", "[skills]\n");
  // No reply is registered for this reference, so the install writes no index; the name checked
  // for is the part before `@`.
  ProcessResult r = add({"ghost@market", "--plugin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_progress(r.err),
            "Error: invalid asset source `ghost@market`: plugin 'ghost' did not appear in Vestrel discovery after "
            "install\n");
  EXPECT_EQ(vestrel.calls(), (std::vector<std::vector<std::string>>{{"plugin", "install", "ghost@market"}}));
  // A plug-in that fails to appear leaves jov.toml as it was and creates no jov.lock.
  EXPECT_EQ(manifest(), "[skills]\n");
  EXPECT_FALSE(fs::exists(sandbox.project() / "jov.lock"));

  // A name of `..` is refused before the CLI is called, so the call count stays at one.
  ProcessResult dots = add({"..@market", "--plugin"});
  EXPECT_EQ(dots.status, 1);
  EXPECT_EQ(without_progress(dots.err),
            "Error: invalid asset source `..@market`: a plugin name must be a single file name: not empty, `.` or "
            "`..`, and without `/`, `\\` or NUL\n");
  EXPECT_EQ(vestrel.calls().size(), 1u);
}

}  // namespace

// Moving a server to global scope checks the local configuration it leaves before the global one is written.
TEST_F(AddE2E, MoveToGlobalScopeStopsOnACorruptLocalConfiguration) {
  // The server is first added locally, so the project's MCP file holds it.
  ASSERT_EQ(added({"--url", "https://mcp.example.com/mcp"}),
            "\u2713 Added mcp 'example' in jov.toml and materialized it on disk\n");
  // The local file is made unparseable, and both trees are snapshotted so any change on either
  // side shows up.
  sandbox.write_file(".vscode/mcp.json", "{ broken");
  const auto project_before = jov::test::snapshot(sandbox.project());
  const auto home_before = jov::test::snapshot(sandbox.home());

  // The move must stop before writing anything: both trees match their snapshots, and the global
  // host configuration is never created.
  ProcessResult r = add({"--url", "https://mcp.example.com/mcp", "--scope", "global"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(without_progress(r.err).find("Error: "), std::string::npos) << r.err;
  EXPECT_EQ(jov::test::snapshot(sandbox.project()), project_before);
  EXPECT_EQ(jov::test::snapshot(sandbox.home()), home_before);
  EXPECT_FALSE(fs::exists(sandbox.home() / ".vestrel/mcp-config.json"));
}

// A plug-in switched between a local path and the host's CLI leaves no install of the other road behind.
TEST_F(AddPluginE2E, SwitchingRoadsTakesTheOldInstallAway) {
  // The reply for `uninstall toolkit` empties the index, and `install_lists` makes an install list
  // it, so both roads can be walked both ways.
  sandbox.write_file("jov.toml", "[plugins]\n");
  sandbox.write_file("vendor/toolkit/plugin.json", R"({"name": "toolkit"})");
  const fs::path bundle = sandbox.project() / ".tarnel/plugins/toolkit";
  FakeVestrel::Reply uninstalled;
  uninstalled.writes = {{".vestrel/plugin-index.json", "[]"}};
  vestrel.on("uninstall", "toolkit", uninstalled);
  install_lists("toolkit", "toolkit");
  // Labels each plug-in record by road: records with an entry path came from a local folder, the
  // rest from the host's CLI.
  auto plugin_records = [&] {
    std::vector<std::string> out;
    const LockfileDocument doc = lockfile();
    for (const auto& r : doc.of(AssetKind::Plugin))
      out.push_back(r.name + (r.entry.path ? " path" : " host"));
    return out;
  };

  // A relative path without `./` to an existing folder is still taken as a local bundle.
  ProcessResult r = add({"vendor/toolkit", "--plugin"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(bundle / "plugin.json"));

  // Switching to the host road removes the bundle, and `.tarnel` goes too once it is left empty;
  // only an install call is made.
  r = add({"toolkit", "--plugin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel"));
  EXPECT_EQ(plugin_records(), (std::vector<std::string>{"toolkit host"}));
  EXPECT_EQ(vestrel.calls(), (std::vector<std::vector<std::string>>{{"plugin", "install", "toolkit"}}));

  // Switching back uninstalls through the CLI before the bundle is copied in again, which the
  // emptied index and the call list confirm.
  r = add({"vendor/toolkit", "--plugin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vestrel.calls(), (std::vector<std::vector<std::string>>{{"plugin", "install", "toolkit"},
                                                                    {"plugin", "uninstall", "toolkit"}}));
  EXPECT_EQ(slurp(sandbox.home() / ".vestrel/plugin-index.json"), "[]");
  EXPECT_TRUE(fs::exists(bundle / "plugin.json"));
  EXPECT_EQ(plugin_records(), (std::vector<std::string>{"toolkit path"}));
}

namespace {

// The documents an add changes, byte for byte (absent: not there), and everything installed in both scopes.
struct ProjectState {
  // Keyed by document name; nullopt marks a file that does not exist, so "absent" and "empty" stay
  // distinct.
  std::map<std::string, std::optional<std::string>> documents;
  std::map<std::string, std::string> local;
  std::map<std::string, std::string> global;
  // The defaulted equality compares the documents and both snapshots, so a single changed byte or
  // extra installed file makes states differ.
  friend bool operator==(const ProjectState&, const ProjectState&) = default;
};

std::optional<std::string> bytes_of(const fs::path& path) {
  // `symlink_status` sees a link itself, not its target, so a dangling link still counts as
  // present.
  if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
  return slurp(path);
}

// Captures jov.toml, jov.lock and the claims file in the home directory, plus everything under
// `.tarnel` and under the global skills folder.
ProjectState project_state(const JovSandbox& sandbox) {
  ProjectState state;
  state.documents["jov.toml"] = bytes_of(sandbox.project() / "jov.toml");
  state.documents["jov.lock"] = bytes_of(sandbox.project() / "jov.lock");
  state.documents["claims"] = bytes_of(sandbox.home() / ".vestrel/jov.lock");
  state.local = jov::test::snapshot(sandbox.project() / ".tarnel");
  state.global = jov::test::snapshot(sandbox.home() / ".vestrel/skills");
  return state;
}

// GoogleTest calls this to print a state when a comparison fails; it lists the documents' bytes
// and the installed paths, but not their contents.
void PrintTo(const ProjectState& state, std::ostream* out) {
  for (const auto& [name, bytes] : state.documents) *out << name << ": " << bytes.value_or("<absent>") << "\n";
  for (const auto& [path, what] : state.local) *out << ".tarnel/" << path << "\n";
  for (const auto& [path, what] : state.global) *out << "~/.vestrel/skills/" << path << "\n";
}

}  // namespace

// An add that fails with an error leaves the user's state: jov.toml, jov.lock and the claims file byte for byte as
// they were (a jov.toml that was not there stays absent), and nothing of what it installed; a refused link stops it
// before its first change.
TEST(AddFailureE2E, AFailedAddLeavesTheProjectAsItWas) {
  // 300 letters plus `.md` make 303 characters, past the 255-byte file-name limit of common file
  // systems, so writing this file fails with "File name too long".
  const std::string long_name = std::string(300, 'x') + ".md";
  // A workflow to add, and a workflow compiler first on PATH that fails as `script` does.
  auto failing_compiler = [](JovSandbox& sandbox, const std::string& script) {
    sandbox.write_file("src/release.md", "# release\n");
    const fs::path tn = sandbox.write_file("../bin/tn", script);
    // Owner read, write and execute are needed for the shell to run the script.
    fs::permissions(tn, fs::perms::owner_all);
    sandbox.set_env("PATH", tn.parent_path().string() + ":" + std::getenv("PATH"));
    sandbox.set_env("JOV_AUTO_COMPILE_WORKFLOWS", "1");
  };
  // Each row names the failure, says whether earlier documents exist, prepares the sandbox, and
  // gives the arguments and a fragment of the expected error.
  const struct {
    const char* what;
    bool documents;  // the project has jov.toml, jov.lock and a claim from an earlier add
    std::function<void(JovSandbox&, FakeCodeHost&)> prepare;
    std::vector<std::string> args;
    std::string error;  // a piece of the error
  } cases[] = {
      {"a workflow whose compiler fails", true,
       [&](JovSandbox& sandbox, FakeCodeHost&) {
         failing_compiler(sandbox, "#!/bin/sh\necho 'tn: broken' >&2\nexit 1\n");
       },
       {"add", "./src/release.md", "--workflow"},
       "workflow compilation failed: tn: broken"},
      {"the same in a folder without jov.toml", false,
       [&](JovSandbox& sandbox, FakeCodeHost&) { failing_compiler(sandbox, "#!/bin/sh\nexit 1\n"); },
       {"add", "./src/release.md", "--workflow"},
       "workflow compilation failed"},
      {".tarnel a link out of the project", true,
       [](JovSandbox& sandbox, FakeCodeHost&) {
         sandbox.write_file("src/s/SKILL.md", "# s\n");
         fs::create_directories(sandbox.root() / "decoy");
         // `.tarnel` is made a directory link to a folder outside the project, so installing there
         // would write outside it; the add has to refuse before its first change.
         fs::create_directory_symlink(sandbox.root() / "decoy", sandbox.project() / ".tarnel");
       },
       {"add", "./src/s", "--skill"},
       "./.tarnel is a symbolic link"},
      {"a file name too long for the file system", true,
       [&](JovSandbox&, FakeCodeHost& host) {
         // The skill's tree includes the over-long file name, so the failure comes partway through
         // installing.
         host.add_tree("acme", "assets", kSha, {{"skills/long/SKILL.md", "# long"}, {"skills/long/" + long_name, "x"}});
       },
       {"add", "https://tarnel.com/acme/assets/tree/main/skills/long", "--skill"},
       "File name too long"},
  };
  // Each row gets its own sandbox and host, so no row sees files or requests from another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JovSandbox sandbox;
    FakeCodeHost host;
    sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
    host.add_commit("acme", "assets", "main", kSha);
    // An earlier global add creates jov.toml, jov.lock and a claim, so the rollback is checked
    // against real documents, not only against absence.
    if (c.documents) {
      sandbox.write_file("src/kept/SKILL.md", "# kept\n");
      ProcessResult kept = sandbox.run({"add", "./src/kept", "--skill", "--scope", "global"});
      ASSERT_EQ(kept.status, 0) << kept.err;
    }
    // Preparation runs before the snapshot, so its own files belong to the "before" state.
    c.prepare(sandbox, host);
    const ProjectState before = project_state(sandbox);
    // Confirms the row starts from the intended setup, since an absent jov.toml must stay absent.
    ASSERT_EQ(before.documents.at("jov.toml").has_value(), c.documents);

    ProcessResult r = sandbox.run(c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    const ProjectState after = project_state(sandbox);
    EXPECT_EQ(after, before);
    // Nothing may have been written through the link into the decoy folder.
    EXPECT_EQ(jov::test::tree(sandbox.root() / "decoy"), std::vector<std::string>{});
  }
}

// A failed add of a new version of an installed asset leaves no file that no record describes, and the files of the
// earlier version with their own bytes: `status` finds everything as jov.lock records it.
TEST(AddFailureE2E, AFailedUpdateLeavesTheEarlierVersion) {
  JovSandbox sandbox;
  FakeCodeHost host;
  sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
  // A second commit id for the update; its tree adds a file and a name too long to write, so the
  // update fails partway through.
  const std::string next = "5555555555666666666677777777778888888888";
  host.add_commit("acme", "assets", "main", kSha);
  host.add_tree("acme", "assets", kSha, {{"skills/grow/SKILL.md", "# grow 1"}});
  const std::string url = "https://tarnel.com/acme/assets/tree/main/skills/grow";
  ProcessResult first = sandbox.run({"add", url, "--skill"});
  ASSERT_EQ(first.status, 0) << first.err;

  host.add_tree("acme", "assets", next,
                {{"skills/grow/SKILL.md", "# grow 2"},
                 {"skills/grow/extra.md", "extra"},
                 {"skills/grow/" + std::string(300, 'x') + ".md", "x"}});
  const ProjectState before = project_state(sandbox);
  // Asks for the new commit explicitly, replacing the installed version.
  ProcessResult r = sandbox.run({"add", url, "--skill", "--rev", next});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const ProjectState after = project_state(sandbox);
  EXPECT_EQ(after, before);
  // Only the old file remains: `extra.md`, which a partial install could have written, is gone.
  EXPECT_EQ(jov::test::tree(sandbox.project() / ".tarnel/skills/grow"), std::vector<std::string>{"SKILL.md"});
  EXPECT_EQ(slurp(sandbox.project() / ".tarnel/skills/grow/SKILL.md"), "# grow 1");

  // A later `sync` agrees with the kept lock and leaves version 1 in place, and `status` then
  // finds nothing out of date.
  ProcessResult synced = sandbox.run({"sync"});
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(slurp(sandbox.project() / ".tarnel/skills/grow/SKILL.md"), "# grow 1");
  ProcessResult status = sandbox.run({"status"});
  EXPECT_NE(status.out.find("Everything is up to date"), std::string::npos) << status.out << status.err;
}

// `jov lock` against the fake code host and registries: the records it writes, reuse on a second run, the
// licence policies and the failures that leave no jov.lock behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/project/lockfile.hpp"
#include "core/resolve/materialize.hpp"
#include "core/host/mcp_entry.hpp"
#include "support/fake_code_host.hpp"
#include "support/process.hpp"
#include "support/expect.hpp"

using namespace jov::core;
using jov::test::FakeCodeHost;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::ScriptedAnswer;
using jov::test::without_progress;
namespace fs = std::filesystem;

using jov::test::is_ok;

namespace {

const std::string kSha = "1111111111222222222233333333334444444444";
const std::string kGplSha = "aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd";
const std::string kDualSha = "5555555555666666666677777777778888888888";

std::string combined(const std::vector<std::string>& contents_in_path_order) {
  std::string digests;
  for (const auto& c : contents_in_path_order) digests += sha256_digest(c);
  return sha256_digest(digests);
}

class LockE2E : public ::testing::Test {
 protected:
  JovSandbox sandbox;
  FakeCodeHost host;

  void SetUp() override {
    sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
    sandbox.set_env("npm_config_registry", "https://registry.npmjs.org");
    host.add_commit("acme", "assets", "main", kSha);
    host.set_license("acme", "assets", kSha, R"({"license": {"spdx_id": "MIT"}, "html_url": "https://tarnel.com/acme/assets/blob/main/LICENSE"})");
    host.add_tree("acme", "assets", kSha,
                  {{"skills/review/SKILL.md", "# review"},
                   {"skills/review/scripts/check.sh", "#!/bin/sh\n"},
                   {"agents/reviewer.agent.md", "reviewer"},
                   {"hooks/guard/run.sh", "exit 0\n"},
                   {"hooks/guard/README.md", "guard"},
                   {"workflows/release.md", "# release"}});
    host.add_commit("acme", "gpl", "main", kGplSha);
    host.set_license("acme", "gpl", kGplSha, R"({"license": {"spdx_id": "GPL-3.0-only"}})");
    host.add_tree("acme", "gpl", kGplSha, {{"skills/copy/SKILL.md", "copyleft"}});
    host.add_commit("acme", "dual", "main", kDualSha);
    host.set_license("acme", "dual", kDualSha, R"({"license": {"spdx_id": "MIT OR Apache-2.0"}})");
    host.add_tree("acme", "dual", kDualSha, {{"skills/either/SKILL.md", "either"}});
    host.add_npm("@acme/files", "3.2.1");
    host.add_pypi("acme-git", "0.9.0");
  }

  ProcessResult lock() const { return sandbox.run({"lock"}); }
  LockfileDocument lockfile() const {
    auto doc = load_lockfile(sandbox.project() / "jov.lock");
    EXPECT_TRUE(is_ok(doc));
    return doc ? *doc : LockfileDocument{};
  }
  bool has_lockfile() const { return fs::exists(sandbox.project() / "jov.lock"); }
};

const char* kFullManifest = R"(
[plugins]
toolkit = { path = "vendor/toolkit" }

[skills]
review = "https://tarnel.com/acme/assets/tree/main/skills/review"

[agents]
reviewer = "https://tarnel.com/acme/assets/blob/main/agents/reviewer.agent.md"

[mcps]
files = { runner = "npx", package = "@acme/files", args = ["--root", "."] }
git = { runner = "uvx", package = "acme-git" }
docs = { type = "http", url = "https://mcp.example.com/docs" }
notes = { runner = "docker", image = "ghcr.io/acme/notes:1.4" }

[hooks]
guard = "https://tarnel.com/acme/assets/tree/main/hooks/guard"

[workflows]
release = "https://tarnel.com/acme/assets/blob/main/workflows/release.md"

[instructions]
style = { path = "docs/style.md" }
)";

}  // namespace

TEST_F(LockE2E, WritesRecordsThatMatchWhatWasServed) {
  sandbox.write_file("jov.toml", kFullManifest);
  sandbox.write_file("LICENSE", "MIT License\n");
  sandbox.write_file("docs/style.md", "Be brief.");
  sandbox.write_file("vendor/toolkit/agents/helper.agent.md", "helper");
  sandbox.write_file("vendor/toolkit/skills/lint/SKILL.md", "lint");

  ProcessResult r = lock();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 wrote jov.lock\n");
  LockfileDocument doc = lockfile();
  const LicenseInfo remote_mit{"MIT", "https://tarnel.com/acme/assets/blob/main/LICENSE", true};
  const LicenseInfo local_mit{"MIT", std::nullopt, false};

  const LockfileRecord& skill = doc.of(AssetKind::Skill).at(0);
  EXPECT_EQ(skill.rev, kSha);
  EXPECT_EQ(skill.hash, combined({"# review", "#!/bin/sh\n"}));
  ASSERT_EQ(skill.files.size(), 2u);
  EXPECT_EQ(skill.files[0], (LockfileFileEntry{"review/SKILL.md", sha256_hex("# review"), false}));
  EXPECT_EQ(skill.files[1], (LockfileFileEntry{"review/scripts/check.sh", sha256_hex("#!/bin/sh\n"), false}));
  EXPECT_EQ(skill.git, (GitSource{"acme", "assets", "main", "skills/review", GitSourceKind::Tree}));
  EXPECT_EQ(skill.license, remote_mit);

  const LockfileRecord& agent = doc.of(AssetKind::Agent).at(0);
  EXPECT_EQ(agent.rev, kSha);
  EXPECT_EQ(agent.files, (std::vector<LockfileFileEntry>{{"reviewer.agent.md", sha256_hex("reviewer"), false}}));
  EXPECT_EQ(agent.hash, combined({"reviewer"}));
  EXPECT_EQ(agent.git->mode, GitSourceKind::Blob);

  const LockfileRecord& hook = doc.of(AssetKind::Hook).at(0);
  EXPECT_EQ(hook.files, (std::vector<LockfileFileEntry>{{"guard/README.md", sha256_hex("guard"), false},
                                                         {"guard/run.sh", sha256_hex("exit 0\n"), true}}));
  EXPECT_EQ(hook.hash, combined({"guard", "exit 0\n"}));

  const LockfileRecord& workflow = doc.of(AssetKind::Workflow).at(0);
  EXPECT_EQ(workflow.compiled_path, fs::path("release.lock.yml"));
  EXPECT_EQ(workflow.hash, combined({"# release"}));

  const LockfileRecord& instruction = doc.of(AssetKind::Instruction).at(0);
  EXPECT_EQ(instruction.rev, "");
  EXPECT_EQ(instruction.files,
            (std::vector<LockfileFileEntry>{{"style.instructions.md", sha256_hex("Be brief."), false}}));
  EXPECT_EQ(instruction.license, local_mit);

  const LockfileRecord& plugin = doc.of(AssetKind::Plugin).at(0);
  EXPECT_EQ(plugin.hash, combined({"helper", "lint"}));
  EXPECT_EQ(plugin.sub_assets,
            (std::vector<SubAsset>{{"helper", AssetKind::Agent, "toolkit/agents/helper.agent.md", SubAssetOwnership::Parent},
                                   {"lint", AssetKind::Skill, "toolkit/skills/lint", SubAssetOwnership::Parent}}));

  // MCP servers: the locked versions, and the hash of the server entry each renders.
  const auto& mcps = doc.of(AssetKind::Mcp);
  ASSERT_EQ(mcps.size(), 4u);
  std::map<std::string, std::string> revs;
  for (const auto& m : mcps) {
    revs[m.name] = m.rev;
    EXPECT_TRUE(m.files.empty()) << m.name;
    auto entry = render_mcp_server_entry(m);
    ASSERT_TRUE(entry) << m.name;
    EXPECT_EQ(m.hash, sha256_digest(entry->dump(2))) << m.name;
  }
  EXPECT_EQ(revs, (std::map<std::string, std::string>{{"docs", ""}, {"files", "3.2.1"}, {"git", "0.9.0"}, {"notes", "1.4"}}));
  EXPECT_EQ(mcps[0].name, "docs");  // manifest order, which loading makes alphabetical

  // Nothing was installed, and the lockfile is fresh.
  EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel"));
  EXPECT_FALSE(fs::exists(sandbox.project() / ".vscode"));
  ProcessResult check = sandbox.run({"lock", "--check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "\u2713 jov.lock is fresh\n");
}

TEST_F(LockE2E, SecondRunReusesRecordsAndSendsOnlyNeededRequests) {
  // Pinned entries are reused outright; an entry that follows a branch is resolved again, from the commit cache.
  sandbox.write_file("jov.toml", fmt::format(R"(
[skills]
pinned = {{ url = "https://tarnel.com/acme/assets/tree/main/skills/review", rev = "{}" }}
follows = "https://tarnel.com/acme/gpl/tree/main/skills/copy"

[mcps]
files = {{ runner = "npx", package = "@acme/files", rev = "3.2.1" }}
)", kSha));
  ASSERT_EQ(lock().status, 0);
  LockfileDocument first = lockfile();
  EXPECT_GT(host.request_count(), 0u);

  host.clear_records();
  ProcessResult again = lock();
  ASSERT_EQ(again.status, 0) << again.err;
  LockfileDocument second = lockfile();
  const LockfileRecord& pinned = second.of(AssetKind::Skill).at(1);
  EXPECT_EQ(pinned.name, "pinned");
  EXPECT_EQ(pinned.resolved, first.of(AssetKind::Skill)[1].resolved);
  EXPECT_EQ(pinned, first.of(AssetKind::Skill)[1]);
  EXPECT_NE(second.of(AssetKind::Skill)[0].resolved, first.of(AssetKind::Skill)[0].resolved);
  EXPECT_EQ(second.of(AssetKind::Mcp)[0], first.of(AssetKind::Mcp)[0]);
  EXPECT_NE(second.generated, first.generated);
  std::vector<std::string> targets;
  for (const auto& req : host.requests()) targets.push_back(req.target);
  std::vector<std::string> want = {
      "/api/repos/acme/gpl/contents/skills/copy?ref=" + kGplSha,
      "/raw/acme/gpl/" + kGplSha + "/skills/copy/SKILL.md",
      "/api/repos/acme/gpl/license?ref=" + kGplSha,
  };
  EXPECT_EQ(targets, want);
}

TEST_F(LockE2E, LicencePolicies) {
  struct Case {
    std::string policy;
    std::string allowed;
    std::string repo;  // "gpl", "assets" (MIT) or "dual" (MIT OR Apache-2.0)
    int status;
    std::string out_fragment;  // in standard output (the log line goes there too)
    std::string err;
  };
  const std::string gpl_violation = "Error: license policy violation for lib (skill): `GPL-3.0-only` is not allowed by `{}`\n";
  const std::vector<Case> cases = {
      {"allow-all", "", "gpl", 0, "\u2713 wrote jov.lock", ""},
      {"warn-copyleft", "", "gpl", 0, "WARN jov_core::license: copyleft license detected for lib (skill): GPL-3.0-only", ""},
      {"warn-copyleft", "", "assets", 0, "\u2713 wrote jov.lock", ""},
      {"deny-copyleft", "", "gpl", 1, "", fmt::format(fmt::runtime(gpl_violation), "deny-copyleft")},
      {"deny-copyleft", "", "assets", 0, "\u2713 wrote jov.lock", ""},
      {"allow-list", "mit", "gpl", 1, "", fmt::format(fmt::runtime(gpl_violation), "allow-list")},
      {"allow-list", "mit", "assets", 0, "\u2713 wrote jov.lock", ""},
      // One listed alternative is enough for a choice of licences.
      {"allow-list", "mit", "dual", 0, "\u2713 wrote jov.lock", ""},
      {"allow-list", "apache-2.0", "dual", 0, "\u2713 wrote jov.lock", ""},
      {"allow-list", "isc", "dual", 1, "",
       "Error: license policy violation for lib (skill): `MIT OR Apache-2.0` is not allowed by `allow-list`\n"},
  };
  for (const auto& c : cases) {
    std::string label = c.policy + "/" + c.repo;
    fs::remove(sandbox.project() / "jov.lock");
    std::string dir = c.repo == "gpl" ? "skills/copy" : c.repo == "dual" ? "skills/either" : "skills/review";
    sandbox.write_file("jov.toml", fmt::format("[skills]\nlib = \"https://tarnel.com/acme/{}/tree/main/{}\"\n", c.repo, dir));
    sandbox.set_env("JOV_LICENSE_POLICY", c.policy);
    sandbox.set_env("JOV_ALLOWED_LICENSES", c.allowed);
    ProcessResult r = lock();
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
    EXPECT_NE(r.out.find(c.out_fragment), std::string::npos) << label << "\n" << r.out;
    EXPECT_EQ(without_progress(r.err), c.err) << label;
    EXPECT_EQ(has_lockfile(), c.status == 0) << label;
    if (c.policy == "warn-copyleft" && c.repo == "assets") {
      EXPECT_EQ(r.out.find("copyleft"), std::string::npos);
    }
  }
}

TEST_F(LockE2E, EveryAssetLooksUpItsOwnLicence) {
  // Three assets of one repository at one revision: each resolution asks the licence endpoint itself.
  sandbox.write_file("jov.toml", R"(
[skills]
review = "https://tarnel.com/acme/assets/tree/main/skills/review"

[agents]
reviewer = "https://tarnel.com/acme/assets/blob/main/agents/reviewer.agent.md"

[hooks]
guard = "https://tarnel.com/acme/assets/tree/main/hooks/guard"
)");
  ProcessResult r = lock();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(host.requests_with_prefix("/api/repos/acme/assets/license?ref=" + kSha).size(), 3u);
  LockfileDocument locked = lockfile();
  ASSERT_EQ(lockfile_records(locked).size(), 3u);
  for (const LockfileRecord* record : lockfile_records(locked))
    EXPECT_EQ(record->license, (LicenseInfo{"MIT", "https://tarnel.com/acme/assets/blob/main/LICENSE", true}))
        << record->name;
}

TEST_F(LockE2E, NamesThatAreNoSingleFileNameAreRefusedBeforeAnyRequest) {
  const std::string url = "https://tarnel.com/acme/assets/tree/main/skills/review";
  struct Case {
    std::string key;    // as written in jov.toml
    std::string shown;  // as the error names it
  };
  const std::vector<Case> cases = {{R"("")", ""}, {R"(".")", "."}, {R"("..")", ".."},
                                   {R"("a/b")", "a/b"}, {R"('a\b')", "a\\b"}, {R"("../../x")", "../../x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    host.clear_records();
    sandbox.write_file("jov.toml", fmt::format("[skills]\n{} = \"{}\"\n", c.key, url));
    ProcessResult r = lock();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(without_progress(r.err),
              fmt::format("Error: invalid asset source `{}`: a skill name must be a single file name: not empty, "
                          "`.` or `..`, and without `/`, `\\` or NUL\n",
                          c.shown));
    EXPECT_EQ(host.request_count(), 0u);
    EXPECT_FALSE(has_lockfile());
  }
  EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel"));
}

TEST_F(LockE2E, FailuresWriteNoLockfile) {
  host.script("/api/repos/acme/private/commits/main", ScriptedAnswer(401, R"({"message":"Requires authentication"})"));
  host.script("/api/repos/acme/broken/commits/main", ScriptedAnswer(500, "boom"));
  host.script("/pypi/pypi/badpy/json", ScriptedAnswer(200, "{\"info\": 3}"));
  host.script("/npm/badnpm", ScriptedAnswer(200, "not json"));
  const std::string base = "http://127.0.0.1:" + std::to_string(host.port());
  struct Case {
    std::string manifest;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"[skills]\ns = \"https://tarnel.com/acme/assets/tree/nope/skills/review\"\n",
       "Error: invalid asset source `https://tarnel.com/acme/assets @ nope`: Tarnel ref could not be resolved to a commit\n"},
      {"[skills]\ns = \"https://tarnel.com/acme/private/tree/main/skills/x\"\n",
       "Error: Tarnel authentication required for " + base + "/api/repos/acme/private/commits/main\n"},
      {"[skills]\ns = \"https://tarnel.com/acme/broken/tree/main/skills/x\"\n",
       fmt::format("Error: network error: {0}\n\nCaused by:\n    {0}\n",
                   "HTTP status server error (500 Internal Server Error) for url (" + base +
                       "/api/repos/acme/broken/commits/main)")},
      {"[mcps]\np = { runner = \"uvx\", package = \"badpy\" }\n",
       "Error: invalid asset source `badpy`: PyPI metadata response was not valid JSON: invalid type: integer `3`, "
       "expected struct PypiInfo at line 1 column 10\n"},
      {"[mcps]\nn = { runner = \"npx\", package = \"badnpm\" }\n",
       "Error: network error: error decoding response body: expected ident at line 1 column 2\n\nCaused by:\n    "
       "error decoding response body: expected ident at line 1 column 2\n"},
  };
  for (const auto& c : cases) {
    sandbox.write_file("jov.toml", c.manifest);
    ProcessResult r = lock();
    EXPECT_EQ(r.status, 1) << c.manifest;
    EXPECT_EQ(without_progress(r.err), c.err) << c.manifest;
    EXPECT_EQ(r.out, "") << c.manifest;
    EXPECT_FALSE(has_lockfile()) << c.manifest;
  }
}

TEST_F(LockE2E, BrokenLockfileIsReplacedAndUnlistedDelegatedPluginsAreRefused) {
  sandbox.write_file("jov.toml", "[instructions]\nstyle = { path = \"style.md\" }\n");
  sandbox.write_file("style.md", "s");
  sandbox.write_file("jov.lock", "this is [not toml");
  ProcessResult check = sandbox.run({"lock", "--check"});
  EXPECT_EQ(check.status, 1);
  ProcessResult r = lock();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lockfile().of(AssetKind::Instruction).size(), 1u);

  sandbox.write_file("jov.toml", "[plugins]\nhosted = \"https://tarnel.com/acme/assets/tree/main/plugins/hosted\"\n");
  std::string before = sandbox.read_file("jov.lock");
  ProcessResult refused = lock();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(without_progress(refused.err),
            "Error: invalid asset source `hosted`: plugin 'hosted' is not installed according to Vestrel discovery\n");
  EXPECT_EQ(sandbox.read_file("jov.lock"), before);
  EXPECT_EQ(host.request_count(), 0u);
}

TEST_F(LockE2E, EmptyProjectAndNestedEndpointsStayFresh) {
  ProcessResult empty = lock();
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "\u2713 wrote jov.lock\n");
  for (const auto& list : lockfile().lists) EXPECT_TRUE(list.empty());
  EXPECT_EQ(sandbox.run({"lock", "--check"}).out, "\u2713 jov.lock is fresh\n");

  // An endpoint given only in the nested transport form is kept in jov.lock, and the lockfile stays fresh.
  sandbox.write_file("jov.toml", "[mcps.events]\ntransport = { sse = { url = \"https://mcp.example.com/events\" } }\n");
  ASSERT_EQ(lock().status, 0);
  LockfileRecord events = lockfile().of(AssetKind::Mcp).at(0);
  EXPECT_EQ(events.entry.transport, McpTransport(McpSse{"https://mcp.example.com/events"}));
  ProcessResult check = sandbox.run({"lock", "--check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(host.request_count(), 0u);
}

namespace {

// The token is looked up when a request that may carry it is about to be made: a project of local sources locks
// without reading it (nor opening the credential store); a code-host source reads it once.
TEST_F(LockE2E, TheTokenIsLookedUpOnlyForARequestThatMayCarryIt) {
  sandbox.set_env("JOV_TOKEN", "secret-token");
  sandbox.set_env("JOV_LOG", "jov_core::auth=debug");
  sandbox.write_file("local/s/SKILL.md", "# s");
  struct Case {
    std::string what;
    std::string manifest;
    size_t lookups;
  };
  const std::vector<Case> cases = {
      {"local sources only", "[skills]\ns = { path = \"local/s\" }\n", 0},
      {"a code-host source", "[skills]\nreview = \"https://tarnel.com/acme/assets/tree/main/skills/review\"\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox.write_file("jov.toml", c.manifest);
    fs::remove(sandbox.project() / "jov.lock");
    ProcessResult r = lock();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string logged = r.out + r.err;
    size_t lookups = 0;
    for (size_t at = logged.find("using token from JOV_TOKEN"); at != std::string::npos;
         at = logged.find("using token from JOV_TOKEN", at + 1))
      ++lookups;
    EXPECT_EQ(lookups, c.lookups) << logged;
  }
}

}  // namespace

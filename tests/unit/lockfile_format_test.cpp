// The exact text of jov.lock and of the claims file as jov writes them.
#include <gtest/gtest.h>

#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "support/expect.hpp"

using namespace jov::core;

using jov::test::is_ok;

namespace {

// 2025-03-01T09:30:00Z
constexpr int64_t kT0 = 1740821400;

LockfileRecord skill_record() {
  LockfileRecord r;
  r.name = "review";
  r.kind = AssetKind::Skill;
  r.entry.url = "https://tarnel.com/o/r/tree/main/skills/review";
  r.entry.groups = {"default", "dev"};
  r.rev = "0123456789abcdef0123456789abcdef01234567";
  r.resolved = UtcTime{kT0, 250'000'000};
  r.hash = "sha256:aa";
  r.scope = Scope::Local;
  r.ownership = AssetOwnership::User;
  r.files = {{"review/SKILL.md", "ff", false}, {"review/run.sh", std::nullopt, true}};
  r.git = GitSource{"o", "r", "main", "skills/review", GitSourceKind::Tree};
  r.sub_assets = {{"helper", AssetKind::Agent, "review/agents/helper.md", SubAssetOwnership::Standalone},
                  {"notes", AssetKind::Instruction, "review/notes.md", SubAssetOwnership::Parent}};
  r.license = LicenseInfo{"MIT", "https://x/LICENSE", true};
  return r;
}

LockfileRecord mcp_record() {
  LockfileRecord r;
  r.name = "search";
  r.kind = AssetKind::Mcp;
  r.entry.args = {"ignored"};
  r.entry.env = {{"TOKEN", {EnvValue::Type::FromEnv, "SEARCH_TOKEN"}}, {"MODE", {EnvValue::Type::Literal, "fast"}}};
  r.entry.transport = McpNpx{"@acme/search", "serve", {"--port", "0"}};
  r.entry.scope = Scope::Global;
  r.rev = "1.4.0";
  r.resolved = UtcTime{kT0, 0};
  r.hash = "sha256:bb";
  r.scope = Scope::Global;
  return r;
}

}  // namespace

TEST(LockfileText, EmptyDocument) {
  LockfileDocument doc;
  doc.version = 1;
  doc.generated = UtcTime{kT0, 0};
  EXPECT_EQ(*render_lockfile(doc), "version = 1\ngenerated = \"2025-03-01T09:30:00Z\"\n");
}

TEST(LockfileText, RecordsInTheirFixedLayout) {
  LockfileDocument doc;
  doc.version = 1;
  doc.generated = UtcTime{kT0, 1};
  doc.of(AssetKind::Skill) = {skill_record()};
  doc.of(AssetKind::Mcp) = {mcp_record()};
  LockfileRecord remote;
  remote.name = "remote";
  remote.kind = AssetKind::Mcp;
  remote.entry.transport = McpHttp{"https://mcp.example/v1"};
  remote.resolved = UtcTime{kT0, 120'000};
  remote.hash = "sha256:cc";
  doc.of(AssetKind::Mcp).push_back(remote);
  LockfileRecord wf;
  wf.name = "ci";
  wf.kind = AssetKind::Workflow;
  wf.entry.path = "flows/ci.md";
  wf.entry.engine = WorkflowEngine::Vestrel;
  wf.entry.args = {""};
  wf.resolved = UtcTime{kT0, 0};
  wf.hash = "sha256:dd";
  wf.files = {{"ci.md", "ee", false}};
  wf.compiled_path = "ci.lock.yml";
  wf.plugin = LockedPluginInfo{std::nullopt, "2.0", std::nullopt, std::nullopt};
  doc.of(AssetKind::Workflow) = {wf};

  const char* want = R"(version = 1
generated = "2025-03-01T09:30:00.000000001Z"

[[skill]]
name = "review"
rev = "0123456789abcdef0123456789abcdef01234567"
resolved = "2025-03-01T09:30:00.250Z"
hash = "sha256:aa"
scope = "local"
groups = [
    "default",
    "dev",
]
ownership = "user"
git_owner = "o"
git_repo = "r"
git_ref = "main"
git_path = "skills/review"
git_mode = "tree"
url = "https://tarnel.com/o/r/tree/main/skills/review"
files = [
    { path = "review/SKILL.md", sha256 = "ff" },
    { path = "review/run.sh", executable = true },
]

[[skill.sub_asset]]
name = "helper"
kind = "agent"
path = "review/agents/helper.md"
ownership = "standalone"

[[skill.sub_asset]]
name = "notes"
kind = "instruction"
path = "review/notes.md"

[skill.license]
spdx = "MIT"
url = "https://x/LICENSE"
verified = true

[[mcp]]
name = "search"
rev = "1.4.0"
resolved = "2025-03-01T09:30:00Z"
hash = "sha256:bb"
scope = "global"
groups = ["default"]
transport = "npx"
package = "@acme/search"
entrypoint = "serve"
args = [
    "--port",
    "0",
]

[[mcp.env]]
key = "TOKEN"

[mcp.env.value]
from_env = "SEARCH_TOKEN"

[[mcp.env]]
key = "MODE"

[mcp.env.value]
literal = "fast"

[[mcp]]
name = "remote"
resolved = "2025-03-01T09:30:00.000120Z"
hash = "sha256:cc"
scope = "local"
groups = ["default"]

[mcp.transport.http]
url = "https://mcp.example/v1"

[[workflow]]
name = "ci"
resolved = "2025-03-01T09:30:00Z"
hash = "sha256:dd"
scope = "local"
groups = ["default"]
path = "flows/ci.md"
args = [""]
engine = "vestrel"
compiled_path = "ci.lock.yml"
plugin_version = "2.0"
files = [
    { path = "ci.md", sha256 = "ee" },
]
)";
  auto text = render_lockfile(doc);
  ASSERT_TRUE(is_ok(text));
  EXPECT_EQ(*text, want);
}

TEST(LockfileText, InvalidUtf8IsRefusedAndNothingIsWritten) {
  LockfileDocument doc;
  LockfileRecord r;
  r.name = std::string("bad\xff");
  r.kind = AssetKind::Hook;
  doc.of(AssetKind::Hook) = {r};
  auto text = render_lockfile(doc);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().is<err::TomlSer>());
}

TEST(ClaimsText, ClaimsWithTheirOwnKeysFirst) {
  GlobalLockfileDocument doc;
  doc.version = 7;
  doc.generated = UtcTime{kT0, 0};
  LockfileRecord s = skill_record();
  s.scope = Scope::Global;
  s.sub_assets.resize(1);
  s.files.resize(1);
  s.files.push_back({"review/b.md", "01", false});
  doc.claims = {{"/home/u/proj", s}, {"/home/u/other", mcp_record()}};
  const char* want = R"(version = 7
generated = "2025-03-01T09:30:00Z"

[[claim]]
claimed_by = "/home/u/proj"
kind = "skill"
name = "review"
rev = "0123456789abcdef0123456789abcdef01234567"
resolved = "2025-03-01T09:30:00.250Z"
hash = "sha256:aa"
scope = "global"
groups = [
    "default",
    "dev",
]
ownership = "user"
git_owner = "o"
git_repo = "r"
git_ref = "main"
git_path = "skills/review"
git_mode = "tree"
url = "https://tarnel.com/o/r/tree/main/skills/review"
files = [
    { path = "review/SKILL.md", sha256 = "ff" },
    { path = "review/b.md", sha256 = "01" },
]

[[claim.sub_asset]]
name = "helper"
kind = "agent"
path = "review/agents/helper.md"
ownership = "standalone"

[claim.license]
spdx = "MIT"
url = "https://x/LICENSE"
verified = true

[[claim]]
claimed_by = "/home/u/other"
kind = "mcp"
name = "search"
rev = "1.4.0"
resolved = "2025-03-01T09:30:00Z"
hash = "sha256:bb"
scope = "global"
groups = ["default"]
transport = "npx"
package = "@acme/search"
entrypoint = "serve"
args = [
    "--port",
    "0",
]

[[claim.env]]
key = "TOKEN"

[claim.env.value]
from_env = "SEARCH_TOKEN"

[[claim.env]]
key = "MODE"

[claim.env.value]
literal = "fast"
)";
  auto text = render_global_lockfile(doc);
  ASSERT_TRUE(is_ok(text));
  EXPECT_EQ(*text, want);

  GlobalLockfileDocument empty;
  empty.generated = UtcTime{kT0, 0};
  EXPECT_EQ(*render_global_lockfile(empty), "version = 1\ngenerated = \"2025-03-01T09:30:00Z\"\n");
}

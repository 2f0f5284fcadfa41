// The exact text of jov.lock and of the claims file as jov writes them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "support/expect.hpp"

using namespace jov::core;

using jov::test::is_ok;

namespace {

// 2025-03-01T09:30:00Z
constexpr int64_t kT0 = 1740821400;

// Fills nearly every optional part of a skill record so the layout tests see each key; its two
// files differ so that one is written with its digest, and the other, with no digest and the
// executable flag set, is written as `executable = true` with no sha256.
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
  // The Standalone sub-asset is written with `ownership = "standalone"`, while the Parent one is
  // written with no ownership key at all, as the expected texts show.
  r.sub_assets = {{"helper", AssetKind::Agent, "review/agents/helper.md", SubAssetOwnership::Standalone},
                  {"notes", AssetKind::Instruction, "review/notes.md", SubAssetOwnership::Parent}};
  r.license = LicenseInfo{"MIT", "https://x/LICENSE", true};
  return r;
}

// Builds a global npx MCP record; entry.args holds "ignored", which never shows in the rendered
// text, because the args written come from the npx transport; the env entries stay in their given
// order, TOKEN before MODE.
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

// With no records only the two header lines are written, and a zero nanosecond part leaves the
// time with no fraction.
TEST(LockfileText, EmptyDocument) {
  LockfileDocument doc;
  doc.version = 1;
  doc.generated = UtcTime{kT0, 0};
  EXPECT_EQ(*render_lockfile(doc), "version = 1\ngenerated = \"2025-03-01T09:30:00Z\"\n");
}

// A time's fraction is cut to the fewest of three, six or nine digits that hold it: 1 ns gives
// .000000001, 250'000'000 gives .250 and 120'000 gives .000120.
TEST(LockfileText, RecordsInTheirFixedLayout) {
  LockfileDocument doc;
  doc.version = 1;
  doc.generated = UtcTime{kT0, 1};
  doc.of(AssetKind::Skill) = {skill_record()};
  doc.of(AssetKind::Mcp) = {mcp_record()};
  // Given only a name, kind, transport, time and hash, a record still writes scope "local" and
  // groups ["default"], and writes no rev line; an http transport becomes a [mcp.transport.http]
  // table instead of the flat transport, package and args keys of npx.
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
  // A one-element array is written inline, as args = [""] and groups = ["default"] show, while
  // longer arrays go one element per line with a trailing comma; files is written one per line
  // even when it holds a single entry.
  wf.entry.args = {""};
  wf.resolved = UtcTime{kT0, 0};
  wf.hash = "sha256:dd";
  wf.files = {{"ci.md", "ee", false}};
  wf.compiled_path = "ci.lock.yml";
  // Of the plugin fields only the version is set, so plugin_version is the only plugin key
  // written.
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
  // ASSERT stops the test before *text is read when rendering fails.
  auto text = render_lockfile(doc);
  ASSERT_TRUE(is_ok(text));
  EXPECT_EQ(*text, want);
}

// A name holding a byte that is not valid UTF-8 makes render_lockfile return an err::TomlSer error
// instead of text.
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

// In the claims file each record is a [[claim]] table that opens with claimed_by and kind; its
// sub-tables are named claim.sub_asset, claim.license and claim.env rather than after the record's
// kind.
TEST(ClaimsText, ClaimsWithTheirOwnKeysFirst) {
  GlobalLockfileDocument doc;
  doc.version = 7;
  doc.generated = UtcTime{kT0, 0};
  LockfileRecord s = skill_record();
  s.scope = Scope::Global;
  // resize(1) keeps only the helper sub-asset and the SKILL.md file; the pushed b.md then follows
  // SKILL.md in the list, and the text writes the files in that order.
  s.sub_assets.resize(1);
  s.files.resize(1);
  s.files.push_back({"review/b.md", "01", false});
  // Each claim pairs the claiming project's path with its record, and claims are written in this
  // order.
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

  // A claims document whose version is never set writes version = 1, so that is its default.
  GlobalLockfileDocument empty;
  empty.generated = UtcTime{kT0, 0};
  EXPECT_EQ(*render_global_lockfile(empty), "version = 1\ngenerated = \"2025-03-01T09:30:00Z\"\n");
}

// The digest of an asset's records is what a stopped run's record compares jov.lock against: a record written by
// an older jov must still settle, so the digest is that of the one-asset document rendered in jov.lock's layout
// (generated at the epoch), byte for byte, however it is computed. The fixed values below were given by a jov that
// rendered the whole text and hashed it; the table also compares each with that text's digest now.
TEST(LockfileText, AnAssetsRecordsDigestIsTheDigestOfItsRecordsText) {
  // The document's own generated time carries 7 ns, while the reference text is rendered at the
  // epoch, so equal digests show that the document's time plays no part in the digest.
  LockfileDocument doc;
  doc.generated = UtcTime{kT0, 7};
  LockfileRecord odd = skill_record();
  // Quote, backslash, tab and multi-byte UTF-8 in the name, and spaces, control bytes and
  // executable flags in the paths, drive the string escaping through the digest.
  odd.name = "re\"vi\\ew \xc3\xbc\tn";
  odd.files = {{"dir with space/a\"b.md", "0a", false},
               {"tab\there/\\back.md", std::nullopt, true},
               {"\xc3\xbcn\xc3\xaf/\xc3\x9f.md", "0b", true},
               {"ctl\x01\x7f.md", "0c", false}};
  // odd_global shares odd's name, so the digest for that name covers both records, in list order.
  LockfileRecord odd_global = odd;
  odd_global.scope = Scope::Global;
  odd_global.entry.scope = Scope::Global;
  odd_global.files = {{"g/one.md", "0d", false}};
  odd_global.license.reset();
  LockfileRecord many = skill_record();
  many.name = "many";
  many.sub_assets.clear();
  // Past the pieces a streamed text is handed over in.
  for (int i = 0; i < 3000; ++i)
    many.files.push_back({fmt::format("many/sub dir {}/f{:06}.md", i % 7, i), fmt::format("{:064x}", i), i % 5 == 0});
  // bare drops every optional part, git included, so none of the git_ keys are written for it.
  LockfileRecord bare = skill_record();
  bare.name = "bare";
  bare.files.clear();
  bare.sub_assets.clear();
  bare.license.reset();
  bare.git.reset();
  doc.of(AssetKind::Skill) = {odd, bare, many, odd_global};
  // remote carries both an entry url and an http transport.
  LockfileRecord remote;
  remote.name = "remote";
  remote.kind = AssetKind::Mcp;
  remote.entry.url = "https://elsewhere.example/";
  remote.entry.transport = McpHttp{"https://mcp.example/v1"};
  remote.resolved = UtcTime{kT0, 120'000};
  remote.hash = "sha256:cc";
  doc.of(AssetKind::Mcp) = {mcp_record(), remote};
  // A hook whose file path is not valid UTF-8 cannot be rendered, and its digest is the word
  // "unrenderable".
  LockfileRecord bad = skill_record();
  bad.name = "bad";
  bad.kind = AssetKind::Hook;
  bad.files = {{std::string("bad\xff.md"), "0e", false}};
  doc.of(AssetKind::Hook) = {bad};

  // The digest as it was computed before: the one-asset document's whole text, hashed.
  auto whole_text_digest = [&](AssetKind kind, const std::string& name) -> std::string {
    LockfileDocument only = new_lockfile_document();
    only.generated = UtcTime{};
    // Every record of the kind that has that name is copied, in the document's order.
    for (const LockfileRecord& record : doc.of(kind))
      if (record.name == name) only.of(kind).push_back(record);
    // When no record matches, the result is "none"; this happens when "search" is asked for under
    // skill, since search is an MCP record.
    if (only.of(kind).empty()) return "none";
    // The reference text is built through write_lockfile_document and serialize_lockfile_document,
    // not through render_lockfile.
    auto text = serialize_lockfile_document(write_lockfile_document(only));
    return text ? sha256_hex(*text) : "unrenderable";
  };
  struct Case {
    AssetKind kind;
    std::string name;
    std::string want;
  };
  // The last two cases pin the words returned when no record matches and when the records cannot
  // be rendered.
  const Case cases[] = {
      {AssetKind::Skill, odd.name, "99fae58f53be7efed086fa77de1bfd6bf177bc3b9f446386d10abcb2349060a0"},
      {AssetKind::Skill, "bare", "1a342a1de1cc8e81ae4a63819f5c901933b7e36e3cc66b9028bc2546308c582d"},
      {AssetKind::Skill, "many", "8b3e97364769cb0d03290e49b78fd7d2cfdbe25ce7582cba4b8f39c0e003e6d1"},
      {AssetKind::Mcp, "search", "62d53c41c300a579d4208f95787d5355a27796d523f1aa3e3d1a18c8d564913d"},
      {AssetKind::Mcp, "remote", "cb8b9505934f47ca02a80412aaf3d0f3d53348625e200a7b6b9521d5f3f8122f"},
      {AssetKind::Skill, "search", "none"},
      {AssetKind::Hook, "bad", "unrenderable"},
  };
  // Each digest is compared with its pinned value, which catches a change of layout, and with the
  // whole-text digest computed now, which catches the digest drifting from that text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string digest = asset_records_digest(doc, c.kind, c.name);
    EXPECT_EQ(digest, c.want);
    EXPECT_EQ(digest, whole_text_digest(c.kind, c.name));
  }
}

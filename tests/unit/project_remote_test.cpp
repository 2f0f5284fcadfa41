// Resolution against the fake code host and registries: code-host sources, licence discovery and the MCP
// package lookups with their cache.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/resolve/license.hpp"
#include "core/resolve/materialize.hpp"
#include "core/resolve/mcp_packages.hpp"
#include "core/resolve/project.hpp"
#include "support/fake_code_host.hpp"
#include "support/temp_env.hpp"
#include "support/expect.hpp"
#include "support/staged.hpp"

using namespace jov::core;
using jov::test::FakeCodeHost;
using jov::test::ScriptedAnswer;
namespace fs = std::filesystem;

using jov::test::is_ok;

namespace {

// Each fetched file's install path and bytes (read from its staged file).
using NamedTexts = std::vector<std::pair<std::string, std::string>>;
NamedTexts named_texts(const std::vector<AssetFile>& files) {
  NamedTexts out;
  for (const AssetFile& f : files) out.emplace_back(f.path, jov::test::staged_text(f));
  return out;
}

const std::string kSha = "0123456789abcdef0123456789abcdef01234567";
const std::string kMit = R"({"license": {"spdx_id": "MIT"}, "html_url": "https://tarnel.com/acme/assets/blob/main/LICENSE"})";

class Remote : public ::testing::Test {
 protected:
  jov::test::TempDir dir;
  jov::test::EnvGuard env;
  FakeCodeHost host;
  Settings settings;
  SourceRules sources;
  // The client is built with the agent string "jov-cli/0.2.2", which later tests expect on listing
  // and download requests. The core's own requests carry "jov-core" instead, and the leading `*`
  // assumes the build succeeds.
  HttpClient client = *HttpClient::build("jov-cli/0.2.2", 10);

  // The cache is moved under the temporary directory, so registry cache files appear in
  // dir/cache/resolution and start empty in each test. Both spellings of the npm registry variable
  // are controlled, one set and one removed, so the surrounding shell's values do not reach
  // lookups.
  void SetUp() override {
    env.set("JOV_CACHE_DIR", (dir.path() / "cache").string());
    env.set("npm_config_registry", "https://registry.npmjs.org");
    env.unset("NPM_CONFIG_REGISTRY");
    // The rules must come from the fake host before any resolve, so code-host and registry
    // requests reach it. The commit and licence registered next are what every default acme/assets
    // resolve sees at ref main.
    sources = host.rules();
    host.add_commit("acme", "assets", "main", kSha);
    host.set_license("acme", "assets", kSha, kMit);
  }
  // Builds a context with no token unless one is given, leaving the third argument null. Every
  // call shares the fixture's one client, directory, settings and rules.
  ResolveContext context(std::optional<std::string> token = std::nullopt) const {
    return ResolveContext{client, std::move(token), nullptr, dir.path(), settings, sources};
  }
  // Resolves an entry made only of url and optional rev, passing std::nullopt as the second
  // argument so no revision is pinned, stamped with the current time.
  Result<ResolvedAsset> resolve(AssetKind kind, std::string name, std::string url,
                                std::optional<std::string> rev = std::nullopt) const {
    ManifestEntry e;
    e.url = std::move(url);
    e.rev = std::move(rev);
    return resolve_asset(context(), std::nullopt, name, e, utc_now(), kind);
  }
  // Counts recorded requests whose target starts with prefix, so a test can prove a step did or
  // did not reach the host.
  size_t count(std::string_view prefix) const { return host.requests_with_prefix(prefix).size(); }
};

// Entry carrying only an MCP transport, with no url, path or rev, so the version has to come from
// a package registry.
ManifestEntry mcp_entry(McpTransport t) {
  ManifestEntry e;
  e.transport = std::move(t);
  return e;
}

}  // namespace

TEST_F(Remote, TreeSourceRecordsEverythingTheHostServed) {
  // Three files sit under skills/review and one outside it. Only the three under the URL's path
  // may be recorded.
  host.add_tree("acme", "assets", kSha,
                {{"skills/review/SKILL.md", "# review"}, {"skills/review/a/b.md", "B"}, {"skills/review/a-b.md", "AB"},
                 {"other/x.md", "x"}});
  auto r = resolve(AssetKind::Skill, "review", "https://tarnel.com/acme/assets/tree/main/skills/review");
  ASSERT_TRUE(is_ok(r));
  const LockfileRecord& rec = r->record;
  EXPECT_EQ(rec.rev, kSha);
  // Paths are compared as bytes, not directory-first. "SKILL.md" leads since 'S' (0x53) sorts
  // before 'a' (0x61), and "a-b.md" precedes "a/b.md" since '-' (0x2D) sorts before '/' (0x2F).
  // Installed paths drop "skills/" and sit under the asset name "review".
  ASSERT_EQ(rec.files.size(), 3u);
  EXPECT_EQ(rec.files[0].path, "review/SKILL.md");
  EXPECT_EQ(rec.files[1].path, "review/a-b.md");
  EXPECT_EQ(rec.files[2].path, "review/a/b.md");
  // The record hash digests the concatenation of the per-file digests in that same path order.
  // This gives "# review", then "AB", then "B", not the order the files were registered.
  EXPECT_EQ(rec.hash, sha256_digest(sha256_digest("# review") + sha256_digest("AB") + sha256_digest("B")));
  ASSERT_TRUE(rec.git);
  EXPECT_EQ(rec.git->owner, "acme");
  EXPECT_EQ(rec.git->ref, "main");
  EXPECT_EQ(rec.git->path, "skills/review");
  EXPECT_EQ(rec.git->mode, GitSourceKind::Tree);
  EXPECT_EQ(rec.license,
            (LicenseInfo{"MIT", "https://tarnel.com/acme/assets/blob/main/LICENSE", true}));
  // The commits and licence requests carry the core's user agent; the listing and downloads the client's.
  for (const auto& req : host.requests()) {
    // Commit and licence targets are matched by substring. Every other request, the listings and
    // raw downloads, must carry the client's agent.
    bool core_agent = req.target.find("/commits/") != std::string::npos || req.target.find("/license") != std::string::npos;
    EXPECT_EQ(req.header("user-agent"), core_agent ? "jov-core" : "jov-cli/0.2.2") << req.target;
  }
}

TEST_F(Remote, ListingPathsThatDifferOnlyByDotComponentsCollide) {
  // The listing names the same file twice, once with a "./" component. After normalising, both
  // install as big/SKILL.md, and resolution fails rather than keeping either.
  host.script("/api/repos/acme/assets/contents/skills/big?ref=" + kSha,
              ScriptedAnswer(200, R"([{"type":"file","path":"skills/big/./SKILL.md"},
                                      {"type":"file","path":"skills/big/SKILL.md"}])"));
  host.script("/raw/acme/assets/" + kSha + "/skills/big/SKILL.md", ScriptedAnswer(200, "# big"));
  auto r = resolve(AssetKind::Skill, "big", "https://tarnel.com/acme/assets/tree/main/skills/big");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid asset source `big`: files `SKILL.md` and `SKILL.md` would both be installed as `big/SKILL.md`");
}

TEST_F(Remote, BlobRawAndPlainUrls) {
  host.add_tree("acme", "assets", kSha, {{"agents/deep/reviewer.agent.md", "agent"}, {"agents/deep/my agent.md", "spaced"}});
  auto blob = resolve(AssetKind::Agent, "reviewer", "https://tarnel.com/acme/assets/blob/main/agents/deep/reviewer.agent.md");
  ASSERT_TRUE(is_ok(blob));
  EXPECT_EQ(named_texts(blob->files), (NamedTexts{{"reviewer.agent.md", "agent"}}));
  EXPECT_EQ(blob->record.git->mode, GitSourceKind::Blob);

  // The file is named by the URL's last segment decoded once, as a listing of its directory names it.
  auto escaped = resolve(AssetKind::Agent, "spaced", "https://tarnel.com/acme/assets/blob/main/agents/deep/my%20agent.md");
  ASSERT_TRUE(is_ok(escaped));
  EXPECT_EQ(named_texts(escaped->files), (NamedTexts{{"my agent.md", "spaced"}}));
  // An escape that decodes to something other than one file name is refused before any download.
  for (const char* bad : {"a%2Fb.md", "a%5Cb.md", "a%00b.md"}) {
    host.clear_records();
    auto r = resolve(AssetKind::Agent, "bad", fmt::format("https://tarnel.com/acme/assets/blob/main/agents/{}", bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is<err::InvalidSource>()) << r.error().message();
    EXPECT_EQ(host.request_count(), 0u) << bad;
  }

  // A skill from one file keeps it under a directory named after the asset.
  auto skill = resolve(AssetKind::Skill, "solo", "https://tarnel.com/acme/assets/blob/main/agents/deep/reviewer.agent.md");
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->files.at(0).path, "solo/reviewer.agent.md");

  // The tree is also registered at the ref "main", because a raw URL names the ref and is fetched
  // at that ref, not at the commit.
  host.add_tree("acme", "assets", "main", {{"agents/deep/reviewer.agent.md", "agent"}});
  // A raw-file URL is downloaded as written while rev is the commit of its ref; it has no git location.
  auto raw = resolve(AssetKind::Agent, "raw",
                     "https://raw.tarnelusercontent.com/acme/assets/main/agents/deep/reviewer.agent.md");
  ASSERT_TRUE(is_ok(raw));
  EXPECT_EQ(raw->record.rev, kSha);
  EXPECT_FALSE(raw->record.git);
  // Exactly one download is made, at the ref-based path written in the URL, not rewritten to kSha.
  EXPECT_EQ(count("/raw/acme/assets/main/agents/deep/reviewer.agent.md"), 1u);

  // A URL of another host goes through the rules and is named after the request URL's last segment; a URL
  // whose path is empty gives the file "asset".
  host.script("/", ScriptedAnswer(200, "plain"));
  // The rule keyed "files" sends the other host's URLs to the fake's base. insert_or_assign
  // replaces any rule already under that key.
  sources.insert_or_assign("files", SourceRule{host.base(), std::nullopt, "https://files.example.com", RuleOrigin::User});
  auto plain = resolve(AssetKind::Agent, "plain", "https://files.example.com/");
  ASSERT_TRUE(is_ok(plain));
  EXPECT_EQ(named_texts(plain->files), (NamedTexts{{"asset", "plain"}}));
  // A plain URL records an empty revision and no licence. The check below shows its request
  // carries no authorization header.
  EXPECT_EQ(plain->record.rev, "");
  EXPECT_FALSE(plain->record.license);
  EXPECT_EQ(host.requests_with_prefix("/").back().header("authorization"), std::nullopt);

  // Text without a scheme is refused, and the message echoes the input as given.
  auto unsupported = resolve(AssetKind::Agent, "x", "not a url");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message(), "unsupported URL scheme: not a url");
}

TEST_F(Remote, TreeForAgentsAndWorkflowsFailsAfterTheCommitLookup) {
  for (AssetKind kind : {AssetKind::Agent, AssetKind::Workflow}) {
    host.clear_records();
    // The same tree URL is tried for both kinds. The message names the URL and the kind's display
    // text, and no contents listing is ever requested.
    auto r = resolve(kind, "x", "https://tarnel.com/acme/assets/tree/main/agents");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("invalid asset source `https://tarnel.com/acme/assets/tree/main/agents`: "
                                               "{} sources must point to a single file",
                                               fmt_asset_kind(kind)));
    EXPECT_EQ(count("/api/repos/acme/assets/contents"), 0u);
  }
}

TEST_F(Remote, FixedRevisionMakesNoCommitRequest) {
  host.add_tree("acme", "assets", "v1.0", {{"skills/s/SKILL.md", "s"}});
  ManifestEntry e;
  e.url = "https://tarnel.com/acme/assets/tree/main/skills/s";
  // Passing "v1.0" as the second argument pins the revision. The tree is served at "v1.0", the
  // record keeps the pin itself rather than a commit id, and no commits request is made.
  auto r = resolve_asset(context(), std::string("v1.0"), "s", e, utc_now(), AssetKind::Skill);
  ASSERT_TRUE(is_ok(r));
  EXPECT_EQ(r->record.rev, "v1.0");
  EXPECT_EQ(count("/api/repos/acme/assets/commits"), 0u);
}

TEST_F(Remote, LicenceDiscoveryFallsBackToFiles) {
  struct Case {
    std::string name;
    std::optional<std::string> endpoint;  // licence endpoint answer (200), none for 404
    std::map<std::string, std::string> files;
    LicenseInfo want;
  };
  // web(i) is the blob page prefix for repo lic<i> at kSha, ending in a slash so a file name can
  // be appended. Case index i uses repo lic<i>, so the COPYING case is web(2).
  auto web = [&](int i) { return fmt::format("https://tarnel.com/acme/lic{}/blob/{}/", i, kSha); };
  const std::vector<Case> cases = {
      {"null licence", R"({"license": null, "html_url": "https://x/l"})", {}, {"UNKNOWN", "https://x/l", true}},
      {"noassertion", R"({"license": {"spdx_id": "NOASSERTION"}})", {}, {"UNKNOWN", std::nullopt, true}},
      {"payload without spdx_id", R"({"license": {"name": "MIT"}})", {{"COPYING", "GNU General Public License version 2"}},
       {"GPL-2.0-only", web(2) + "COPYING", false}},
      {"404 then LICENSE.md", std::nullopt, {{"LICENSE.md", "SPDX-License-Identifier: Apache-2.0"}},
       {"Apache-2.0", web(3) + "LICENSE.md", true}},
      {"nothing", std::nullopt, {{"README.md", "hi"}}, {"UNKNOWN", std::nullopt, false}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string repo = fmt::format("lic{}", i);
    host.add_tree("acme", repo, kSha, c.files);
    // The endpoint is registered only when the case has an answer. Cases without one get a 404,
    // per the field comment above.
    if (c.endpoint) host.set_license("acme", repo, kSha, *c.endpoint);
    ManifestEntry e;
    e.url = fmt::format("https://tarnel.com/acme/{}/tree/main/x", repo);
    // The revision is handed in directly as kSha, so discovery makes no commit lookup of its own.
    auto found = discover_license(e, kSha, dir.path(), client, sources, std::nullopt);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(*found, c.want) << c.name;
  }
  // Host matching ignores case, and raw-content URLs also yield owner and repo. A single path
  // segment, another host or a non-URL gives nullopt.
  EXPECT_EQ(tarnel_repo_from_url("https://TARNEL.com/acme/x/tree/main"), std::make_pair(std::string("acme"), std::string("x")));
  EXPECT_EQ(tarnel_repo_from_url("https://raw.tarnelusercontent.com/a/b/main/f"), std::make_pair(std::string("a"), std::string("b")));
  EXPECT_EQ(tarnel_repo_from_url("https://tarnel.com/acme"), std::nullopt);
  EXPECT_EQ(tarnel_repo_from_url("https://example.com/a/b"), std::nullopt);
  EXPECT_EQ(tarnel_repo_from_url("nope"), std::nullopt);
}

TEST_F(Remote, RegistryLookupsAndTheirCache) {
  host.add_npm("@scope/name", "2.1.0");
  host.add_pypi("mcp-server-git", "0.6.2");
  auto npx = resolve_asset(context(), std::nullopt, "fs", mcp_entry(McpNpx{"@scope/name", std::nullopt, {}}),
                           utc_now(), AssetKind::Mcp);
  ASSERT_TRUE(is_ok(npx));
  EXPECT_EQ(npx->record.rev, "2.1.0");
  auto npm_requests = host.requests_with_prefix("/npm/");
  ASSERT_EQ(npm_requests.size(), 1u);
  // The scope's slash is sent as "%2f", keeping the scoped name one path segment. The npm request
  // carries the core agent and no accept or authorization header.
  EXPECT_EQ(npm_requests[0].target, "/npm/@scope%2fname");
  EXPECT_EQ(npm_requests[0].header("user-agent"), "jov-core");
  EXPECT_EQ(npm_requests[0].header("accept"), std::nullopt);
  EXPECT_EQ(npm_requests[0].header("authorization"), std::nullopt);

  // The token "secret" is in the context, yet the PyPI request below has no authorization header,
  // so it is not forwarded to the registry.
  auto uvx = resolve_asset(context("secret"), std::nullopt, "git", mcp_entry(McpUvx{"mcp-server-git", std::nullopt, {}}),
                           utc_now(), AssetKind::Mcp);
  ASSERT_TRUE(is_ok(uvx));
  EXPECT_EQ(uvx->record.rev, "0.6.2");
  auto pypi_requests = host.requests_with_prefix("/pypi/");
  ASSERT_EQ(pypi_requests.size(), 1u);
  EXPECT_EQ(pypi_requests[0].header("accept"), "application/json");
  EXPECT_EQ(pypi_requests[0].header("authorization"), std::nullopt);

  // Within five minutes both answers come from the cache.
  host.clear_records();
  EXPECT_EQ(*lookup_npm_version(client, sources, "@scope/name"), "2.1.0");
  EXPECT_EQ(*lookup_pypi_version(client, sources, "mcp-server-git"), "0.6.2");
  EXPECT_EQ(host.request_count(), 0u);
  // The cache file is named by sha256_hex of "npm:" plus the package name. PyPI entries use the
  // "pypi:" prefix.
  EXPECT_TRUE(fs::exists(dir.path() / "cache/resolution" / sha256_hex("npm:@scope/name")));

  // An explicit rev asks nobody.
  ManifestEntry pinned = mcp_entry(McpUvx{"other", std::nullopt, {}});
  pinned.rev = "1.0";
  // The explicit rev "1.0" is recorded as is, with no registry request, even for a package the
  // fake never registered.
  auto p = resolve_asset(context(), std::nullopt, "o", pinned, utc_now(), AssetKind::Mcp);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->record.rev, "1.0");
  EXPECT_EQ(host.request_count(), 0u);
}

// A registry's version lands in jov.lock and on the command line of the MCP entry: anything but a plain version is
// refused naming the request, and neither recorded nor cached. A cached text that is no plain version is not used.
TEST_F(Remote, RegistryVersionsAreCheckedBeforeUse) {
  // The refused texts cover option-like text, a shell separator, a trailing newline, control
  // characters, a path component, Unicode spaces and separators, and the empty string.
  const std::vector<std::string> refused = {"--inspect=0.0.0.0", "1.0 ; x", "1.0\n", "\x1b]0;PWN\x07", "../1.0",
                                            "1.0\u00a0", "1.0\u2028", "\u0085", ""};
  for (size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i]);
    std::string package = fmt::format("p{}", i);
    // Each bad version is served by both registries under the same name. Each error quotes the
    // full request URL, whose path differs per registry.
    host.add_npm(package, refused[i]);
    host.add_pypi(package, refused[i]);
    auto npm = lookup_npm_version(client, sources, package);
    ASSERT_FALSE(npm);
    EXPECT_EQ(npm.error().message(), fmt::format("invalid asset source `{}/npm/{}`: the registry answered `{}`, "
                                                 "which is not a usable version",
                                                 host.base(), package, refused[i]));
    auto pypi = lookup_pypi_version(client, sources, package);
    ASSERT_FALSE(pypi);
    EXPECT_EQ(pypi.error().message(), fmt::format("invalid asset source `{}/pypi/pypi/{}/json`: the registry "
                                                  "answered `{}`, which is not a usable version",
                                                  host.base(), package, refused[i]));
    // A refused version leaves no cache file under either prefix.
    EXPECT_FALSE(fs::exists(dir.path() / "cache/resolution" / sha256_hex("npm:" + package)));
    EXPECT_FALSE(fs::exists(dir.path() / "cache/resolution" / sha256_hex("pypi:" + package)));
  }
  // Pre-release and build suffixes, a "v" prefix and a trailing hyphen are all accepted. The cache
  // is cleared each time, so every version is really fetched rather than read from the previous
  // iteration's entry.
  for (std::string version : {"1.2.3", "0.0.0-next.1+build.5", "2024.1rc1", "v1", "1.0-"}) {
    SCOPED_TRACE(version);
    host.add_npm("good", version);
    fs::remove_all(dir.path() / "cache/resolution");
    EXPECT_EQ(jov::test::ok(lookup_npm_version(client, sources, "good")), version);
  }

  // The seeded cache text "-e ." is not a plain version. The lookup ignores it and makes one
  // request, returning the registry's "0.3.0".
  ASSERT_TRUE(write_file_atomic(dir.path() / "cache/resolution" / sha256_hex("pypi:cached"), "-e ."));
  host.add_pypi("cached", "0.3.0");
  host.clear_records();
  EXPECT_EQ(jov::test::ok(lookup_pypi_version(client, sources, "cached")), "0.3.0");
  EXPECT_EQ(host.request_count(), 1u);
}

TEST_F(Remote, RegistryFailures) {
  host.script("/pypi/pypi/empty/json", ScriptedAnswer(200, ""));
  host.script("/pypi/pypi/broken/json", ScriptedAnswer(200, R"({"info": {}})"));
  host.script("/npm/broken", ScriptedAnswer(200, R"({"dist-tags": {}})"));
  host.script("/npm/down", ScriptedAnswer(500, "oops"));

  // A package the fake has no answer for comes back as a network error, not an invalid source.
  auto missing = lookup_pypi_version(client, sources, "unknown-pkg");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<err::Network>()) << missing.error().message();

  // A 200 with an empty body is refused with a message naming the package.
  auto empty = lookup_pypi_version(client, sources, "empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "invalid asset source `empty`: PyPI returned an empty JSON document while resolving the package version");

  // JSON lacking info.version is reported as an invalid source. Only the prefix is compared, since
  // the decoder may append more detail.
  auto broken = lookup_pypi_version(client, sources, "broken");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with(
      "invalid asset source `broken`: PyPI metadata response was not valid JSON: missing field `version`"))
      << broken.error().message();

  // A malformed npm body is classed as a network error, unlike the PyPI case above that names the
  // source.
  auto npm_broken = lookup_npm_version(client, sources, "broken");
  ASSERT_FALSE(npm_broken);
  EXPECT_TRUE(npm_broken.error().message().starts_with("network error: error decoding response body: missing field `latest`"))
      << npm_broken.error().message();

  auto down = lookup_npm_version(client, sources, "down");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is<err::Network>());
  // A 500 answer is a network error and writes no cache entry.
  EXPECT_FALSE(fs::exists(dir.path() / "cache/resolution" / sha256_hex("npm:down")));
}

TEST_F(Remote, McpHttpWithACodeHostUrlLocksTheCommit) {
  ManifestEntry e;
  e.url = "https://tarnel.com/acme/assets/tree/main/servers/docs";
  e.transport = McpHttp{"https://mcp.example.com/docs"};
  // The http transport does not stop the code-host URL from being resolved. The commit, licence
  // and git path all come from the url.
  auto r = resolve_asset(context(), std::nullopt, "docs", e, utc_now(), AssetKind::Mcp);
  ASSERT_TRUE(is_ok(r));
  EXPECT_EQ(r->record.rev, kSha);
  EXPECT_EQ(r->record.license->spdx, "MIT");
  ASSERT_TRUE(r->record.git);
  EXPECT_EQ(r->record.git->path, "servers/docs");
}

TEST_F(Remote, LocalPathWinsOverTheUrlButTheCommitIsStillLookedUp) {
  ASSERT_TRUE(write_file_atomic(dir.path() / "s/SKILL.md", "local"));
  ManifestEntry both;
  both.path = "s";
  both.url = "https://tarnel.com/acme/assets/tree/main/skills/s";
  // The files come from the local directory. The url is used only for the commit lookup, with no
  // contents listing or raw download.
  auto r = resolve_asset(context(), std::nullopt, "s", both, utc_now(), AssetKind::Skill);
  ASSERT_TRUE(is_ok(r));
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->files[0].path, "s/SKILL.md");
  ASSERT_TRUE(r->files[0].local);
  EXPECT_EQ(r->files[0].local->path, dir.path() / "s/SKILL.md");
  EXPECT_EQ(r->record.rev, kSha);
  EXPECT_EQ(count("/api/repos/acme/assets/commits/main"), 1u);
  EXPECT_EQ(count("/api/repos/acme/assets/contents"), 0u);
  EXPECT_EQ(count("/raw/"), 0u);
  // The licence is detected from the local files, where no licence file exists, so it is UNKNOWN
  // with no URL.
  EXPECT_EQ(r->record.license, (LicenseInfo{"UNKNOWN", std::nullopt, false}));  // read locally, not from the host

  // A local entry keeps its own rev, or the empty text without one.
  ManifestEntry local;
  local.path = "s";
  local.rev = "v2";
  // Without a url, no commit is looked up. The entry's rev is kept, or the record gets the empty
  // text once rev is reset.
  EXPECT_EQ(resolve_asset(context(), std::nullopt, "s", local, utc_now(), AssetKind::Skill)->record.rev, "v2");
  local.rev.reset();
  EXPECT_EQ(resolve_asset(context(), std::nullopt, "s", local, utc_now(), AssetKind::Skill)->record.rev, "");

  // Resolving a locked record again at its empty revision makes no commit lookup and keeps the revision empty.
  LockfileRecord locked = r->record;
  locked.rev = "";
  host.clear_records();
  // A locked record whose rev is empty is re-resolved with no host requests at all.
  auto again = resolve_locked_record(locked, context());
  ASSERT_TRUE(again);
  EXPECT_EQ(host.request_count(), 0u);
  EXPECT_EQ(again->record.rev, "");
}

TEST_F(Remote, TreeOfEmptySubdirectoriesResolvesToNoFiles) {
  // The listing holds only a subdirectory, whose own listing is empty, and a symlink entry.
  // Neither yields a file, so resolution ends with no installable files and fails.
  host.script("/api/repos/acme/assets/contents/empty?ref=" + kSha,
              ScriptedAnswer(200, R"([{"type": "dir", "path": "empty/sub"}, {"type": "symlink", "path": "empty/l"}])"));
  host.script("/api/repos/acme/assets/contents/empty/sub?ref=" + kSha, ScriptedAnswer(200, "[]"));
  auto r = resolve(AssetKind::Skill, "e", "https://tarnel.com/acme/assets/tree/main/empty");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid asset source `e`: asset source resolved to no installable files");
}

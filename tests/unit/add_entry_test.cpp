// The decisions of `jov add` before and after the network work: kind, source, local paths, the MCP entry
// builder and the environment entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/commands/add_entry.hpp"
#include "core/project/env_entries.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"

namespace jov::cli {
namespace {

using core::EnvSpec;
using core::EnvValue;
using core::ManifestEntry;
using core::McpTransport;
using test::TempDir;

// Only the source is set; every other argument keeps its default.
AddArgs source_args(std::string source) {
  AddArgs a;
  a.source = std::move(source);
  return a;
}

std::string error_text(const core::CoreError& e) { return e.message(); }

// The key is the text before the first '='. A value starting with '$' is FromEnv and names the
// rest, so "$$X" names "$X" and "$" alone names nothing. A '$' anywhere else is literal, and
// spaces in key and value are kept.
TEST(EnvEntries, ParsesKeyValueAndVariableForms) {
  using T = EnvValue::Type;
  const struct {
    const char* text;
    EnvSpec spec;
  } cases[] = {
      {"A=1", {"A", {T::Literal, "1"}}},
      {"B=$WORK_DIR", {"B", {T::FromEnv, "WORK_DIR"}}},
      {"OPTS=a=b", {"OPTS", {T::Literal, "a=b"}}},
      {"KEY=", {"KEY", {T::Literal, ""}}},
      {"KEY=$", {"KEY", {T::FromEnv, ""}}},
      {"KEY=$$X", {"KEY", {T::FromEnv, "$X"}}},
      {"KEY=a$B", {"KEY", {T::Literal, "a$B"}}},
      {" K = v ", {" K ", {T::Literal, " v "}}},
  };
  for (const auto& c : cases) EXPECT_EQ(test::ok(core::parse_env_spec(c.text)), c.spec) << c.text;
}

TEST(EnvEntries, FirstBadTextDecidesTheError) {
  // The first bad text decides the error: "bad" lacks '=', so "=x" is never reached.
  EXPECT_EQ(error_text(core::parse_env_specs({"A=1", "bad", "=x"}).error()),
            "invalid asset source `bad`: expected `KEY=value` or `KEY=$ENV_VAR`");
  EXPECT_EQ(error_text(core::parse_env_specs({"=value"}).error()),
            "invalid asset source `=value`: environment variable key cannot be empty");
  // Duplicate keys are both kept, in order; the later one replaces nothing.
  auto twice = test::ok(core::parse_env_specs({"K=1", "K=2"}));
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[1].value.text, "2");
  // An empty list is a success with no entries.
  EXPECT_TRUE(test::ok(core::parse_env_specs({})).empty());
}

// The cases cover the order of decisions. An explicit kind flag beats transport flags. A url, the
// path flag or a transport type each give Mcp even with a skill-like source. Only after these is
// the kind inferred from the source. With neither a source nor a url, the error is the
// missing-source one.
TEST(AddKind, FlagsThenTransportThenSource) {
  const struct {
    const char* what;
    AddArgs args;
    std::optional<AssetKind> kind;
    std::string error;
  } cases[] = {
      {"explicit skill wins over transport", [] { auto a = source_args("x"); a.kinds[1] = true; a.npx = true; return a; }(), AssetKind::Skill, ""},
      {"url alone is mcp", [] { AddArgs a; a.url = "https://example.com/mcp"; a.source = "skills/x"; return a; }(), AssetKind::Mcp, ""},
      {"path flag is mcp", [] { auto a = source_args("./tools/server"); a.path = true; return a; }(), AssetKind::Mcp, ""},
      {"type is mcp", [] { auto a = source_args("x"); a.transport_type = TransportType::Http; return a; }(), AssetKind::Mcp, ""},
      {"inferred from the source", source_args("https://tarnel.com/o/r/tree/main/skills/x"), AssetKind::Skill, ""},
      {"nothing to infer", source_args("./tools/server"), std::nullopt,
       "invalid asset source `./tools/server`: could not infer asset kind; pass --plugin, --skill, --agent, or --mcp"},
      {"no source at all", AddArgs{}, std::nullopt,
       "invalid asset source ``: missing source; pass a positional source or `--url <MCP_URL>`"},
  };
  for (const auto& c : cases) {
    auto kind = infer_asset_kind(c.args);
    if (c.kind) {
      EXPECT_EQ(test::ok(kind), *c.kind) << c.what;
    } else {
      ASSERT_FALSE(kind) << c.what;
      EXPECT_EQ(error_text(kind.error()), c.error) << c.what;
    }
  }
  // Workflow assets are refused at Global scope but accepted at Local. Other kinds accept Global.
  EXPECT_EQ(error_text(check_workflow_scope(AssetKind::Workflow, Scope::Global).error()),
            "invalid config `scope`: workflow assets are local-only; use `--scope local` or omit the flag");
  EXPECT_TRUE(check_workflow_scope(AssetKind::Workflow, Scope::Local));
  EXPECT_TRUE(check_workflow_scope(AssetKind::Skill, Scope::Global));
}

TEST(AddPaths, LocalPathRecognitionAndLastComponent) {
  const struct {
    const char* text;
    bool local;
  } paths[] = {{"C:", false},   {"C:/x", true},        {"c:\\x", true},        {"/", true},
               {"~/x", true},   {".\\x", true},        {"@scope/server", false}, {"https://a/b", false},
               {"owner/repo", true}, {"a\\b", true},   {"name", false},        {"", false}};
  for (const auto& c : paths) EXPECT_EQ(looks_like_local_path(c.text), c.local) << c.text;

  // Trailing separators are ignored and a backslash counts as a separator. An '@' suffix is cut at
  // the first '@': "foo@bar@baz" gives "foo", and "lint@market/" gives "lint".
  const std::pair<const char*, const char*> last[] = {{"a/b//", "b"},
                                                      {"foo@bar@baz", "foo"},
                                                      {"a\\b", "b"},
                                                      {"owner/repo/plugins/lint@market/", "lint"},
                                                      {"my-plugin", "my-plugin"}};
  for (const auto& [text, want] : last) EXPECT_EQ(last_path_component(text), want) << text;
}

TEST(AddPaths, AbsolutePathsInsideTheRootBecomeRelative) {
  TempDir dir;
  // The root is spelled in canonical form. The expectations show that a path under that spelling
  // comes back relative to dir.path().
  const std::string root = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(relativize_path_to_root(root + "/skills/x", dir.path()), "skills/x");
  // Doubled slashes, "." and a trailing slash are normalised away.
  EXPECT_EQ(relativize_path_to_root(root + "//skills/./x/", dir.path()), "skills/x");
  // The root itself becomes the empty string.
  EXPECT_EQ(relativize_path_to_root(root, dir.path()), "");
  EXPECT_EQ(relativize_path_to_root("/elsewhere/x", dir.path()), "/elsewhere/x");
  // A sibling that shares the root's text as a prefix is not inside it.
  EXPECT_EQ(relativize_path_to_root(root + "-sibling/x", dir.path()), root + "-sibling/x");
  // Relative paths come back unchanged.
  EXPECT_EQ(relativize_path_to_root("skills/x", dir.path()), "skills/x");

  ManifestEntry entry;
  entry.path = root + "/tools/server.py";
  entry.transport = core::McpPath{root + "/tools/server.py", {}};
  // The url is left alone even when it looks like a path under the root; only path fields are
  // rewritten.
  entry.url = root + "/not/a/path";
  ManifestEntry out = relativize_entry_paths(entry, dir.path());
  EXPECT_EQ(out.path, "tools/server.py");
  EXPECT_EQ(std::get<core::McpPath>(*out.transport).path, "tools/server.py");
  EXPECT_EQ(out.url, entry.url);
}

TEST(AddNames, SanitizedAndFromPaths) {
  // Letters are lowercased, and runs of other characters become one '-'. A '-' at either end is
  // dropped. Non-ASCII letters count as separators: "café" gives "caf", and "aéb" gives "a-b".
  EXPECT_EQ(sanitize_asset_name("Weather_API.Server"), "weather-api-server");
  EXPECT_EQ(sanitize_asset_name("--My Host--"), "my-host");
  EXPECT_EQ(sanitize_asset_name("caf\u00e9"), "caf");
  EXPECT_EQ(sanitize_asset_name("a\u00e9b"), "a-b");
  EXPECT_EQ(asset_name_from_path("agents/x.agent.md"), "x");
  // The ".agent.md" suffix is stripped each time it repeats.
  EXPECT_EQ(asset_name_from_path("x.agent.md.agent.md"), "x");
  EXPECT_EQ(asset_name_from_path("a\\b/"), "b");
  EXPECT_EQ(strip_npm_url_prefix("https://www.npmjs.com/package/@s/x//"), "@s/x");
  EXPECT_EQ(strip_npm_url_prefix("http://npmjs.com/package/x"), "x");
  EXPECT_EQ(strip_npm_url_prefix("https://example.com/package/x"), "https://example.com/package/x");
  // The path segment after the project name becomes the version.
  PypiPackage pypi = strip_pypi_url_prefix("https://pypi.org/project/foo/1.0/");
  EXPECT_EQ(pypi.package, "foo");
  EXPECT_EQ(pypi.version, "1.0");
  EXPECT_EQ(strip_pypi_url_prefix("foo").version, std::nullopt);
}

// One MCP add: the arguments, and the name, transport, rev, url and path the entry gets (or the error).
struct McpCase {
  std::string what;
  AddArgs args;
  // The runner hint passed to build_add_entry, as when the source's host says which runtime it
  // uses.
  RunnerHint hint = RunnerHint::None;
  std::string name{};
  McpTransport transport{};
  // Cases list fields only up to what they check. An unlisted rev, url or path is expected to be
  // nullopt.
  std::optional<std::string> rev{};
  std::optional<std::string> url{};
  std::optional<std::string> path{};
  // When non-empty, the build must fail with exactly this message, and the other expected fields
  // are not checked.
  std::string error{};
};

// A plain function pointer, so the captureless lambdas in the case table convert to it.
AddArgs with(std::string source, void (*set)(AddArgs&) = nullptr) {
  AddArgs a = source_args(std::move(source));
  if (set) set(a);
  return a;
}

class BuildAddEntry : public ::testing::TestWithParam<McpCase> {};

TEST_P(BuildAddEntry, PicksTransportNameAndRev) {
  const McpCase& c = GetParam();
  auto built = build_add_entry(c.args, Scope::Local, c.hint);
  if (!c.error.empty()) {
    ASSERT_FALSE(built);
    EXPECT_EQ(error_text(built.error()), c.error);
    return;
  }
  ASSERT_TRUE(test::is_ok(built));
  EXPECT_EQ(built->name, c.name);
  EXPECT_EQ(built->entry.transport, c.transport);
  EXPECT_EQ(built->entry.rev, c.rev);
  EXPECT_EQ(built->entry.url, c.url);
  EXPECT_EQ(built->entry.path, c.path);
}

// The expected names come from the URL host or the package. "mcp.example.com" gives "example",
// "mcp.My-Weather.example" gives "my-weather", and an IPv4 host becomes "10-0-0-1". A version
// after '@', ':' or a PyPI path becomes rev, except Docker's "latest". The sse flag on the
// context7 endpoint still yields McpHttp. An invalid env entry is reported before the release
// error.
const McpCase kMcpCases[] = {
    {"sse on another host", with("https://mcp.example.com/sse", [](AddArgs& a) { a.sse = true; }), RunnerHint::None,
     "example", core::McpSse{"https://mcp.example.com/sse"}, std::nullopt, "https://mcp.example.com/sse"},
    {"sse on a known http endpoint", with("https://mcp.context7.com/mcp", [](AddArgs& a) { a.sse = true; }),
     RunnerHint::None, "context7", core::McpHttp{"https://mcp.context7.com/mcp"}, std::nullopt,
     "https://mcp.context7.com/mcp"},
    {"url of a three label host", [] { AddArgs a; a.url = "https://mcp.My-Weather.example/x"; return a; }(),
     RunnerHint::None, "my-weather", core::McpHttp{"https://mcp.My-Weather.example/x"}, std::nullopt,
     "https://mcp.My-Weather.example/x"},
    {"ipv4 host", [] { AddArgs a; a.url = "http://10.0.0.1:8080/mcp"; return a; }(), RunnerHint::None, "10-0-0-1",
     core::McpHttp{"http://10.0.0.1:8080/mcp"}, std::nullopt, "http://10.0.0.1:8080/mcp"},
    {"host without dots", [] { AddArgs a; a.url = "http://LocalBox/mcp"; return a; }(), RunnerHint::None,
     "localbox", core::McpHttp{"http://LocalBox/mcp"}, std::nullopt, "http://LocalBox/mcp"},
    {"type sse without url",
     with("server", [](AddArgs& a) { a.transport_type = TransportType::Sse; }), RunnerHint::None, "", {}, {}, {}, {},
     "invalid asset source `server`: remote MCP transports require an http(s) URL; pass `--url <URL>` or an "
     "https:// source"},
    {"local script path", with("./server.py"), RunnerHint::None, "server.py", core::McpPath{"./server.py", {}}},
    {"path flag keeps the path", with("./server.py", [](AddArgs& a) { a.path = true; }), RunnerHint::None,
     "server.py", core::McpPath{"./server.py", {}}, std::nullopt, std::nullopt, "./server.py"},
    {"owner repo counts as path", with("owner/tool"), RunnerHint::None, "tool", core::McpPath{"owner/tool", {}}},
    {"bare package is uvx", with("mcp-server-fetch"), RunnerHint::None, "mcp-server-fetch",
     core::McpUvx{"mcp-server-fetch", std::nullopt, {}}},
    {"scoped package has no version", with("@scope/server-x"), RunnerHint::None, "server-x",
     core::McpNpx{"@scope/server-x", std::nullopt, {}}},
    {"scoped package with version", with("@scope/server-x@next"), RunnerHint::None, "server-x@next",
     core::McpNpx{"@scope/server-x@next", std::nullopt, {}}, "next"},
    {"npx flag with version", with("tool@next", [](AddArgs& a) { a.npx = true; }), RunnerHint::None, "tool@next",
     core::McpNpx{"tool@next", std::nullopt, {}}, "next"},
    {"npm page", with("https://www.npmjs.com/package/@acme/files/"), RunnerHint::None, "files",
     core::McpNpx{"@acme/files", std::nullopt, {}}},
    {"pypi page with version", with("https://pypi.org/project/foo/1.0/"), RunnerHint::None, "foo",
     core::McpUvx{"foo", std::nullopt, {}}, "1.0"},
    {"docker with tag and args",
     with("ghcr.io/acme/notes:1.4", [](AddArgs& a) { a.docker = true; a.command_args = {"--port", "1"}; }),
     RunnerHint::None, "notes", core::McpDocker{"ghcr.io/acme/notes:1.4", {"--port", "1"}}, "1.4"},
    {"docker latest floats", with("acme/notes:latest", [](AddArgs& a) { a.docker = true; }), RunnerHint::None,
     "notes", core::McpDocker{"acme/notes:latest", {}}},
    {"script", with("run-server --stdio", [](AddArgs& a) { a.script = true; }), RunnerHint::None,
     "run-server --stdio", core::McpScript{"run-server --stdio", {}}},
    {"code host root with node", with("https://tarnel.com/acme/files"), RunnerHint::Node, "files",
     core::McpNpx{"files", std::nullopt, {}}},
    {"code host root with python", with("https://tarnel.com/acme/files/"), RunnerHint::Python, "files",
     core::McpUvx{"files", std::nullopt, {}}},
    {"code host without hint", with("https://tarnel.com/acme/files/tree/main/x"), RunnerHint::None, "", {}, {}, {},
     {},
     "invalid asset source `https://tarnel.com/acme/files/tree/main/x`: cannot infer an MCP runner from this Tarnel "
     "URL; use --npx, --uvx, --docker, --script, or --path to choose a transport"},
    {"release before rev", with("x", [](AddArgs& a) { a.release = true; a.rev = "v1"; }), RunnerHint::None, "", {},
     {}, {}, {},
     "invalid asset source `x`: --release MCP binary transport is not yet implemented; binary download and "
     "materialization are pending. Use --uvx, --npx, --docker, --script, or --path instead."},
    {"rev on http", [] { AddArgs a; a.url = "https://mcp.example.com/x"; a.rev = "v1"; return a; }(),
     RunnerHint::None, "", {}, {}, {}, {},
     "invalid asset source `v1`: `--rev` is not supported for HTTP or SSE MCP endpoints"},
    {"rev on package", with("pkg", [](AddArgs& a) { a.rev = "v1"; }), RunnerHint::None, "", {}, {}, {}, {},
     "invalid asset source `v1`: `--rev` only applies to Git-backed asset sources, not package or local MCP "
     "transports"},
    {"bad env first", with("pkg", [](AddArgs& a) { a.env = {"NOEQ"}; a.release = true; }), RunnerHint::None, "", {},
     {}, {}, {}, "invalid asset source `NOEQ`: expected `KEY=value` or `KEY=$ENV_VAR`"},
};

// Each instance is named from its `what` text, so the texts must stay distinct for the test
// framework to accept them.
INSTANTIATE_TEST_SUITE_P(Cases, BuildAddEntry, ::testing::ValuesIn(kMcpCases),
                         [](const auto& info) { return test::case_name(info.param.what); });

TEST(BuildAddEntryFields, GroupsScopeArgsAndEnv) {
  AddArgs a = with("pkg", [](AddArgs& x) {
    x.uvx = true;
    x.group = "team";
    x.command_args = {"--a"};
    x.env = {"K=v", "T=$TOKEN"};
  });
  // Global scope is passed here to check that it reaches the entry.
  auto built = test::ok(build_add_entry(a, Scope::Global, RunnerHint::None));
  // The group ends up as a one-element list.
  EXPECT_EQ(built.entry.groups, (core::GroupList{"team"}));
  EXPECT_EQ(built.entry.scope, Scope::Global);
  EXPECT_EQ(built.entry.args, (std::vector<std::string>{"--a"}));
  // The command arguments appear both in entry.args and inside the uvx transport.
  EXPECT_EQ(built.entry.transport, (McpTransport{core::McpUvx{"pkg", std::nullopt, {"--a"}}}));
  ASSERT_EQ(built.entry.env.size(), 2u);
  // Entries keep their order, and "$TOKEN" becomes a FromEnv value naming TOKEN.
  EXPECT_EQ(built.entry.env[1], (EnvSpec{"T", {EnvValue::Type::FromEnv, "TOKEN"}}));
}

}  // namespace
}  // namespace jov::cli

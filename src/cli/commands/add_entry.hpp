// The decisions of `jov add` around the network work: the kind the arguments ask for, the source text, whether a
// plug-in source is a local plug-in, how local paths are recognised and made relative to the project root, and
// the manifest entry of an MCP server built from the arguments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::cli {

// The first explicit kind flag (plugin, skill, agent, hook, workflow, instruction); else mcp when --mcp, a
// transport flag, --type or --url is given; else the kind the source text suggests.
core::Result<AssetKind> infer_asset_kind(const AddArgs& args);

// Workflows are local only.
core::Result<void> check_workflow_scope(AssetKind kind, Scope scope);

// --url when given (an http:// or https:// URL, else InvalidSource), else the positional source.
core::Result<std::string_view> add_source_argument(const AddArgs& args);

// True when the text parses as a local plug-in path under the plugin source rule.
bool is_local_plugin_source(std::string_view text);

bool looks_like_local_path(std::string_view text);
bool is_http_url(std::string_view text);
bool contains_path_separator(std::string_view text);

// The last piece after `/` or `\` (trailing `/` removed), cut before its first `@`.
std::string last_path_component(std::string_view text);

// An absolute path below the project root (made canonical when it can be) becomes relative to it; any other
// path comes back unchanged.
std::string relativize_path_to_root(std::string_view path, const std::filesystem::path& root);
// The entry's `path`, and the path of a `path` transport, relativised.
core::ManifestEntry relativize_entry_paths(core::ManifestEntry entry, const std::filesystem::path& root);

// ---------------------------------------------------------------------------------------------------------------
// MCP servers

// What the repository-root probe found: a Python project, a Node package, or neither (or no probe).
enum class RunnerHint : uint8_t { Python, Node, None };

struct AddEntry {
  std::string name;
  core::ManifestEntry entry;
};

// The name and manifest entry of an MCP server from the arguments. Pure: no file, no request.
core::Result<AddEntry> build_add_entry(const AddArgs& args, Scope scope, RunnerHint hint);

struct RemoteMcpUrl {
  bool sse = false;
  std::string url;
};
// An http(s) endpoint; SSE as wanted, except for the known endpoints that speak plain HTTP.
core::Result<RemoteMcpUrl> validate_remote_mcp_url(std::string_view text, bool want_sse);

// An npx transport for a scoped or npm-page package, else a uvx transport; empty args.
core::McpTransport classify_package_source(std::string_view text);
std::string_view strip_npm_url_prefix(std::string_view text);
struct PypiPackage {
  std::string package;
  std::optional<std::string> version;
};
PypiPackage strip_pypi_url_prefix(std::string_view text);
// The last `/` or `\` piece with every trailing ".agent.md" removed.
std::string asset_name_from_path(std::string_view text);
// Lower-case ASCII letters and digits kept, everything else `-`; leading and trailing `-` removed.
std::string sanitize_asset_name(std::string_view text);

// The version an npx package names after its name ("tool@next", "@scope/tool@1.2"), none when it names none.
std::optional<std::string> npm_package_version(std::string_view package);

// The hosts the source tests compare with.
inline constexpr std::string_view kPypiWebHost = "pypi.org";
inline constexpr std::string_view kNpmWebHost = "npmjs.com";
inline constexpr std::string_view kContext7McpHost = "mcp.context7.com";
inline constexpr std::string_view kVestrelMcpHost = "mcp.vestrel.tarnel.com";

}  // namespace jov::cli

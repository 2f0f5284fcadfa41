/*
 * Turns the arguments of `jov add` into an asset kind, a source text and, for an MCP server, a
 * name plus manifest entry. build_add_entry reads the source (with --url taking precedence),
 * parses env specs and splits a PyPI page URL into package and version. choose_transport then
 * tries explicit transport flags first and the shape of the source after them. The command args
 * are copied into the transport, and the default name is taken from the transport. The path
 * helpers turn absolute paths below the project root into relative ones before an entry is saved.
 */
#include "cli/commands/add_entry.hpp"

#include <arpa/inet.h>

#include <system_error>
#include <vector>

#include "core/base/project_paths.hpp"
#include "core/base/text.hpp"
#include "core/project/env_entries.hpp"
#include "core/project/manifest.hpp"
#include "core/sources/http.hpp"
#include "core/sources/source.hpp"

namespace jov::cli {

namespace fs = std::filesystem;
using core::ManifestEntry;
using core::McpTransport;

namespace {

// Error text used when neither --url nor a positional source is given.
constexpr std::string_view kMissingSource = "missing source; pass a positional source or `--url <MCP_URL>`";

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// The rest after "http(s)://<host><path>" for one of the hosts, or none.
std::optional<std::string_view> after_web_prefix(std::string_view text, std::initializer_list<std::string_view> hosts,
                                                 std::string_view path) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (!starts_with(text, scheme)) continue;
    std::string_view rest = text.substr(scheme.size());
    for (std::string_view host : hosts) {
      if (!starts_with(rest, host)) continue;
      std::string_view after_host = rest.substr(host.size());
      if (starts_with(after_host, path)) return after_host.substr(path.size());
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> after_npm_prefix(std::string_view text) {
  static const std::string www = "www." + std::string(kNpmWebHost);
  return after_web_prefix(text, {www, kNpmWebHost}, "/package/");
}

std::optional<std::string_view> after_pypi_prefix(std::string_view text) {
  return after_web_prefix(text, {kPypiWebHost}, "/project/");
}

bool is_code_host_web_url(std::string_view text) {
  return after_web_prefix(text, {core::tarnel_web_host()}, "/").has_value();
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The last piece after any `/` or `\`.
std::string_view last_piece(std::string_view text) {
  // Both separators are accepted, so Windows-style paths split the same way; with neither, the
  // whole text is returned.
  auto cut = text.find_last_of("/\\");
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

bool is_ip_address(std::string_view host) {
  std::string text(host);
  // Square brackets around an IPv6 literal are stripped before parsing, so "[::1]" is accepted.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // 16 bytes holds either an IPv4 or an IPv6 address.
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool is_known_http_endpoint(std::string_view text) {
  auto url = core::parse_url(text);
  // A URL that does not parse is never a known endpoint.
  return url && (url->host == kContext7McpHost || url->host == kVestrelMcpHost);
}

McpTransport remote_transport(const RemoteMcpUrl& remote) {
  if (remote.sse) return core::McpSse{remote.url};
  return core::McpHttp{remote.url};
}

std::string remote_default_name(std::string_view url_text) {
  auto url = core::parse_url(url_text);
  // When there is no usable host, the name falls back to the last path piece of the raw text.
  if (!url || url->host.empty()) return asset_name_from_path(url_text);
  const std::string& host = url->host;
  if (host == kContext7McpHost) return "context7";
  if (host == kVestrelMcpHost) return "tarnelvestrel";
  if (is_ip_address(host)) return sanitize_asset_name(host);
  // Empty labels from doubled or trailing dots are dropped.
  std::vector<std::string_view> labels;
  std::string_view rest = host;
  while (!rest.empty()) {
    auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (!label.empty()) labels.push_back(label);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Takes the second-to-last label: "api.example.com" gives labels api, example, com and the name
  // "example"; a single label such as "localhost" is used as it is.
  if (labels.size() >= 2) return sanitize_asset_name(labels[labels.size() - 2]);
  if (labels.size() == 1) return sanitize_asset_name(labels[0]);
  return asset_name_from_path(host);
}

std::string default_mcp_name(const McpTransport& transport, std::string_view source) {
  return std::visit(
      [&](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, core::McpHttp> || std::is_same_v<T, core::McpSse>) {
          return remote_default_name(t.url);
        } else if constexpr (std::is_same_v<T, core::McpNpx>) {
          // The npm scope is dropped: "@scope/tool" gives "tool".
          auto slash = t.package.rfind('/');
          return slash == std::string::npos ? t.package : t.package.substr(slash + 1);
        } else if constexpr (std::is_same_v<T, core::McpUvx>) {
          return asset_name_from_path(t.package);
        } else if constexpr (std::is_same_v<T, core::McpDocker>) {
          return core::docker_image_basename(t.image);
        } else {
          return asset_name_from_path(source);
        }
      },
      transport);
}

void set_command_args(McpTransport& transport, const std::vector<std::string>& args) {
  std::visit(
      [&](auto& t) {
        using T = std::decay_t<decltype(t)>;
        // Only transport alternatives that have an args member are touched, and McpBinary is
        // excluded, so its args are never replaced.
        if constexpr (requires { t.args; }) {
          if constexpr (!std::is_same_v<T, core::McpBinary>) t.args = args;
        }
      },
      transport);
}

core::Result<McpTransport> choose_transport(const AddArgs& args, std::string_view source, const PypiPackage& pypi,
                                            RunnerHint hint) {
  // --type is checked first and always gives a remote transport, whatever other flags are set.
  if (args.transport_type) {
    JOV_TRY(RemoteMcpUrl remote, validate_remote_mcp_url(source, *args.transport_type == TransportType::Sse));
    return remote_transport(remote);
  }
  // Explicit flags are checked in a fixed order, npx, uvx, docker, sse, script, release, path, so
  // the first one set decides the transport.
  if (args.npx) return core::McpNpx{std::string(strip_npm_url_prefix(source)), std::nullopt, {}};
  if (args.uvx) return core::McpUvx{pypi.package, std::nullopt, {}};
  if (args.docker) return core::McpDocker{std::string(source), {}};
  if (args.sse) {
    JOV_TRY(RemoteMcpUrl remote, validate_remote_mcp_url(source, true));
    return remote_transport(remote);
  }
  if (args.script) return core::McpScript{std::string(source), {}};
  if (args.release)
    return core::fail(core::err::InvalidSource{
        std::string(source),
        "--release MCP binary transport is not yet implemented; binary download and materialization are pending. "
        "Use --uvx, --npx, --docker, --script, or --path instead."});
  // Without --path, a source that merely looks like a local path is also taken as a path
  // transport, before any URL rules are tried.
  if (args.path || looks_like_local_path(source)) return core::McpPath{std::string(source), {}};

  // After the flags come rules on the source's shape: PyPI page, npm page, scoped npm name,
  // code-host web URL, any other http(s) URL, and finally a bare package name.
  if (after_pypi_prefix(source)) return core::McpUvx{pypi.package, std::nullopt, {}};
  if (after_npm_prefix(source)) return core::McpNpx{std::string(strip_npm_url_prefix(source)), std::nullopt, {}};
  if (starts_with(source, "@")) return core::McpNpx{std::string(source), std::nullopt, {}};
  if (is_code_host_web_url(source)) {
    std::string repo = asset_name_from_path(source);
    // A code-host repository URL needs the repository-root probe's hint to choose a runner; the
    // repository's last path piece becomes the package.
    switch (hint) {
      case RunnerHint::Node: return core::McpNpx{repo, std::nullopt, {}};
      case RunnerHint::Python: return core::McpUvx{repo, std::nullopt, {}};
      case RunnerHint::None: break;
    }
    return core::fail(core::err::InvalidSource{
        std::string(source), "cannot infer an MCP runner from this Tarnel URL; use --npx, --uvx, --docker, --script, "
                             "or --path to choose a transport"});
  }
  if (is_http_url(source)) {
    JOV_TRY(RemoteMcpUrl remote, validate_remote_mcp_url(source, false));
    return remote_transport(remote);
  }
  return classify_package_source(source);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Kind, scope and source

core::Result<AssetKind> infer_asset_kind(const AddArgs& args) {
  using core::AssetKind;
  // The second member is an index into args.kinds. Index 3 is left out of this table and handled
  // below as the MCP flag, so any of these six flags wins over it. Where several are set, table
  // order decides: --skill together with --agent gives Skill.
  constexpr std::pair<AssetKind, size_t> kExplicit[] = {
      {AssetKind::Plugin, 0}, {AssetKind::Skill, 1},    {AssetKind::Agent, 2},
      {AssetKind::Hook, 4},   {AssetKind::Workflow, 5}, {AssetKind::Instruction, 6},
  };
  for (auto [kind, flag] : kExplicit)
    if (args.kinds[flag]) return kind;
  if (args.kinds[3] || args.sse || args.npx || args.docker || args.uvx || args.script || args.release || args.path ||
      args.transport_type || args.url)
    return AssetKind::Mcp;
  // Only reached when no flag decides; the source text is then asked for a kind.
  JOV_TRY(std::string_view source, add_source_argument(args));
  if (auto kind = core::infer_kind_from_source(source)) return *kind;
  return core::fail(core::err::InvalidSource{
      std::string(source), "could not infer asset kind; pass --plugin, --skill, --agent, or --mcp"});
}

core::Result<void> check_workflow_scope(AssetKind kind, Scope scope) {
  // Global scope is refused only for workflows; every other pairing passes.
  if (kind == AssetKind::Workflow && scope == Scope::Global)
    return core::fail(
        core::err::InvalidConfig{"scope", "workflow assets are local-only; use `--scope local` or omit the flag"});
  return {};
}

core::Result<std::string_view> add_source_argument(const AddArgs& args) {
  // --url takes precedence over a positional source and must already be http(s).
  if (args.url) {
    // --url names a remote endpoint: any other text would become a package name or a command.
    JOV_TRY_VOID(validate_remote_mcp_url(*args.url, false));
    return std::string_view(*args.url);
  }
  if (args.source) return std::string_view(*args.source);
  return core::fail(core::err::InvalidSource{"", std::string(kMissingSource)});
}

bool is_local_plugin_source(std::string_view text) {
  auto parsed = core::parse_source(AssetKind::Plugin, text);
  // A plug-in source that parses but names no local path, such as a remote one, gives false.
  return parsed && parsed->path.has_value();
}

bool is_http_url(std::string_view text) { return starts_with(text, "http://") || starts_with(text, "https://"); }

bool contains_path_separator(std::string_view text) { return text.find_first_of("/\\") != std::string_view::npos; }

bool looks_like_local_path(std::string_view text) {
  auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A drive-letter prefix such as "C:\" or "c:/" counts as a local path.
  if (text.size() >= 3 && ascii_letter(text[0]) && text[1] == ':' && (text[2] == '/' || text[2] == '\\'))
    return true;
  for (std::string_view prefix : {"./", "../", "/", "~/", ".\\", "..\\"})
    if (starts_with(text, prefix)) return true;
  // URLs and scoped npm names contain `/`, so they are ruled out before the separator test;
  // "owner/repo" still counts as local.
  if (is_http_url(text)) return false;
  if (starts_with(text, "@")) return false;
  return contains_path_separator(text);
}

std::string last_path_component(std::string_view text) {
  std::string_view piece = last_piece(trim_trailing_slashes(text));
  // Example: "repos/tool@v1/" trims to "repos/tool@v1", then the last piece is "tool@v1", which
  // becomes "tool".
  return std::string(piece.substr(0, piece.find('@')));
}

std::string relativize_path_to_root(std::string_view path, const fs::path& root) {
  // Relative paths are returned unchanged and never touch the filesystem.
  if (!starts_with(path, "/")) return std::string(path);
  std::error_code ec;
  // If the root cannot be made canonical (for example, it does not exist), the root is compared as
  // given.
  fs::path base = fs::canonical(root, ec);
  if (ec) base = root;
  fs::path target{std::string(path)};
  // Both compared component by component, with empty and inner "." pieces dropped.
  auto components = [](const fs::path& p) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& part : p) {
      std::string s = part.string();
      // Empty parts, such as those produced by a trailing slash, are skipped, and so is "." after
      // the first part, so "/a/./b/" compares as /, a, b.
      if (s.empty() || (s == "." && !first)) {
        first = false;
        continue;
      }
      first = false;
      out.push_back(std::move(s));
    }
    return out;
  };
  std::vector<std::string> base_parts = components(base);
  std::vector<std::string> target_parts = components(target);
  // A path outside the root, or one with fewer parts than the root, is returned unchanged.
  if (target_parts.size() < base_parts.size() ||
      !std::equal(base_parts.begin(), base_parts.end(), target_parts.begin()))
    return std::string(path);
  std::string rest;
  // Example: root /home/u/proj and path /home/u/proj/tools/srv give "tools/srv"; the root itself
  // gives an empty string.
  for (size_t i = base_parts.size(); i < target_parts.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += target_parts[i];
  }
  return rest;
}

ManifestEntry relativize_entry_paths(ManifestEntry entry, const fs::path& root) {
  if (entry.path) entry.path = relativize_path_to_root(*entry.path, root);
  if (entry.transport)
    if (auto* path = std::get_if<core::McpPath>(&*entry.transport)) path->path = relativize_path_to_root(path->path, root);
  return entry;
}

// ---------------------------------------------------------------------------------------------------------------
// MCP servers

core::Result<AddEntry> build_add_entry(const AddArgs& args, Scope scope, RunnerHint hint) {
  JOV_TRY(std::string_view source, add_source_argument(args));
  JOV_TRY(std::vector<core::EnvSpec> env, core::parse_env_specs(args.env));
  PypiPackage pypi = strip_pypi_url_prefix(source);
  // Computed for every source, but only used below when the transport is not npx.
  std::optional<std::string> pin = core::docker_image_pin(source);

  // The transport is chosen before the --rev check, so that the error text can say whether the
  // endpoint is remote.
  JOV_TRY(McpTransport transport, choose_transport(args, source, pypi, hint));
  set_command_args(transport, args.command_args);
  std::string name = default_mcp_name(transport, source);
  JOV_TRY_VOID(core::check_mcp_launch_words(name, transport));

  const bool remote = std::holds_alternative<core::McpHttp>(transport) || std::holds_alternative<core::McpSse>(transport);
  std::optional<std::string> rev;
  // Any --rev fails here, for every MCP transport.
  if (args.rev) {
    return core::fail(core::err::InvalidSource{
        *args.rev, remote ? "`--rev` is not supported for HTTP or SSE MCP endpoints"
                          : "`--rev` only applies to Git-backed asset sources, not package or local MCP transports"});
  }
  if (const auto* npx = std::get_if<core::McpNpx>(&transport)) {
    // An npm package pins itself only by a version after its name; the text after a scope's `@` is no version,
    // and an image tag rule would take "scope/name" for one.
    rev = pypi.version ? pypi.version : npm_package_version(npx->package);
  } else {
    // A PyPI page version takes precedence over a pin read from the source as a docker image.
    rev = pypi.version ? pypi.version : pin;
  }

  ManifestEntry entry;
  // Only HTTP and SSE transports record the source as a URL.
  entry.url = remote ? std::optional<std::string>(std::string(source)) : std::nullopt;
  entry.rev = std::move(rev);
  // The path field is only set by --path; a path transport inferred from the source leaves it
  // empty.
  entry.path = args.path ? std::optional<std::string>(std::string(source)) : std::nullopt;
  entry.groups = core::groups_from_name(args.group);
  entry.scope = scope;
  entry.args = args.command_args;
  entry.env = std::move(env);
  entry.transport = std::move(transport);
  return AddEntry{std::move(name), std::move(entry)};
}

core::Result<RemoteMcpUrl> validate_remote_mcp_url(std::string_view text, bool want_sse) {
  if (!is_http_url(text))
    return core::fail(core::err::InvalidSource{
        std::string(text), "remote MCP transports require an http(s) URL; pass `--url <URL>` or an https:// source"});
  // SSE is used only when it is asked for and the host is not one of the two known endpoints,
  // which stay on plain HTTP.
  return RemoteMcpUrl{want_sse && !is_known_http_endpoint(text), std::string(text)};
}

McpTransport classify_package_source(std::string_view text) {
  std::string_view trimmed = core::trim_unicode_ws(text);
  // The text is trimmed first; a leading `@` or an npm page path means npx, and any other text,
  // including empty text, means uvx.
  if (!trimmed.empty() && (starts_with(trimmed, "@") || trimmed.find("/package/") != std::string_view::npos))
    return core::McpNpx{std::string(strip_npm_url_prefix(trimmed)), std::nullopt, {}};
  return core::McpUvx{strip_pypi_url_prefix(trimmed).package, std::nullopt, {}};
}

std::string_view strip_npm_url_prefix(std::string_view text) {
  if (auto rest = after_npm_prefix(text)) return trim_trailing_slashes(*rest);
  return text;
}

PypiPackage strip_pypi_url_prefix(std::string_view text) {
  auto rest = after_pypi_prefix(text);
  // Text that is not a PyPI page comes back whole, with no version.
  if (!rest) return PypiPackage{std::string(text), std::nullopt};
  std::string_view body = trim_trailing_slashes(*rest);
  auto slash = body.find('/');
  if (slash == std::string_view::npos) return PypiPackage{std::string(body), std::nullopt};
  return PypiPackage{std::string(body.substr(0, slash)), std::string(body.substr(slash + 1))};
}

std::string asset_name_from_path(std::string_view text) {
  std::string_view piece = last_piece(trim_trailing_slashes(text));
  while (piece.ends_with(".agent.md")) piece.remove_suffix(std::string_view(".agent.md").size());
  return std::string(piece);
}

std::string sanitize_asset_name(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Example: "My_Tool" gives "my-tool".
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (c >= 0x80) {
      // One `-` per character: the continuation bytes of a UTF-8 sequence are skipped.
      out += '-';
      while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
    } else {
      out += '-';
    }
  }
  // A text with no letters or digits gives an empty string.
  size_t begin = out.find_first_not_of('-');
  if (begin == std::string::npos) return {};
  size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

std::optional<std::string> npm_package_version(std::string_view package) {
  auto at = package.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= package.size()) return std::nullopt;
  return std::string(package.substr(at + 1));
}

}  // namespace jov::cli

/*
 * Resolves the revision to lock for one MCP server entry and builds its lock record. The revision
 * is chosen in this order: a fixed revision from the caller; for npx and uvx, the entry's own
 * `rev` or else the registry's latest version; for docker, the `rev` or else the image pin;
 * otherwise the commit of the entry's URL. Registry versions are read from the resolution cache
 * when fresh, and written to it only once they pass the plain-version check. The hash covers the
 * server entry rendered from a copy whose endpoint URL went through the source rules.
 */
#include "core/resolve/mcp_packages.hpp"

#include <fmt/format.h>

#include "core/sources/api_docs.hpp"
#include "core/sources/cache_dir.hpp"
#include "core/sources/code_host.hpp"
#include "core/resolve/license.hpp"
#include "core/project/manifest.hpp"
#include "core/resolve/materialize.hpp"
#include "core/host/mcp_entry.hpp"
#include "core/sources/source.hpp"

namespace jov::core {

namespace {

// Returned only when the entry's transport, after the source rules are applied, is McpBinary.
constexpr std::string_view kBinaryUnsupported =
    "binary MCP transport requires a resolved executable path (bin_path); --release is not yet implemented \u2014 "
    "use --uvx, --npx, --docker, --script, or --path instead";

// A version from a registry answer lands in jov.lock and on the command lines the MCP entry starts: anything but a
// plain version is refused, naming the request it came from, and never cached.
Result<std::string> checked_version(std::string version, std::string_view url) {
  if (!is_plain_version(version))
    return fail(err::InvalidSource{
        std::string(url), fmt::format("the registry answered `{}`, which is not a usable version", version)});
  return version;
}

// A cached version is the registry's text too: one that is no plain version counts as no cache entry.
Result<std::optional<std::string>> cached_version(std::string_view key) {
  JOV_TRY(auto cached, read_cached_resolution(key, PACKAGE_VERSION_MAX_AGE));
  if (cached && !is_plain_version(*cached)) cached.reset();
  return cached;
}

// The URL goes through the source rules and only the rewritten URL is requested, with the body
// capped at kMaxJsonBody. Statuses from 400 to 599 become Network errors; any other status is
// returned for the caller to parse.
Result<HttpResponse> registry_get(const HttpClient& client, const SourceRules& rules, const std::string& url,
                                  std::optional<std::string> accept) {
  // Registry lookups never carry a token, whatever rule matched.
  SourceRoute route = apply_source_rules(url, rules);
  HttpRequest request;
  request.url = route.url;
  request.user_agent = "jov-core";
  request.accept = std::move(accept);
  JOV_TRY(HttpResponse response, client.get(request, kMaxJsonBody));
  // The error names the routed URL, not the one the caller built.
  if (response.status >= 400 && response.status <= 599)
    return fail(err::Network{http_status_error(response.status, route.url)});
  return response;
}

}  // namespace

// A fresh cache entry for "pypi:{package}" skips the network. On a miss, the version is taken from
// the project document's `info.version`, checked, and then cached.
Result<std::string> lookup_pypi_version(const HttpClient& client, const SourceRules& rules, std::string_view package) {
  std::string key = fmt::format("pypi:{}", package);
  JOV_TRY(auto cached, cached_version(key));
  if (cached) return *cached;
  std::string url = fmt::format("{}/pypi/{}/json", kPypiBase, encode_url_path(package));
  JOV_TRY(HttpResponse response, registry_get(client, rules, url, "application/json"));
  // An empty body is refused before parsing, so it gets its own message rather than a JSON parse
  // error.
  if (response.body.empty())
    return fail(err::InvalidSource{std::string(package),
                                   "PyPI returned an empty JSON document while resolving the package version"});
  auto document = parse_pypi_project_document(response.body);
  if (!document)
    return fail(err::InvalidSource{
        std::string(package), fmt::format("PyPI metadata response was not valid JSON: {}", document.error().text())});
  JOV_TRY(std::string version, checked_version(std::move(document->info.version), response.url));
  // A failing cache write fails the whole lookup, even though the version is already known.
  JOV_TRY_VOID(write_cached_resolution(key, version));
  return version;
}

Result<std::string> lookup_npm_version(const HttpClient& client, const SourceRules& rules, std::string_view package) {
  std::string key = fmt::format("npm:{}", package);
  JOV_TRY(auto cached, cached_version(key));
  if (cached) return *cached;
  std::string encoded;
  // Each '/' becomes "%2f" before the path is encoded. For example, "@a/b" turns into "@a%2fb" and
  // does not become two segments.
  for (char c : package) {
    if (c == '/') encoded += "%2f";
    else encoded += c;
  }
  JOV_TRY(std::string base, npm_registry_base());
  std::string url = fmt::format("{}/{}", base, encode_url_path(encoded));
  // No Accept header and no empty-body check here: an empty body reaches the parser, and its
  // failure is reported as a Network error.
  JOV_TRY(HttpResponse response, registry_get(client, rules, url, std::nullopt));
  auto document = parse_npm_registry_document(response.body);
  if (!document)
    return fail(err::Network{fmt::format("error decoding response body: {}", document.error().text())});
  JOV_TRY(std::string version, checked_version(std::move(document->dist_tags.latest), response.url));
  JOV_TRY_VOID(write_cached_resolution(key, version));
  return version;
}

// Once `rev` is set, the steps are the same for every transport: discover the licence, build the
// record, render the entry, and hash it.
Result<ResolvedAsset> resolve_mcp_entry(const ResolveContext& context, const std::optional<std::string>& fixed_rev,
                                        std::string_view name, const ManifestEntry& entry, UtcTime resolved_at) {
  std::string rev;
  const McpTransport* transport = entry.transport ? &*entry.transport : nullptr;
  if (fixed_rev) {
    rev = *fixed_rev;
  } else if (const auto* npx = transport ? std::get_if<McpNpx>(transport) : nullptr) {
    if (entry.rev) {
      rev = *entry.rev;
    } else {
      JOV_TRY(rev, lookup_npm_version(context.client, context.sources, npx->package));
    }
  } else if (const auto* uvx = transport ? std::get_if<McpUvx>(transport) : nullptr) {
    if (entry.rev) {
      rev = *entry.rev;
    } else {
      JOV_TRY(rev, lookup_pypi_version(context.client, context.sources, uvx->package));
    }
  } else if (const auto* docker = transport ? std::get_if<McpDocker>(transport) : nullptr) {
    // The revision is empty when the entry has no `rev` and the image carries no pin.
    rev = entry.rev ? *entry.rev : docker_image_pin(docker->image).value_or("");
  } else {
    JOV_TRY(auto commit, resolve_commit_sha(context.client, context.sources, context.token, entry.url, entry.rev));
    // When no commit is found, the entry's `rev` is kept, or an empty string.
    rev = commit ? *commit : entry.rev.value_or("");
  }

  JOV_TRY(std::optional<LicenseInfo> license,
          discover_license(entry, rev, context.project_root, context.client, context.sources, context.token));

  LockfileRecord record;
  record.name = std::string(name);
  record.kind = AssetKind::Mcp;
  record.entry = entry;
  record.rev = rev;
  record.resolved = resolved_at;
  record.scope = entry.scope;
  record.ownership = AssetOwnership::Upstream;
  record.git = entry_git_source(entry);
  record.license = license;

  // The entry is rendered from a copy whose endpoint URL went through the source rules.
  LockfileRecord render = record;
  render.entry = apply_source_rules_to_entry(entry, context.sources);
  if (render.entry.transport && std::holds_alternative<McpBinary>(*render.entry.transport))
    return fail(err::InvalidSource{std::string(name), std::string(kBinaryUnsupported)});
  // Yields nothing when the entry has no transport.
  std::optional<nlohmann::json> server_entry = render_mcp_server_entry(render);
  if (!server_entry) return fail(err::InvalidSource{std::string(name), "MCP entries must define a transport"});

  std::string text;
  try {
    // The replace handler swaps invalid UTF-8 for a replacement character instead of throwing; the
    // catch turns any other exception into a Json error.
    text = server_entry->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(err::Json{e.what()});
  }
  record.hash = sha256_digest(text);
  // An MCP asset has no files; what gets installed is the rendered server entry.
  return ResolvedAsset{std::move(record), {}, std::move(server_entry)};
}

}  // namespace jov::core

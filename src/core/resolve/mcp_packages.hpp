// MCP server resolution: the revision to lock (latest npm or PyPI version, image pin, commit), the licence, the
// rendered server entry of the host's configuration and its hash.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/sources/http.hpp"
#include "core/base/model.hpp"
#include "core/resolve/project.hpp"

namespace jov::core {

// A registry answer older than this is asked for again.
inline constexpr std::chrono::seconds PACKAGE_VERSION_MAX_AGE{300};

// Resolves one MCP entry. Nothing is downloaded; the record's hash is the digest of the rendered server entry
// written pretty-printed (two-space indent, keys in byte order, no trailing newline).
Result<ResolvedAsset> resolve_mcp_entry(const ResolveContext& context, const std::optional<std::string>& fixed_rev,
                                        std::string_view name, const ManifestEntry& entry, UtcTime resolved_at);

// The latest version of a PyPI package (cached five minutes under "pypi:{package}").
Result<std::string> lookup_pypi_version(const HttpClient& client, const SourceRules& rules, std::string_view package);
// The "latest" dist-tag of an npm package (cached five minutes under "npm:{package}").
Result<std::string> lookup_npm_version(const HttpClient& client, const SourceRules& rules, std::string_view package);

}  // namespace jov::core

// The manifest reader's and writer's building blocks, shared by their source files and the unit tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/formats/toml_read.hpp"

namespace jov::core {

// Walks the value tree of a parsed manifest (tables in ascending byte order of their keys).
Result<Manifest> read_manifest_document(const TomlValue& root, std::string_view file);

// One kind table (top level or in a group); `value` is null when the key is absent.
Result<EntryTable> read_manifest_entries(const TomlValue* value, AssetKind kind, std::string_view group,
                                         std::string_view table_path);
Result<OrderedMap<ManifestGroup>> read_manifest_groups(const TomlValue* value);
Result<EnvValue> parse_env_value(const TomlValue& value, std::string_view path);

// The transport of an MCP entry table, none when it has no `type`, `runner` or `transport` key.
Result<std::optional<McpTransport>> read_mcp_transport(const TomlValue& entry, std::string_view path);
Result<McpTransport> read_mcp_runner_transport(std::string_view runner, const TomlValue& entry,
                                               std::vector<std::string> args, std::string_view path);
// The argument list of a runner transport; null for http and sse.
const std::vector<std::string>* transport_args(const McpTransport& transport);

// The [package], [settings] and [sources] tables, read by their record readers; errors are Parse naming `file`.
Result<PackageMetadata> read_manifest_package(const TomlValue& value, std::string_view file);
Result<PartialSettings> read_manifest_settings(const TomlValue& value, std::string_view file);
Result<SourceRules> read_manifest_sources(const TomlValue& value, std::string_view file);

// Writer pieces.
Result<void> write_mcp_entries(std::string& out, const EntryTable& entries);
Result<std::vector<std::string>> mcp_entry_parts(const ManifestEntry& entry);

}  // namespace jov::core

// The host's MCP configuration files: `.vscode/mcp.json` in the project (local scope) and
// `~/.vestrel/mcp-config.json` (global scope). Each holds a servers object mapping server names to entries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::core {

// The configuration file of a scope, to read or to write. The local file is one of the project's documents: when
// `.vscode` or `mcp.json` is a link that leads outside the project directory it is refused with an error naming the
// link (project_document_destination). The global file is the user's and follows its links.
Result<std::filesystem::path> mcp_config_path(Scope scope, const std::filesystem::path& project_root);

// The servers key written into a new file of the scope: "servers" (local) or "mcpServers" (global).
std::string_view mcp_servers_key(Scope scope);

// Reads a configuration file. Gives the root value and the servers key to use: "mcpServers" when the root has
// it, else "servers" when it has it, else `scope_key`. A missing file reads as `{scope_key: {}}` and is not
// created. Errors: Io (unreadable, not UTF-8), Json (empty, not valid JSON, nested too deeply). A root that is
// valid JSON but not an object is handed back as it is.
Result<std::pair<nlohmann::json, std::string>> read_mcp_config(const std::filesystem::path& path,
                                                               std::string_view scope_key);

// Puts `entry` under `name` in the servers object of the scope's file and rewrites the file atomically.
// An existing entry of that name is replaced whole; everything else in the file is kept: other members of the
// root and the other servers.
// A file that cannot be read or parsed, a root that is not an object or a servers member that is not an object
// fails the call and leaves the file as it was.
Result<void> upsert_mcp_server(std::string_view name, nlohmann::json entry, Scope scope,
                               const std::filesystem::path& project_root);
Result<void> upsert_mcp_server_in_file(std::string_view name, nlohmann::json entry,
                                       const std::filesystem::path& path, std::string_view scope_key);

// Removes `name` from the servers object of the scope's file, if there, and rewrites the file in its written
// form. A missing file is left missing.
Result<void> remove_mcp_server(std::string_view name, Scope scope, const std::filesystem::path& project_root);

// A scope's configuration file as it stood before a change: its bytes (none when it was not there) and whether its
// directory stood, so that a change that fails puts back the very bytes, not a rewritten form of the same JSON.
struct McpConfigBefore {
  std::filesystem::path path;
  std::optional<std::string> bytes;
  bool dir_stood = false;
  // The digest of what the change writes to it (sha256 hex, "none" when it leaves no file); none when not known.
  std::optional<std::string> written;
};
// What the scope's file holds once the server `name` is put in it as `upsert` does (upsert_mcp_server), or, without
// `upsert`, taken out of it (remove_mcp_server), from the bytes it had before; none when no file is left.
Result<std::optional<std::string>> mcp_config_after(const McpConfigBefore& before, Scope scope, std::string_view name,
                                                    const nlohmann::json* upsert);
Result<McpConfigBefore> mcp_config_before(Scope scope, const std::filesystem::path& project_root);

// The server names of the scope's file in byte order; empty when the file, its servers object or an object
// root is missing.
Result<std::vector<std::string>> list_mcp_server_names(Scope scope, const std::filesystem::path& project_root);

}  // namespace jov::core

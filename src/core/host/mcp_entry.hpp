// The server entry the host reads for one MCP server: how to reach it, or how to start it.
#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "core/base/model.hpp"

namespace jov::core {

// Builds the host's server entry from a locked MCP record: its transport, its environment entries and, for a
// binary transport, its resolved bin_path. Objects are nlohmann::json, whose members are kept in byte order of
// their keys. Gives nothing when the record has no transport, or a binary transport without bin_path.
// The record's kind is not looked at.
std::optional<nlohmann::json> render_mcp_server_entry(const LockfileRecord& record);

}  // namespace jov::core

// The JSON forms of the shared value types, as the reports and the host's MCP configuration carry them. Records are
// ordered_json objects in field order.
#pragma once

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::core {

// `{ "<word>": { fields in order } }`: `entrypoint` left out when absent, `script`'s `args` left out when empty,
// every other `args` always written. A path transport whose path is not valid UTF-8 fails with Json
// "path contains invalid UTF-8 characters".
Result<nlohmann::ordered_json> mcp_transport_to_json(const McpTransport& transport);
// `{ "key": ..., "value": { "literal" | "from_env": ... } }`.
nlohmann::ordered_json env_spec_to_json(const EnvSpec& spec);
// `spdx`, `url` when present, `verified`.
nlohmann::ordered_json license_info_to_json(const LicenseInfo& license);
// `path`, `sha256` when present, `executable` only when true.
nlohmann::ordered_json file_entry_to_json(const LockfileFileEntry& entry);

}  // namespace jov::core

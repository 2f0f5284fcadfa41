// The JSON text form of every JSON document jov prints or writes (reports of --json, the rendered MCP server entry
// whose bytes are hashed, the host's MCP configuration files): two-space indentation, `{}` and `[]` for empty
// containers, "key": value members, raw UTF-8 with only `"`, `\` and control characters escaped (`\b`, `\t`, `\n`,
// `\f`, `\r`, else `\u00xx` in lower case), the shortest round-trip form of floating-point numbers (`null` when not
// finite), and no line feed after the closing bracket. Text that is not valid UTF-8 has each invalid sequence
// replaced with U+FFFD.
//
// Free-form values (nlohmann::json) list object members in ascending byte order of their names, whatever the order
// of insertion; records built as nlohmann::ordered_json keep their field order.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace jov::core {

std::string write_json_text(const nlohmann::json& value);
std::string write_json_text(const nlohmann::ordered_json& value);

// Appends `text` as a quoted JSON string with the escapes above.
void write_json_string(std::string& out, std::string_view text);

}  // namespace jov::core

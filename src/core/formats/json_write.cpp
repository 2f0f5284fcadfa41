/*
 * Writes JSON values and single strings as text with nlohmann's dump, replacing invalid UTF-8
 * instead of throwing.
 */
#include "core/formats/json_write.hpp"

#include <nlohmann/json.hpp>

namespace jov::core {

std::string write_json_text(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_json_text(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_json_string(std::string& out, std::string_view text) {
  // An indent of -1 gives the compact form, so the string comes out as one quoted token with its
  // escapes and no whitespace.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace jov::core

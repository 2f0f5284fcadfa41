/*
 * Turns hand-walked jov.toml values into strings, string lists or a table pointer, or fails with a
 * Parse error on "jov.toml" whose message names the key path. It also wraps the TOML value encoder
 * for single strings, string arrays and scopes.
 */
#include "core/project/manifest_values.hpp"

#include <fmt/format.h>

#include "core/formats/toml_write.hpp"

namespace jov::core {

CoreError manifest_parse_error(std::string msg) { return err::Parse{"jov.toml", std::move(msg)}; }

Result<std::string> read_manifest_string(const TomlValue& value, std::string_view path) {
  if (value.is_string()) return value.text();
  return fail(manifest_parse_error(fmt::format("{} must be a string", path)));
}

Result<std::vector<std::string>> read_manifest_string_list(const TomlValue& value, std::string_view path) {
  if (!value.is_array()) return fail(manifest_parse_error(fmt::format("{} must be an array of strings", path)));
  std::vector<std::string> out;
  out.reserve(value.items().size());
  for (const auto& element : value.items()) {
    // A non-string element fails the whole list with the list's own path and no index, so ["a", 1]
    // under "args" reports "args must be a string".
    JOV_TRY(auto text, read_manifest_string(element, path));
    out.push_back(std::move(text));
  }
  return out;
}

Result<const TomlValue*> expect_manifest_table(const TomlValue& value, std::string_view path) {
  // The pointer refers to the caller's value itself, so it is valid only while that value lives.
  if (value.is_table()) return &value;
  return fail(manifest_parse_error(fmt::format("{} must be a TOML table", path)));
}

Result<std::string> toml_string_value(std::string_view text) { return toml_value_text(text); }

Result<std::string> toml_string_array_value(const std::vector<std::string>& items) { return toml_value_text(items); }

Result<std::string> toml_scope_value(Scope scope) { return toml_value_text(scope); }

}  // namespace jov::core

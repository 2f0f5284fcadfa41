// Shape checks for the hand-walked values of jov.toml, and the encoders that turn one value into its TOML text.
// Each reader names the offending value by its key path ("plugins.foo.rev") in a Parse error on "jov.toml".
#pragma once

#include <string>
#include <string_view>
#include <vector>


#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/formats/toml_read.hpp"

namespace jov::core {

// Parse error on "jov.toml" with the given message.
CoreError manifest_parse_error(std::string msg);

// A TOML string, else "{} must be a string".
Result<std::string> read_manifest_string(const TomlValue& value, std::string_view path);
// An array of strings, else "{} must be an array of strings"; a non-string element fails with
// "{} must be a string" naming the whole key, without an index.
Result<std::vector<std::string>> read_manifest_string_list(const TomlValue& value, std::string_view path);
// A TOML table, else "{} must be a TOML table".
Result<const TomlValue*> expect_manifest_table(const TomlValue& value, std::string_view path);

// Encoders (TomlSer when the value encoder refuses the value).
Result<std::string> toml_string_value(std::string_view text);
Result<std::string> toml_string_array_value(const std::vector<std::string>& items);
Result<std::string> toml_scope_value(Scope scope);

}  // namespace jov::core

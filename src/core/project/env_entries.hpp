// Environment entries given on the command line (`--env KEY=value` or `--env KEY=$VARIABLE`), read by the same
// rule as `$NAME` strings in jov.toml: a value that starts with `$` names a variable to read when the asset runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::core {

// One entry per text, in order; the first text that fails ends the parse with its error.
Result<std::vector<EnvSpec>> parse_env_specs(const std::vector<std::string>& texts);

// "KEY=value": the key is the text before the first `=`, the value everything after it. No `=` at all, or an
// empty key, is InvalidSource with the whole text as input. Nothing is trimmed.
Result<EnvSpec> parse_env_spec(std::string_view text);

// A value whose first character is `$` reads the variable named by the rest; any other value is a literal.
EnvSpec env_spec_from_pair(std::string_view key, std::string_view value);

}  // namespace jov::core

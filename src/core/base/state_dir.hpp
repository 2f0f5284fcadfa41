// jov's state directory ($XDG_STATE_HOME/jov, by default ~/.local/state/jov): the user's own, mode 0700, entered
// without following links, outside every project and host tree. The records of changing runs, what their children
// started and the kept files live there; this is how each of them finds and opens its directory.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"

namespace jov::core {

// The state directory's path as the environment gives it (nothing is made): $XDG_STATE_HOME/jov when that is an
// absolute path, else ~/.local/state/jov. None when there is no home directory.
std::optional<std::filesystem::path> state_dir_path();

// Opens (with `create`, makes) the directory `name` of jov's state directory: the base ($XDG_STATE_HOME, else
// ~/.local/state) followed as the user made it, `jov` and `name` below it the user's own with mode 0700 and never
// entered through a link. None when it is not there and not to be made.
Result<std::optional<std::pair<UniqueFd, std::filesystem::path>>> open_state_subdir(std::string_view name,
                                                                                    bool create);

// Fills `out` with random bytes from the system; `what` names what they are for in an error.
Result<void> random_bytes(std::span<unsigned char> out, std::string_view what);

// A random token of 32 lower-case hexadecimal digits.
Result<std::string> random_token();

// A field written as a line of a file in the state directory holds it; decoded back. A lone "%" is the empty text.
std::string encode_record_field(std::string_view text);
std::optional<std::string> decode_record_field(std::string_view text);

}  // namespace jov::core

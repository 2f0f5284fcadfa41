// A user's own file that an install is about to write over is kept, never destroyed: it moves to jov's `kept`
// directory in the user's state directory ($XDG_STATE_HOME/jov/kept, by default ~/.local/state/jov/kept: the
// user's own, mode 0700, never entered through a link), outside every project and host tree, into a directory of its
// own (`<UTC time>-<random>`, mode 0700) under the name it had. A symbolic link is kept as the link, never followed.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/error.hpp"

namespace jov::core {

// Moves what stands at `leaf` of the open directory `dir` (a file, a symbolic link, or another non-directory) to
// the kept place, under the name it had at `origin` (where it stood, named in messages), and gives the path it has
// there. On the same file system it is renamed; across file systems a regular file is copied (its bytes, permission
// bits and times, flushed to the disk) and a link made again, and only then is the origin unlinked, when it is still
// the very file that was copied.
// A directory at `leaf`, or nothing there, is an error; so is a file that can't cross file systems (a FIFO, a device).
// Errors are Io naming the origin.
Result<std::filesystem::path> keep_user_file(int dir, const std::string& leaf, const std::filesystem::path& origin);

// The warning that names both places: "kept <origin>, which jov did not put there, at <kept>".
std::string kept_file_warning(const std::filesystem::path& origin, const std::filesystem::path& kept);

}  // namespace jov::core

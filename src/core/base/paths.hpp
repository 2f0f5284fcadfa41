// Home directory, the host's configuration directory and the portable text form of paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace jov::core {

// HOME when set and not empty, else USERPROFILE when set and not empty, else the account database.
std::optional<std::filesystem::path> home_dir();
// The base directory an XDG variable (XDG_CACHE_HOME, XDG_CONFIG_HOME) names, when it is set to an absolute path.
// A relative or empty value is ignored, as the XDG base-directory rule says: the caller falls back to its default
// under the home directory, never to a directory of the current one.
std::optional<std::filesystem::path> xdg_base_dir(const char* variable);
// Removes from the process's environment every XDG base-directory variable (XDG_CACHE_HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR) whose value is not an absolute path. Called once at start, before
// any library reads them: the keyring's library would otherwise take a relative XDG_CACHE_HOME for a directory of
// the current one and create it there, and child processes would inherit it.
void drop_relative_xdg_dirs();
// ".vestrel" under the home directory, or the private fallback ".vestrel" under the temporary directory when
// there is none; the error of a refused fallback names the directory.
Result<std::filesystem::path> host_config_dir();
// Whether the home directory (home_dir) is named but not there: nothing is made in it then.
bool home_is_missing();
// Refuses, naming HOME, a change that would put something in the host directory while the home directory it goes
// in is not there: a missing home (a service account's HOME=/nonexistent) is never made. `what` says what would go
// there ("a global asset").
Result<void> check_home_for_host_dir(std::string_view what);
// Appends the segments of a relative text split at '/' and '\', skipping empty ones; nothing is normalized.
std::filesystem::path join_portable_path(const std::filesystem::path& base, std::string_view relative);
// Lossy UTF-8, a leading "\\?\" removed, every backslash turned into '/'.
std::string to_portable_path_string(const std::filesystem::path& path);

// The system's temporary directory: TMPDIR when set, else /tmp.
std::filesystem::path temp_dir();

// Fallback directories under the shared temporary directory are private: created 0700, and refused when they
// are symbolic links, not directories, or belong to another user.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// A private directory `name` under base for the no-home fallbacks. When base/name is refused (another user's,
// or a link), the process's own base/name-<uid> is used instead; when that one is refused too, its refusal is
// the error.
Result<std::filesystem::path> private_fallback_dir(const std::filesystem::path& base, std::string_view name);

// A relative path text from outside (listing, archive, lock record, name used as a file name) is safe to join
// under a root when it is not empty, not absolute and holds no ".." component. Backslashes count as separators.
bool is_confined_relative_path(std::string_view relative);

// A name from outside used as one file or directory name (an asset or plug-in name, a file name from a URL) is
// usable when it is not empty, not "." or "..", and holds no '/', '\\' or NUL.
bool is_single_path_component(std::string_view name);

// The pieces of an install path (a relative path below an install directory) between "/" and "\\" separators,
// empty and "." pieces left out; views into the text.
std::vector<std::string_view> install_path_pieces(std::string_view path);
// Those pieces joined with "/": the one key under which two spellings of one install path meet.
std::string install_path_key(std::string_view path);

}  // namespace jov::core

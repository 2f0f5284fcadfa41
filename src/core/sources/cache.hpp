// Emptying the download and resolution cache (the directory of cache_dir()).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/error.hpp"

namespace jov::core {

enum class CleanOutcome { AlreadyEmpty, Removed };

// Removes the cache directory and everything below it. A directory that cannot be examined (it does not exist,
// say) is already empty. Symbolic links are never followed: a link inside the tree is removed as a link, and when
// the directory itself is a link, only the link goes. Anything else that is not a directory (a regular file) is
// an Io error, and so is any removal that fails; what was removed before stays removed. A directory that
// cache_dir_refusal turns down is an Io error naming it, and nothing is removed.
Result<CleanOutcome> clean_cache(const std::filesystem::path& dir);

// Why a directory, given as an absolute path without links or dot pieces, is no cache to remove: it is the root
// directory, the home directory, or holds the home or the current directory (or is the current directory). An
// empty `current` holds nothing. None when it may go.
std::optional<std::string> cache_dir_refusal(const std::filesystem::path& dir,
                                             const std::optional<std::filesystem::path>& home,
                                             const std::filesystem::path& current);

// Removes `name` in the open directory `parent` (found at `shown`): a directory with everything below it, entered
// only with O_NOFOLLOW; anything else, a symbolic link included, is unlinked. Errors are Io naming the path.
Result<void> remove_tree_at(int parent, const char* name, const std::filesystem::path& shown);

}  // namespace jov::core

// The cache directory and the cache of code-host answers (ref to commit) kept in it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace jov::core {

inline constexpr std::chrono::seconds kResolutionMaxAge{300};

// JOV_CACHE_DIR as given when set (empty means the current directory), else the user cache directory's `jov`
// (default_cache_dir), else /tmp/.jov-cache/jov. Creates nothing.
std::filesystem::path cache_dir();
// <cache dir>/resolution/<sha256 hex of the key>.
std::filesystem::path resolution_cache_path(std::string_view key);
// The cached answer, trimmed, when the entry is a regular file of at most a few KiB, at most max_age old and not
// dated in the future; anything else (a link, a FIFO, a directory below the cache directory) is a miss.
Result<std::optional<std::string>> read_cached_resolution(std::string_view key, std::chrono::seconds max_age);
// Replaces whatever stands at the entry's path, never following a link below the cache directory.
Result<void> write_cached_resolution(std::string_view key, std::string_view value);

}  // namespace jov::core

// File-system primitives every module writes through.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace jov::core {

// Writes bytes to path atomically: parent directories are created, the bytes go to a uniquely named temporary
// sibling (process id and a counter) which is flushed and then renamed over the target. A target that is a
// symbolic link is written through to its destination. Errors are Io with the path named.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file. Errors are Io with the path named.
Result<std::string> read_file(const std::filesystem::path& path);

// Reads a whole file when it exists; a missing file gives nullopt, any other failure an Io error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

}  // namespace jov::core

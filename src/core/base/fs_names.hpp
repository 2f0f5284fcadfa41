// What the file door's writes (fs_write.cpp) share with the door of an install path (fs_place.cpp): the names of
// jov's own files beside a place, numbered by one counter of the process, and the error of a failed write. Only those
// two sources include it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace jov::core::fs_names {

// A unique name of the swap form beside an install path (".<leaf>.<pid>.<n>.jov-swap"): what is swapped out of the
// place lands under it.
std::string swap_name(std::string_view leaf);

// The Io error of a failed write of `shown`.
CoreError write_error(int errnum, const std::filesystem::path& shown);

}  // namespace jov::core::fs_names

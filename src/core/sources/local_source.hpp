// Local sources: the files of a path in the project or on the machine.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::core {

// A local file (one AssetFile named by its file name) or directory (every file below it, walk order).
Result<std::vector<AssetFile>> read_local_asset_files(std::string_view declared_path,
                                                      const std::filesystem::path& project_root);
// Appends every file below `dir`, depth first in directory order, with paths relative to `root`. Symbolic links
// to directories are not followed.
Result<void> collect_directory_files(const std::filesystem::path& root, const std::filesystem::path& dir,
                                     std::vector<AssetFile>& files);

}  // namespace jov::core

// Local sources: the files of a path in the project or on the machine.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/sources/http.hpp"

namespace jov::core {

// A local file (one AssetFile named by its file name) or directory (every regular file below it, depth first in
// directory order, paths relative to it). Symbolic links below the path are never followed, and only regular files
// are read. Each file is hashed as it is read and left on disk (AssetFile::local): nothing is held in memory. The
// ceilings of remote sources hold: a file larger than limits.file_bytes, files together larger than
// limits.asset_bytes, more than limits.tree_entries files or more than limits.tree_depth levels below the path are
// InvalidSource naming the path where the walk stopped.
Result<std::vector<AssetFile>> read_local_asset_files(std::string_view declared_path,
                                                      const std::filesystem::path& project_root,
                                                      const FetchLimits& limits = kFetchLimits);

}  // namespace jov::core

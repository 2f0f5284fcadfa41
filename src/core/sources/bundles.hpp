// Plug-in bundles: the agents and skills nested in a plug-in's files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/model.hpp"

namespace jov::core {

// The agents and skills nested in a plug-in's files (paths relative to the kind's install directory).
std::vector<SubAsset> scan_plugin_bundle(AssetKind kind, const std::vector<AssetFile>& files);
bool path_within_dirs(std::string_view path, const std::vector<std::string>& dirs);
std::string normalize_bundle_dir(std::string_view text);

}  // namespace jov::core

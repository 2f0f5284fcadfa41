// One install path, one asset: the files of two assets of one project that would meet on disk, found before
// anything is installed. Agents, instructions and workflows are installed under their source's file name, not the
// asset's name, so two asset names can meet at one path in the kind's install directory of one scope.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::core {

// InvalidSource naming both assets (kind and name) and the install path when two records of the document of one
// kind and one scope would install a file at one path, or one of them a file at a path that the other needs as a
// directory. Two scopes whose install directories of the kind are one directory on disk (the host directory a link
// into the project, say: the directories are compared, not their paths) count as one scope. Paths meet as they do on disk: split at "/" and "\", empty and "." pieces left out. MCP servers and
// plug-ins installed through the host install no files and are left out. The cost grows with the number of
// recorded files times their depth.
Result<void> check_shared_install_paths(const LockfileDocument& document, const std::filesystem::path& project_root);

// The same, only for the record of that kind, name and scope against the document's other records of its kind and
// scope (two others that meet are not this record's concern): the check of a command that installs one asset.
Result<void> check_shared_install_paths_of(const LockfileDocument& document, AssetKind kind, std::string_view name,
                                           Scope scope, const std::filesystem::path& project_root);

// What of `replaced` (a record of the kind in the other scope, which an install of `installed` takes over from) stands
// apart from the new install: the record as it is, unless the two scopes' install directories of the kind are one
// directory on disk (compared as check_shared_install_paths compares them), where the files that `installed` puts at
// the same paths are the new install's own and are left out of it.
Result<LockfileRecord> apart_from_install(LockfileRecord replaced, const LockfileRecord& installed,
                                          const std::filesystem::path& project_root);

}  // namespace jov::core

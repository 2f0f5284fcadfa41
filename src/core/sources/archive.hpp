// Repository archives (gzip-compressed tar) as the code host serves them: the files of one directory, read from an
// open file with every entry path checked before it is used, each entry staged on disk as it is read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/base/staging.hpp"
#include "core/sources/http.hpp"

namespace jov::core {

// The regular files under `source.path` in the archive, paths relative to that directory, sorted as paths. The
// archive's top-level directory is skipped whatever its name. Entries other than regular files are skipped; long
// names (PAX `path`, GNU long names) are applied. An entry whose path is absolute or holds a `..` component is
// refused with an error naming it. A broken archive is Parse ("tarnel archive {repo}:{rev}"); no file under the
// directory is InvalidSource with the directory's web URL. Entries are held to the ceilings: one file to
// limits.file_bytes (refused by its header before any of it is read), all the directory's files together to
// limits.asset_bytes and their number to limits.tree_entries; past one, InvalidSource names the entry. `archive` is
// an open file read twice from its start (headers first, then data); each entry's bytes go to a file of `staging`
// as they are read, hashed and counted on the way, and a partial entry is removed.
Result<std::vector<AssetFile>> read_archive_directory(int archive, const GitSource& source, std::string_view rev,
                                                      const std::shared_ptr<StagingDir>& staging,
                                                      const FetchLimits& limits = kFetchLimits);

// True for the error read_archive_directory gives for an unsafe entry path.
bool is_archive_refusal(const CoreError& error);
// True for the error read_archive_directory gives for an archive past a ceiling.
bool is_archive_ceiling(const CoreError& error);

}  // namespace jov::core

// What the writing of an asset's files (materialize.cpp) shares with the compile of an installed workflow
// (materialize_workflow.cpp): the install path of a file, the one judge's road, and the compile itself.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/digest.hpp"
#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "core/base/model.hpp"
#include "core/host/installer.hpp"

namespace jov::core {

class InstallBatch;
class InstalledByJov;
class SetAside;

namespace materialize_parts {

// The file `leaf` in the directories `dirs` below the install directory `target`, named from its anchor.
AnchoredPath below(const AnchoredDir& target, std::span<const std::string_view> dirs, std::string_view leaf);

// The one judge (judge_file) of what stands, or stood, at the install path `path` of a file of `kind` in `scope`
// (`shown` in messages), wherever it is looked at: `vouched` the bytes being installed there (no one's to keep: only
// the mode changes), `held` what the caller read of it where it stood, which holds only for that very file unchanged
// since.
JudgeAt judging(AssetKind kind, Scope scope, std::string path, SharedPath anchor, std::filesystem::path shown,
                const InstalledByJov& judge, FileHasher& hasher, std::optional<Sha256Digest> vouched,
                std::optional<Sha256Digest> held);

// What the judge found of an entry a set-aside just took (take_and_judge): what is not jov's is kept once the change
// stands (back where it stood if the change fails); a directory that took a file's place as the move came goes back
// at once.
Result<void> keep_what_is_not_jovs(SetAside& aside, const Judged& judged);

}  // namespace materialize_parts

// Compiles the installed workflow of `record` (its first file, below `target`, whose directory `root` is open) where
// it stands with `tn qf compile`. What stands where the compiler writes is moved out of its way first and judged where
// it went: into `aside` when there is one, else beside it (dropped, or kept and named; put back when the compile
// fails and nothing came there). What the compiler wrote is then written down: in `aside`, as what a take-back may
// remove there, and, once it compiled, in this machine's record of what jov installed (local scope).
Result<void> compile_installed_workflow(const LockfileRecord& record, const AnchoredDir& target, int root,
                                        SetAside* aside, const InstalledByJov& judge, FileHasher& hasher,
                                        InstallBatch& batch);

}  // namespace jov::core

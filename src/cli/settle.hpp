// Before a command writes jov.toml, jov.lock or the claims, what stopped runs left is settled, under the project's
// and the host directory's locks: the document temporaries and staging directories of jov's exact name forms (no
// run but this one writes there now, and this one has made none yet), and each stopped run's record.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/undo/set_aside.hpp"
#include "core/project/lockfile.hpp"

namespace jov::cli {

// The key by which a set-aside judges a change of one asset (see core::SetAside), and the digest it compares.
std::string change_key(core::AssetKind kind, std::string_view name);
std::string change_digest(const core::LockfileDocument& lock, core::AssetKind kind, std::string_view name);

// The project a run acts on: the working directory.
core::Result<std::filesystem::path> project_dir();

// Settles what stopped runs left in this project (the working directory) and the host directory. Warnings name
// what is kept.
core::Result<void> settle_stopped_runs();

// Removes, when empty, each directory that the settling found holding nothing but this run's lock file (a host
// directory that a stopped change made and its take-back emptied). Called once the locks are let go.
void remove_dirs_left_to_locks();

// What waits of the stopped runs of this project or the host directory, per run; nothing is changed.
core::Result<std::vector<core::WaitingRun>> waiting_set_aside();

}  // namespace jov::cli

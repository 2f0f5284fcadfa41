// Before a command writes jov.toml, jov.lock or the claims, what stopped runs left is settled, under the project's
// and the host directory's locks: the document temporaries and staging directories of jov's exact name forms (no
// run but this one writes there now, and this one has made none yet), and each stopped run's record.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/project/lockfile.hpp"

namespace jov::core {
class SetAside;
}  // namespace jov::core

namespace jov::cli {

// The key by which a set-aside judges a change of one asset (see core::SetAside), and the digest it compares.
std::string change_key(core::AssetKind kind, std::string_view name);
std::string change_digest(const core::LockfileDocument& lock, core::AssetKind kind, std::string_view name);

// Settles what stopped runs left in this project (the working directory) and the host directory. Warnings name
// what is kept.
core::Result<void> settle_stopped_runs();

// Removes, when empty, each directory that the settling found holding nothing but this run's lock file (a host
// directory that a stopped change made and its take-back emptied). Called once the locks are let go.
void remove_dirs_left_to_locks();

// The record of a run of sync, sync --frozen, reset or update (`kind`), on the disk from before its first change:
// a run stopped part-way (killed, or ended by a signal) leaves it, and status and doctor name `shown`, the command
// line that finishes its work, until a run of the same command finishes. A run that fails with an error says so
// itself and leaves no record; where no record can be kept (no state directory), the run goes on without one.
class CommandRecord {
 public:
  static core::Result<CommandRecord> begin(std::string kind, std::string shown);
  CommandRecord(CommandRecord&&) noexcept;
  CommandRecord& operator=(CommandRecord&&) noexcept;
  ~CommandRecord();
  // The run finished its work: its record goes, and so do those of stopped runs of the same command.
  core::Result<void> finished();

 private:
  CommandRecord() = default;
  std::unique_ptr<core::SetAside> aside_;
  std::string kind_;
};

// The command lines that finish what stopped runs of sync, reset or update left in this project.
core::Result<std::vector<std::string>> stopped_commands();

// What waits in the set-aside of stopped runs of this project or the host directory, each a line naming the user's
// file and where it is kept; nothing is changed.
core::Result<std::vector<std::string>> waiting_set_aside();

}  // namespace jov::cli

// A sync, a reset or an update changes many files without an undo log: a run stopped part-way (killed, or ended by
// an error or a signal) leaves the disk between two states, which a second run of the same command, or `jov sync`,
// brings into step. So that nothing calls the project clean meanwhile, such a run writes a record before its first
// change (only once it changes something: a run that finds everything in place writes none) naming the command line
// that finishes its work; the record goes once the run has finished, or has failed with nothing it changed lasting
// (its take-back finished, and no work waits), and a later run that finishes the same work ends it. The record is
// the set-aside's (core::SetAside), found the same way from the project wherever it goes, but it only notes that the
// work waits: no settling acts on it, and its end removes nothing but its own mark.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cli/ui/asset_rows.hpp"
#include "core/base/error.hpp"

namespace jov::core {
class SetAside;
}

namespace jov::cli {

// The command line (without "jov") whose run finishes the work of a run with these arguments.
std::vector<std::string> sync_finisher(const SyncArgs& args);
std::vector<std::string> reset_finisher(const ResetArgs& args);
std::vector<std::string> update_finisher(const UpdateArgs& args);

// Whether a finished run of `run` has done the work a stopped run of `stopped` left: the same command whose
// selection holds the stopped one's (every scope or the same, the same group, every kind or more), or a sync that
// brings the disk and the records into step over what a stopped reset or update touched.
bool finishes(const std::vector<std::string>& run, const std::vector<std::string>& stopped);

// This run's record. Armed when made: the record is written by the run's first change (core::before_change), or
// by begin(). Left on every way out but finished() and a failure with nothing lasting: a later run finishes the work.
class UnfinishedWork {
 public:
  explicit UnfinishedWork(std::vector<std::string> command);
  UnfinishedWork(const UnfinishedWork&) = delete;
  UnfinishedWork& operator=(const UnfinishedWork&) = delete;
  ~UnfinishedWork();

  // Writes the record now, when it is not written yet and no stopped run of the same command names one that would
  // finish this run's work too (a second sync after a stopped one adds no record of its own).
  core::Result<void> begin();
  // The run's work is done: the records of stopped runs whose work it also finished end, then this run's own.
  core::Result<void> finished();
  // Runs `work`, the whole of the run's change (`change` names it: "sync", "update"), and ends the run as the work
  // ended. Work done is finished(). Work that failed (an error, or a signal) took back what it could: when nothing it
  // changed lasts, no work waits for it, its own record ends as a finished run's does, and the line that ends a run a
  // signal stopped says that the change was taken back (or that nothing was changed, when it never began); when
  // something lasts, the record stays for a run that finishes the work. The records of stopped runs stay either way.
  // The work's error comes back.
  core::Result<void> carry_out(std::string_view change, const std::function<core::Result<void>()>& work);

 private:
  // The run failed: ends its own record when nothing it changed lasts (core::change_lasts), and says whether it did.
  bool failed();

  std::vector<std::string> command_;
  std::unique_ptr<core::SetAside> record_;
};

// Before jov.lock is written with `text`: a text that records what the file on the disk records (only the time of
// writing differs) changes nothing; any other is the run's change (core::before_change).
core::Result<void> before_lock_write(std::string_view text);

// One line for each stopped run of this project whose work waits: the command that stopped and the one that
// finishes it, and where its record is.
core::Result<std::vector<std::string>> unfinished_work_lines();

// The same facts as rows of `status --json` (status "stopped_run").
core::Result<std::vector<StatusRow>> unfinished_work_rows();

}  // namespace jov::cli

// What a change replaces is moved aside, not removed: into an aside directory of jov's own beside it (on the same
// file system, so that a move is a rename), to be put back where it stood when the change fails, or dropped once
// the change stands. What is set aside may be the only copy of a user's file, so nothing but a drop after the change
// stands, or a put-back, ever takes it out of there.
//
// An aside directory ".jov-aside-<pid>-<n>" (mode 0700) holds only the entries "0", "1", …. What they are lives in
// the run's record in the user's state directory (run_record.hpp), never beside them: the aside directory by its
// absolute path and the device and inode it had when made, each entry's origin (its anchor and its path below it),
// what decides whether the change stands (the digest of the changed asset's records in jov.lock before and after,
// and of the whole text), the host's steps, the directories to prune. Each entry's line is on the disk before the
// entry moves. A run killed part-way leaves its record; the next changing run settles it (settle_stopped_runs):
// when the change did not happen every entry goes back where it stood, when it stands its last steps are finished
// and the entries go; otherwise each entry is kept where it is, named in a warning. A directory shaped like an
// aside directory that no record names is never read, moved or deleted.
//
// Entries normally go to an aside directory in the anchor (the project directory or the host directory). An origin
// on a file system of its own (an install directory that is a mount point) gets an aside directory made beside it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "core/base/run_record.hpp"

namespace jov::core {

class SetAside {
 public:
  // `record`: the document whose writing makes the change stand, with its text before the change (none when it is
  // not there).
  SetAside(const std::filesystem::path& record, const std::optional<std::string>& record_before);
  // The same, the change judged by what it does to one asset: `key` names it as settle_stopped_runs' judge reads it
  // back (kind and name), `key_before` is the digest the judge gives of jov.lock before the change.
  SetAside(const std::filesystem::path& record, const std::optional<std::string>& record_before, std::string key,
           std::string key_before);
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;
  // Neither put back nor dropped (an unexpected way out): everything stays in its aside directory, and its record
  // for the next run.
  ~SetAside();

  // Moves what stands at `leaf` of the open directory `dir` (a file or a symbolic link, which is moved as a link)
  // into an aside directory, its origin `origin` (the same place, named from its anchor) written down first. False
  // when nothing stands there or a directory does (it is left alone). Errors are Io naming the origin.
  Result<bool> take(int dir, const std::string& leaf, const AnchoredPath& origin);

  // The same, opening the origin's directory from its anchor without following links.
  Result<bool> take(const AnchoredPath& origin);

  // Writes down, with one flush, the origins that take() may move next (what stands at the install paths a change
  // is about to write): a take of one of them then moves it without a flush of its own. A planned line whose entry
  // never moves is a line without its entry, which settling passes over.
  Result<void> plan(const std::vector<AnchoredPath>& origins);

  // A directory below `anchor` that the drop removes when it is empty by then (the directories of an install that
  // was set aside whole).
  void prune_on_drop(const std::filesystem::path& anchor, std::vector<std::string> dirs);

  // Writes down in the record that once the change stands the host's CLI is to uninstall its plug-in `name`
  // (`reference`) of the host directory `host_dir`: a run killed before it did leaves the step for the run that
  // settles it. Goes with the drop or the put-back.
  Result<void> intend_host_uninstall(const std::filesystem::path& host_dir, std::string_view name,
                                     std::string_view reference);

  // Links each file of `files` (below their anchor, which must be `host_dir`'s) into the aside directory, so that
  // what a step of the host's own removes of them (the host's uninstall of a plug-in kept in the same directory)
  // can be given back by restore_kept(), and by the next run should this one be killed meanwhile.
  Result<void> keep_copies(const std::vector<AnchoredPath>& files);
  // Puts back each kept file that is missing now; the links go.
  Result<void> restore_kept();

  // Writes down the text the record will have once the change is written: from here a kill leaves a change that
  // stands when the record holds that text.
  Result<void> commit(std::string_view record_after);
  // The same, for a change judged by its asset: `key_after` is the judge's digest of the text to be written. With
  // `claims_follow`, the claims are written after it: a run killed between the two leaves them to be written by
  // the run that finds the change stands.
  Result<void> commit(std::string_view record_after, std::string key_after, bool claims_follow);

  // The directories below their anchors that the change is about to make: pruned, when empty, by the run that
  // finds the change did not happen.
  void made_dirs(const std::vector<AnchoredDir>& dirs);

  // Says in the record, on the disk, that the take-back begins: from here a stopped run's entries are never dropped,
  // only put back or kept. put_back() says it too when it was not said.
  Result<void> begin_take_back();

  // Puts back everything, last taken first: each entry is renamed to where it stood, over whatever stands there now
  // (a directory on the way that is gone is made again, never through a link). Every entry is tried, whatever the
  // others give; an entry that can't go back stays in its aside directory, and its error names it there. The aside
  // directories that are empty then go.
  std::vector<CoreError> put_back();

  // Lets go of everything set aside: the aside directories go with their entries, then the directories named by
  // prune_on_drop that are empty, deepest first, then the record.
  void drop();

  bool empty() const { return entries_.empty(); }

  struct AsideDir;

 private:
  struct Entry {
    AnchoredPath origin;
    size_t dir = 0;  // index in dirs_
    std::string name;
  };
  enum class Move { Rename, Link };
  // Writes the entry's origin into the record, on the disk, then renames or links what stands at `leaf` of `dir`
  // into an aside directory (an origin on a file system of its own: into one beside it). None when nothing stands
  // there.
  Result<std::optional<Entry>> move_aside(int dir, const std::string& leaf, const AnchoredPath& origin, Move how);
  Result<size_t> aside_in_anchor(const std::filesystem::path& anchor);
  Result<size_t> aside_beside(int dir, const AnchoredPath& origin);
  Result<size_t> make_aside(int parent, const std::filesystem::path& parent_path, const std::filesystem::path& anchor);
  std::string absolute_anchor(const std::filesystem::path& anchor) const;

  RunRecord record_;
  bool marked_ = false;
  std::map<std::string, std::pair<size_t, std::string>> planned_;  // origin -> aside directory and entry name
  std::vector<std::unique_ptr<AsideDir>> dirs_;
  std::vector<Entry> entries_;
  std::vector<Entry> kept_;
  std::vector<AnchoredDir> prune_;
};

// Removes each directory (below its anchor, entered without following links) that is empty, deepest first, so that
// a directory emptied by the removal of its subdirectories goes too; a directory that holds anything, is already
// gone, is not a directory or is a mount point stays, silently, and one in use stays with a warning
// (prune_empty_dir_at). Each directory is tried whatever the others give; the failures of other kinds come back as
// errors.
std::vector<CoreError> remove_empty_dirs(std::vector<AnchoredDir> dirs);

// How the settling of a stopped run reads what lies above this layer.
struct SettleHooks {
  // The digest of what `key` names (a SetAside's key) in the lock file `lockfile` now; none when it can't be read.
  std::function<std::optional<std::string>(const std::filesystem::path& lockfile, std::string_view key)> judge;
  // Writes the claims of what `key` names as the project `project`'s jov.lock records it.
  std::function<Result<void>(const std::filesystem::path& project, std::string_view key)> finish_claims;
  // Has the host's CLI uninstall its plug-in `name` (`reference`) when the host still lists it.
  std::function<Result<void>(std::string_view name, std::string_view reference)> host_uninstall;
};

// Settles the records of the runs that stopped (their lock free) that belong to the project `project` (an absolute
// path) or touch the host directory `host_dir`; the caller holds the locks of both. A record of another project's
// is settled only while that project's lock can be taken without waiting, else it is left to that project's next
// run. Gives a warning for each thing kept.
Result<std::vector<std::string>> settle_stopped_runs(const std::filesystem::path& project,
                                                     const std::filesystem::path& host_dir, const SettleHooks& hooks);

// What waits in the set-aside of stopped runs of `project` or the host directory (each an entry's origin and where
// it is kept), without changing anything.
Result<std::vector<std::string>> waiting_in_stopped_runs(const std::filesystem::path& project,
                                                         const std::filesystem::path& host_dir);

}  // namespace jov::core

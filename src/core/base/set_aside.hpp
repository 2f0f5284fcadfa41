// What a change replaces is moved aside, not removed: into an aside directory of jov's own beside it (on the same
// file system, so that a move is a rename), to be put back where it stood when the change fails, or dropped once
// the change stands. What is set aside may be the only copy of a user's file, so nothing but a drop after the change
// stands, or a put-back, ever takes it out of there.
//
// An aside directory ".jov-aside-<pid>-<n>" (mode 0700) holds the entries "0", "1", … and a journal. The journal
// says which document makes the change stand (a project's jov.lock) and that document's text before the change, as
// a digest; each entry's origin is written into it before the entry moves, and the document's text after the change
// just before that document is written. A run killed part-way leaves its aside directories; the next changing run
// settles them (recover_set_aside): when the document holds its text from before, the change did not happen and
// every entry goes back where it stood; when it holds the text the change wrote, the change stands and the entries
// go; otherwise each entry is kept where it is, named in a warning.
//
// Entries normally go to an aside directory in the anchor (the project directory or the host directory). An origin
// on a file system of its own (an install directory that is a mount point) gets an aside directory made beside it,
// in its own directory, which the anchor's journal names.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"

namespace jov::core {

class SetAside {
 public:
  // `record`: the document whose writing makes the change stand, with its text before the change (none when it is
  // not there).
  SetAside(const std::filesystem::path& record, const std::optional<std::string>& record_before);
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;
  // Neither put back nor dropped (an unexpected way out): everything stays in its aside directory for the next run.
  ~SetAside();

  // Moves what stands at `leaf` of the open directory `dir` (a file or a symbolic link, which is moved as a link)
  // into an aside directory, its origin `origin` (the same place, named from its anchor) written down first. False
  // when nothing stands there or a directory does (it is left alone). Errors are Io naming the origin.
  Result<bool> take(int dir, const std::string& leaf, const AnchoredPath& origin);

  // The same, opening the origin's directory from its anchor without following links.
  Result<bool> take(const AnchoredPath& origin);

  // A directory below `anchor` that the drop removes when it is empty by then (the directories of an install that
  // was set aside whole).
  void prune_on_drop(const std::filesystem::path& anchor, std::vector<std::string> dirs);

  // Writes down, in the aside directory of the host directory `host_dir`, that once the change stands the host's
  // CLI is to uninstall its plug-in `name` (`reference`): a run killed before it did leaves the step for the next
  // changing run. Goes with the drop or the put-back.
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

  // Puts back everything, last taken first: each entry is renamed to where it stood, over whatever stands there now
  // (a directory on the way that is gone is made again, never through a link). Every entry is tried, whatever the
  // others give; an entry that can't go back stays in its aside directory, and its error names it there. The aside
  // directories that are empty then go.
  std::vector<CoreError> put_back();

  // Lets go of everything set aside: the aside directories go with their entries, then the directories named by
  // prune_on_drop that are empty, deepest first.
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
  // Writes the entry's origin into the journal of an aside directory, then renames or links what stands at `leaf`
  // of `dir` into it (an origin on a file system of its own: into one beside it). None when nothing stands there.
  Result<std::optional<Entry>> move_aside(int dir, const std::string& leaf, const AnchoredPath& origin, Move how);
  Result<size_t> aside_in_anchor(const std::filesystem::path& anchor);
  Result<size_t> aside_beside(int dir, const AnchoredPath& origin);
  Result<size_t> make_aside(int parent, const std::filesystem::path& parent_path, const std::filesystem::path& anchor);

  std::string record_line_;  // the journal's opening lines: the record and its digest before
  std::optional<std::string> after_;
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

// A host uninstall that a stopped run wrote down and whose change stands: to be carried out, then finished with
// finish_recovered_aside(dir).
struct RecoveredHostUninstall {
  std::string name;
  std::string reference;
  std::filesystem::path dir;  // the aside directory that holds the step
};

struct AsideRecovery {
  std::vector<std::string> warnings;
  std::vector<RecoveredHostUninstall> uninstalls;
};

// Settles the aside directories that runs now gone left in `dir` (entered through a link only when it is an anchor
// the user chose), and only those jov makes: named ".jov-aside-<pid>-<n>" with both numbers as jov writes them and
// the pid within the system's range, of mode 0700, the user's own, whose process is not running. Each is settled as
// its journal says (see above); the entries it can't settle stay, named in a warning, and so does the directory.
// A host uninstall written down is given back only when `host_steps` (the host directory, the user's own).
Result<AsideRecovery> recover_set_aside(const std::filesystem::path& dir, bool anchor, bool host_steps);

// After the host's uninstall of a recovered step ran: puts back the files that were kept from it, and removes the
// aside directory.
Result<void> finish_recovered_aside(const RecoveredHostUninstall& step);

}  // namespace jov::core

// What a change replaces is moved aside, not removed: into a staging directory of jov's own beside it (the same
// file system, so a move is a rename), to be put back where it stood when the change fails, or dropped once the
// change stands. A run killed part-way leaves the staging directory for the next changing run's sweep; the files
// it replaced are then described by the documents that still record them, and `sync` brings them back.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"

namespace jov::core {

class StagingDir;

class SetAside {
 public:
  SetAside() = default;
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;
  // Dropped when it goes: a change that is neither put back nor dropped explicitly keeps nothing aside.
  ~SetAside() { settle(); }

  // Moves what stands at `leaf` of the open directory `dir` (a file or a symbolic link, which is moved as a link)
  // into a staging directory made in `origin.anchor`, remembering `origin` (the same place, named from its anchor)
  // to put it back. False when nothing stands there or a directory does (it is left alone). Errors are Io naming
  // the origin; a move across file systems is one of them.
  Result<bool> take(int dir, const std::string& leaf, const AnchoredPath& origin);

  // The same, opening the origin's directory from its anchor without following links.
  Result<bool> take(const AnchoredPath& origin);

  // A directory below `anchor` that the drop removes when it is empty by then (the directories of an install that
  // was set aside whole).
  void prune_on_drop(const std::filesystem::path& anchor, std::vector<std::string> dirs);

  // Puts back everything, last taken first: each entry is renamed to where it stood, over whatever stands there now
  // (a directory on the way that is gone is made again, never through a link). Every entry is tried, whatever the
  // others give; the failures come back as errors.
  std::vector<CoreError> put_back();

  // Lets go of everything set aside: the staging directories go with their files, then the directories named by
  // prune_on_drop that are empty, deepest first.
  void drop();

  // Until this is called, a signal that ends the run puts back what was set aside (the first entries, as many as
  // the signal clean-up has room for); after it, a signal removes them as a drop would. A change calls it once
  // its documents start to record what replaced them.
  void settle();

  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    AnchoredPath origin;
    std::shared_ptr<StagingDir> staging;
    std::string name;
  };
  Result<std::shared_ptr<StagingDir>> staging_in(const std::filesystem::path& root);

  std::vector<std::pair<std::filesystem::path, std::shared_ptr<StagingDir>>> staging_;
  std::vector<Entry> entries_;
  std::vector<AnchoredDir> prune_;
  bool settled_ = false;
};

// Removes each directory (below its anchor, entered without following links) that is empty, deepest first, so that
// a directory emptied by the removal of its subdirectories goes too; a directory that holds anything, is already
// gone or is not a directory stays, silently. Each directory is tried whatever the others give; the failures of
// other kinds come back as errors.
std::vector<CoreError> remove_empty_dirs(std::vector<AnchoredDir> dirs);

}  // namespace jov::core

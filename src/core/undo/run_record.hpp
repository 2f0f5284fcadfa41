// A changing run's record: what it set aside and where from, kept in the user's own state directory
// ($XDG_STATE_HOME/jov, by default ~/.local/state/jov: mode 0700, the user's own, entered without following links),
// never in a project or host tree, so that nothing a cloned repository holds can tell jov what to move.
//
// Each run that needs one has its own record file in the state directory's `runs` directory, locked (flock) for the
// run's whole life. The kernel lets that lock go however the run ends (kill -9 included, in any pid namespace), so a
// record whose lock can be taken belongs to a run that stopped; no process id is read to decide it.
//
// A record is a text of lines, each a word and fields in which every byte outside a plain set is written as %XX.
// Lines are written before what they describe happens, and flushed to the disk (fdatasync) before a file moves: a
// line cut short by a kill is never acted on.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "core/base/state_dir.hpp"

namespace jov::core {

// This run's record, made when first written to.
class RunRecord {
 public:
  RunRecord() = default;
  RunRecord(RunRecord&&) noexcept = default;
  RunRecord& operator=(RunRecord&&) noexcept = default;
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;
  // Lets go of the lock; the record stays for the next run unless remove() came first.
  ~RunRecord() = default;

  // Adds a line, on the disk after the next flush (written before it once many lines wait).
  void add(std::string line);
  // Writes the lines added since the last flush and has them on the disk. The first flush makes the record (and the
  // state directory when missing), locked, named in its directory only once its lines are on the disk.
  Result<void> flush();
  // Removes the record: what it describes is settled.
  void remove();

  bool made() const { return static_cast<bool>(fd_); }
  const std::filesystem::path& path() const { return path_; }
  // Every line added so far, flushed or not: those on the disk read back, then those still to be written.
  std::string text() const;

 private:
  UniqueFd dir_;
  UniqueFd fd_;
  std::string name_;
  std::filesystem::path path_;
  std::string pending_;
};

// A record whose run stopped, held locked while it is settled; or one that could not be opened and locked, or read.
struct StoppedRecord {
  std::filesystem::path path;
  std::string text;
  UniqueFd fd;  // holds the lock; none when the record could not be opened and locked (its run may live)
  int dir = -1;  // the records' directory, open while the records are visited
  std::string name;
  // Why the record could not be opened and locked (without `fd`) or, locked, read (with it); empty when its text is
  // here.
  std::string unread;
  // Removes the record: everything it described is settled.
  void remove();
  // Adds a line at its end, on the disk before this returns (a line a kill cut short goes first).
  Result<void> append(std::string_view line);
};

// Visits the records of the runs that stopped, one at a time: each is opened, locked and read, handed to `visit`, and
// let go before the next is opened, so that no descriptor is held per record however many there are. A record whose
// run lives (it holds the lock) is passed over, and so is one that went meanwhile; one that can't be opened and
// locked, or read, is handed over with `unread` saying why, never passed over. With `tidy`, leftovers of a record that
// was being made (its lines never on the disk, so nothing it would have named moved) go. Nothing when the state
// directory is not there; an error of `visit` ends the visit and is given back.
Result<void> visit_stopped_records(bool tidy, const std::function<Result<void>(StoppedRecord&)>& visit);

// The text of every record in the state directory, of live runs and stopped ones alike, read one at a time without a
// lock. A record that can't be opened or read is an error naming it: what it names is not known.
Result<std::vector<std::string>> all_record_texts();

}  // namespace jov::core

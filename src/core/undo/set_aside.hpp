// A change's undo log, and what the change replaces moved aside, not removed: into an aside directory of jov's own
// beside it (on the same file system, so that a move is a rename), to be put back where it stood when the change
// fails, or dropped once the change stands. What is set aside may be the only copy of a user's file, so nothing but
// a drop after the change stands, or a put-back, ever takes it out of there.
//
// The log is the run's record in the user's state directory (run_record.hpp), never beside what it describes. It is
// on the disk before the change's first step: the texts of the documents the change may write (jov.toml and both
// MCP files) as they stood, the files it creates where nothing stood (each with the digest of what it puts there),
// the directories it makes, the host's steps, what decides whether the change stands (the digest of the changed
// asset's records in jov.lock before and after, and of the whole text). Each entry set aside is written down, with
// the digest of what the change puts at its origin, before it moves. A signal's take-back and the settling of a run
// killed part-way (settle_stopped_runs) read that same log: when jov.lock does not record the change, everything
// goes back as it stood; once it does, nothing is taken back and the change's last steps are finished.
//
// A run is found by a random token, never by a path or a device number: its aside directories are named
// ".jov-aside-<token>-<n>" (mode 0700, holding the entries "0", "1", ... and a file named by a second, secret token
// of the record's, which a directory made in its place lacks), and the first of them, made in the
// project directory before the first change, marks where the project is now, moved or remounted. Each place the log
// names is a path below an anchor, the project directory or the host directory, taken from where they are found
// when the log is read. A directory shaped like an aside directory whose token no record of this user's holds is
// never read, moved or deleted.
//
// A put-back replaces only what the run itself put at that path (or nothing): a file put there since stays, and the
// entry goes to the kept place (keep.hpp), both named. Every settling ends its record, as a rollback journal does:
// jov.lock decides roll back or roll forward, each step can be taken again, an outcome that can't be judged keeps
// what the record holds instead of undoing it, and once everything is settled the record says so ("end") before its
// aside directories and then itself go, so that a kill at any of those moments leaves nothing to do but that.
//
// The entries of each directory go to an aside directory of their own, made in the anchor (the first one in the
// project directory is the one that marks it), so that no aside directory grows past the directory its entries came
// from and a move costs what it costs there; an origin on a file system of its own (an install directory that is a
// mount point) gets an aside directory made beside it. A record names each aside directory it uses, so a record
// written when one aside directory held every entry of an anchor settles the same way.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/drop.hpp"
#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "core/undo/keep.hpp"
#include "core/undo/run_record.hpp"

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

  // The log's opening, written down by begin(): ---------------------------------------------------------------

  // What the change puts at each of these files (below `target`, relative paths as the install writes them): the
  // SHA-256 of its bytes in hex, or "any" for a file whose bytes another program makes (the compiled workflow). A
  // put-back replaces only a file that holds them.
  void expect(const AnchoredDir& target, const std::vector<std::pair<std::string, std::string>>& files);
  // The files the change creates where nothing stands: taken away again, when they still hold what the change put
  // there, if the change does not stand.
  void created(const std::vector<AnchoredPath>& files);
  // The directories below their anchors that the change is about to make: pruned, when empty, if the change does
  // not stand.
  void made_dirs(const std::vector<AnchoredDir>& dirs);
  // A document the change may write (jov.toml, an MCP file), as it stands before (none when it is not there, with
  // whether its directory stood), and the digest of the text the change writes ("any" when it is not known ahead):
  // written back if the change does not stand, unless it was changed since by something else.
  void document(const std::filesystem::path& path, const std::optional<std::string>& before, bool dir_stood,
                std::string written_digest = "any");
  // Writes down in the record that once the change stands the host's CLI is to uninstall its plug-in `name`
  // (`reference`): a run killed before it did leaves the step for the run that settles it, which keeps the files
  // `keep` (the bundle that replaces the plug-in, maybe in the same directory) as the live run does.
  Result<void> intend_host_uninstall(std::string_view name, std::string_view reference,
                                     const std::vector<AnchoredPath>& keep);
  // Writes down the command word of the change ("add", "promote", "demote", "remove"), so that what tells a stopped
  // run can say which change of which asset it was.
  void names_change(std::string_view command);
  // The host's CLI installs its plug-in `name` for the change: taken away again if the change does not stand.
  void host_installs(std::string_view name);
  // A run with no undo log (a sync, a reset, an update) whose record only notes that its work waits until a run of
  // `command` (its arguments, without "jov") finishes it: no settling acts on it, and unfinished_runs names it.
  void finished_by(const std::vector<std::string>& command);
  // Writes the log's opening to the record, on the disk, and makes the aside directory that marks the project:
  // called before the change's first step.
  Result<void> begin();

  // As the change goes: ---------------------------------------------------------------------------------------

  // Moves what stands at `leaf` of the open directory `dir` (a file or a symbolic link, which is moved as a link)
  // into an aside directory, its origin `origin` (the same place, named from its anchor) written down first. False
  // when nothing stands there or a directory does (it is left alone). Errors are Io naming the origin. `kept`: the
  // judge found it is not jov's (InstalledByJov::judge), and why: once the change stands it goes to the kept place
  // (keep.hpp), named in the one warning, never deleted; none: it is jov's, and goes with the drop.
  // `seen`: the caller's look at what stands there, just now (not following a link), which spares another.
  Result<bool> take(int dir, const std::string& leaf, const AnchoredPath& origin,
                    std::optional<KeptWhy> kept = std::nullopt, const struct stat* seen = nullptr);

  // The same, opening the origin's directory from its anchor without following links.
  Result<bool> take(const AnchoredPath& origin, std::optional<KeptWhy> kept = std::nullopt);

  // Where the entry that the last take() moved is now: its aside directory and its name there. The judge looks at it
  // there, where nothing but this run reaches it by name (a directory moved whole would still be reached by every
  // process working inside it).
  struct Held {
    int dir = -1;
    std::string name;
  };
  Held last_taken() const;
  // What the judge saw of the entry the last take() moved, where it went (its look at it in the aside directory, or
  // the descriptor it read): the drop deletes it only while it is still that file, unchanged.
  void judged(const struct stat& seen);
  // The judge found that the entry the last take() moved is not jov's, and why. With `back`, it goes back where it
  // stood at once, unless something stands there since (a file a process working in that directory wrote meanwhile):
  // then, as without `back`, it is kept, written down first, and once the change stands it goes to the kept place,
  // named, never deleted. Gives whether it went back.
  Result<bool> return_or_keep(KeptWhy why, bool back);

  // Writes down what another program wrote for the change at `origin` (the compiled workflow, logged with "any"
  // until it ran): a take-back then removes or replaces those bytes, and keeps anything else that stands there.
  void wrote(const AnchoredPath& origin, const std::string& digest);

  // Writes down, with one flush, the origins that take() may move next (what stands at the install paths a change
  // is about to write): a take of one of them then moves it without a flush of its own. A planned line whose entry
  // never moves is a line without its entry, which settling passes over.
  Result<void> plan(const std::vector<AnchoredPath>& origins);

  // A directory below `anchor` that the drop removes when it is empty by then (the directories of an install that
  // was set aside whole).
  void prune_on_drop(const std::filesystem::path& anchor, std::vector<std::string> dirs);

  // Links each file named by intend_host_uninstall into the aside directory, so that what a step of the host's own
  // removes of them (the host's uninstall of a plug-in kept in the same directory) can be given back by
  // restore_kept(), and by the next run should this one be killed meanwhile.
  Result<void> keep_copies();
  // Puts back each kept file that is missing now; the links go.
  Result<void> restore_kept();
  // The host's uninstall is done: a run that stops after this leaves it done.
  Result<void> host_steps_done();

  // Writes down the text the record will have once the change is written: from here a kill leaves a change that
  // stands when the record holds that text.
  Result<void> commit(std::string_view record_after);
  // The same, for a change judged by its asset: `key_after` is the judge's digest of the text to be written. With
  // `claims_follow`, the claims are written after it: a run killed between the two leaves them to be written by
  // the run that finds the change stands.
  Result<void> commit(std::string_view record_after, std::string key_after, bool claims_follow);
  // The claims are written.
  void claims_done();

  // Whether the change stands: its record (jov.lock) holds, on the disk, the text commit() named.
  bool recorded_in_lockfile() const;

  // Says in the record, on the disk, that the take-back begins: from here a stopped run's entries are never dropped,
  // only put back or kept. put_back() says it too when it was not said.
  Result<void> begin_take_back();

  // Takes the change back as its log says, the same way the settling of a stopped run does: each entry goes back
  // where it stood (only over what the change put there, else it is kept and named), the files the change created
  // go when they hold what it put there, the documents are written back as they stood, and the directories the
  // change made go when empty. Every step is tried, whatever the others give; what can't go back stays in its
  // aside directory and its error names it there. The record goes once everything is back; a change that never began
  // (begin() failed: the directory that marks the project not made) moved nothing, and its record goes at once.
  std::vector<CoreError> put_back();

  // The change stands, its last steps done: the aside directories go with their entries (a user's own file to the
  // kept place), then the directories named by prune_on_drop that are empty, deepest first, then the record.
  struct Dropped {
    std::vector<std::string> warnings;  // one for each file kept
    // One for each file of jov's that could not be deleted: it went to the kept place instead (named), or, when even
    // that failed, it stays in its aside directory, with the record, for the next run.
    std::vector<std::string> errors;
  };
  Dropped drop();
  // The change stands but a step of it is left (the host's uninstall): the record stays for the next changing run,
  // which finishes it. What the host took of the kept files is given back now.
  void leave_for_next_run();

  bool empty() const { return entries_.empty(); }

  struct AsideDir;

 private:
  // Lets go of every entry and aside directory: what the record names stays for the next run.
  void forget();
  // Lets go of what finds an origin's aside directory and planned entry.
  void let_go_of_asides();

  struct Entry {
    AnchoredPath origin;
    size_t dir = 0;  // index in dirs_
    std::string name;
    std::optional<KeptWhy> kept;  // not jov's: kept, never deleted
  };
  enum class Move { Rename, Link };
  // Writes the entry's origin into the record, on the disk, then renames or links what stands at `leaf` of `dir`
  // into an aside directory (an origin on a file system of its own: into one beside it). None when nothing stands
  // there.
  Result<std::optional<Entry>> move_aside(int dir, const std::string& leaf, const AnchoredPath& origin, Move how,
                                          std::optional<KeptWhy> kept = std::nullopt);
  Result<size_t> aside_in_anchor(const std::filesystem::path& anchor);
  // The aside directory of the entries of the origin's directory, made in its anchor when it has none: each
  // directory's entries have one of their own, so that an aside directory holds no more entries than the directory
  // they came from. With `named`, a directory that is still to be made is only named in the record (its index added
  // to `named`), to be made by make_named() once the record is flushed.
  Result<size_t> aside_for(const AnchoredPath& origin, std::vector<size_t>* named = nullptr);
  Result<size_t> aside_beside(int dir, const AnchoredPath& origin);
  Result<size_t> make_aside(int parent, const std::filesystem::path& parent_path, const std::filesystem::path& anchor,
                            const std::vector<std::string>& below_anchor);
  // Names an aside directory in the record (not flushed) and gives its index; make_named() makes it.
  size_t name_aside(const std::filesystem::path& parent_path, const std::filesystem::path& anchor,
                    const std::vector<std::string>& below_anchor);
  Result<void> make_named(size_t index, int parent);
  // The record's name of an anchor: "P" (the project directory), "H" (the host directory), or its absolute path.
  std::string anchor_code(const std::filesystem::path& anchor) const;
  std::string put_digest(const AnchoredPath& origin) const;
  std::string take_line(size_t aside, const std::string& name, const AnchoredPath& origin,
                        std::optional<KeptWhy> kept) const;
  std::string place(const AnchoredPath& origin) const;

  RunRecord record_;
  std::string token_;
  std::string secret_;
  std::filesystem::path project_;  // absolute
  std::filesystem::path host_;     // absolute; empty when there is none
  bool begun_ = false;
  bool marked_ = false;
  bool committed_ = false;
  std::string after_text_digest_;
  std::filesystem::path lockfile_;
  std::map<std::string, std::string> expected_;  // place -> digest of what the change puts there
  // The entries plan() wrote down, in its order: the aside directory of the origin's directory, the entry, the leaf.
  struct Planned {
    size_t aside = 0;
    uint64_t number = 0;
    std::string leaf;
  };
  std::vector<Planned> planned_;
  size_t planned_next_ = 0;  // where the next take's planned line is looked for
  std::unordered_map<std::string, size_t> by_source_;  // an origin's directory -> its aside directory
  std::optional<std::pair<AnchoredDir, size_t>> last_aside_for_;  // the last one aside_for() gave
  size_t next_aside_ = 0;
  // The last anchor anchor_code() named, and its code: a run names a few anchors, for many files.
  mutable std::filesystem::path::string_type coded_anchor_;
  mutable std::string anchor_code_;
  std::vector<AnchoredPath> keep_files_;
  std::vector<Entry> planned_keeps_;
  std::vector<std::unique_ptr<AsideDir>> dirs_;
  // An entry moved aside by take(), its origin's directory shared with the other entries of that directory: a
  // removal of many files holds one line of text per file, not a path.
  struct Taken {
    uint32_t source = 0;  // index in sources_
    uint32_t dir = 0;     // index in dirs_
    std::string leaf;
    std::string name;
    std::optional<KeptWhy> kept;
    bool judged = false;  // `seen` holds what the judge saw (judged())
    JudgedIdentity seen;
  };
  AnchoredPath origin_of(const Taken& taken) const;
  std::vector<Taken> entries_;
  std::vector<AnchoredDir> sources_;
  std::unordered_map<std::string, size_t> source_index_;  // source_key -> index in sources_
  size_t last_source_ = 0;
  std::vector<Entry> kept_;
  std::vector<AnchoredDir> prune_;
};

// How the settling of a stopped run reads what lies above this layer.
struct SettleHooks {
  // The digest of what `key` names (a SetAside's key) in the lock file `lockfile` now; none when it can't be read.
  std::function<std::optional<std::string>(const std::filesystem::path& lockfile, std::string_view key)> judge;
  // Writes the claims of what `key` names as the project `project`'s jov.lock records it.
  std::function<Result<void>(const std::filesystem::path& project, std::string_view key)> finish_claims;
  // Has the host's CLI uninstall its plug-in `name` (`reference`) when the host still lists it.
  std::function<Result<void>(std::string_view name, std::string_view reference)> host_uninstall;
  // A directory that a change taken back had made, which holds nothing now but the lock file of the run that
  // settles it (the host directory): to be removed once that run lets its locks go.
  std::function<void(const std::filesystem::path& dir)> remove_after_locks;
};

// A stopped run's change as its record logs it.
struct StoppedChange {
  std::filesystem::path record;  // where its record is
  std::string command;           // "add", "promote", "demote", "remove"; empty when the record does not say
  std::string key;               // the asset, "<kind>/<name>" (a SetAside's key); empty when the record names none
  bool own = true;               // a run of this project's (else of another project's, touching the host directory)
};

// What the settling did with one stopped run.
enum class SettledHow {
  TakenBack,  // its change did not stand: everything went back as it stood before the run
  Finished,   // its change stands: its last steps were taken
  Kept,       // whether its change stands is not known: what it held is kept and named, and nothing else changed
  Cleared,    // a settling had ended it already: only its record and aside directories went
  Waiting,    // not settled now (a warning says why): the next run tries again
};

struct SettledRun {
  StoppedChange change;
  SettledHow how = SettledHow::Waiting;
  // Of a run taken back, the entries it had set aside: those that went back where they stood, and those that went to
  // the kept place instead (something stands there since, or the place can't take them back), each named.
  size_t put_back = 0;
  size_t kept = 0;
};

struct Settling {
  std::vector<std::string> warnings;  // one for each thing kept, and for each record that can't be settled
  std::vector<SettledRun> runs;       // in the order settled
};

// Settles the records of the runs that stopped (their lock free) of the project `project` (the working directory,
// an absolute path: a record is the project's when the aside directory that marks it is found there, wherever the
// project was when the run stopped) or that touch the host directory `host_dir`; the caller holds the locks of
// both. A record of another project's is settled only while that project's lock can be taken without waiting, else
// it is left to that project's next run. The records are taken one at a time. A record that can't be read, or is
// damaged, is ended without judging its change: what it holds, and the record, are kept and named. A record that
// can't be opened (its run may live) is an error naming it, before anything is changed for it.
Result<Settling> settle_stopped_runs(const std::filesystem::path& project, const std::filesystem::path& host_dir,
                                     const SettleHooks& hooks);

// What one stopped run of `project` or of the host directory leaves unsettled.
struct WaitingRun {
  StoppedChange change;  // of a record that can't be read at all, only its path (what waits is told in `other`)
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> held;  // each file's origin, where it is kept
  std::vector<std::string> other;  // what else waits, as text: a record that can't be settled here, and why
  // What the run had moved to the kept place before it stopped, each told as the run tells what it keeps ("kept
  // <origin>, <why>, at <path>"): the settling names them again.
  std::vector<std::string> kept;
  bool stops_changes = false;      // its record can't be opened: a changing command stops before its first change
};

// What stopped runs of `project` or the host directory leave unsettled, one entry per run, without changing
// anything. A run that holds nothing and says nothing else waits with its change (to be finished or taken back).
Result<std::vector<WaitingRun>> waiting_in_stopped_runs(const std::filesystem::path& project,
                                                        const std::filesystem::path& host_dir,
                                                        const SettleHooks& hooks);

// A stopped run whose work waits for a run that finishes it (SetAside::finished_by): the command line its record
// names, and where the record is.
struct UnfinishedRun {
  std::vector<std::string> command;
  std::filesystem::path record;
};

// The stopped runs of `project` (found by their mark, as settle_stopped_runs finds them) whose work waits for a run
// that finishes it; nothing is changed.
Result<std::vector<UnfinishedRun>> unfinished_runs(const std::filesystem::path& project,
                                                   const std::filesystem::path& host_dir);

// Ends the records of the stopped runs of `project` whose work this run finished: those whose command line
// `finishes` accepts. Each one's mark goes, then its record; nothing else is moved or removed. Gives a warning for
// what is kept. The caller holds the project's lock.
Result<std::vector<std::string>> end_finished_runs(
    const std::filesystem::path& project, const std::filesystem::path& host_dir,
    const std::function<bool(const std::vector<std::string>&)>& finishes);

// Whether `name` is the name of an aside directory that a record of this user's (of a live run or a stopped one)
// names: no removal walk takes it.
bool names_recorded_aside(std::string_view name);

}  // namespace jov::core

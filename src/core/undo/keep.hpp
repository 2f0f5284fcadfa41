// A user's own file that an install is about to write over is kept, never destroyed: it moves to jov's `kept`
// directory in the user's state directory ($XDG_STATE_HOME/jov/kept, by default ~/.local/state/jov/kept: the
// user's own, mode 0700, never entered through a link), outside every project and host tree, into a directory of its
// own (`<UTC time>-<random>`, mode 0700), under the path it had below its project (the working directory) or the host
// directory: `kept/20250301T120000Z-1a2b3c4d/.tarnel/skills/lint/SKILL.md`. A file that stood anywhere else keeps its
// name alone. Beside it a note, `<name>.jov-kept`, says in plain text which project (or host directory) it came from,
// its path there, when it was kept and why. A symbolic link is kept as the link, never followed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"

namespace jov::core {

// Why a file that stands at an install path is not jov's to write over or remove: no record of jov's names its path
// (a file of the user's where jov installs), or one does with other bytes (a file jov installed or recorded there,
// changed since), or this machine's record of what jov installed, which alone could vouch for it, is damaged (it may
// be jov's own older install as well as the user's), or another process wrote it at a place that jov had found empty,
// or had moved its own file out of, as jov worked there.
enum class KeptWhy : unsigned char { UsersOwn, ChangedSince, RecordDamaged, WrittenMeanwhile };

// The words of a file another process wrote at a place while jov worked there, on every road that finds one (an
// install, a take-back).
inline constexpr std::string_view kWrittenWhileJovWorked = "it was written there while jov worked";

// The words that say why: "a file of yours where jov installs", "changed since jov recorded it", "jov's record of
// what it installed here is damaged and can't vouch for it", kWrittenWhileJovWorked.
std::string_view kept_why_text(KeptWhy why);

// Moves what stands at `leaf` of the open directory `dir` (a file, a symbolic link, or another non-directory) to
// the kept place, under the path it had at `origin` (where it stood, named in messages; relative to the working
// directory, or absolute), and gives the path it has there. On the same file system it is renamed; across file
// systems a regular file is copied (its bytes, permission bits and times, flushed to the disk) and a link made again,
// and only then is the origin unlinked, when it is still the very file that was copied. Once the file stands there,
// its note (saying `why` it was kept) is written beside it; a note that can't be written is logged, and the keep
// stands.
// A directory at `leaf`, or nothing there, is an error; so is a file that can't cross file systems (a FIFO, a device).
// Errors are Io naming the origin.
//
// `before`, when given, is called once the file's directory in the kept place is made and before the file moves
// there, with the path the file will have below the kept place: a run's record writes it down there, on the disk,
// so that a run killed after the move is still told where the file went (kept_file_at). An error of it stops the
// keep before anything moves, and what was made for it goes.
using BeforeKeep = std::function<Result<void>(const std::filesystem::path& below_kept_place)>;
Result<std::filesystem::path> keep_user_file(int dir, const std::string& leaf, const std::filesystem::path& origin,
                                             std::string_view why = "jov could neither leave it nor put it back",
                                             const BeforeKeep& before = {});
Result<std::filesystem::path> keep_user_file(int dir, const std::string& leaf, const std::filesystem::path& origin,
                                             KeptWhy why, const BeforeKeep& before = {});

// Where a keep written down before its move (BeforeKeep) left the file: its path, when a file (or a link) stands at
// `below` in the kept place; with `note`, a note that the keep did not get to write beside it is written now, saying
// that it came from `origin` and `why`. None when nothing stands there: the move never happened.
Result<std::optional<std::filesystem::path>> kept_file_at(const std::filesystem::path& below,
                                                          const std::filesystem::path& origin, std::string_view why,
                                                          bool note);

// Takes away what a keep written down before its move left at `below` in the kept place when the file it was to keep
// is still where it was (a run killed before the move, or part-way through a copy across file systems): with
// `copy`, the file at `below` (a copy, never the only one) and its note; then each directory made for it that is
// empty, up to its own directory in the kept place. Nothing else, and nothing that is not empty, is touched.
void forget_unfinished_keep(const std::filesystem::path& below, bool copy);

// Puts a file that keep_user_file moved to the kept place (`kept`, the path it gave) back at `leaf` of the open
// directory `dir` (at `origin`, named in messages), only when nothing stands there: renamed back on the same file
// system; across file systems a link made again, a regular file copied (its bytes, permission bits and times) into an
// unnamed file that is flushed and only then named at the leaf, so that a kill leaves the whole file there or nothing;
// then the kept file, its note and the directories made for it go. Never over anything: when something stands at the
// leaf (what an install or anyone put there since), it stays kept and named, and this gives false. So it does where
// the file system can't name an unnamed file. Errors are Io; a failure leaves the file kept.
Result<bool> put_back_kept_file(int dir, const std::string& leaf, const std::filesystem::path& origin,
                                const std::filesystem::path& kept);

// The files an install moved to the kept place to make room for its own. An install that ends without its file in
// place (an error, or a signal, which ends a run as an error does) puts each one back where it stood (put_back):
// a failed command leaves the user's file where it was. One whose place holds something by then (the install's own
// file, or anyone's) stays kept and named; so does every one when a kill ends the run.
class KeptToMakeRoom {
 public:
  KeptToMakeRoom() = default;
  KeptToMakeRoom(const KeptToMakeRoom&) = delete;
  KeptToMakeRoom& operator=(const KeptToMakeRoom&) = delete;

  // The file at `leaf` of the open directory `dir` (at `origin`), that keep_user_file kept at `kept`.
  void add(int dir, const std::string& leaf, const std::filesystem::path& origin, const std::filesystem::path& kept);
  // Puts back each one whose place is still empty, naming it in a warning, and forgets them all.
  void put_back();

 private:
  struct Entry {
    SharedDir dir;
    std::string leaf;
    std::filesystem::path origin;
    std::filesystem::path kept;
  };
  std::vector<Entry> entries_;
  // The directory of the last entry: the files of one directory share its descriptor.
  std::optional<std::pair<dev_t, ino_t>> last_dir_;
};

// Writes `text` into a new directory of the kept place as the file at `origin` would be kept, with its note, on the
// disk before this returns, and gives its path: a document's text that a stopped run could not write back over a
// later edit. Errors are Io.
Result<std::filesystem::path> keep_text(const std::filesystem::path& origin, std::string_view text,
                                        std::string_view why = "its text from before a stopped jov run");

// The one warning that names a file jov kept, on every road: where it stood, why it was kept, and where it is now
// ("kept <origin>, <why>, at <kept>"); or, without `kept`, that it was left where it stands ("left <origin> in
// place, <why>"). Control characters of the paths are escaped.
std::string kept_file_warning(const std::filesystem::path& origin, const std::optional<std::filesystem::path>& kept,
                              KeptWhy why);
// The same with the words that say why it was kept ("kept <origin>, <why>, at <kept>").
std::string kept_file_warning(const std::filesystem::path& origin, const std::filesystem::path& kept,
                              std::string_view why);

// Says the warning as the command layer says its warnings (set_kept_file_reporter), else through the log.
void report_kept_file(const std::filesystem::path& origin, const std::optional<std::filesystem::path>& kept,
                      KeptWhy why);
// Says another warning of why files are kept (a record that should vouch for them is damaged) the same way.
void report_keep_warning(std::string_view warning);
void set_kept_file_reporter(void (*reporter)(std::string_view warning));

}  // namespace jov::core

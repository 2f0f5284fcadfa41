// What the set-aside's moves and the settling of a stopped run's record share: the record's words, the names of
// aside directories, a live run's open aside directories. Only the undo log's own sources include it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "core/base/run_names.hpp"
#include "core/undo/keep.hpp"
#include "core/undo/run_record.hpp"
#include "core/undo/set_aside.hpp"

namespace jov::core::aside_detail {

inline constexpr const char* kLogTarget = "jov_core::installer";
inline constexpr std::string_view kAsidePrefix = ".jov-aside-";
inline constexpr std::string_view kRecordHead = "jov-run 2";

inline std::string enc(std::string_view text) { return encode_record_field(text); }

inline std::string digest_or_none(const std::optional<std::string>& text) { return text ? sha256_hex(*text) : "none"; }

// The origin below its anchor.
inline std::string relative_origin(const std::vector<std::string>& dirs, std::string_view leaf) {
  std::string out;
  for (const std::string& dir : dirs) out.append(dir).push_back('/');
  out.append(leaf);
  return out;
}

inline std::string relative_dir(const std::vector<std::string>& dirs) {
  std::string out;
  for (const std::string& dir : dirs) {
    if (!out.empty()) out.push_back('/');
    out.append(dir);
  }
  return out;
}

// The directories of a relative path, without its leaf.
inline std::vector<std::string> directory_pieces(const std::string& relative) {
  std::vector<std::string> pieces;
  for (const auto& piece : std::filesystem::path(relative).parent_path()) pieces.push_back(piece.string());
  return pieces;
}

inline std::vector<std::string> all_pieces(const std::string& relative) {
  std::vector<std::string> pieces;
  for (const auto& piece : std::filesystem::path(relative)) pieces.push_back(piece.string());
  return pieces;
}

// The absolute form of a path, without "." and ".." and without a trailing slash.
inline std::filesystem::path absolute_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::string text = out.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Removes an empty aside directory. False when anything is left in it.
inline bool remove_aside_dir(int parent, const std::string& name) {
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// How a record's line says why an entry is not jov's: "user" (the user's own), "changed" (installed by jov, changed
// since), "damaged" (this machine's record of what jov installed is damaged and can't vouch for it) or "meanwhile"
// (another process wrote it there as the run worked).
inline std::string_view kept_word(KeptWhy why) {
  switch (why) {
    case KeptWhy::UsersOwn: return "user";
    case KeptWhy::RecordDamaged: return "damaged";
    case KeptWhy::WrittenMeanwhile: return "meanwhile";
    default: return "changed";
  }
}
inline std::optional<KeptWhy> kept_from_word(std::string_view word) {
  if (word == "user") return KeptWhy::UsersOwn;
  if (word == "changed") return KeptWhy::ChangedSince;
  if (word == "damaged") return KeptWhy::RecordDamaged;
  if (word == "meanwhile") return KeptWhy::WrittenMeanwhile;
  return std::nullopt;
}

// The line that writes down, before it moves, where an entry of aside directory `aside` goes in the kept place
// (`below` it) and why: a kill after the move leaves the settling a record that names where the file went.
inline std::string kept_at_line(std::string_view aside, std::string_view entry, const std::filesystem::path& below,
                                std::string_view why) {
  return fmt::format("kept-at {} {} {} {}", aside, entry, enc(below.native()), enc(why));
}

// The digest a log gives a place whose bytes the change did not know ahead ("any"): the compiled workflow until the
// compiler ran (a "wrote" line then gives its bytes), a file whose record has no digest. Nothing that stands at such
// a place is vouched for: a take-back neither takes it away nor puts a file back over it; it stays where it stands,
// named. A document that stood before a change which rewrote it without knowing its text ahead (a reset's MCP
// files) is written back as it stood, over whatever the change left there.
inline constexpr std::string_view kUnknownBytes = "any";

// The name of a run's aside directory: ".jov-aside-<token>-<n>".
inline std::string aside_name(std::string_view token, size_t id) { return fmt::format("{}{}-{}", kAsidePrefix, token, id); }

// The file in each of a run's aside directories that holds none of its entries and is named by its secret.
inline std::string secret_name(std::string_view secret) { return fmt::format(".{}", secret); }

// A run's undo log as its record holds it.
struct Log {
  std::string token;
  std::string secret;
  std::filesystem::path project;  // where the project was when it ran
  std::filesystem::path host;
  std::string lockfile;           // below the project (or absolute)
  std::string key;
  std::string command;  // the command word of the change ("add", "remove", ...): empty when not logged
  std::string before_key, before_text;
  std::optional<std::pair<std::string, std::string>> after;
  bool claims = false;
  bool claims_done = false;
  bool host_done = false;
  bool undo = false;
  bool ended = false;  // everything it held is back, finished or kept: only its aside directories and itself are left
  bool mark_pending = false;  // the record ends at the line of the aside directory that marks the project
  struct Aside {
    std::string anchor;
    std::string relative;  // the aside directory below its anchor
  };
  std::map<std::string, Aside> asides;
  struct Line {
    std::string aside;
    std::string entry;
    std::string anchor;
    std::string relative;
    std::string put;  // what the change puts at the origin: a digest, "none" or kUnknownBytes
    std::optional<KeptWhy> kept;  // not jov's: to the kept place once the change stands, and why
  };
  std::vector<Line> taken;
  std::vector<Line> kept;
  // A directory moved into an aside directory whole, as entry `entry` ("whole" line): the entries of the files in
  // it that the change takes are "<entry>/<name>", each on a line of its own.
  struct Whole {
    std::string aside;
    std::string entry;
    std::string anchor;
    std::string relative;  // the directory below its anchor
  };
  std::vector<Whole> wholes;
  // An entry on its way to the kept place, written down before it moved there: where it goes and why.
  struct KeptAt {
    std::string aside;
    std::string entry;
    std::string below;  // its path below the kept place
    std::string why;    // "user", "changed" (kept_word), or the words of its note
  };
  std::vector<KeptAt> kept_at;
  struct Place {
    std::string anchor;
    std::string relative;
    std::string digest;
  };
  std::vector<Place> created;
  std::vector<Place> prune;
  std::vector<Place> made;
  struct Document {
    std::string anchor;
    std::string relative;
    std::optional<std::string> before;
    bool dir_stood = false;
    std::string written;  // a digest or kUnknownBytes
  };
  std::vector<Document> documents;
  std::vector<std::pair<std::string, std::string>> uninstalls;
  std::vector<std::string> host_installed;  // plug-ins the host's CLI installs for the change
  // A run whose work no settling finishes (a sync, a reset, an update): the command line that finishes it. Its record
  // is only a note that the work waits, ended by a run of that command (end_finished_runs).
  std::vector<std::string> finish;
  // What of the record can't be read (a line edited or cut short on the disk, a line that should be there and is
  // not), each in a few words; empty for a whole record. A damaged record's change is never judged: what it holds is
  // kept and named.
  std::vector<std::string> damage;
};

// An entry in a directory moved whole, "<entry>/<name>": the directory's entry and the file's name in it. None for
// any other text.
inline std::optional<std::pair<std::string, std::string>> split_whole_entry(std::string_view entry) {
  const size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view dir = entry.substr(0, slash);
  const std::string_view name = entry.substr(slash + 1);
  if (!jov_number(dir) || name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return std::nullopt;
  return std::pair<std::string, std::string>(dir, name);
}

// What is left in a directory moved whole into an aside directory (entry `entry` of the open aside directory
// `aside`, shown as `aside_path`) once the change's own files in it are dealt with: what the change did not take,
// or what came into the directory since. It goes back where it stood, below `origin` (the directory made again
// when gone): the directory itself when nothing stands at `origin`, else each entry where nothing stands, and what
// can't go back to the kept place, named in `warnings` (each written down first through `before`, with the entry's
// name in the aside directory). Then the directory goes. False when something stays in it (named).
bool settle_rest_of_whole(int aside, const std::string& entry, const std::filesystem::path& aside_path,
                          const std::filesystem::path& anchor, const std::string& origin,
                          std::vector<std::string>& warnings,
                          const std::function<BeforeKeep(const std::string& entry, const std::string& why)>& before);

// Reads a record's text. A line that can't be read is passed over and named in the log's `damage`, and so is a line
// every record has that is missing; none when the text is not a record that names its run and project at all. The
// last line, when a kill cut it short, is no damage: it is never acted on.
std::optional<Log> parse_log(const std::string& text);

// What a change dropped, or a settling finished dropping, from the install path `relative` below `anchor`: in a
// project's `.tarnel`, this machine's record of what jov installed there forgets it. `taken_back`: a take-back
// removed what the change wrote there, or put back a file that was not jov's.
void forget_installed(const std::filesystem::path& anchor, std::string_view relative, bool taken_back = false);

// An error's text without the "io: " its report begins with.
std::string plain(const CoreError& error);

// Where the anchors of a log are now.
struct Anchors {
  std::filesystem::path project;
  std::filesystem::path host;
  std::optional<std::filesystem::path> of(const std::string& code) const {
    if (code == "P") return project;
    if (code == "H") return host.empty() ? std::nullopt : std::optional<std::filesystem::path>(host);
    // A record never chooses another place: only its own project and host directories anchor what it names.
    return std::nullopt;
  }
};

// The steps of settling a log, the same for a live run's take-back and a stopped run's settling. Warnings name what
// is kept.
class Replay {
 public:
  // `note`, when given, writes a line at the end of the log's record, on the disk: each entry the replay moves to the
  // kept place is written down there before it moves (kept_at_line).
  using Note = std::function<Result<void>(std::string_view line)>;
  Replay(const Log& log, Anchors anchors, std::vector<std::string>& warnings, Note note = {});
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;
  ~Replay();
  // An aside directory the log names is not the run's own (not a plain directory of this user's, mode 0700).
  bool foreign() const { return foreign_; }
  // An entry the log names is held in its aside directory.
  bool holds_any() const;
  // The change did not happen: everything goes back as it stood. What can't go back (a file put at its origin since,
  // a document changed since) is kept where the user finds it (the kept place) and named; false when even that
  // failed (it stays where it is, named).
  bool undo();
  // What undo() did with the entries the run held: how many went back where they stood, and how many went to the
  // kept place instead (something stands there since, or the place can't take them back), each named in a warning.
  struct Returned {
    size_t back = 0;
    size_t kept = 0;
  };
  Returned returned() const;
  // The directories undo() could not remove only because the lock file of the run that settles stands in them.
  const std::vector<std::filesystem::path>& held_by_lock() const;
  // Whether the change stands is not known: nothing is undone or finished. Each held entry goes to the kept place
  // (of a damaged record, every entry of its aside directories), and each document's text from before the change,
  // where the document differs from it now; each named as what stands there now. Then the directories that the
  // change's drop prunes go when empty. False when one could not be kept.
  bool keep_all();
  // The change stands: its last steps are finished and what it set aside goes. False when a step failed.
  bool finish(const SettleHooks& hooks);
  // Removes the emptied aside directories; false when one holds anything or can't be removed.
  bool clear_asides();
  // Removes the directories the change's drop prunes, when empty.
  void prune_dropped();
  // Held entries, each a line naming its origin and where it is kept.
  // Each entry still held: its origin, and where it is kept.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> waiting() const;
  // Each entry that the run (or a settling of it) had moved to the kept place by the time this replay began, named
  // as the run names what it keeps (a note it did not get to write is written now); what a keep that did not
  // happen left in the kept place goes. For the record's end.
  void tell_kept();
  // The same, only named, nothing written or removed: the warnings that tell each.
  std::vector<std::string> kept_files() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool foreign_ = false;
};

}  // namespace jov::core::aside_detail

namespace jov::core {

// One of a run's aside directories, open.
struct SetAside::AsideDir {
  std::filesystem::path path;   // absolute
  std::filesystem::path shown;  // as its anchor was given, for messages
  // The anchor whose entries it takes; for one made beside an origin, that origin's anchor.
  std::filesystem::path anchor;
  std::string anchor_text;  // the anchor as the record names it
  UniqueFd parent;
  UniqueFd fd;
  std::string name;
  size_t id = 0;
  uint64_t next = 0;
  bool beside = false;  // made beside an origin on a file system of its own
  bool holds_source = false;  // the aside directory of one directory's entries (aside_for)
  dev_t parent_dev = 0;
  ino_t parent_ino = 0;
};

}  // namespace jov::core

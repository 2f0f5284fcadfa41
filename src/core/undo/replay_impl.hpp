// The state of a replay of a change's undo log (Replay): the log, where its anchors are now, the aside directories
// it opened as the run's own, and the steps each kind of line takes. Only the replay's own sources include it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/fs.hpp"
#include "core/undo/keep.hpp"
#include "core/undo/set_aside_internal.hpp"

namespace jov::core::aside_detail {

// Opens the directory of `relative` below the anchor without following links, none when it is not there.
Result<std::optional<UniqueFd>> open_parent_of(const std::filesystem::path& anchor, const std::string& relative,
                                               MissingDir missing);

struct Replay::Impl {
  const Log& log;
  Anchors at;
  std::vector<std::string>& warnings;
  struct OpenAside {
    UniqueFd parent;
    UniqueFd fd;
    std::string name;
    std::filesystem::path path;
  };
  std::map<std::string, OpenAside> asides;
  std::set<std::string> gone;  // aside directories not there
  // The directories moved whole, opened as their entries are first looked for ("<aside> <entry>"): an invalid
  // descriptor when it is not there (any more).
  mutable std::map<std::string, UniqueFd> whole_dirs;
  std::vector<std::filesystem::path> held_by_lock;
  Replay::Note note;
  std::vector<bool> kept_at_held;  // per log.kept_at: its entry was still held when the replay began
  Replay::Returned returned;       // what undo() did with the entries the run held
  // What this replay took into an aside directory and made: the record says the take-back began, the next number of
  // an entry of each aside directory, the anchor of each aside directory.
  bool undo_noted = false;
  std::map<std::string, uint64_t> next_entry;
  std::map<std::string, std::string> aside_anchor;
  std::vector<std::string> made_here;  // the aside directories it made
  std::string left_why;                // why the last take_away() left what stands where it was

  Impl(const Log& l, Anchors a, std::vector<std::string>& w, Replay::Note n)
      : log(l), at(std::move(a)), warnings(w), note(std::move(n)) {}

  // The open directory an entry is in and its name there: its aside directory, or for an entry in a directory moved
  // whole ("<entry>/<name>"), that directory, entered without following a link. A descriptor of -1 when it is not
  // there.
  struct Located {
    int dir = -1;
    std::string name;
  };
  Located locate(const std::string& aside_id, const std::string& entry) const;
  // The directory moved whole is no longer there: moved back, or gone.
  void whole_left(const Log::Whole& whole) { whole_dirs[whole.aside + " " + whole.entry] = UniqueFd(); }
  bool held(const std::string& aside_id, const std::string& entry) const;
  const OpenAside* aside_of(const Log::Line& line) const {
    auto found = asides.find(line.aside);
    return found == asides.end() ? nullptr : &found->second;
  }
  bool held(const Log::Line& line) const { return held(line.aside, line.entry); }
  std::filesystem::path origin(const Log::Line& line) const {
    const std::optional<std::filesystem::path> anchor = at.of(line.anchor);
    return anchor ? *anchor / line.relative : std::filesystem::path(line.relative);
  }
  std::filesystem::path kept_at(const Log::Line& line) const { return aside_of(line)->path / line.entry; }

  // Putting back, removing and finishing.
  // An entry the replay took into an aside directory: that directory, and its name there.
  struct TakenHere {
    std::string aside;
    std::string entry;
  };
  int move_back(const Log::Line& line, int parent);
  bool put_back(const Log::Line& line);
  bool settle_whole(const Log::Whole& whole);
  void return_whole_if_free(const Log::Whole& whole);
  // `planned`: where the take line written down for it ahead says it goes (plan_created_takes), if one was.
  bool remove_created(const Log::Place& place, const TakenHere* planned);

  // Taking away a file the stopped run put at a place: what stands at `leaf` of the open directory `parent` (the
  // place `relative` below the anchor `code`, at `anchor`) moves into the run's own aside directory, its line in the
  // record first, and is judged there by `digest`, what the run put there. Its bytes: dropped, when nothing else holds
  // it open for writing and it did not change since the judge. Where the log does not know what the run put there
  // (kUnknownBytes), nothing moves: what stands stays, named. Anything else goes back where it stood, never over
  // what stands there since, or to the kept place, named: as written there while jov worked with
  // `written_meanwhile` (the caller had emptied the place), else as changed after the run wrote it.
  enum class TakeAway {
    Gone,     // nothing stood there
    Dropped,  // it was what the run put there, and it is gone
    Stays,    // it was not, or it can't be dropped: it is back where it stood, or kept, named
    Left,     // it could not be taken: it stands where it was (left_why says why)
    Stuck,    // taken, but it could go neither back nor to the kept place: it waits in the aside directory, named
  };
  TakeAway take_away(const std::string& code, const std::string& relative, const std::filesystem::path& anchor,
                     int parent, const std::string& leaf, const std::string& digest,
                     const TakenHere* planned = nullptr, bool written_meanwhile = false);
  // Writes down, with one flush, the take lines of the files the change created that stand now, each into an aside
  // directory of the run's on the same device: per index in log.created. A line whose file then does not move is a
  // line without its entry, passed over.
  std::map<size_t, TakenHere> plan_created_takes();
  // Moves `leaf` of `parent` into one of the run's aside directories on its file system (one made for it when none
  // is), its take line written down first; gives the aside directory and the entry, none when nothing stood there.
  Result<std::optional<TakenHere>> take_into_aside(const std::string& code, const std::string& relative,
                                                   const std::filesystem::path& anchor, int parent,
                                                   const std::string& leaf, const std::string& digest);
  Result<std::string> make_aside(const std::string& code, int parent, const std::string& below_anchor,
                                 const std::filesystem::path& shown_parent);
  std::string fresh_entry(const std::string& aside_id);
  void remove_made_asides();
  bool stands_at_origin(const Log::Line& line) const;
  std::filesystem::path document_path(const Log::Document& doc, const std::filesystem::path& anchor) const;
  // Where a document really is, as its writes reach it: its directory, open (none when missing), and its leaf; and
  // its path below its anchor, where it lies there (a document of the host directory may be the user's link to a
  // file elsewhere). A project's document that leads out of the project is refused.
  struct DocumentPlace {
    std::optional<UniqueFd> dir;
    std::string leaf;
    std::optional<std::string> relative;
  };
  Result<DocumentPlace> document_place(const Log::Document& doc, const std::filesystem::path& anchor,
                                       MissingDir missing) const;
  bool restore_document(const Log::Document& doc);
  bool swap_in_document(const Log::Document& doc, DocumentPlace& place, const std::filesystem::path& path);
  bool take_away_document(const Log::Document& doc, DocumentPlace& place, const std::filesystem::path& anchor,
                          const std::filesystem::path& path);
  std::vector<AnchoredDir> dirs_of(const std::vector<Log::Place>& places) const;

  // Keeping what can't go back, or whose change is not known to stand, where the user finds it.
  BeforeKeep before_keep(const std::string& aside_id, const std::string& entry, std::string why) const;
  std::filesystem::path origin_of(const Log::KeptAt& kept) const;
  static std::string why_of(const Log::KeptAt& kept);
  bool keep_entry(const Log::Line& line, const std::string& why);
  bool keep_whole(const Log::Whole& whole);
  // `why` the document is left as it stands; by default, that it changed after the stopped run wrote (or made) it.
  bool keep_document(const Log::Document& doc, const std::filesystem::path& path, std::string_view why = {});
  bool keep_unjudged(const Log::Line& line);
  bool keep_unjudged_document(const Log::Document& doc, const std::filesystem::path& path, bool as_written);
  bool keep_unnamed();
  bool keep_unnamed_entry(const std::string& id, int dir, const std::filesystem::path& dir_path,
                          const std::string& name, const std::string& noted);
};

}  // namespace jov::core::aside_detail

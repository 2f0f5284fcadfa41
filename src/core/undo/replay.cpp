// The replay of a change's undo log: what a take-back and a settling do to each line (put back, keep, remove, finish).
#include "core/undo/set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/run_names.hpp"
#include "core/process/process_lock.hpp"
#include "core/undo/keep.hpp"
#include "core/undo/set_aside_internal.hpp"

namespace jov::core::aside_detail {

namespace fs = std::filesystem;

std::string plain(const CoreError& error) {
  std::string text = error.message();
  if (text.starts_with("io: ")) text.erase(0, 4);
  return text;
}

namespace {

std::string digest_of_file(int dir, const std::string& leaf) {
  UniqueFd fd(::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "other";
  FileHasher hasher;
  auto hashed = hasher.hash_fd(fd.get(), leaf);
  if (!hashed) return "other";
  return hashed->digest.hex();
}

// What stands at a place now: nothing, a regular file and its digest, or something else.
struct Standing {
  bool nothing = false;
  std::string digest;  // of a regular file; "other" for anything else
};

Standing standing_at(int dir, const std::string& leaf) {
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Standing{errno == ENOENT, "other"};
  return Standing{false, S_ISREG(st.st_mode) ? digest_of_file(dir, leaf) : "other"};
}

// Opens the directory of `relative` below the anchor without following links, none when it is not there.
Result<std::optional<UniqueFd>> open_parent_of(const fs::path& anchor, const std::string& relative, MissingDir missing) {
  JOV_TRY(std::optional<UniqueFd> root, open_anchor_dir(anchor, MissingDir::Absent));
  if (!root) return std::optional<UniqueFd>();
  const fs::path target = anchor / relative;
  return open_dirs_nofollow(root->get(), anchor, directory_pieces(relative), missing, "restore", target);
}

}  // namespace

struct Replay::Impl {
  const Log& log;
  Anchors at;
  std::vector<std::string>& warnings;
  struct OpenAside {
    UniqueFd parent;
    UniqueFd fd;
    std::string name;
    fs::path path;
  };
  std::map<std::string, OpenAside> asides;
  std::set<std::string> gone;  // aside directories not there
  // The directories moved whole, opened as their entries are first looked for ("<aside> <entry>"): an invalid
  // descriptor when it is not there (any more).
  mutable std::map<std::string, UniqueFd> whole_dirs;
  std::vector<fs::path> held_by_lock;
  Replay::Note note;
  std::vector<bool> kept_at_held;  // per log.kept_at: its entry was still held when the replay began

  Impl(const Log& l, Anchors a, std::vector<std::string>& w, Replay::Note n)
      : log(l), at(std::move(a)), warnings(w), note(std::move(n)) {}

  // The open directory an entry is in and its name there: its aside directory, or for an entry in a directory moved
  // whole ("<entry>/<name>"), that directory, entered without following a link. A descriptor of -1 when it is not
  // there.
  struct Located {
    int dir = -1;
    std::string name;
  };
  Located locate(const std::string& aside_id, const std::string& entry) const {
    auto found = asides.find(aside_id);
    if (found == asides.end()) return Located{-1, entry};
    const auto split = split_whole_entry(entry);
    if (!split) return Located{found->second.fd.get(), entry};
    auto [at, fresh] = whole_dirs.try_emplace(aside_id + " " + split->first);
    if (fresh)
      at->second = UniqueFd(::openat(found->second.fd.get(), split->first.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return Located{at->second ? at->second.get() : -1, split->second};
  }
  // The directory moved whole is no longer there: moved back, or gone.
  void whole_left(const Log::Whole& whole) { whole_dirs[whole.aside + " " + whole.entry] = UniqueFd(); }

  bool held(const std::string& aside_id, const std::string& entry) const {
    const Located at = locate(aside_id, entry);
    struct stat st {};
    return at.dir >= 0 && ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
  }

  // Writes down in the record, before an entry moves to the kept place, where it goes (when the record can be
  // written here).
  BeforeKeep before_keep(const std::string& aside_id, const std::string& entry, std::string why) const {
    if (!note) return {};
    return [this, aside_id, entry, why = std::move(why)](const fs::path& below) -> Result<void> {
      return note(kept_at_line(aside_id, entry, below, why));
    };
  }

  // Where an entry that went to the kept place stood: the origin its line names, else its place in its aside
  // directory.
  fs::path origin_of(const Log::KeptAt& kept) const {
    for (const Log::Line& line : log.taken)
      if (line.aside == kept.aside && line.entry == kept.entry) return origin(line);
    for (const Log::Line& line : log.kept)
      if (line.aside == kept.aside && line.entry == kept.entry) return origin(line);
    if (const auto split = split_whole_entry(kept.entry))
      for (const Log::Whole& whole : log.wholes)
        if (whole.aside == kept.aside && whole.entry == split->first)
          if (const std::optional<fs::path> anchor = at.of(whole.anchor)) return *anchor / whole.relative / split->second;
    if (auto found = asides.find(kept.aside); found != asides.end()) return found->second.path / kept.entry;
    return fs::path(kept.below).filename();
  }
  static std::string why_of(const Log::KeptAt& kept) {
    if (const std::optional<KeptWhy> why = kept_from_word(kept.why)) return std::string(kept_why_text(*why));
    return kept.why;
  }

  const OpenAside* aside_of(const Log::Line& line) const {
    auto found = asides.find(line.aside);
    return found == asides.end() ? nullptr : &found->second;
  }
  bool held(const Log::Line& line) const { return held(line.aside, line.entry); }
  fs::path origin(const Log::Line& line) const {
    const std::optional<fs::path> anchor = at.of(line.anchor);
    return anchor ? *anchor / line.relative : fs::path(line.relative);
  }
  fs::path kept_at(const Log::Line& line) const { return aside_of(line)->path / line.entry; }

  // Renames the entry to its origin in its open directory: 0, or the error number.
  int move_back(const Log::Line& line, int parent) {
    const std::string leaf = fs::path(line.relative).filename().string();
    const Located from = locate(line.aside, line.entry);
    return ::renameat(from.dir, from.name.c_str(), parent, leaf.c_str()) == 0 ? 0 : errno;
  }

  // Moves a held entry to the kept place, named: what stood at its origin before the stopped run, which can't go
  // back there. False when it can't (it stays in its aside directory, named).
  bool keep_entry(const Log::Line& line, const std::string& why) {
    constexpr std::string_view kWhy =
        "it stood there before a stopped jov run, and what stands there now is not what that run put there";
    const Located from = locate(line.aside, line.entry);
    auto kept = keep_user_file(from.dir, from.name, origin(line), kWhy,
                               before_keep(line.aside, line.entry, std::string(kWhy)));
    if (!kept) {
      warnings.push_back(fmt::format("{}; it is kept at {}", why, kept_at(line).string()));
      return false;
    }
    warnings.push_back(fmt::format("{}; what stood there before that run is kept at {}", why, kept->string()));
    return true;
  }

  // Puts one entry back: only over what the change put at its origin, or where nothing stands.
  bool put_back(const Log::Line& line) {
    const std::optional<fs::path> anchor = at.of(line.anchor);
    // A place that won't take it back (its directory unknown here, gone, or reached through a link) never will: what
    // stood there goes where the user finds it, named, so that no run waits for it for good.
    auto failed = [&](const std::string& why) { return keep_entry(line, why); };
    // A move back that fails (a directory made read-only, an error of the disk) leaves the entry where it is, named,
    // for the next run to try again.
    auto left = [&](const std::string& why) {
      warnings.push_back(fmt::format("{}; it is kept at {}", why, kept_at(line).string()));
      return false;
    };
    if (!anchor) return failed(fmt::format("failed to put back {}: its directory is not known here", line.relative));
    auto parent = open_parent_of(*anchor, line.relative, MissingDir::Create);
    if (!parent) return failed(plain(parent.error()));
    if (!*parent) return failed(fmt::format("failed to put back {}: {} is gone", origin(line).string(), anchor->string()));
    const std::string leaf = fs::path(line.relative).filename().string();
    const Standing now = standing_at((*parent)->get(), leaf);
    // Something else stands there now, put there since: it stays, and the entry goes where the user finds it. So
    // does what stands where the change's bytes were not known ("any"): it may be the user's, written since.
    if (!now.nothing && (line.put == "any" || now.digest != line.put))
      return keep_entry(line, fmt::format("left {} as it stands: it is not what the stopped jov run put there",
                                          origin(line).string()));
    if (const int e = move_back(line, (*parent)->get()); e != 0)
      return left(fmt::format("failed to put back {}: {}", origin(line).string(), std::strerror(e)));
    JOV_LOG_INFO(kLogTarget, "put back {}", origin(line).string());
    // A file that was not jov's stands there again: what jov wrote in its place is no longer there.
    if (line.kept) forget_installed(*anchor, line.relative, true);
    return true;
  }

  // What is left in a directory moved whole goes back where it stood (or to the kept place), then the directory.
  bool settle_whole(const Log::Whole& whole) {
    const OpenAside* aside = nullptr;
    if (auto found = asides.find(whole.aside); found != asides.end()) aside = &found->second;
    if (aside == nullptr) return true;
    const std::optional<fs::path> anchor = at.of(whole.anchor);
    if (!anchor) {
      warnings.push_back(fmt::format("failed to put back {}: its directory is not known here; it is kept at {}",
                                     whole.relative, (aside->path / whole.entry).string()));
      return false;
    }
    const bool settled = settle_rest_of_whole(
        aside->fd.get(), whole.entry, aside->path, *anchor, whole.relative, warnings,
        [&](const std::string& entry, const std::string& why) { return before_keep(whole.aside, entry, why); });
    whole_left(whole);
    return settled;
  }

  // Everything left in a directory moved whole goes to the kept place, then the directory.
  bool keep_whole(const Log::Whole& whole) {
    auto found = asides.find(whole.aside);
    if (found == asides.end()) return true;
    struct stat st {};
    if (::fstatat(found->second.fd.get(), whole.entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      return true;
    const bool kept = keep_unnamed_entry(whole.aside, found->second.fd.get(), found->second.path, whole.entry,
                                         whole.entry);
    whole_left(whole);
    return kept;
  }

  // A directory moved whole goes back as it is when nothing stands where it was: the change that moved it did not
  // happen.
  void return_whole_if_free(const Log::Whole& whole) {
    auto found = asides.find(whole.aside);
    const std::optional<fs::path> anchor = at.of(whole.anchor);
    if (found == asides.end() || !anchor) return;
    auto parent = open_parent_of(*anchor, whole.relative, MissingDir::Create);
    if (!parent || !*parent) return;
    const std::string leaf = fs::path(whole.relative).filename().string();
    struct stat st {};
    if (::fstatat(found->second.fd.get(), whole.entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      return;
    if (::fstatat((*parent)->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
    if (::renameat(found->second.fd.get(), whole.entry.c_str(), (*parent)->get(), leaf.c_str()) != 0) return;
    JOV_LOG_INFO(kLogTarget, "put back {}", (*anchor / whole.relative).string());
    whole_left(whole);
  }

  // A file the change created where nothing stood: it goes when it holds what the change put there.
  void remove_created(const Log::Place& place) {
    const std::optional<fs::path> anchor = at.of(place.anchor);
    if (!anchor) return;
    auto parent = open_parent_of(*anchor, place.relative, MissingDir::Absent);
    if (!parent || !*parent) return;
    const std::string leaf = fs::path(place.relative).filename().string();
    const Standing now = standing_at((*parent)->get(), leaf);
    if (now.nothing) return;
    if (place.digest == "any") {
      // What the change put there is not known: what stands may be the user's, written since.
      warnings.push_back(fmt::format("left {}: jov can't tell whether a stopped jov run wrote it",
                                     (*anchor / place.relative).string()));
      return;
    }
    if (now.digest != place.digest) {
      warnings.push_back(fmt::format("left {}: it changed after a stopped jov run wrote it",
                                     (*anchor / place.relative).string()));
      return;
    }
    if (::unlinkat((*parent)->get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
      warnings.push_back(fmt::format("failed to remove {}: {}", (*anchor / place.relative).string(), std::strerror(errno)));
      return;
    }
    forget_installed(*anchor, place.relative, true);
  }

  // A document left as it stands: its text from before the stopped run goes to the kept place, named. False when
  // it can't be kept.
  bool keep_document(const Log::Document& doc, const fs::path& path) {
    if (!doc.before) {
      warnings.push_back(fmt::format("left {} as it stands: it changed after a stopped jov run made it",
                                     path.string()));
      return true;
    }
    auto kept = keep_text(path, *doc.before, "its text from before a stopped jov run, which was changed since");
    if (!kept) {
      warnings.push_back(fmt::format("left {} as it stands: it changed after a stopped jov run wrote it, and its text "
                                     "from before that run could not be kept: {}",
                                     path.string(), plain(kept.error())));
      return false;
    }
    warnings.push_back(fmt::format(
        "left {} as it stands: it changed after a stopped jov run wrote it; its text from before that run is kept at {}",
        path.string(), kept->string()));
    return true;
  }

  // Whether anything stands at an entry's origin now.
  bool stands_at_origin(const Log::Line& line) const {
    const std::optional<fs::path> anchor = at.of(line.anchor);
    if (!anchor) return false;
    auto parent = open_parent_of(*anchor, line.relative, MissingDir::Absent);
    if (!parent || !*parent) return false;
    return !standing_at((*parent)->get(), fs::path(line.relative).filename().string()).nothing;
  }

  // A held entry of a change that is not judged goes to the kept place, named by what stands at its origin now:
  // nothing (the run had moved it out of the way), or what the run or someone since put there. False when it can't
  // (it stays in its aside directory, named).
  bool keep_unjudged(const Log::Line& line) {
    const fs::path from = origin(line);
    const bool stands = stands_at_origin(line);
    constexpr std::string_view kWhy = "a stopped jov run had set it aside, and whether its change stands is not known";
    const Located here = locate(line.aside, line.entry);
    auto kept = keep_user_file(here.dir, here.name, from, kWhy, before_keep(line.aside, line.entry, std::string(kWhy)));
    if (!kept) {
      warnings.push_back(fmt::format("{}; it is kept at {}", plain(kept.error()), kept_at(line).string()));
      return false;
    }
    if (stands)
      warnings.push_back(fmt::format("left {} as it stands: whether the change of a stopped jov run stands is not "
                                     "known; what stood there before that run is kept at {}",
                                     from.string(), kept->string()));
    else
      warnings.push_back(fmt::format("kept {} at {}: a stopped jov run had set it aside, and whether its change "
                                     "stands is not known",
                                     from.string(), kept->string()));
    return true;
  }

  // A document of a change that is not judged stays as it stands, its text from before the stopped run kept, named
  // by what it holds: what the run wrote (`as_written`), or something else.
  bool keep_unjudged_document(const Log::Document& doc, const fs::path& path, bool as_written) {
    std::string line;
    if (as_written)
      line = fmt::format("left {} as a stopped jov run {} it: whether that run's change stands is not known",
                         path.string(), doc.before ? "wrote" : "made");
    else if (doc.written == "any")
      line = fmt::format("left {} as it stands: whether the change of a stopped jov run stands is not known",
                         path.string());
    else
      line = fmt::format("left {} as it stands: it holds neither its text from before a stopped jov run nor what that "
                         "run writes there, and whether the run's change stands is not known",
                         path.string());
    if (!doc.before) {
      warnings.push_back(line);
      return true;
    }
    auto kept =
        keep_text(path, *doc.before, "its text from before a stopped jov run whose change is not known to stand");
    if (!kept) {
      warnings.push_back(
          fmt::format("{}; its text from before that run could not be kept: {}", line, plain(kept.error())));
      return false;
    }
    warnings.push_back(fmt::format("{}; its text from before that run is kept at {}", line, kept->string()));
    return true;
  }

  // The entries of the run's own aside directories that no line of a damaged record names: kept, never dropped.
  bool keep_unnamed() {
    std::map<std::string, std::set<std::string>> named;
    for (const Log::Line& line : log.taken) named[line.aside].insert(line.entry);
    for (const Log::Line& line : log.kept) named[line.aside].insert(line.entry);
    for (const Log::Whole& whole : log.wholes) named[whole.aside].insert(whole.entry);
    bool all = true;
    for (const auto& [id, aside] : asides) {
      auto listed = list_open_dir(aside.fd.get(), aside.path);
      if (!listed) {
        warnings.push_back(plain(listed.error()));
        all = false;
        continue;
      }
      for (const ListedEntry& entry : *listed) {
        if (named[id].contains(entry.name) || entry.name == secret_name(log.secret)) continue;
        if (!keep_unnamed_entry(id, aside.fd.get(), aside.path, entry.name, entry.name)) all = false;
      }
    }
    return all;
  }

  // Keeps one entry of an aside directory that no line names (`noted` is its entry in the record): a file, or a
  // directory the run moved whole, each of whose files is kept, and then the directory goes.
  bool keep_unnamed_entry(const std::string& id, int dir, const fs::path& dir_path, const std::string& name,
                          const std::string& noted) {
    constexpr std::string_view kWhy = "a stopped jov run had set it aside, and its record can't say where it stood";
    const fs::path here = dir_path / name;
    struct stat st {};
    if (noted == name && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      UniqueFd whole(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!whole) {
        warnings.push_back(fmt::format("failed to open {}: {}; it is kept there", here.string(), std::strerror(errno)));
        return false;
      }
      auto listed = list_open_dir(whole.get(), here);
      if (!listed) {
        warnings.push_back(fmt::format("{}; it is kept at {}", plain(listed.error()), here.string()));
        return false;
      }
      bool all = true;
      for (const ListedEntry& each : *listed)
        if (!keep_unnamed_entry(id, whole.get(), here, each.name, name + "/" + each.name)) all = false;
      return all && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
    }
    auto kept = keep_user_file(dir, name, here, kWhy, before_keep(id, noted, std::string(kWhy)));
    if (!kept) {
      warnings.push_back(fmt::format("{}; it is kept at {}", plain(kept.error()), here.string()));
      return false;
    }
    warnings.push_back(fmt::format("kept {} at {}: a stopped jov run had set it aside, and its record can't say "
                                   "where it stood",
                                   here.string(), kept->string()));
    return true;
  }

  fs::path document_path(const Log::Document& doc, const fs::path& anchor) const {
    fs::path path = anchor / doc.relative;
    if (doc.anchor == "P")
      if (auto destination = project_document_destination(anchor, doc.relative)) path = *destination;
    return path;
  }

  // A document written back as it stood, unless what stands now is neither that nor what the change wrote.
  bool restore_document(const Log::Document& doc) {
    const std::optional<fs::path> anchor = at.of(doc.anchor);
    if (!anchor) return true;
    const fs::path path = document_path(doc, *anchor);
    auto now = read_file_if_exists(path);
    if (!now) {
      warnings.push_back(fmt::format("failed to put back {}: {}", path.string(), plain(now.error())));
      return false;
    }
    if (*now != doc.before) {
      if (doc.written != "any" && digest_or_none(*now) != doc.written) return keep_document(doc, path);
      if (auto put = put_back_file(path, doc.before); !put) {
        warnings.push_back(plain(put.error()));
        return false;
      }
    }
    // The directory the change made for the document (`.vscode`) goes with it when empty, also when the change was
    // stopped after it made the directory and before the document was in it.
    if (!doc.before && !doc.dir_stood) ::rmdir(path.parent_path().c_str());
    return true;
  }

  std::vector<AnchoredDir> dirs_of(const std::vector<Log::Place>& places) const {
    std::vector<AnchoredDir> out;
    for (const Log::Place& place : places) {
      // The host directory itself, named from above it: only that very directory, as it is called here.
      if (place.anchor == "h") {
        if (!at.host.empty() && place.relative == at.host.filename().native())
          out.push_back(AnchoredDir{at.host.parent_path(), {place.relative}});
        continue;
      }
      if (const std::optional<fs::path> anchor = at.of(place.anchor))
        out.push_back(AnchoredDir{*anchor, all_pieces(place.relative)});
    }
    return out;
  }
};

Replay::Replay(const Log& log, Anchors anchors, std::vector<std::string>& warnings, Note note)
    : impl_(std::make_unique<Impl>(log, std::move(anchors), warnings, std::move(note))) {
  // Each aside directory only as the run's own: its name holds the run's token, and it is a plain directory of
  // this user's, closed to others.
  for (const auto& [id, aside] : log.asides) {
    const std::optional<fs::path> anchor = impl_->at.of(aside.anchor);
    const fs::path shown = anchor ? *anchor / aside.relative : fs::path(aside.relative);
    auto parent = anchor ? open_parent_of(*anchor, aside.relative, MissingDir::Absent)
                         : Result<std::optional<UniqueFd>>(std::optional<UniqueFd>());
    if (parent && !*parent) {
      impl_->gone.insert(id);
      continue;
    }
    Impl::OpenAside open;
    open.name = fs::path(aside.relative).filename().string();
    open.path = shown;
    if (parent) {
      open.parent = std::move(**parent);
      open.fd = UniqueFd(::openat(open.parent.get(), open.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!open.fd && parent && errno == ENOENT) {
      impl_->gone.insert(id);
      continue;
    }
    struct stat st {};
    bool own = open.fd && ::fstat(open.fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
               (st.st_mode & 077) == 0;
    // It holds the record's secret, or nothing at all (a run stopped as it made it).
    struct stat secret {};
    if (own && (::fstatat(open.fd.get(), secret_name(log.secret).c_str(), &secret, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(secret.st_mode))) {
      auto listed = list_open_dir(open.fd.get(), shown);
      own = listed && listed->empty();
    }
    if (!own) {
      warnings.push_back(fmt::format(
          "left {} alone: it is not the directory a stopped jov run set files aside in (the run's record is kept)",
          shown.string()));
      foreign_ = true;
      continue;
    }
    impl_->asides.emplace(id, std::move(open));
  }
  // Whether each entry written down on its way to the kept place got there: as found now, before anything moves.
  for (const Log::KeptAt& kept : log.kept_at) impl_->kept_at_held.push_back(impl_->held(kept.aside, kept.entry));
}

Replay::~Replay() = default;

bool Replay::holds_any() const {
  return std::ranges::any_of(impl_->log.taken, [&](const Log::Line& line) { return impl_->held(line); });
}

bool Replay::undo() {
  const Log& log = impl_->log;
  bool back = !foreign_;
  // A directory moved whole goes back in one move where nothing stands in its place; else file by file.
  for (const Log::Whole& whole : log.wholes) impl_->return_whole_if_free(whole);
  for (auto line = log.taken.rbegin(); line != log.taken.rend(); ++line)
    if (impl_->held(*line) && !impl_->put_back(*line)) back = false;
  for (const Log::Whole& whole : log.wholes)
    if (!impl_->settle_whole(whole)) back = false;
  for (const Log::Line& line : log.kept)
    if (impl_->held(line)) ::unlinkat(impl_->aside_of(line)->fd.get(), line.entry.c_str(), 0);
  for (auto place = log.created.rbegin(); place != log.created.rend(); ++place) impl_->remove_created(*place);
  for (const Log::Document& doc : log.documents)
    if (!impl_->restore_document(doc)) back = false;
  for (const CoreError& error : remove_empty_dirs(impl_->dirs_of(log.made)))
    JOV_LOG_WARN(kLogTarget, "{}", error.message());
  // The host directory the change made holds this run's lock file while it settles: it goes once the lock does.
  for (const AnchoredDir& made : impl_->dirs_of(log.made)) {
    const fs::path path = made.path();
    if (impl_->at.host.empty() || absolute_or_same(path) != absolute_or_same(impl_->at.host)) continue;
    std::error_code ec;
    auto entries = fs::directory_iterator(path, ec);
    if (ec) continue;
    bool only_lock = false;
    size_t count = 0;
    for (const auto& entry : entries) {
      ++count;
      only_lock = entry.path().filename() == kHostLockFile;
    }
    if (count == 1 && only_lock) impl_->held_by_lock.push_back(path);
  }
  return back;
}

const std::vector<fs::path>& Replay::held_by_lock() const { return impl_->held_by_lock; }

bool Replay::keep_all() {
  const Log& log = impl_->log;
  bool kept = !foreign_;
  for (const Log::Line& line : log.taken)
    if (impl_->held(line) && !impl_->keep_unjudged(line)) kept = false;
  // What else a directory moved whole holds goes back where it stood; where the record is damaged, a line that named
  // one of its files may be what was lost, so it is all kept.
  for (const Log::Whole& whole : log.wholes)
    if (!foreign_ && !(log.damage.empty() ? impl_->settle_whole(whole) : impl_->keep_whole(whole))) kept = false;
  if (!foreign_ && !log.damage.empty() && !impl_->keep_unnamed()) kept = false;
  for (const Log::Document& doc : log.documents) {
    const std::optional<fs::path> anchor = impl_->at.of(doc.anchor);
    if (!anchor) continue;
    const fs::path path = impl_->document_path(doc, *anchor);
    auto now = read_file_if_exists(path);
    if (now && *now == doc.before) continue;
    const bool as_written = now && doc.written != "any" && digest_or_none(*now) == doc.written;
    if (!impl_->keep_unjudged_document(doc, path, as_written)) kept = false;
  }
  // The directories the change emptied as it set an install aside go, as its drop takes them: what they held is
  // kept.
  if (kept) prune_dropped();
  return kept;
}

bool Replay::finish(const SettleHooks& hooks) {
  const Log& log = impl_->log;
  auto failed = [&](const CoreError& error) {
    impl_->warnings.push_back(fmt::format("could not finish what a stopped jov run changed: {}", error.message()));
    return false;
  };
  // The change's last steps, as the run would have taken them: the claims, then the host's uninstall, the bundle's
  // files kept meanwhile.
  if (log.claims && hooks.finish_claims)
    if (auto done = hooks.finish_claims(impl_->at.project, log.key); !done) return failed(done.error());
  if (!log.uninstalls.empty() && !log.host_done) {
    if (!hooks.host_uninstall) return false;
    for (const Log::Line& line : log.kept) {
      const Impl::OpenAside* aside = impl_->aside_of(line);
      if (aside == nullptr || impl_->held(line)) continue;
      const std::optional<fs::path> anchor = impl_->at.of(line.anchor);
      if (!anchor) continue;
      auto parent = open_parent_of(*anchor, line.relative, MissingDir::Absent);
      if (!parent || !*parent) continue;
      const std::string leaf = fs::path(line.relative).filename().string();
      ::linkat((*parent)->get(), leaf.c_str(), aside->fd.get(), line.entry.c_str(), 0);
    }
    for (const auto& [name, reference] : log.uninstalls)
      if (auto done = hooks.host_uninstall(name, reference); !done) return failed(done.error());
  }
  // What the host took of the kept files comes back.
  for (const Log::Line& line : log.kept) {
    if (!impl_->held(line)) continue;
    const std::optional<fs::path> anchor = impl_->at.of(line.anchor);
    auto parent = anchor ? open_parent_of(*anchor, line.relative, MissingDir::Create)
                         : Result<std::optional<UniqueFd>>(std::optional<UniqueFd>());
    const std::string leaf = fs::path(line.relative).filename().string();
    struct stat st {};
    if (parent && *parent && ::fstatat((*parent)->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT && impl_->move_back(line, (*parent)->get()) == 0)
      continue;
    ::unlinkat(impl_->aside_of(line)->fd.get(), line.entry.c_str(), 0);
  }
  bool done = true;
  for (const Log::Line& line : log.taken) {
    if (!impl_->held(line)) continue;
    const Impl::Located here = impl_->locate(line.aside, line.entry);
    if (const std::optional<fs::path> anchor = impl_->at.of(line.anchor)) forget_installed(*anchor, line.relative);
    // Kept where the user finds it, named: never dropped unjudged, nor left waiting for good.
    auto keep_as = [&](std::string_view why) {
      if (auto kept = keep_user_file(here.dir, here.name, impl_->origin(line), why,
                                     impl_->before_keep(line.aside, line.entry, std::string(why)))) {
        impl_->warnings.push_back(kept_file_warning(impl_->origin(line), *kept, why));
      } else {
        impl_->warnings.push_back(fmt::format("{}; it is kept at {}", plain(kept.error()), impl_->kept_at(line).string()));
        done = false;
      }
    };
    if (!line.kept && !split_whole_entry(line.entry)) {
      if (::unlinkat(here.dir, here.name.c_str(), 0) != 0 && errno != ENOENT)
        keep_as(fmt::format("jov could not delete it: {}", std::strerror(errno)));
      continue;
    }
    // A file of a directory an older build moved whole was judged there, where a process working inside the
    // directory could still change it after the judge looked.
    if (!line.kept) {
      keep_as("it was in a directory a stopped jov run had set aside whole, where another program could still change it");
      continue;
    }
    // A file that is not jov's, which the change replaced: to the kept place, never away.
    if (auto kept = keep_user_file(here.dir, here.name, impl_->origin(line), *line.kept,
                                   impl_->before_keep(line.aside, line.entry, std::string(kept_word(*line.kept))))) {
      impl_->warnings.push_back(kept_file_warning(impl_->origin(line), *kept, *line.kept));
    } else {
      impl_->warnings.push_back(fmt::format("{}; it is kept at {}", plain(kept.error()), impl_->kept_at(line).string()));
      done = false;
    }
  }
  // What the change did not take from a directory it moved whole goes back where it stood.
  for (const Log::Whole& whole : log.wholes)
    if (!impl_->settle_whole(whole)) done = false;
  if (!done) return false;
  prune_dropped();
  return true;
}

void Replay::prune_dropped() {
  for (const CoreError& error : remove_empty_dirs(impl_->dirs_of(impl_->log.prune)))
    JOV_LOG_WARN(kLogTarget, "{}", error.message());
}

bool Replay::clear_asides() {
  if (foreign_) return false;
  std::map<std::string, std::set<std::string>> named;
  for (const Log::Line& line : impl_->log.taken) named[line.aside].insert(line.entry);
  for (const Log::Line& line : impl_->log.kept) named[line.aside].insert(line.entry);
  for (const Log::Whole& whole : impl_->log.wholes) named[whole.aside].insert(whole.entry);
  bool cleared = true;
  // The directory that marks the project ("0") goes last: a run killed meanwhile is still found.
  std::vector<std::pair<const std::string, Impl::OpenAside>*> order;
  for (auto& each : impl_->asides) order.push_back(&each);
  std::stable_partition(order.begin(), order.end(), [](const auto* each) { return each->first != "0"; });
  for (auto* each : order) {
    const std::string& id = each->first;
    Impl::OpenAside& aside = each->second;
    auto listed = list_open_dir(aside.fd.get(), aside.path);
    if (!listed) {
      cleared = false;
      continue;
    }
    bool unnamed = false;
    for (const ListedEntry& entry : *listed) {
      if (named[id].contains(entry.name) || entry.name == secret_name(impl_->log.secret)) continue;
      unnamed = true;
      impl_->warnings.push_back(
          fmt::format("kept {}: no record of a stopped jov run names it", (aside.path / entry.name).string()));
    }
    if (unnamed) {
      cleared = false;
      continue;
    }
    // The files of a directory moved whole first, then the directory, which goes only when nothing else is in it.
    for (const std::string& entry : named[id])
      if (const Impl::Located here = impl_->locate(id, entry); here.dir >= 0 && split_whole_entry(entry))
        ::unlinkat(here.dir, here.name.c_str(), 0);
    for (const std::string& entry : named[id]) {
      if (split_whole_entry(entry)) continue;
      if (::unlinkat(aside.fd.get(), entry.c_str(), 0) != 0 && errno == EISDIR &&
          ::unlinkat(aside.fd.get(), entry.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        impl_->warnings.push_back(
            fmt::format("kept {}: no record of a stopped jov run names what it holds", (aside.path / entry).string()));
        unnamed = true;
      }
    }
    if (unnamed) {
      cleared = false;
      continue;
    }
    ::unlinkat(aside.fd.get(), secret_name(impl_->log.secret).c_str(), 0);
    if (!remove_aside_dir(aside.parent.get(), aside.name)) cleared = false;
  }
  return cleared;
}

std::vector<std::pair<fs::path, fs::path>> Replay::waiting() const {
  std::vector<std::pair<fs::path, fs::path>> out;
  for (const Log::Line& line : impl_->log.taken)
    if (impl_->held(line)) out.emplace_back(impl_->origin(line), impl_->kept_at(line));
  return out;
}

void Replay::tell_kept() {
  const Log& log = impl_->log;
  for (size_t i = 0; i < log.kept_at.size(); ++i) {
    const Log::KeptAt& each = log.kept_at[i];
    // Still held: the move never happened, or a copy across file systems was cut short. The entry itself is settled
    // as the record says; what the keep had made for it goes.
    if (impl_->kept_at_held[i]) {
      forget_unfinished_keep(each.below, true);
      continue;
    }
    const fs::path from = impl_->origin_of(each);
    const std::string why = Impl::why_of(each);
    auto kept = kept_file_at(each.below, from, why, true);
    if (!kept) {
      impl_->warnings.push_back(plain(kept.error()));
    } else if (*kept) {
      impl_->warnings.push_back(kept_file_warning(from, **kept, why));
    } else {
      forget_unfinished_keep(each.below, false);
    }
  }
}

std::vector<std::string> Replay::kept_files() const {
  std::vector<std::string> out;
  const Log& log = impl_->log;
  for (size_t i = 0; i < log.kept_at.size(); ++i) {
    const Log::KeptAt& each = log.kept_at[i];
    if (impl_->kept_at_held[i]) continue;
    const fs::path from = impl_->origin_of(each);
    const std::string why = Impl::why_of(each);
    if (auto kept = kept_file_at(each.below, from, why, false); kept && *kept)
      out.push_back(kept_file_warning(from, **kept, why));
  }
  return out;
}

}  // namespace jov::core::aside_detail

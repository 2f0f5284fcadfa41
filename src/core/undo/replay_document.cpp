// The take-back of a document a change wrote (jov.toml, an MCP configuration file): its text from before the change
// goes back through the door of an install path, swapped in (RENAME_EXCHANGE) for what stands there, and what the
// swap took out is judged where it came out, under a name of jov's own: what the change wrote goes through the drop
// door; anything else (an editor's save, the host's own write, made after jov looked) is swapped back and stays, and
// the text from before is kept, named. A document the change created is taken away as any file a change created is:
// into the run's aside directory, judged there, then dropped or put back where it stood.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/drop.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/undo/keep.hpp"
#include "core/undo/put_back.hpp"
#include "core/undo/replay_impl.hpp"
#include "core/undo/set_aside_internal.hpp"

namespace jov::core::aside_detail {

namespace fs = std::filesystem;

namespace {

// What an entry that came out of a document's place holds: the document's text from before the change, what the
// change wrote (its digest; any file at all where the log says "any"), or something else: another program's write,
// or anything but a regular file.
enum class Verdict : uint8_t { Before, Changes, Other };

struct Judged {
  Verdict verdict = Verdict::Other;
  std::optional<JudgedIdentity> seen;  // the look the verdict was made on, for the drop
};

Judged judge_came_out(int dir, const std::string& name, const Log::Document& doc, const fs::path& shown) {
  const UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const Result<std::string> bytes = read_open_file(fd.get(), shown);
  if (!bytes) return {};
  Judged out{Verdict::Other, JudgedIdentity::of(st)};
  if (doc.before && *bytes == *doc.before) out.verdict = Verdict::Before;
  else if (doc.written == kUnknownBytes || sha256_hex(*bytes) == doc.written) out.verdict = Verdict::Changes;
  return out;
}

// Whether the look `now` is the file jov staged (`ours`, as it was flushed), untouched since: renames change only its
// change time.
bool still_ours(const struct stat& now, const struct stat& ours) {
  return same_file(now, ours) && now.st_size == ours.st_size && now.st_mtim.tv_sec == ours.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == ours.st_mtim.tv_nsec;
}

}  // namespace

fs::path Replay::Impl::document_path(const Log::Document& doc, const fs::path& anchor) const {
  fs::path path = anchor / doc.relative;
  if (doc.anchor == "P")
    if (auto destination = project_document_destination(anchor, doc.relative)) path = *destination;
  return path;
}

Result<Replay::Impl::DocumentPlace> Replay::Impl::document_place(const Log::Document& doc, const fs::path& anchor,
                                                                 MissingDir missing) const {
  DocumentPlace place;
  fs::path destination;
  std::error_code ec;
  if (doc.anchor == "P") {
    // A project's document only where its links keep it inside the project (as its writes have it).
    JOV_TRY(destination, project_document_destination(anchor, doc.relative));
  } else {
    // The host directory's documents are the user's own, written through their links.
    destination = document_link_destination(anchor / doc.relative);
    destination = fs::weakly_canonical(fs::absolute(destination, ec), ec);
    if (ec) return fail(io_error(fmt::format("failed to open {}: {}", (anchor / doc.relative).string(), ec.message())));
  }
  place.leaf = destination.filename().string();
  const fs::path root = fs::weakly_canonical(fs::absolute(anchor, ec), ec);
  if (ec) return fail(io_error(fmt::format("failed to open {}: {}", anchor.string(), ec.message())));
  const fs::path below = destination.lexically_relative(root);
  if (!below.empty() && is_confined_relative_path(below.native())) {
    place.relative = below.native();
    JOV_TRY(place.dir, open_parent_of(anchor, *place.relative, missing));
  } else {
    JOV_TRY(place.dir, open_anchor_dir(destination.parent_path(), missing));
  }
  return place;
}

// A document written back as it stood, unless what stands now is neither that nor what the change wrote.
bool Replay::Impl::restore_document(const Log::Document& doc) {
  const std::optional<fs::path> anchor = at.of(doc.anchor);
  if (!anchor) return true;
  const fs::path path = document_path(doc, *anchor);
  auto now = read_file_if_exists(path);
  if (!now) {
    warnings.push_back(fmt::format("failed to put back {}: {}", path.string(), plain(now.error())));
    return false;
  }
  if (*now != doc.before) {
    // Neither as it stood nor as the change left it: someone's since, which stays.
    if (doc.written != kUnknownBytes && digest_or_none(*now) != doc.written) return keep_document(doc, path);
    auto place = document_place(doc, *anchor, doc.before ? MissingDir::Create : MissingDir::Absent);
    // Its place can't be reached as its writes reach it (a link that leads out of the project now, say): nothing goes
    // through it.
    if (!place) return keep_document(doc, path, plain(place.error()));
    const bool done = doc.before ? swap_in_document(doc, *place, path) : take_away_document(doc, *place, *anchor, path);
    if (!done) return false;
  }
  // The directory the change made for the document (`.vscode`) goes with it when empty, also when the change was
  // stopped after it made the directory and before the document was in it.
  if (!doc.before && !doc.dir_stood) ::rmdir(path.parent_path().c_str());
  return true;
}

// The text from before goes in through the door of an install path, and what the door took out is judged there.
bool Replay::Impl::swap_in_document(const Log::Document& doc, DocumentPlace& place, const fs::path& path) {
  if (!place.dir) {
    warnings.push_back(fmt::format("failed to put back {}: its directory is gone", path.string()));
    return false;
  }
  const int dir = place.dir->get();
  const std::string& leaf = place.leaf;
  // A document that is rewritten keeps its permission bits (the change's write kept those it had before).
  std::optional<mode_t> mode;
  if (struct stat st {}; ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode & 07777;
  struct stat ours {};
  auto staged = [&]() -> Result<StagedFile> {
    JOV_TRY(StagedFile file, StagedFile::create(dir, leaf, 0, path));
    if (mode) JOV_TRY_VOID(file.set_mode(*mode));
    JOV_TRY_VOID(file.write(*doc.before));
    JOV_TRY(ours, file.flush());
    return file;
  }();
  if (!staged) {
    warnings.push_back(fmt::format("failed to put back {}: {}", path.string(), plain(staged.error())));
    return false;
  }
  // What came out of the place that is not what it seems (a file jov could not delete, what was written there as
  // the swap went back): kept where the user finds it, named.
  auto keep_out = [&](int from, const std::string& name, std::string_view why) -> Result<void> {
    JOV_TRY(const fs::path kept, keep_user_file(from, name, path, why));
    warnings.push_back(kept_file_warning(path, kept, why));
    return {};
  };
  // What came out of the place after the text from before stood there, in the place's directory: jov's own staged
  // file, which goes once the door let go of it (its descriptor, open until then, would keep any lease from it), or
  // anything else, written at the place meanwhile, which is kept.
  std::vector<std::string> swapped_back;
  auto ours_goes = [&](const std::string& name) -> Result<void> {
    swapped_back.push_back(name);
    return {};
  };
  auto drop_ours = [&](const std::string& name) -> Result<void> {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (still_ours(st, ours) && drop_unheld(dir, name, JudgedIdentity::of(st)).found == DropFound::Dropped) return {};
    return keep_out(dir, name, "it was written there as jov put back the text it had before a stopped jov run");
  };
  // Puts what came out back where it stood, in place of the text from before: true once it stands there again.
  auto swap_back = [&](int from, const CameOut& out) -> Result<bool> {
    if (::renameat2(from, out.name.c_str(), dir, leaf.c_str(), RENAME_EXCHANGE) == 0) {
      JOV_TRY_VOID(ours_goes(out.name));
      return true;
    }
    const int e = errno;
    if (e != EINVAL && e != ENOENT) {
      JOV_TRY_VOID(keep_out(from, out.name, fmt::format("jov could not put it back where it stood: {}", std::strerror(e))));
      return false;
    }
    // A file system that can't swap (or nothing stands there now): the text from before moves out onto a fresh name
    // of jov's own, and what came out goes back only where nothing stands.
    JOV_TRY(const std::optional<CameOut> moved, take_out(dir, leaf, path));
    if (put_back_entry(from, out.name, dir, leaf).how == BackHow::Back) {
      if (moved) JOV_TRY_VOID(ours_goes(moved->name));
      return true;
    }
    // Something else stands there now, and stays; where nothing does, the text from before goes back in. What came
    // out is kept.
    if (moved && still_ours(moved->st, ours) && put_back_entry(dir, moved->name, dir, leaf).how != BackHow::Back)
      JOV_TRY_VOID(keep_out(dir, moved->name, "it is the text it had before a stopped jov run, which could not go back"));
    else if (moved)
      JOV_TRY_VOID(ours_goes(moved->name));
    JOV_TRY_VOID(keep_out(from, out.name, "jov could not put it back where it stood"));
    return false;
  };
  std::optional<std::string> kept_why;  // the document stays as it stands, and its text from before is kept: why
  auto judge = [&](int from, const CameOut& out) -> Result<void> {
    const Judged judged = judge_came_out(from, out.name, doc, path);
    std::string why;
    if (judged.verdict == Verdict::Changes) {
      const DropOutcome dropped = drop_unheld(from, out.name, judged.seen);
      if (dropped.found == DropFound::Dropped) return {};
      // The text from before stands; what the change wrote there could not be deleted.
      if (dropped.found == DropFound::Failed)
        return keep_out(from, out.name, fmt::format("jov could not delete it: {}", std::strerror(dropped.error)));
      why = drop_refused_why(dropped);
    } else if (judged.verdict == Verdict::Other) {
      why = out.written_meanwhile ? std::string(kWrittenWhileJovWorked) : "it changed after a stopped jov run wrote it";
    }
    JOV_TRY(const bool back, swap_back(from, out));
    if (back && !why.empty()) kept_why = why;
    return {};
  };
  Result<void> placed = staged->place(PlaceHolds::Maybe, judge);
  for (const std::string& name : swapped_back)
    if (auto dropped = drop_ours(name); !dropped && placed) placed = std::move(dropped);
  if (!placed) {
    warnings.push_back(fmt::format("failed to put back {}: {}", path.string(), plain(placed.error())));
    return false;
  }
  if (kept_why) return keep_document(doc, path, *kept_why);
  JOV_LOG_INFO(kLogTarget, "put back {}", path.string());
  return true;
}

// A document the change created goes as any file it created does: moved into the run's aside directory, its line in
// the record first, judged there, dropped, or put back where it stood.
bool Replay::Impl::take_away_document(const Log::Document& doc, DocumentPlace& place, const fs::path& anchor,
                                      const fs::path& path) {
  if (!place.dir) return true;  // its directory is gone, and the document with it
  const int dir = place.dir->get();
  if (place.relative) {
    switch (take_away(doc.anchor, *place.relative, anchor, dir, place.leaf, doc.written)) {
      case TakeAway::Gone:
      case TakeAway::Dropped:
      case TakeAway::Stays:
        return true;
      case TakeAway::Left:
        warnings.push_back(fmt::format("left {}: {}", path.string(), left_why));
        return true;
      case TakeAway::Stuck:
        return false;
    }
  }
  // Reached through a link of the user's that leads out of the host directory, where no aside directory of the
  // run's is named: it moves out beside itself, under a fresh name of jov's own, and is judged there.
  auto out = take_out(dir, place.leaf, path);
  if (!out) {
    warnings.push_back(fmt::format("left {}: {}", path.string(), plain(out.error())));
    return true;
  }
  if (!*out) return true;
  const Judged judged = judge_came_out(dir, (*out)->name, doc, path);
  std::string why = "it changed after a stopped jov run wrote it";
  if (judged.verdict == Verdict::Changes) {
    const DropOutcome dropped = drop_unheld(dir, (*out)->name, judged.seen);
    if (dropped.found == DropFound::Dropped) return true;
    why = drop_refused_why(dropped);
  }
  if (put_back_entry(dir, (*out)->name, dir, place.leaf).how == BackHow::Back) {
    warnings.push_back(fmt::format("left {}: {}", path.string(), why));
    return true;
  }
  why += ", and something else stands where it was";
  auto kept = keep_user_file(dir, (*out)->name, path, why);
  if (!kept) {
    warnings.push_back(fmt::format("{}; it is at {}", plain(kept.error()), (path.parent_path() / (*out)->name).string()));
    return false;
  }
  warnings.push_back(kept_file_warning(path, *kept, why));
  return true;
}

}  // namespace jov::core::aside_detail

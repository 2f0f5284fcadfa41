// The replay of a change's undo log: the run's own aside directories opened, and what a take-back and a settling
// do to each line to put it back, remove it or finish it. What goes to the kept place instead: replay_keep.cpp.
#include "core/undo/set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/drop.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/run_names.hpp"
#include "core/base/text.hpp"
#include "core/process/process_lock.hpp"
#include "core/undo/keep.hpp"
#include "core/undo/put_back.hpp"
#include "core/undo/replay_impl.hpp"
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

}  // namespace

Result<std::optional<UniqueFd>> open_parent_of(const fs::path& anchor, const std::string& relative, MissingDir missing) {
  JOV_TRY(std::optional<UniqueFd> root, open_anchor_dir(anchor, MissingDir::Absent));
  if (!root) return std::optional<UniqueFd>();
  const fs::path target = anchor / relative;
  return open_dirs_nofollow(root->get(), anchor, directory_pieces(relative), missing, "restore", target);
}

namespace {

// The mount a directory is on (statx's mount id; its device where the kernel gives none).
std::optional<uint64_t> mount_of(int dir) {
  struct statx stx {};
  if (::statx(dir, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0) return std::nullopt;
  if ((stx.stx_mask & STATX_MNT_ID) != 0) return stx.stx_mnt_id;
  return (uint64_t{stx.stx_dev_major} << 32) | stx.stx_dev_minor;
}

// Whether an aside directory that is not there can't be reached rather than gone. One made below its anchor, beside
// the files of a directory on a file system of its own, is on another mount than its anchor: when the deepest
// directory on its way that is there now is on the anchor's own mount, that file system is not mounted there now,
// and what it holds is not known.
bool out_of_reach(const fs::path& anchor, const std::string& relative) {
  const std::vector<std::string> pieces = directory_pieces(relative);
  if (pieces.empty()) return false;
  auto root = open_anchor_dir(anchor, MissingDir::Absent);
  if (!root || !*root) return false;
  const std::optional<uint64_t> anchor_mount = mount_of((*root)->get());
  UniqueFd deepest;
  for (const std::string& piece : pieces) {
    UniqueFd next(::openat(deepest ? deepest.get() : (*root)->get(), piece.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) break;
    deepest = std::move(next);
  }
  return anchor_mount && mount_of(deepest ? deepest.get() : (*root)->get()) == anchor_mount;
}

}  // namespace

Replay::Impl::Located Replay::Impl::locate(const std::string& aside_id, const std::string& entry) const {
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

bool Replay::Impl::held(const std::string& aside_id, const std::string& entry) const {
  const Located at = locate(aside_id, entry);
  struct stat st {};
  return at.dir >= 0 && ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

// Moves the entry back to its origin in its open directory, never over anything: 0, or the error number (EEXIST
// when something stands there).
int Replay::Impl::move_back(const Log::Line& line, int parent) {
  const std::string leaf = fs::path(line.relative).filename().string();
  const Located from = locate(line.aside, line.entry);
  const BackOutcome back = put_back_entry(from.dir, from.name, parent, leaf);
  return back.how == BackHow::Back ? 0 : back.error;
}

// Puts one entry back where nothing stands. What the stopped run itself put at its origin is taken away first (into
// the run's aside directory, judged there); anything else that stands there stays, and the entry goes where the
// user finds it, named.
bool Replay::Impl::put_back(const Log::Line& line) {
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
  const std::string not_the_runs =
      fmt::format("left {} as it stands: it is not what the stopped jov run put there", origin(line).string());
  // Only bytes the log knows can be the run's own: what stands where they were not known (kUnknownBytes) may be the
  // user's, written since, and where the change put nothing ("none") it is.
  const bool runs_bytes_known = line.put != "none" && line.put != kUnknownBytes;
  const Located from = locate(line.aside, line.entry);
  for (int attempt = 0;; ++attempt) {
    const BackOutcome back = put_back_entry(from.dir, from.name, (*parent)->get(), leaf);
    if (back.how == BackHow::Back) break;
    if (back.how == BackHow::CantPromise)
      return failed(fmt::format("left {} as it stands: its file system can't put a file back without the risk of "
                                "replacing what stands there ({})",
                                origin(line).string(), std::strerror(back.error)));
    if (back.how == BackHow::Failed)
      return left(fmt::format("failed to put back {}: {}", origin(line).string(), std::strerror(back.error)));
    // Something stands there. What the run put there goes first, judged where nothing but jov reaches it; a file
    // written there since, meanwhile or after, stays. Once jov emptied the place, what stands there again was
    // written there while it worked.
    if (!runs_bytes_known || attempt == 2) return keep_entry(line, not_the_runs);
    switch (take_away(line.anchor, line.relative, *anchor, (*parent)->get(), leaf, line.put, nullptr, attempt > 0)) {
      case TakeAway::Gone:
      case TakeAway::Dropped:
        continue;
      case TakeAway::Stays:
        return keep_entry(line, not_the_runs);
      case TakeAway::Left:
        // The place can't take anything now (a directory made read-only, an error of the disk): the entry waits.
        return left(fmt::format("failed to put back {}: {}", origin(line).string(), left_why));
      case TakeAway::Stuck:
        keep_entry(line, not_the_runs);
        return false;
    }
  }
  JOV_LOG_INFO(kLogTarget, "put back {}", origin(line).string());
  ++returned.back;
  // A file that was not jov's stands there again: what jov wrote in its place is no longer there.
  if (line.kept) forget_installed(*anchor, line.relative, true);
  return true;
}

// What is left in a directory moved whole goes back where it stood (or to the kept place), then the directory.
bool Replay::Impl::settle_whole(const Log::Whole& whole) {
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

// A directory moved whole goes back as it is when nothing stands where it was: the change that moved it did not
// happen.
void Replay::Impl::return_whole_if_free(const Log::Whole& whole) {
  auto found = asides.find(whole.aside);
  const std::optional<fs::path> anchor = at.of(whole.anchor);
  if (found == asides.end() || !anchor) return;
  auto parent = open_parent_of(*anchor, whole.relative, MissingDir::Create);
  if (!parent || !*parent) return;
  const std::string leaf = fs::path(whole.relative).filename().string();
  struct stat st {};
  if (::fstatat(found->second.fd.get(), whole.entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return;
  if (put_back_entry(found->second.fd.get(), whole.entry, (*parent)->get(), leaf).how != BackHow::Back) return;
  JOV_LOG_INFO(kLogTarget, "put back {}", (*anchor / whole.relative).string());
  whole_left(whole);
}

// A file the change created where nothing stood: it goes when it holds what the change put there. False when what
// stood there could go neither back nor to the kept place (it waits in the run's aside directory, named).
bool Replay::Impl::remove_created(const Log::Place& place, const TakenHere* planned) {
  const std::optional<fs::path> anchor = at.of(place.anchor);
  if (!anchor) return true;
  auto parent = open_parent_of(*anchor, place.relative, MissingDir::Absent);
  if (!parent || !*parent) return true;
  const std::string leaf = fs::path(place.relative).filename().string();
  // Nothing there: nothing to take away (what anyone puts there after this look is theirs).
  struct stat st {};
  if (::fstatat((*parent)->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return true;
  // Where what the change put there is not known (kUnknownBytes), the take-away leaves what stands, named.
  const TakeAway away =
      take_away(place.anchor, place.relative, *anchor, (*parent)->get(), leaf, place.digest, planned);
  if (away == TakeAway::Dropped) forget_installed(*anchor, place.relative, true);
  if (away == TakeAway::Left) warnings.push_back(fmt::format("left {}: {}", (*anchor / place.relative).string(), left_why));
  return away != TakeAway::Stuck;
}

// Whether anything stands at an entry's origin now.
bool Replay::Impl::stands_at_origin(const Log::Line& line) const {
  const std::optional<fs::path> anchor = at.of(line.anchor);
  if (!anchor) return false;
  auto parent = open_parent_of(*anchor, line.relative, MissingDir::Absent);
  if (!parent || !*parent) return false;
  return !standing_at((*parent)->get(), fs::path(line.relative).filename().string()).nothing;
}

std::vector<AnchoredDir> Replay::Impl::dirs_of(const std::vector<Log::Place>& places) const {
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

Replay::Replay(const Log& log, Anchors anchors, std::vector<std::string>& warnings, Note note)
    : impl_(std::make_unique<Impl>(log, std::move(anchors), warnings, std::move(note))) {
  // Each aside directory only as the run's own: its name holds the run's token, and it is a plain directory of
  // this user's, closed to others.
  for (const auto& [id, aside] : log.asides) {
    const std::optional<fs::path> anchor = impl_->at.of(aside.anchor);
    const fs::path shown = anchor ? *anchor / aside.relative : fs::path(aside.relative);
    auto parent = anchor ? open_parent_of(*anchor, aside.relative, MissingDir::Absent)
                         : Result<std::optional<UniqueFd>>(std::optional<UniqueFd>());
    // Not there: gone (settled, or never made), unless it can't be reached now. Then what it holds is not known,
    // and the run waits.
    auto unreached = [&] {
      if (!anchor || !out_of_reach(*anchor, aside.relative)) return false;
      warnings.push_back(fmt::format("a stopped jov run waits: {} can't be reached now (the file system it is on is not "
                                     "mounted there), so what it set aside there is not known; the first changing "
                                     "command that reaches it settles the run",
                                     shown.string()));
      foreign_ = true;
      return true;
    };
    if (parent && !*parent) {
      if (!unreached()) impl_->gone.insert(id);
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
      if (!unreached()) impl_->gone.insert(id);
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
  // Their take lines written down together, then each taken away.
  const std::map<size_t, Impl::TakenHere> planned = impl_->plan_created_takes();
  for (size_t i = log.created.size(); i-- > 0;) {
    const auto found = planned.find(i);
    if (!impl_->remove_created(log.created[i], found == planned.end() ? nullptr : &found->second)) back = false;
  }
  impl_->remove_made_asides();
  for (const Log::Document& doc : log.documents)
    if (!impl_->restore_document(doc)) back = false;
  // One made to take away a document the change created.
  impl_->remove_made_asides();
  for (const CoreError& error : prune_empty_dirs(impl_->dirs_of(log.made)))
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

Replay::Returned Replay::returned() const { return impl_->returned; }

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
      // What the judge saw is not in the record: only a process holding it open for writing keeps it from the drop.
      // Such a file goes back where it stood, never over what stands there now, or else to the kept place.
      const DropOutcome dropped = drop_unheld(here.dir, here.name, std::nullopt);
      if (dropped.found == DropFound::Failed) {
        keep_as(fmt::format("jov could not delete it: {}", std::strerror(dropped.error)));
      } else if (dropped.found != DropFound::Dropped) {
        const std::string why = drop_refused_why(dropped);
        const std::optional<fs::path> anchor = impl_->at.of(line.anchor);
        auto parent = anchor ? open_parent_of(*anchor, line.relative, MissingDir::Absent)
                             : Result<std::optional<UniqueFd>>(std::optional<UniqueFd>());
        if (parent && *parent &&
            put_back_entry(here.dir, here.name, (*parent)->get(), fs::path(line.relative).filename().string()).how ==
                BackHow::Back)
          impl_->warnings.push_back(
              fmt::format("left {} in place, {}", escape_control_chars(impl_->origin(line).string()), why));
        else
          keep_as(why);
      }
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
  for (const CoreError& error : prune_empty_dirs(impl_->dirs_of(impl_->log.prune)))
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

}  // namespace jov::core::aside_detail

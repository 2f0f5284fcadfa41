// Taking away what a stopped run put at a place, the one road for a file the change created and for what stands
// where an entry goes back: moved into the run's own aside directory first (its take line in the record before it
// moves), judged there, then dropped, or put back where it stood, or kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/drop.hpp"
#include "core/base/log.hpp"
#include "core/base/run_names.hpp"
#include "core/undo/keep.hpp"
#include "core/undo/put_back.hpp"
#include "core/undo/replay_impl.hpp"
#include "core/undo/set_aside_internal.hpp"

namespace jov::core::aside_detail {

namespace fs = std::filesystem;

Replay::Impl::TakeAway Replay::Impl::take_away(const std::string& code, const std::string& relative,
                                               const fs::path& anchor, int parent, const std::string& leaf,
                                               const std::string& digest, const TakenHere* planned,
                                               bool written_meanwhile) {
  const fs::path where = anchor / relative;
  // What the run put there is not known: what stands may be the user's, written since. It stays where it is.
  if (digest == kUnknownBytes) {
    warnings.push_back(fmt::format("left {}: jov can't tell whether a stopped jov run wrote it", where.string()));
    return TakeAway::Stays;
  }
  Result<std::optional<TakenHere>> taken = std::optional<TakenHere>();
  // Where its line, written down ahead, says it goes; else (another file system after all) on a line of its own.
  int e = ENOTDIR;
  if (planned != nullptr) {
    e = ::renameat(parent, leaf.c_str(), asides.at(planned->aside).fd.get(), planned->entry.c_str()) == 0 ? 0 : errno;
    if (e == ENOENT) return TakeAway::Gone;
    if (e == 0) taken = std::optional<TakenHere>(*planned);
  }
  if (e != 0) taken = take_into_aside(code, relative, anchor, parent, leaf, digest);
  if (!taken) {
    left_why = plain(taken.error());
    return TakeAway::Left;
  }
  if (!*taken) return TakeAway::Gone;
  const OpenAside& aside = asides.at((*taken)->aside);
  const std::string& entry = (*taken)->entry;
  // Judged here, where nothing but jov reaches it by name.
  std::optional<JudgedIdentity> seen;
  bool runs = false;
  {
    UniqueFd fd(::openat(aside.fd.get(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      seen = JudgedIdentity::of(st);
      FileHasher hasher;
      auto hashed = hasher.hash_fd(fd.get(), where);
      runs = hashed && hashed->digest.hex() == digest;
    }
  }
  std::string why =
      written_meanwhile ? std::string(kWrittenWhileJovWorked) : std::string("it changed after a stopped jov run wrote it");
  if (runs) {
    const DropOutcome dropped = drop_unheld(aside.fd.get(), entry, seen);
    if (dropped.found == DropFound::Dropped) {
      JOV_LOG_INFO(kLogTarget, "took away {}, which a stopped jov run had written", where.string());
      return TakeAway::Dropped;
    }
    why = drop_refused_why(dropped);
  }
  // Not the run's to take away: back where it stood, never over what stands there since; else kept, named.
  if (put_back_entry(aside.fd.get(), entry, parent, leaf).how == BackHow::Back) {
    warnings.push_back(fmt::format("left {}: {}", where.string(), why));
    return TakeAway::Stays;
  }
  why += ", and something else stands where it was";
  auto kept = keep_user_file(aside.fd.get(), entry, where, why, before_keep((*taken)->aside, entry, why));
  if (!kept) {
    warnings.push_back(fmt::format("{}; it is kept at {}", plain(kept.error()), (aside.path / entry).string()));
    return TakeAway::Stuck;
  }
  warnings.push_back(kept_file_warning(where, *kept, why));
  return TakeAway::Stays;
}

Result<std::optional<Replay::Impl::TakenHere>> Replay::Impl::take_into_aside(const std::string& code,
                                                                             const std::string& relative,
                                                                             const fs::path& anchor, int parent,
                                                                             const std::string& leaf,
                                                                             const std::string& digest) {
  // Every take is written down before it moves; where the record can't be written, nothing is taken.
  if (!note) return fail(io_error("jov can't write down here that it takes it away"));
  // From here the change is not to stand, whatever a later look at jov.lock says: what is taken is put back or
  // kept, never dropped unjudged.
  if (!log.undo && !undo_noted) {
    JOV_TRY_VOID(note("undo"));
    undo_noted = true;
  }
  if (aside_anchor.empty())
    for (const auto& [id, named] : log.asides) aside_anchor[id] = named.anchor;
  // Into an aside directory of the run's own on its file system: one of the anchor's, else one made for it. A line
  // whose entry never moved (another file system, nothing there) is a line without its entry, passed over.
  const fs::path where = anchor / relative;
  struct Tried {
    int error = 0;
    TakenHere taken;
  };
  auto into = [&](const std::string& id) -> Result<Tried> {
    const std::string entry = fresh_entry(id);
    JOV_TRY_VOID(note(fmt::format("take {} {} {} {} {}", id, entry, code, enc(relative), digest)));
    const int e = ::renameat(parent, leaf.c_str(), asides.at(id).fd.get(), entry.c_str()) == 0 ? 0 : errno;
    return Tried{e, TakenHere{id, entry}};
  };
  auto moved = [&](const Tried& tried) -> Result<std::optional<TakenHere>> {
    if (tried.error == 0) return std::optional<TakenHere>(tried.taken);
    if (tried.error == ENOENT) return std::optional<TakenHere>();
    return fail(io_error_from_errno(tried.error, fmt::format("failed to set aside {}", where.string())));
  };
  // The anchor's own first, then any other of the run's: a rename needs only the same file system.
  for (const bool own_anchor : {true, false})
    for (const auto& [id, open] : asides) {
      if ((aside_anchor[id] == code) != own_anchor) continue;
      JOV_TRY(const Tried tried, into(id));
      if (tried.error != EXDEV) return moved(tried);
    }
  JOV_TRY(std::optional<UniqueFd> root, open_anchor_dir(anchor, MissingDir::Absent));
  if (root) {
    JOV_TRY(const std::string id, make_aside(code, root->get(), "", anchor));
    JOV_TRY(const Tried tried, into(id));
    if (tried.error != EXDEV) return moved(tried);
  }
  // A place on a file system of its own below its anchor: an aside directory beside it.
  const std::string dir = fs::path(relative).parent_path().native();
  JOV_TRY(const std::string id, make_aside(code, parent, dir, anchor / dir));
  JOV_TRY(const Tried tried, into(id));
  return moved(tried);
}

std::map<size_t, Replay::Impl::TakenHere> Replay::Impl::plan_created_takes() {
  std::map<size_t, TakenHere> planned;
  if (!note || log.created.empty()) return planned;
  if (aside_anchor.empty())
    for (const auto& [id, named] : log.asides) aside_anchor[id] = named.anchor;
  // The device of each aside directory: a file on the same one is renamed into it (a bind mount between them gives
  // EXDEV, and the file then takes the road of its own).
  std::vector<std::pair<dev_t, std::string>> devices;
  for (const auto& [id, open] : asides) {
    struct stat st {};
    if (::fstat(open.fd.get(), &st) == 0) devices.emplace_back(st.st_dev, id);
  }
  std::string lines;
  if (!log.undo && !undo_noted) lines = "undo";
  std::optional<std::pair<std::string, UniqueFd>> dir;  // the last place's directory, open
  for (size_t i = 0; i < log.created.size(); ++i) {
    const Log::Place& place = log.created[i];
    const std::optional<fs::path> anchor = at.of(place.anchor);
    if (place.digest == kUnknownBytes || !anchor) continue;
    const std::string parent_relative = fs::path(place.relative).parent_path().native();
    if (!dir || dir->first != place.anchor + "/" + parent_relative) {
      auto parent = open_parent_of(*anchor, place.relative, MissingDir::Absent);
      if (!parent || !*parent) {
        dir.reset();
        continue;
      }
      dir.emplace(place.anchor + "/" + parent_relative, std::move(**parent));
    }
    struct stat st {};
    const std::string leaf = fs::path(place.relative).filename().string();
    if (::fstatat(dir->second.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The anchor's own aside directory on its device first, else any of the run's there.
    const std::string* into = nullptr;
    for (const auto& [device, id] : devices)
      if (device == st.st_dev &&
          (into == nullptr || (aside_anchor[*into] != place.anchor && aside_anchor[id] == place.anchor)))
        into = &id;
    if (into == nullptr) continue;
    const std::string entry = fresh_entry(*into);
    if (!lines.empty()) lines.push_back('\n');
    lines += fmt::format("take {} {} {} {} {}", *into, entry, place.anchor, enc(place.relative), place.digest);
    planned.emplace(i, TakenHere{*into, entry});
  }
  if (planned.empty()) return planned;
  // One flush for them all; where it fails, each file takes the road of its own.
  if (!note(lines)) return {};
  undo_noted = true;
  return planned;
}

// Makes an aside directory of the run's own in the open directory `parent` (`below_anchor` of the anchor `code`),
// named in the record first, as the run made its own: mode 0700, holding the file named by the record's secret.
Result<std::string> Replay::Impl::make_aside(const std::string& code, int parent, const std::string& below_anchor,
                                             const fs::path& shown_parent) {
  uint64_t id = 0;
  for (const auto& [named, unused] : aside_anchor)
    if (const std::optional<uint64_t> number = jov_number(named)) id = std::max(id, *number + 1);
  const std::string name = aside_name(log.token, id);
  const std::string relative = below_anchor.empty() ? name : below_anchor + "/" + name;
  JOV_TRY_VOID(note(fmt::format("aside {} {} {}", id, code, enc(relative))));
  const fs::path shown = shown_parent / name;
  if (::mkdirat(parent, name.c_str(), 0700) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to create {}", shown.string())));
  OpenAside made;
  made.name = name;
  made.path = shown;
  made.parent = UniqueFd(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  made.fd = UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd secret;
  if (made.fd) {
    ::fchmod(made.fd.get(), 0700);
    secret = UniqueFd(::openat(made.fd.get(), secret_name(log.secret).c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (!made.parent || !made.fd || !secret) {
    const int e = errno;
    if (made.fd) ::unlinkat(made.fd.get(), secret_name(log.secret).c_str(), 0);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    return fail(io_error_from_errno(e, fmt::format("failed to create {}", shown.string())));
  }
  const std::string key = std::to_string(id);
  aside_anchor[key] = code;
  asides.emplace(key, std::move(made));
  made_here.push_back(key);
  return key;
}

// The aside directories this replay made go once they hold nothing but the record's secret, before the directories
// the change made are pruned (the host directory a first global install made, say).
void Replay::Impl::remove_made_asides() {
  for (const std::string& id : std::exchange(made_here, {})) {
    auto found = asides.find(id);
    if (found == asides.end()) continue;
    OpenAside& aside = found->second;
    auto listed = list_open_dir(aside.fd.get(), aside.path);
    if (!listed || std::ranges::any_of(*listed, [&](const ListedEntry& entry) {
          return entry.name != secret_name(log.secret);
        }))
      continue;
    ::unlinkat(aside.fd.get(), secret_name(log.secret).c_str(), 0);
    if (remove_aside_dir(aside.parent.get(), aside.name)) asides.erase(found);
  }
}

// A number of an entry of the aside directory that neither the record nor the directory holds.
std::string Replay::Impl::fresh_entry(const std::string& aside_id) {
  auto [next, fresh] = next_entry.try_emplace(aside_id, 0);
  if (fresh) {
    auto after = [&](const std::string& aside, const std::string& entry) {
      if (aside != aside_id) return;
      const auto split = split_whole_entry(entry);
      if (const std::optional<uint64_t> number = jov_number(split ? split->first : entry))
        next->second = std::max(next->second, *number + 1);
    };
    for (const Log::Line& line : log.taken) after(line.aside, line.entry);
    for (const Log::Line& line : log.kept) after(line.aside, line.entry);
    for (const Log::Whole& whole : log.wholes) after(whole.aside, whole.entry);
    for (const Log::KeptAt& kept : log.kept_at) after(kept.aside, kept.entry);
  }
  const int dir = asides.at(aside_id).fd.get();
  struct stat st {};
  std::string name;
  do name = std::to_string(next->second++);
  while (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
  return name;
}

}  // namespace jov::core::aside_detail

/*
 * Moves the files a change replaces into private aside directories and writes each step to a
 * record that is flushed before the step it names, so a killed run leaves enough for a later run
 * to settle. Aside directories are made inside each origin's anchor, or beside the origin when a
 * rename crosses file systems. Entries inside them are numbered per directory. put_back renames
 * the entries back and removes the record only when all of them returned. drop deletes the
 * entries, prunes emptied directories and removes the record last. keep_copies hard-links files,
 * and restore_kept puts a link back only where its origin is gone.
 */
#include "core/base/set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/process_lock.hpp"
#include "core/base/run_names.hpp"
#include "core/base/set_aside_internal.hpp"

namespace jov::core {

namespace fs = std::filesystem;
using namespace aside_detail;

// One aside directory, held open together with its parent so moves go through descriptors. id is
// its index in dirs_ and its number in record lines. next is the name the next entry gets.
// parent_dev and parent_ino identify the directory it was made in, which aside_beside matches to
// reuse it.
struct SetAside::AsideDir {
  fs::path path;    // absolute
  fs::path shown;   // as its anchor was given, for messages
  fs::path anchor;  // the anchor whose entries it takes; for one made beside an origin, that origin's anchor
  std::string anchor_text;  // the anchor as the record names it
  UniqueFd parent;
  UniqueFd fd;
  std::string name;
  size_t id = 0;
  uint64_t next = 0;
  bool beside = false;  // made beside an origin on a file system of its own
  dev_t parent_dev = 0;
  ino_t parent_ino = 0;
};

// Uses an empty key, and the digest of record_before as the key before.
SetAside::SetAside(const fs::path& record, const std::optional<std::string>& record_before)
    : SetAside(record, record_before, std::string(), digest_or_none(record_before)) {}

SetAside::SetAside(const fs::path& record, const std::optional<std::string>& record_before, std::string key,
                   std::string key_before) {
  std::error_code ec;
  // When the working directory can't be read, the record names the project ".".
  fs::path project = fs::current_path(ec);
  record_.add(std::string(kRecordHead));
  record_.add(fmt::format("project {}", enc(ec ? "." : project.native())));
  record_.add(fmt::format("judge {} {}", enc(absolute_or_same(record).native()), enc(key)));
  record_.add(fmt::format("before {} {}", enc(key_before), digest_or_none(record_before)));
}

SetAside::~SetAside() = default;

// An empty anchor means the current directory.
std::string SetAside::absolute_anchor(const fs::path& anchor) const {
  return enc(absolute_or_same(anchor.empty() ? fs::path(".") : anchor).native());
}

Result<size_t> SetAside::make_aside(int parent, const fs::path& parent_path, const fs::path& anchor) {
  // Shared by every SetAside in the process, so pid plus counter never repeats within one process.
  static std::atomic<uint64_t> counter{0};
  struct stat parent_st {};
  if (::fstat(parent, &parent_st) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", parent_path.string())));
  for (;;) {
    std::string name = fmt::format("{}{}-{}", kAsidePrefix, ::getpid(), counter++);
    const fs::path path = absolute_or_same(parent_path) / name;
    // Named in the record, on the disk, before it is made: a kill right after leaves an empty directory that the
    // run settling the record removes.
    record_.add(fmt::format("making {}", enc(path.native())));
    JOV_TRY_VOID(record_.flush());
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
      // A name left by an earlier process with the same pid is skipped by retrying with the next
      // counter value. Each retry writes its own "making" line.
      if (errno == EEXIST) continue;
      return fail(io_error_from_errno(errno, fmt::format("failed to create {}", path.string())));
    }
    auto made = std::make_unique<AsideDir>();
    made->path = path;
    made->shown = parent_path / name;
    made->anchor = anchor;
    made->anchor_text = absolute_anchor(anchor);
    made->name = name;
    made->id = dirs_.size();
    made->parent_dev = parent_st.st_dev;
    made->parent_ino = parent_st.st_ino;
    // The parent is duplicated so the aside directory keeps it after the caller closes its own
    // descriptor.
    made->parent = UniqueFd(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
    made->fd = UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!made->parent || !made->fd || ::fstat(made->fd.get(), &st) != 0) {
      // errno is saved before unlinkat can overwrite it. The just-made empty directory is then
      // removed.
      const int e = errno;
      ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
      return fail(io_error_from_errno(e, fmt::format("failed to create {}", path.string())));
    }
    // Named in the record, with what it is, before anything moves into it.
    record_.add(fmt::format("aside {} {} {} {}", made->id, enc(path.native()), static_cast<uint64_t>(st.st_dev),
                            static_cast<uint64_t>(st.st_ino)));
    JOV_LOG_DEBUG(kLogTarget, "setting aside what the change replaces in {}", path.string());
    dirs_.push_back(std::move(made));
    // This index equals made->id, because id was taken from dirs_.size() before the push.
    return dirs_.size() - 1;
  }
}

// Reuses this anchor's own aside directory, skipping those made beside origins. Otherwise it
// creates the anchor if needed and makes one.
Result<size_t> SetAside::aside_in_anchor(const fs::path& anchor) {
  for (size_t i = 0; i < dirs_.size(); ++i)
    if (!dirs_[i]->beside && dirs_[i]->anchor == anchor) return i;
  JOV_TRY(std::optional<UniqueFd> opened, open_anchor_dir(anchor, MissingDir::Create));
  if (!opened) return fail(io_error(fmt::format("failed to create {}", anchor.string())));
  return make_aside(opened->get(), anchor, anchor);
}

Result<size_t> SetAside::aside_beside(int dir, const AnchoredPath& origin) {
  struct stat st {};
  if (::fstat(dir, &st) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", origin.location().string())));
  // Matched by the device and inode of the origin's directory, so one beside directory serves all
  // origins in that directory.
  for (size_t i = 0; i < dirs_.size(); ++i)
    if (dirs_[i]->beside && dirs_[i]->parent_dev == st.st_dev && dirs_[i]->parent_ino == st.st_ino) return i;
  fs::path parent_path = origin.anchor;
  for (const std::string& piece : origin.dirs) parent_path /= piece;
  JOV_TRY(const size_t made, make_aside(dir, parent_path, origin.anchor));
  dirs_[made]->beside = true;
  return made;
}

// Returns false, with nothing recorded, when the origin is missing, is a directory, or vanishes
// before the move.
Result<bool> SetAside::take(int dir, const std::string& leaf, const AnchoredPath& origin) {
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", origin.location().string())));
  }
  if (S_ISDIR(st.st_mode)) return false;
  JOV_TRY(std::optional<Entry> entry, move_aside(dir, leaf, origin, Move::Rename));
  if (!entry) return false;
  JOV_LOG_DEBUG(kLogTarget, "set aside {} as {}", origin.location().string(),
                (dirs_[entry->dir]->shown / entry->name).string());
  entries_.push_back(std::move(*entry));
  return true;
}

Result<std::optional<SetAside::Entry>> SetAside::move_aside(int dir, const std::string& leaf,
                                                            const AnchoredPath& origin, Move how) {
  // Rename moves the origin away, while Link leaves it in place and keeps a hard link. The record
  // line says "take" or "keep" to match.
  const char* line = how == Move::Rename ? "take" : "keep";
  JOV_TRY(size_t index, aside_in_anchor(origin.anchor));
  const std::string relative = relative_origin(origin.dirs, leaf);
  std::optional<std::pair<size_t, std::string>> planned;
  if (how == Move::Rename)
    if (auto found = planned_.find(origin.location().native()); found != planned_.end()) {
      planned = std::move(found->second);
      planned_.erase(found);
    }
  // The first attempt goes to the anchor's aside directory. A second attempt happens only after
  // EXDEV, into a directory beside the origin. A second EXDEV, or any other error, ends in
  // failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string name;
    if (planned && attempt == 0) {
      // Its line is on the disk already.
      index = planned->first;
      name = planned->second;
    } else {
      AsideDir& aside = *dirs_[index];
      // Names run "0", "1", "2", ... per directory, all numbers as jov_number reads them, which
      // drop relies on.
      name = std::to_string(aside.next++);
      // On the disk before it moves: a kill or a power loss between the two leaves a line without its entry, never
      // an entry without its origin.
      record_.add(fmt::format("{} {} {} {} {}", line, aside.id, name, aside.anchor_text, enc(relative)));
      JOV_TRY_VOID(record_.flush());
    }
    AsideDir& aside = *dirs_[index];
    const int moved = how == Move::Rename ? ::renameat(dir, leaf.c_str(), aside.fd.get(), name.c_str())
                                          : ::linkat(dir, leaf.c_str(), aside.fd.get(), name.c_str(), 0);
    if (moved == 0) return std::optional<Entry>(Entry{origin, index, std::move(name)});
    // The origin went away meanwhile: nothing moved, and its record line stays without an entry.
    if (errno == ENOENT) return std::optional<Entry>();
    // An origin on a file system of its own: its entry goes to an aside directory beside it.
    if (errno == EXDEV && !aside.beside) {
      // The planned name is not reused in the beside directory. Attempt 1 writes a fresh line
      // there.
      JOV_TRY(index, aside_beside(dir, origin));
      continue;
    }
    break;
  }
  return fail(io_error_from_errno(errno, fmt::format("failed to {} {}",
                                                     how == Move::Rename ? "set aside" : "keep a copy of",
                                                     origin.location().string())));
}

// Writes one take line per origin and flushes once for the whole batch. Each chosen name is
// remembered under the origin's location text for a later take of that origin.
Result<void> SetAside::plan(const std::vector<AnchoredPath>& origins) {
  if (origins.empty()) return {};
  for (const AnchoredPath& origin : origins) {
    JOV_TRY(const size_t index, aside_in_anchor(origin.anchor));
    AsideDir& aside = *dirs_[index];
    std::string name = std::to_string(aside.next++);
    record_.add(fmt::format("take {} {} {} {}", aside.id, name, aside.anchor_text,
                            enc(relative_origin(origin.dirs, origin.leaf))));
    planned_[origin.location().native()] = {index, std::move(name)};
  }
  return record_.flush();
}

Result<bool> SetAside::take(const AnchoredPath& origin) {
  JOV_TRY(std::optional<UniqueFd> parent, open_anchored_parent(origin, MissingDir::Absent, "set aside"));
  // No parent directory means nothing to set aside.
  if (!parent) return false;
  return take(parent->get(), origin.leaf, origin);
}

void SetAside::prune_on_drop(const fs::path& anchor, std::vector<std::string> dirs) {
  // The line is only added here; the directory is pruned by drop.
  record_.add(fmt::format("prune {} {}", absolute_anchor(anchor), enc(relative_dir(dirs))));
  prune_.push_back(AnchoredDir{anchor, std::move(dirs)});
}

void SetAside::made_dirs(const std::vector<AnchoredDir>& dirs) {
  for (const AnchoredDir& dir : dirs)
    if (!dir.dirs.empty()) record_.add(fmt::format("made {} {}", absolute_anchor(dir.anchor), enc(relative_dir(dir.dirs))));
}

Result<void> SetAside::intend_host_uninstall(const fs::path& host_dir, std::string_view name,
                                             std::string_view reference) {
  // Flushed at once, unlike the prune and made lines.
  record_.add(fmt::format("uninstall {} {} {}", absolute_anchor(host_dir), enc(name), enc(reference)));
  return record_.flush();
}

Result<void> SetAside::keep_copies(const std::vector<AnchoredPath>& files) {
  for (const AnchoredPath& file : files) {
    JOV_TRY(std::optional<UniqueFd> parent, open_anchored_parent(file, MissingDir::Absent, "keep"));
    // A file whose directory is missing is skipped, with no link and no line.
    if (!parent) continue;
    JOV_TRY(std::optional<Entry> entry, move_aside(parent->get(), file.leaf, file, Move::Link));
    if (entry) kept_.push_back(std::move(*entry));
  }
  return {};
}

// Each kept link is renamed back only when its origin name is now absent. Otherwise the link is
// unlinked, including when the parent can't be opened. Every entry is handled, and the first error
// is returned.
Result<void> SetAside::restore_kept() {
  std::optional<CoreError> first;
  for (const Entry& entry : kept_) {
    AsideDir& aside = *dirs_[entry.dir];
    auto parent = open_anchored_parent(entry.origin, MissingDir::Create, "restore");
    struct stat st {};
    if (parent && *parent && ::fstatat((*parent)->get(), entry.origin.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      if (::renameat(aside.fd.get(), entry.name.c_str(), (*parent)->get(), entry.origin.leaf.c_str()) != 0 && !first)
        first = io_error_from_errno(errno, fmt::format("failed to put back {}", entry.origin.location().string()));
      continue;
    }
    if (!parent && !first) first = parent.error();
    ::unlinkat(aside.fd.get(), entry.name.c_str(), 0);
  }
  kept_.clear();
  if (first) return fail(*first);
  return {};
}

Result<void> SetAside::commit(std::string_view record_after) {
  const std::string digest = sha256_hex(record_after);
  return commit(record_after, digest, false);
}

// claims_follow forces the closing lines even when nothing was made. The "claims" line comes
// before "after".
Result<void> SetAside::commit(std::string_view record_after, std::string key_after, bool claims_follow) {
  // Nothing set aside and nothing left to finish: a kill leaves nothing for the next run to settle.
  if (!record_.made() && !claims_follow) return {};
  if (claims_follow) record_.add("claims");
  record_.add(fmt::format("after {} {}", enc(key_after), sha256_hex(record_after)));
  return record_.flush();
}

Result<void> SetAside::begin_take_back() {
  // The "undo" line is written at most once, and only for a record that was made.
  if (marked_ || !record_.made()) return {};
  marked_ = true;
  record_.add("undo");
  return record_.flush();
}

std::vector<CoreError> SetAside::put_back() {
  std::vector<CoreError> errors;
  if (auto marked = begin_take_back(); !marked) errors.push_back(std::move(marked.error()));
  bool all_back = true;
  // Reverse order matters because renameat replaces its target. If an origin was taken as "0",
  // then made again and taken as "1", "1" goes back first and "0", the older file, ends up in
  // place.
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    AsideDir& aside = *dirs_[entry->dir];
    const fs::path kept_at = aside.shown / entry->name;
    // Creates missing parents of the origin so the entry can return.
    auto parent = open_anchored_parent(entry->origin, MissingDir::Create, "restore");
    if (!parent) {
      errors.push_back(io_error(fmt::format("{}; it is kept at {}", parent.error().message(), kept_at.string())));
      all_back = false;
      continue;
    }
    if (!*parent ||
        ::renameat(aside.fd.get(), entry->name.c_str(), (*parent)->get(), entry->origin.leaf.c_str()) != 0) {
      // A parent that came back absent is reported as ENOENT.
      const int e = *parent ? errno : ENOENT;
      errors.push_back(io_error(fmt::format("failed to put back {}: {}; it is kept at {}",
                                            entry->origin.location().string(), std::strerror(e),
                                            kept_at.string())));
      all_back = false;
      continue;
    }
    JOV_LOG_DEBUG(kLogTarget, "put back {}", entry->origin.location().string());
  }
  entries_.clear();
  // Kept links are discarded here, not restored.
  for (const Entry& entry : kept_) ::unlinkat(dirs_[entry.dir]->fd.get(), entry.name.c_str(), 0);
  kept_.clear();
  // What could not go back stays, and so does the record that names it, for the next run.
  if (all_back) {
    bool gone = true;
    for (const auto& aside : dirs_)
      if (!remove_aside_dir(aside->parent.get(), aside->name)) gone = false;
    if (gone) record_.remove();
  }
  // In-memory state is cleared either way; what remains on disk is named by the record.
  dirs_.clear();
  prune_.clear();
  return errors;
}

void SetAside::drop() {
  bool gone = true;
  for (const auto& aside : dirs_) {
    if (auto listed = list_open_dir(aside->fd.get(), aside->path))
      for (const ListedEntry& entry : *listed)
        if (jov_number(entry.name)) ::unlinkat(aside->fd.get(), entry.name.c_str(), 0);
    if (!remove_aside_dir(aside->parent.get(), aside->name)) {
      JOV_LOG_WARN(kLogTarget, "could not remove {}", aside->path.string());
      gone = false;
    }
  }
  entries_.clear();
  kept_.clear();
  dirs_.clear();
  // The prune list is taken, leaving prune_ empty.
  std::vector<CoreError> errors = remove_empty_dirs(std::exchange(prune_, {}));
  for (const CoreError& error : errors) JOV_LOG_WARN(kLogTarget, "{}", error.message());
  // The record goes last: a kill before leaves it, and the next run finishes the drop.
  if (gone) record_.remove();
}

std::vector<CoreError> remove_empty_dirs(std::vector<AnchoredDir> dirs) {
  // Deepest first, so a child such as {a, b} is tried before {a}. The total order also makes
  // duplicates adjacent for unique.
  std::sort(dirs.begin(), dirs.end(), [](const AnchoredDir& a, const AnchoredDir& b) {
    if (a.dirs.size() != b.dirs.size()) return a.dirs.size() > b.dirs.size();
    if (a.anchor != b.anchor) return a.anchor < b.anchor;
    return a.dirs < b.dirs;
  });
  dirs.erase(std::unique(dirs.begin(), dirs.end(),
                         [](const AnchoredDir& a, const AnchoredDir& b) {
                           return a.anchor == b.anchor && a.dirs == b.dirs;
                         }),
             dirs.end());
  std::vector<CoreError> errors;
  for (const AnchoredDir& dir : dirs) {
    if (dir.dirs.empty()) continue;  // the anchor itself is never removed here
    // The last component becomes the leaf so its parent can be opened; {a, b} opens a and prunes b
    // there.
    const AnchoredPath as_leaf{dir.anchor, {dir.dirs.begin(), dir.dirs.end() - 1}, dir.dirs.back()};
    auto parent = open_anchored_parent(as_leaf, MissingDir::Absent, "remove");
    if (!parent) {
      errors.push_back(std::move(parent.error()));
      continue;
    }
    // A missing parent means the directory is gone already.
    if (!*parent) continue;
    // As every pruning: a mount point stays silently, a directory in use with a warning.
    auto pruned = prune_empty_dir_at((*parent)->get(), as_leaf.leaf, dir.path());
    if (!pruned) errors.push_back(std::move(pruned.error()));
    else if (*pruned == PrunedDir::Removed) JOV_LOG_INFO(kLogTarget, "removed directory {}", dir.path().string());
  }
  return errors;
}

}  // namespace jov::core

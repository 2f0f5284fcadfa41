#include "core/process/process_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/process/held_locks.hpp"
#include "core/process/interrupt.hpp"
#include "core/process/process.hpp"
#include "core/process/process_family.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

// A holder removes the file before letting go, so a waiter may wake on a file that is gone and start over. Each
// start over means another process held the lock meanwhile: only a file that keeps being replaced by something
// other than jov ends this.
constexpr int kMaxAttempts = 1000;
// How often a wait for the lock looks whether a signal arrived.
constexpr std::chrono::milliseconds kLockTick{100};
// How many ticks pass between two looks at who holds the lock and at what stopped runs left running.
constexpr int kTicksPerLook = 10;

// Waits for the lock, blocked in the kernel as a waiter; a tick breaks the wait off to look at a recorded signal
// (where signals are recorded, the wait then ends with `Interrupted`) and, now and then, at what holds the lock,
// as `wait` asks.
Result<void> wait_for_lock(int fd, const fs::path& shown, const LockWait& wait) {
  std::optional<interrupt::Ticks> ticks;
  if (interrupt::installed() || wait.look || wait.say) ticks.emplace(kLockTick);
  std::optional<std::string> told;  // who holds it, as `say` was last told
  for (int tick = 0;; ++tick) {
    JOV_TRY_VOID(interrupt::check());
    if (tick % kTicksPerLook == 0) {
      if (wait.look) {
        JOV_TRY_VOID(wait.look());
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
      }
      if (wait.say) {
        const LockHolders holders = lock_holders(fd);
        // Let go of while it was looked for.
        if (!holders.jov && holders.others.empty() && holders.left.empty() && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
          return {};
        std::string who = holders.key();
        if (told != who) wait.say(shown, holders);
        told = std::move(who);
      }
    }
    if (::flock(fd, LOCK_EX) == 0) return {};
    if (errno != EINTR) return fail(io_error_from_errno(errno, fmt::format("failed to lock {}", shown.string())));
  }
}

}  // namespace

std::string LockHolders::key() const {
  std::string who = jov ? "jov" : "";
  for (const Holder& h : others) who += fmt::format(" {}", h.pid);
  if (!left.empty()) who += fmt::format(" left by {}:", left_by);
  for (const Holder& h : left) who += fmt::format(" {}", h.pid);
  return who;
}

LockHolders lock_holders(int fd) {
  LockHolders out;
  struct stat lock {};
  if (::fstat(fd, &lock) != 0) return out;
  const std::vector<HeldLock> held = held_flocks({file_id(lock)});
  if (held.empty()) return out;
  // A holder is jov's when it runs jov or descends from a jov that runs: its children and what they started.
  std::unordered_map<pid_t, pid_t> parents;
  std::unordered_set<pid_t> running;
  for (const ProcessEntry& p : all_processes()) {
    parents.emplace(p.pid, p.parent);
    if (!p.ended) running.insert(p.pid);
  }
  std::unordered_set<pid_t> holding;
  for (const HeldLock& h : held) holding.insert(h.holder);
  std::unordered_set<pid_t> left_by;
  for (const HeldLock& h : held) {
    const pid_t holder = h.holder;
    // Ended since it was seen: it holds nothing any more.
    if (!running.contains(holder)) continue;
    bool jov = false;
    pid_t at = holder;
    for (int depth = 0; depth < 256 && at > 1 && !jov; ++depth) {
      jov = runs_jov(at);
      const auto up = parents.find(at);
      if (up == parents.end()) break;
      at = up->second;
    }
    if (jov) {
      out.jov = true;
      continue;
    }
    // Named by the topmost of them: what a holder started holds the lock with it (it inherited the open file).
    const auto up = parents.find(holder);
    if (up != parents.end() && holding.contains(up->second)) continue;
    // The process that took it has ended: it runs no more, or holds the lock no more (its pid went to another
    // process since; the one that took the lock holds it as long as it runs).
    const bool taker_gone = h.taker == 0 || !running.contains(h.taker) || !holding.contains(h.taker);
    if (taker_gone) {
      out.left.push_back({holder, process_command(holder)});
      left_by.insert(h.taker);
    } else {
      out.others.push_back({holder, process_command(holder)});
    }
  }
  if (left_by.size() == 1) out.left_by = *left_by.begin();
  return out;
}

ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::move(other.dir_);
    file_ = std::move(other.file_);
    name_ = std::move(other.name_);
    dir_path_ = std::move(other.dir_path_);
    created_dir_ = std::exchange(other.created_dir_, false);
  }
  return *this;
}

Result<std::optional<ProcessLock>> ProcessLock::take(const fs::path& dir, std::string_view name,
                                                     const OnWait* on_wait) {
  const fs::path shown = (dir.empty() || dir == ".") ? fs::path(name) : dir / name;
  const std::string leaf(name);
  bool created_dir = false;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    JOV_TRY(std::optional<UniqueFd> dir_fd, open_anchor_dir(dir, MissingDir::Absent));
    if (!dir_fd) {
      // No process can hold a lock in a directory that is not there.
      if (on_wait == nullptr) return std::optional<ProcessLock>(ProcessLock());
      JOV_TRY(dir_fd, open_anchor_dir(dir, MissingDir::Create));
      if (!dir_fd) return fail(io_error(fmt::format("failed to create {}", dir.string())));
      created_dir = true;
    }

    UniqueFd file(
        ::openat(dir_fd->get(), leaf.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!file) {
      // The directory was removed by the holder that let go just now.
      if (errno == ENOENT) continue;
      if (errno == ELOOP)
        return fail(io_error(fmt::format("refusing to lock {}: it is a symbolic link", shown.string())));
      return fail(io_error_from_errno(errno, fmt::format("failed to open {}", shown.string())));
    }
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0)
      return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", shown.string())));
    if (!S_ISREG(opened.st_mode))
      return fail(io_error(fmt::format("refusing to lock {}: it is not a regular file", shown.string())));

    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        return fail(io_error_from_errno(errno, fmt::format("failed to lock {}", shown.string())));
      if (on_wait == nullptr) return std::optional<ProcessLock>();
      JOV_TRY_VOID(wait_for_lock(file.get(), shown, *on_wait));
    }

    // The lock counts only when the name still leads to the file that was locked.
    struct stat now {};
    if (::fstatat(dir_fd->get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, opened)) continue;

    ProcessLock lock;
    lock.dir_ = std::move(*dir_fd);
    lock.file_ = std::move(file);
    lock.name_ = leaf;
    lock.dir_path_ = dir;
    lock.created_dir_ = created_dir;
    inherit_in_children(lock.file_.get());
    return std::optional<ProcessLock>(std::move(lock));
  }
  return fail(io_error(fmt::format("failed to lock {}: it keeps being replaced", shown.string())));
}

Result<ProcessLock> ProcessLock::acquire(const fs::path& dir, std::string_view name, const OnWait& on_wait) {
  JOV_TRY(std::optional<ProcessLock> lock, take(dir, name, &on_wait));
  return std::move(*lock);
}

Result<ProcessLock> ProcessLock::acquire_maybe_missing(const fs::path& dir, std::string_view name,
                                                      const OnWait& on_wait) {
  const fs::path shown = dir / name;
  const fs::path parent = dir.parent_path().empty() ? fs::path(".") : dir.parent_path();
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // The nearest directory on the way that is there: the parent, or one further up when the home directory itself
    // is missing (a service account's). Nothing is made for the lock.
    fs::path near = parent;
    UniqueFd held(::open(near.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (!held) {
      const fs::path up = near.parent_path().empty() ? fs::path(".") : near.parent_path();
      // None on the way can be opened (or a file stands on it): the directory can't be there, nor be made by this
      // run, so no process holds a lock in it.
      if (errno != ENOENT || up == near) return ProcessLock();
      near = up;
      held = UniqueFd(::open(near.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        return fail(io_error_from_errno(errno, fmt::format("failed to lock {}", shown.string())));
      JOV_TRY_VOID(wait_for_lock(held.get(), shown, on_wait));
    }
    if (near == parent) {
      JOV_TRY(std::optional<UniqueFd> there, open_anchor_dir(dir, MissingDir::Absent));
      if (there) {
        // The parent's lock goes when this returns, once the directory's own is held.
        return acquire(dir, name, on_wait);
      }
    } else {
      // A directory between was made meanwhile: every run takes the nearest one there, so this one starts over.
      fs::path below = near;
      const fs::path rest = parent.lexically_relative(near);
      if (!rest.empty() && rest != ".") below /= *rest.begin();
      struct stat st {};
      if (::lstat(below.c_str(), &st) == 0) continue;
    }
    // A run that makes the directory and leaves it empty takes it away again on release, as acquire() does.
    ProcessLock lock;
    lock.file_ = std::move(held);
    lock.dir_path_ = dir;
    lock.created_dir_ = true;
    inherit_in_children(lock.file_.get());
    return lock;
  }
  return fail(io_error(fmt::format("failed to lock {}: the directories on its way keep changing", shown.string())));
}

Result<std::optional<ProcessLock>> ProcessLock::try_acquire(const fs::path& dir, std::string_view name) {
  return take(dir, name, nullptr);
}

void ProcessLock::release() {
  if (!file_) return;
  stop_inheriting(file_.get());
  if (name_.empty()) {  // the lock held on a directory on the way to one that was not there
    if (created_dir_) ::rmdir(dir_path_.c_str());
    // Let go for the children that share it too (what the host CLI left running in the background).
    ::flock(file_.get(), LOCK_UN);
    file_ = UniqueFd();
    created_dir_ = false;
    return;
  }
  // Removed while still held, so that no other process can lock this file after it is gone from its name.
  struct stat held {};
  struct stat now {};
  if (::fstat(file_.get(), &held) == 0 && ::fstatat(dir_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(held, now))
    ::unlinkat(dir_.get(), name_.c_str(), 0);
  if (created_dir_) ::rmdir(dir_path_.c_str());
  ::flock(file_.get(), LOCK_UN);
  file_ = UniqueFd();
  dir_ = UniqueFd();
  created_dir_ = false;
}

}  // namespace jov::core

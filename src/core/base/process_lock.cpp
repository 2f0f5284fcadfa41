#include "core/base/process_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/base/interrupt.hpp"
#include "core/base/process.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

// A holder removes the file before letting go, so a waiter may wake on a file that is gone and start over. Each
// start over means another process held the lock meanwhile: only a file that keeps being replaced by something
// other than jov ends this.
constexpr int kMaxAttempts = 1000;
// How often a wait for the lock looks whether a signal arrived.
constexpr std::chrono::milliseconds kLockTick{100};

// Waits for the lock, blocked in the kernel as a waiter. Where a signal is recorded rather than ending the process,
// the wait ends with `Interrupted` once one arrives: a tick breaks the wait off to look.
Result<void> flock_blocking(int fd, const fs::path& shown) {
  std::optional<interrupt::Ticks> ticks;
  if (interrupt::installed()) ticks.emplace(kLockTick);
  for (;;) {
    JOV_TRY_VOID(interrupt::check());
    if (::flock(fd, LOCK_EX) == 0) return {};
    if (errno != EINTR) return fail(io_error_from_errno(errno, fmt::format("failed to lock {}", shown.string())));
  }
}

}  // namespace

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
  bool waited = false;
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
      if (!waited && *on_wait) (*on_wait)(shown);
      waited = true;
      JOV_TRY_VOID(flock_blocking(file.get(), shown));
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
                                                      const std::function<void(const fs::path&)>& on_wait) {
  const fs::path shown = dir / name;
  const fs::path parent = dir.parent_path().empty() ? fs::path(".") : dir.parent_path();
  bool said = false;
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
      if (!said && on_wait) on_wait(shown);
      said = true;
      JOV_TRY_VOID(flock_blocking(held.get(), shown));
    }
    if (near == parent) {
      JOV_TRY(std::optional<UniqueFd> there, open_anchor_dir(dir, MissingDir::Absent));
      if (there) {
        // The parent's lock goes when this returns, once the directory's own is held.
        return acquire(dir, name, [&](const fs::path& path) {
          if (!said && on_wait) on_wait(path);
        });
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

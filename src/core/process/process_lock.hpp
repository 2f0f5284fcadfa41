// One changing jov process at a time: an exclusive advisory lock (flock) on a lock file in the project directory
// or in the host directory, held for the whole run of a command that changes the disk.
//
// The children jov starts while a lock is held inherit it (process.hpp), so that a run killed while they run is
// still locked until they end; release() lets it go for them too. A wait for the lock can end what holds it (the
// command's wait ends what stopped runs started, started_processes.hpp: a helper that keeps a killed run's lock
// among them) and says who holds it: another jov, or processes that are not jov's, named, those that hold it for a
// process that took it and has ended apart from the others (held_locks.hpp).
//
// The lock file exists only while it is held: its holder removes it before letting go, so nothing is left in a
// project that its users would commit. A process that waited on a file that was removed meanwhile finds that the
// name no longer leads to the file it locked, and starts over with the file that stands there now; so at any time
// at most one process holds the lock on the file the name leads to.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"

namespace jov::core {

inline constexpr std::string_view kProjectLockFile = ".jov-project.lock";
inline constexpr std::string_view kHostLockFile = ".jov-host.lock";

// Who holds a lock, as /proc shows it to this user.
struct LockHolders {
  struct Holder {
    pid_t pid = 0;
    std::string command;  // raw bytes, to be escaped where shown
  };
  // A jov process holds it, or a process that descends from one.
  bool jov = false;
  // The processes that hold it and are not jov's (neither a jov nor started by one that still runs), while the process
  // that took it runs, each the topmost of those that hold it: what it started holds it with it.
  std::vector<Holder> others;
  // The processes that hold it for a process that took it and has ended (they inherited it from that one), each the
  // topmost of those that hold it: what a stopped jov run left running that could not be ended, or what another
  // program left.
  std::vector<Holder> left;
  // The process that took the lock that `left` hold, when the kernel names one and it is the same for all; else 0.
  pid_t left_by = 0;

  // Who holds it, in a few words that change when that changes (another jov, which processes that are not jov's).
  std::string key() const;
};

// The processes that hold the lock on the file `fd` is open on (flock's lock belongs to the open file, which a
// process shares with the children that inherit it): their /proc entries that show the lock. Nothing where /proc
// shows another pid namespace.
LockHolders lock_holders(int fd);

// What a wait for a lock does besides waiting.
struct LockWait {
  // Called when the wait begins and again about every second while it lasts, before who holds the lock is looked
  // at: it may end what holds it (what stopped runs started). A failure ends the wait.
  std::function<Result<void>()> look;
  // Told who holds the lock, with the lock file's path, when the wait begins and again when that changes.
  std::function<void(const std::filesystem::path&, const LockHolders&)> say;
};

class ProcessLock {
 public:
  using OnWait = LockWait;

  ProcessLock() = default;
  ProcessLock(ProcessLock&&) noexcept = default;
  ProcessLock& operator=(ProcessLock&& other) noexcept;
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;
  ~ProcessLock() { release(); }

  // Takes the exclusive lock on the file `name` in `dir`. A missing directory is created, and removed again on
  // release when it is empty then. The file is created when missing; a symbolic link or anything but a regular
  // file at its place is refused with an error naming it. When another process holds the lock, the call blocks until
  // the lock is free, doing what `on_wait` asks meanwhile.
  static Result<ProcessLock> acquire(const std::filesystem::path& dir, std::string_view name, const OnWait& on_wait);

  // The lock of a directory that may not be there yet (the host directory), made nowhere: the lock on its parent
  // directory is taken first; when the directory is not there, that lock is the lock (held until release, so that
  // a run that makes the directory meanwhile still holds it), else the directory's own lock file is taken as
  // acquire() takes it and the parent's lock let go. Every run takes them in that order, so at most one holds
  // either form. When the parent is missing too (a home directory that is not there), the nearest directory on the
  // way that is there is the lock; when none on the way can be opened, the lock holds nothing, since the directory
  // can be neither there nor made.
  static Result<ProcessLock> acquire_maybe_missing(const std::filesystem::path& dir, std::string_view name,
                                                   const OnWait& on_wait);

  // Takes the lock as acquire() does, without waiting: none while another process holds it. A directory that is not
  // there is not made, and gives a lock that holds nothing: no process can hold a lock in it.
  static Result<std::optional<ProcessLock>> try_acquire(const std::filesystem::path& dir, std::string_view name);

  // Removes the lock file (and the directory this lock created, when empty) and lets the lock go. Nothing when
  // the lock is not held.
  void release();

  bool held() const { return static_cast<bool>(file_); }

 private:
  // acquire() and try_acquire(): with no `on_wait`, nothing waits and a missing directory is not made.
  static Result<std::optional<ProcessLock>> take(const std::filesystem::path& dir, std::string_view name,
                                                 const OnWait* on_wait);

  UniqueFd dir_;
  UniqueFd file_;
  std::string name_;
  std::filesystem::path dir_path_;
  bool created_dir_ = false;
};

}  // namespace jov::core

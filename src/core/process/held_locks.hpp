// Who holds a flock, as /proc shows it. A flock belongs to the open file, which every process that inherited the
// descriptor shares: each of them holds the lock, and the `lock:` line of its /proc/PID/fdinfo names the process that
// took it, whether that one still runs or not. So a process that a run started holds the run's lock under the run's
// pid, whenever it started and wherever it moved (a session of its own, the system as its parent).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

namespace jov::core {

// A file, by device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

inline FileId file_id(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

struct HeldLock {
  pid_t holder = 0;
  FileId file;
  // The process that took the lock, as the kernel names it: a pid that may have ended (and then may have gone to
  // another process since), or 0 where the kernel can't name it here (it has ended and its pid is free, seen from a
  // pid namespace below the system's).
  pid_t taker = 0;
};

// The process that took the flock an open file holds, from the text of its fdinfo; none when it holds none.
std::optional<pid_t> flock_taker(std::string_view fdinfo);

// Every process of this user (this one aside) with an open file on one of `files` that holds a flock on it: one entry
// per process and file. Nothing where /proc shows another pid namespace.
std::vector<HeldLock> held_flocks(const std::vector<FileId>& files);

}  // namespace jov::core

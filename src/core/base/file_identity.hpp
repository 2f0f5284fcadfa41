// What identifies a file's state without reading it: the look that the judge of a drop checks again before it
// deletes, and that this machine's record of what jov installed keeps beside each digest.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>

namespace jov::core {

// A time as nanoseconds since the epoch.
inline int64_t time_ns(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Its device, inode, size, and modification and change times: as few bytes as tell a file unchanged (a removal of
// many files keeps one per file).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  static FileIdentity of(const struct stat& st) {
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<uint64_t>(st.st_size), time_ns(st.st_mtim), time_ns(st.st_ctim)};
  }
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace jov::core

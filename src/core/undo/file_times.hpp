// What a file's times say about whether it changed: the identity that stands for its state without reading it, and
// where a file system's times come from (the unit they are kept in, and whose clock stamps them), which decides
// whether such an identity can be trusted at all. The record of what jov installed (installed_here.hpp) proves and
// trusts identities by these rules.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <optional>

#include "core/base/file_identity.hpp"

namespace jov::core {

// The clock that file times are stamped from, now, in nanoseconds.
int64_t file_clock_now_ns();

// Where the times of a file system's files come from: the unit they are kept in, and whose clock stamps them.
struct FileTimeSource {
  // 1: nanoseconds, as Linux's own file systems keep them; 10 ms (exFAT); 2 s (FAT). Whole seconds (ext2 and ext3
  // with small inodes, HFS+) are told by the file's own times as well, which then hold no fraction of a second.
  int64_t unit_ns = 1;
  // Stamped by another clock than this machine's: a server's (NFS, SMB, 9p, Ceph, AFS, a cluster's nodes) or a
  // program's in user space (FUSE), or a file system the kernel says nothing of.
  bool foreign_clock = false;

  // What a file system of the type `magic` (statfs's f_type) is known to keep: nanoseconds from this machine's
  // clock for one not known otherwise.
  static FileTimeSource of_type(int64_t magic);
  // What the file system of the open file (or directory) `fd`, looked at as `st`, keeps: the kernel (fstatfs) is
  // asked once per device a process meets, not once per file.
  static FileTimeSource of(int fd, const struct stat& st);
  // What the kernel said of the file system of `device`, when this process met a file or directory on it already.
  static std::optional<FileTimeSource> met(uint64_t device);
  // A device on which no directory jov can ask lies (a file mounted by itself): remembered as a file system whose
  // times are trusted no more than a server's.
  static FileTimeSource unknown(uint64_t device);
};

// How far apart two times a file system gives a file can be and still be one of its steps, where a step can make an
// identity trustworthy at all: the kernel stamps files from its coarse clock, so a file changed twice within one
// tick keeps one change time. Twice that clock's resolution, at least 10 ms, where times are kept to the nanosecond
// and stamped by this machine's clock. None where they come in coarse units (the file's own times hold no fraction
// of a second, or the file system keeps 10 ms or 2 s units: a write after a clock reading can carry a time up to a
// unit and a tick before it) or from another machine's clock: there no identity is trusted, and the judge hashes.
std::optional<int64_t> file_time_step_ns(const struct stat& st, const FileTimeSource& source);
// Whether the file `st` describes may have changed, or may still change, without its times telling, as seen from a
// clock reading `clock_ns` taken before `st` was: its file system has no time step, or its change time is not older
// than that reading by more than that step. Such a file's identity stands for nothing.
bool racily_clean(const struct stat& st, int64_t clock_ns, const FileTimeSource& source);

}  // namespace jov::core

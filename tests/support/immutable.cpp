/*
 * Toggles the inode's immutable flag by reading the flags with FS_IOC_GETFLAGS and writing them
 * back with only that bit changed; the guard clears the flag on destruction only when setting it
 * worked.
 */
#include "support/immutable.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace jov::test {

namespace {

bool set_immutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace

Immutable::Immutable(std::filesystem::path path) : path_(std::move(path)) { ok_ = set_immutable(path_, true); }

Immutable::~Immutable() {
  if (ok_) set_immutable(path_, false);
}

}  // namespace jov::test

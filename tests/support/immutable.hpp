// A file or directory made immutable (as `chattr +i` does, through the ioctl) for a guard's life: it can't be
// replaced, renamed or written, nor can entries of an immutable directory, so a write fails as on a read-only disk.
#pragma once

#include <filesystem>

namespace jov::test {

class Immutable {
 public:
  explicit Immutable(std::filesystem::path path);
  ~Immutable();
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  // Whether the flag could be set (a file system or a machine without it: false).
  bool ok() const { return ok_; }

 private:
  std::filesystem::path path_;
  bool ok_ = false;
};

}  // namespace jov::test

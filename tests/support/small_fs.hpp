// A small tmpfs mounted on a directory for a guard's life (a file system of its own, or one that fills up), detached
// when the guard goes. Where the machine can't mount one, ok() is false and the test skips.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace jov::test {

class SmallFileSystem {
 public:
  SmallFileSystem(std::filesystem::path at, const std::string& options);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool ok() const { return ok_; }
  // Why the mount failed.
  const std::string& why() const { return why_; }

 protected:
  // Mounts nothing: a kind of small file system of its own mounts it, and the guard detaches it.
  explicit SmallFileSystem(std::filesystem::path at) : at_(std::move(at)) {}
  std::filesystem::path at_;
  bool ok_ = false;
  std::string why_;
};

// An ext2 file system with 128-byte inodes, made in the image file `image` and mounted on `at` through a loop
// device for a guard's life: it keeps file times in whole seconds. Where the machine can't make or mount one,
// ok() is false and why() says why.
class WholeSecondFileSystem : public SmallFileSystem {
 public:
  WholeSecondFileSystem(std::filesystem::path at, const std::filesystem::path& image);
};

}  // namespace jov::test

#include "support/small_fs.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace jov::test {

SmallFileSystem::SmallFileSystem(std::filesystem::path at, const std::string& options) : at_(std::move(at)) {
  std::filesystem::create_directories(at_);
  ok_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!ok_) why_ = std::strerror(errno);
}

SmallFileSystem::~SmallFileSystem() {
  if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace jov::test

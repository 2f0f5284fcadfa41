/*
 * Mounts a file system of its own on a directory, creating the directory first, and records in ok_
 * and why_ whether that worked and why not. The base destructor lazily detaches any mount that
 * succeeded, for both the tmpfs and the ext2 loop kind.
 */
#include "support/small_fs.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "support/process.hpp"

namespace jov::test {

SmallFileSystem::SmallFileSystem(std::filesystem::path at, const std::string& options) : at_(std::move(at)) {
  std::filesystem::create_directories(at_);
  // The options string is passed as tmpfs mount data; on failure errno's text goes to why_.
  ok_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!ok_) why_ = std::strerror(errno);
}

SmallFileSystem::~SmallFileSystem() {
  if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
}

WholeSecondFileSystem::WholeSecondFileSystem(std::filesystem::path at, const std::filesystem::path& image)
    : SmallFileSystem(std::move(at)) {
  std::filesystem::create_directories(at_);
  std::error_code ec;
  std::filesystem::create_directories(image.parent_path(), ec);
  auto run = [&](const std::filesystem::path& program, std::vector<std::string> args) {
    if (!std::filesystem::exists(program)) {
      why_ = program.string() + " is not on this machine";
      return false;
    }
    const ProcessResult r = run_process(ProcessSpec{.program = program,
                                                    .args = std::move(args),
                                                    .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                                    .timeout = std::chrono::seconds(60)});
    if (r.status != 0) why_ = program.filename().string() + ": " + r.err;
    return r.status == 0;
  };
  // The mount step runs only if mkfs succeeded; -F lets mkfs write into a plain image file, and -I
  // 128 sets the inode size.
  ok_ = run("/usr/sbin/mkfs.ext2", {"-q", "-F", "-I", "128", image.string(), "32M"}) &&
        run("/usr/bin/mount", {"-o", "loop", image.string(), at_.string()});
  if (!ok_ && why_.empty()) why_ = "the loop mount failed";
}

}  // namespace jov::test

/*
 * Test helpers for staged files. StagingPlace creates a core::StagingDir inside its own TempDir
 * and lists it through the directory's open descriptor. staged_text reads a fetched file's bytes
 * either from disk or from memory. The free functions find staging directories by name, build an
 * in-memory file holding given bytes, and produce the id of a reaped process. Failures are
 * reported with ADD_FAILURE rather than thrown, so a test keeps running and sees empty or partial
 * results.
 */
#include "support/staged.hpp"

#include <sys/mman.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace jov::test {

// dir_ is declared before staging_, so the temporary directory exists when create runs. A failed
// create leaves staging_ null, which files() reports as no files.
StagingPlace::StagingPlace() {
  auto made = core::StagingDir::create(dir_.path());
  if (!made) ADD_FAILURE() << "no staging directory: " << made.error().message();
  else staging_ = std::move(*made);
}

std::vector<std::string> StagingPlace::files() const {
  std::vector<std::string> out;
  if (!staging_) return out;
  // A listing error is ignored, and the result is empty.
  auto listed = core::list_open_dir(staging_->fd(), staging_->path());
  if (listed)
    for (const auto& entry : *listed) out.push_back(entry.name);
  return out;
}

std::string staged_text(const core::LocalFileOrigin& origin) {
  std::ifstream in(origin.path, std::ios::binary);
  // A missing file yields an empty string after a non-fatal failure.
  if (!in) ADD_FAILURE() << "no staged file at " << origin.path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string staged_text(const core::AssetFile& file) { return file.local ? staged_text(*file.local) : file.contents; }

std::vector<std::string> staging_dirs_below(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // An iteration error stops the walk, and the matches found so far are kept. Matching directories
  // are also descended into.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().filename().string().starts_with(".jov-staging-")) out.push_back(it->path());
  return out;
}

core::UniqueFd memory_file(std::string_view bytes) {
  // MFD_CLOEXEC keeps the descriptor out of programs a test later spawns.
  core::UniqueFd fd(::memfd_create("archive", MFD_CLOEXEC));
  if (!fd) {
    ADD_FAILURE() << "memfd_create failed";
    return fd;
  }
  size_t off = 0;
  while (off < bytes.size()) {
    // Loops over partial writes. A zero or failed write stops the loop, leaving only the bytes
    // written so far.
    ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n <= 0) {
      ADD_FAILURE() << "write to a memory file failed";
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::lseek(fd.get(), 0, SEEK_SET);
  // The offset was rewound to 0, so a reader starts at the first byte.
  return fd;
}

pid_t dead_pid() {
  // Started with exec, not fork(): a test process may have threads (a fake server's).
  pid_t child = -1;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  if (::posix_spawn(&child, program, nullptr, nullptr, argv, environ) != 0) {
    ADD_FAILURE() << "posix_spawn of /bin/true failed";
    return -1;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Once waited for, this id names no running process, though the system may hand it out again
  // later.
  return child;
}

}  // namespace jov::test

// Fetched files go to disk as they arrive: into a private staging directory of jov's own, made in the project's
// directory (or the host's), so that installing a file is a rename on one file system and never a copy, and memory
// never holds a file whole. Each file is hashed and counted as it is written; a file not finished is removed at
// once, and the directory goes with everything still in it when the last file that names it is dropped, or when a
// signal ends the process. A run killed part-way (SIGKILL) leaves its directory behind: the next changing run
// removes it (remove_stale_staging).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "core/base/model.hpp"

namespace jov::core {

class Sha256;

// A staging directory ".jov-staging-<pid>-<n>" (mode 0700) and the entries put into it, each under a name given by
// next_name(): files written into it, or files and symbolic links moved into it. Entries of those names are removed
// with the directory (never followed), when it is dropped and when a signal ends the process; nothing else is put
// there.
class StagingDir {
 public:
  // Makes a new staging directory in `parent` (a trusted anchor: the project directory or the host directory, which
  // may be a link the user made).
  static Result<std::shared_ptr<StagingDir>> create(const std::filesystem::path& parent);
  ~StagingDir();
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // The name of the next entry: "<n>", counting from 0. Safe to call from several threads.
  std::string next_name();

 private:
  StagingDir(UniqueFd parent, UniqueFd fd, std::string name, std::filesystem::path path);

  UniqueFd parent_;
  UniqueFd fd_;
  std::string name_;
  std::filesystem::path path_;
  std::atomic<uint64_t> names_{0};  // the names given so far
};

// One file written into a staging directory as its bytes arrive, hashed and counted on the way. A file that is not
// finished (a failure, a ceiling, a cancelled transfer) is removed when its writer goes. Errors are Io naming
// `shown` (the URL or the entry the bytes come from).
class StagedWrite {
 public:
  static Result<StagedWrite> open(std::shared_ptr<StagingDir> dir, std::string shown);
  StagedWrite(StagedWrite&& other) noexcept;
  StagedWrite& operator=(StagedWrite&&) = delete;
  ~StagedWrite();

  // The bytes taken so far.
  uint64_t size() const { return size_; }
  Result<void> write(std::string_view chunk);
  // Closes the file and gives its origin: the staged path, the size and digest of what was written, and the
  // directory, kept for as long as the file is named anywhere.
  Result<LocalFileOrigin> finish();

 private:
  StagedWrite(std::shared_ptr<StagingDir> dir, std::string name, std::string shown, UniqueFd fd);
  Result<void> write_out(std::string_view bytes);
  void discard();

  std::shared_ptr<StagingDir> dir_;
  std::string name_;
  std::string shown_;
  UniqueFd fd_;
  std::unique_ptr<Sha256> sha_;
  std::string buffer_;
  uint64_t size_ = 0;
};

// The staged file's name inside its staging directory.
std::string staged_name(const LocalFileOrigin& origin);

// Removes the staged files of a list of files that is given up (a fetch that failed part-way), unless it is kept:
// their disk space comes back at once, not only when their staging directory goes.
class StagedFilesGuard {
 public:
  explicit StagedFilesGuard(const std::vector<AssetFile>& files) : files_(files) {}
  ~StagedFilesGuard();
  StagedFilesGuard(const StagedFilesGuard&) = delete;
  StagedFilesGuard& operator=(const StagedFilesGuard&) = delete;
  void keep() { kept_ = true; }

 private:
  const std::vector<AssetFile>& files_;
  bool kept_ = false;
};

// Removes from `dir` (entered through a link only when it is an anchor the user chose) the staging directories of
// jov runs that stopped, and only what jov makes: a directory named ".jov-staging-<pid>-<n>" with both numbers as
// jov writes them (decimal, no sign, no leading zero) and the pid within the system's range (below the kernel's
// pid_max), of mode 0700 exactly, belonging to this user, and that holds nothing but
// entries named as next_name() names them ("<n>" in the same form) that are regular files or symbolic links.
// Anything else, or a staging directory that holds anything else, is left whole. Called under the locks of the
// directory, before this run stages anything: every such directory is then a stopped run's, whatever process its
// name's pid is now. Gives how many directories went; a directory that can't be opened holds none.
Result<size_t> remove_stale_staging(const std::filesystem::path& dir, bool anchor);

}  // namespace jov::core

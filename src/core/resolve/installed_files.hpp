// Looking at the installed files of a lock record the way the health checks do: each recorded path below the
// kind's install directory for the record's scope, never through a symbolic link, with the digests of the files
// read once and kept for the combined hash.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "core/base/model.hpp"
#include "core/project/lockfile.hpp"

namespace jov::core {

// The digest text "sha256:<hex>" of everything an open file holds, read piece by piece.
Result<std::string> sha256_digest_of_fd(int fd, const std::filesystem::path& shown);
// The digest text of a file found by its path, links followed (an MCP server's recorded binary). Io when it can't
// be opened or read.
Result<std::string> sha256_digest_of_path(const std::filesystem::path& path);

class InstalledFiles {
 public:
  enum class State : uint8_t { Present, Missing, Refused };
  struct Look {
    State state = State::Missing;
    std::string reason;  // for Refused
  };

  // The record's files under the kind's install directory for its scope.
  static Result<InstalledFiles> of(const LockfileRecord& record, const std::filesystem::path& project_root);

  const std::filesystem::path& install_dir() const { return install_dir_; }
  const std::vector<ExpectedFileHash>& files() const { return files_; }
  // True when every file has an expected hash (its own or a legacy one).
  bool all_have_expected_hash() const;

  // Whether file i is there, without reading it.
  Result<Look> look(size_t i) const;
  // The digest text of file i, read once. A file that is gone or refused by now gives its look instead.
  Result<std::optional<std::string>> digest(size_t i, Look* look_out = nullptr);
  // The combined hash over every file: the SHA-256 of the files' digest texts in byte order of their full paths.
  // Nothing when a file is gone or refused by the time it is read (look_out tells which).
  Result<std::optional<std::string>> combined_hash(Look* look_out = nullptr, size_t* which = nullptr);

 private:
  AnchoredPath anchored(size_t i) const;
  // The file's directory, opened once for all the files in it.
  Result<const AnchoredRead*> directory_of(size_t i) const;
  Result<AnchoredRead> open(size_t i, bool open_file) const;

  AnchoredDir dir_;
  std::filesystem::path install_dir_;
  std::vector<ExpectedFileHash> files_;
  std::vector<std::optional<std::string>> digests_;
  mutable std::map<std::vector<std::string>, std::unique_ptr<AnchoredRead>> dirs_;
};

}  // namespace jov::core

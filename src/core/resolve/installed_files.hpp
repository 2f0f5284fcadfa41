// Looking at the installed files of a lock record the way the health checks do: each recorded path below the
// kind's install directory for the record's scope, never through a symbolic link, each file read once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/project/lockfile.hpp"

namespace jov::core {

// The digest text "sha256:<hex>" of everything an open file holds, read piece by piece.
Result<std::string> sha256_digest_of_fd(int fd, const std::filesystem::path& shown);
// The digest text of a file found by its path, links followed (an MCP server's recorded binary). The file is
// opened without blocking and must be a regular file; anything else, or a file that can't be opened or read, is an
// Io error naming it.
Result<std::string> sha256_digest_of_path(const std::filesystem::path& path);

// What stands at a recorded path.
struct InstalledFileLook {
  enum class State : uint8_t { Present, Missing, Refused };
  State state = State::Missing;
  std::string reason;  // for Refused: "<path> is a symbolic link" or "<path> is not a regular file"
};

// The record's files held against what jov.lock records for them, each file opened and read once. Files are
// named by their index in the record.
struct InstalledFilesCheck {
  std::filesystem::path install_dir;  // the kind's install directory for the record's scope
  // The first file (record order) that is not there or can't be reached without following a link; nothing
  // else is judged then.
  std::optional<std::pair<size_t, InstalledFileLook>> unreachable;
  // When every file has an expected hash: the files whose digest differs from it, in record order, with the
  // digest text found. The combined hash is not judged when one differs.
  std::vector<std::pair<size_t, std::string>> differing;
  // Otherwise the combined hash found: the SHA-256 of the files' digest texts in byte order of their full paths.
  std::optional<std::string> combined;
};

// The full path and expected hash of the record's file i (as expected_file_hashes gives them), for a finding.
ExpectedFileHash expected_file_row(const LockfileRecord& record, size_t i, const std::filesystem::path& install_dir);

Result<InstalledFilesCheck> check_installed_files(const LockfileRecord& record,
                                                  const std::filesystem::path& project_root);

}  // namespace jov::core

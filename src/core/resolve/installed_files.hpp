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

// What stands at a recorded path.
struct InstalledFileLook {
  enum class State : uint8_t { Present, Missing, Refused };
  State state = State::Missing;
  std::string reason;  // for Refused: "<path> is a symbolic link" or "<path> is not a regular file"
};

// An MCP server's recorded binary as the health checks see it, found by its path with links followed: Missing when
// nothing can be looked at there, Refused when it is no regular file (opened without blocking, never read),
// otherwise Present with the digest text "sha256:<hex>" of its bytes.
struct RecordedBinary {
  InstalledFileLook look;
  std::string digest;
};
Result<RecordedBinary> look_at_recorded_binary(const std::filesystem::path& path);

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

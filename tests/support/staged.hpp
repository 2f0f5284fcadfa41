// Fetched files in tests: a staging directory of a test's own, the text of a staged file, and bytes held in an open
// file (an archive read as the program reads a downloaded one).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/model.hpp"
#include "core/base/staging.hpp"
#include "support/temp_env.hpp"

namespace jov::test {

// A staging directory in a temporary directory of its own, removed with it.
class StagingPlace {
 public:
  StagingPlace();
  const std::shared_ptr<core::StagingDir>& get() const { return staging_; }
  operator const std::shared_ptr<core::StagingDir>&() const { return staging_; }
  // The names of the files in the staging directory now.
  std::vector<std::string> files() const;

 private:
  TempDir dir_;
  std::shared_ptr<core::StagingDir> staging_;
};

// The bytes of a fetched file: read from its staged file, or the bytes it holds.
std::string staged_text(const core::AssetFile& file);
std::string staged_text(const core::LocalFileOrigin& origin);

// The staging directories (".jov-staging-…") anywhere below the directory.
std::vector<std::string> staging_dirs_below(const fs::path& dir);

// The id of a process that has ended (a staging directory named with it belongs to a stopped run).
pid_t dead_pid();

// An unnamed file in memory holding the bytes, its offset at the start.
core::UniqueFd memory_file(std::string_view bytes);

}  // namespace jov::test

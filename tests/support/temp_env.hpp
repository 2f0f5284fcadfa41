// Small fixtures shared by the tests: a temporary directory, scoped environment changes and whole-file reads and
// writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jov::test {

namespace fs = std::filesystem;

// A fresh temporary directory (under TMPDIR, else /tmp), removed with everything in it when the object goes away,
// even where a test took write permission away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Sets or unsets environment variables for the length of a scope; the destructor puts back what was there.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard();
  EnvGuard& set(const std::string& name, const std::string& value);
  EnvGuard& unset(const std::string& name);

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Reads a whole file; empty when it cannot be read.
std::string slurp(const fs::path& path);
// Writes a whole file, creating its parent directories; returns the path.
fs::path spill(const fs::path& path, std::string_view content);

}  // namespace jov::test

// Small fixtures shared by the tests: a temporary directory, scoped environment changes, whole-file reads and
// writes, and the wait for a line another process writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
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

// The first line of a file that another process writes (a pid, say), without its '\n', once the file holds a whole
// line. A file's name says nothing of what it holds yet: `echo $$ > file` makes the file before it writes the line.
// Looks every 5 ms for at most `limit`, and, when `going` is given, only while it holds (the writer, or the run that
// starts it, still runs: once it has ended, the file is read once more). nullopt when no whole line came.
std::optional<std::string> wait_for_line(const fs::path& path,
                                         std::chrono::milliseconds limit = std::chrono::seconds(60),
                                         const std::function<bool()>& going = {});

}  // namespace jov::test

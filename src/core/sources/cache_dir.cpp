#include "core/sources/cache_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/project/config.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

const fs::path kTempCacheBase = "/tmp/.jov-cache";

Result<void> check_cache_base(const fs::path& dir) {
  if (dir.begin() != dir.end() && dir.string().starts_with(kTempCacheBase.string() + "/"))
    return ensure_private_dir(kTempCacheBase);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Cache

fs::path cache_dir() {
  if (const char* v = std::getenv("JOV_CACHE_DIR"); v && is_valid_utf8(v)) return fs::path(v);
  return default_cache_dir();
}

fs::path resolution_cache_path(std::string_view key) { return cache_dir() / "resolution" / sha256_hex(key); }

Result<std::optional<std::string>> read_cached_resolution(std::string_view key, std::chrono::seconds max_age) {
  fs::path path = resolution_cache_path(key);
  JOV_TRY_VOID(check_cache_base(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", path.string())));
  }
  auto now = std::chrono::system_clock::now();
  auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  auto age = now > mtime ? now - mtime : std::chrono::system_clock::duration::zero();
  if (age > max_age) return std::optional<std::string>{};
  JOV_TRY(auto text, read_file(path));
  if (!is_valid_utf8(text)) return fail(io_error(fmt::format("cache file {} is not valid UTF-8", path.string())));
  return std::optional<std::string>(std::string(trim_unicode_ws(text)));
}

Result<void> write_cached_resolution(std::string_view key, std::string_view value) {
  fs::path path = resolution_cache_path(key);
  JOV_TRY_VOID(check_cache_base(path));
  return write_file_atomic(path, value);
}

}  // namespace jov::core

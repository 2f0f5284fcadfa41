#include "core/sources/cache_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/sources/cache.hpp"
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

namespace {

// An entry holds a version or a commit id: anything larger is no entry of ours.
constexpr off_t kMaxEntrySize = 4096;

// The resolution directory below the cache directory. The cache directory itself is the user's (JOV_CACHE_DIR may
// name a link they made); below it nothing is entered through a link, so that a planted link can't send a read or a
// write elsewhere.
AnchoredDir resolution_dir(const fs::path& cache) { return AnchoredDir{cache, {"resolution"}}; }

}  // namespace

Result<std::optional<std::string>> read_cached_resolution(std::string_view key, std::chrono::seconds max_age) {
  const fs::path path = resolution_cache_path(key);
  JOV_TRY_VOID(check_cache_base(path));
  const std::optional<std::string> none;
  const AnchoredDir dir = resolution_dir(cache_dir());
  JOV_TRY(AnchoredRead opened, open_anchored_dir_nofollow(dir.anchor, dir.dirs));
  if (opened.state != AnchoredRead::State::Opened) return none;
  // A link, a FIFO, a device or a directory at the entry's place is no entry: the lookup goes to the network, and
  // the answer replaces whatever stands there.
  JOV_TRY(AnchoredRead entry, open_leaf_nofollow(opened.fd.get(), path.filename().native(), path, true));
  if (entry.state != AnchoredRead::State::Opened) return none;
  struct stat st {};
  if (::fstat(entry.fd.get(), &st) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", path.string())));
  if (st.st_size > kMaxEntrySize) return none;
  const auto now = std::chrono::system_clock::now();
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // An entry dated in the future has no age that can be trusted.
  if (mtime > now || now - mtime > max_age) return none;
  JOV_TRY(std::string text, read_open_file(entry.fd.get(), path));
  if (text.size() > static_cast<size_t>(kMaxEntrySize) || !is_valid_utf8(text)) return none;
  return std::optional<std::string>(std::string(trim_unicode_ws(text)));
}

Result<void> write_cached_resolution(std::string_view key, std::string_view value) {
  // The default cache directory of a home that is not there (a service account's HOME=/nonexistent): the answer
  // is not kept, and the home is not made for it.
  if (!std::getenv("JOV_CACHE_DIR") && !xdg_base_dir("XDG_CACHE_HOME") && home_is_missing()) return {};
  const fs::path path = resolution_cache_path(key);
  JOV_TRY_VOID(check_cache_base(path));
  JOV_TRY(const UniqueFd dir, create_anchored_dir(resolution_dir(cache_dir()), "write"));
  // The entry replaces whatever stands at its own path: a link is replaced, never written through, and a directory
  // there (no entry of ours) is removed without following the links inside it.
  struct stat st {};
  if (::fstatat(dir.get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    JOV_TRY_VOID(remove_tree_at(dir.get(), path.filename().c_str(), path));
  JOV_TRY(StagedFile file, StagedFile::create(dir.get(), path.filename().native(), 0, path));
  JOV_TRY_VOID(file.write(value));
  return file.commit();
}

}  // namespace jov::core

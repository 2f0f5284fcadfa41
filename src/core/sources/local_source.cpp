#include "core/sources/local_source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "core/process/interrupt.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

CoreError past_ceiling(const fs::path& where, std::string reason) {
  return err::InvalidSource{where.string(), std::move(reason)};
}

// One walk over a local source: every regular file below the root, opened relative to its directory's descriptor,
// checked on its own descriptor and hashed as it is read with one reused buffer and digest context. The listing's
// entry types spare a stat per entry; the ceilings are checked before a file is read.
class LocalWalk {
 public:
  LocalWalk(const fs::path& root, const FetchLimits& limits) : root_(root), limits_(limits) {}

  Result<void> walk_dir(int dir, const fs::path& shown, const std::string& prefix, size_t depth) {
    JOV_TRY(std::vector<ListedEntry> entries, list_open_dir(dir, shown));
    for (const auto& [name, type] : entries) {
      fs::path entry_shown = shown / name;
      std::string rel = prefix.empty() ? name : prefix + "/" + name;
      unsigned char t = type;
      if (t == DT_UNKNOWN) {
        // Some file systems give no type in the listing: the entry itself says, without following a link.
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", entry_shown.string())));
        }
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (t == DT_DIR) {
        if (depth + 1 > limits_.tree_depth)
          return fail(past_ceiling(entry_shown,
                                   fmt::format("the directory tree is deeper than {} levels", limits_.tree_depth)));
        UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
          // Replaced by a link or removed since it was listed: a link is never followed.
          if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) continue;
          return fail(io_error_from_errno(errno, fmt::format("failed to read directory {}", entry_shown.string())));
        }
        JOV_TRY_VOID(walk_dir(sub.get(), entry_shown, rel, depth + 1));
        continue;
      }
      // The walk never follows a symbolic link, to a directory or to a file: no loops, nothing read from outside
      // the tree. Only regular files are read; a pipe or a device would block or never end.
      if (t != DT_REG) continue;
      UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!fd) {
        if (errno == ELOOP || errno == ENOENT) continue;
        return fail(io_error_from_errno(errno, fmt::format("failed to read {}", entry_shown.string())));
      }
      JOV_TRY_VOID(add_file(fd.get(), entry_shown, portable(rel)));
    }
    return {};
  }

  // Checks an open file against the ceilings and hashes it; anything but a regular file is skipped.
  Result<void> add_file(int fd, const fs::path& shown, std::string rel) {
    JOV_TRY_VOID(interrupt::check());
    struct stat st {};
    if (::fstat(fd, &st) != 0)
      return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", shown.string())));
    if (!S_ISREG(st.st_mode)) return {};
    if (files_.size() + 1 > limits_.tree_entries)
      return fail(past_ceiling(root_, fmt::format("the directory tree holds more than {} files", limits_.tree_entries)));
    auto size = static_cast<uint64_t>(st.st_size);
    JOV_TRY_VOID(check_size(shown, size));
    JOV_TRY(FileHash hash, hasher_.hash_fd(fd, shown, limits_.file_bytes));
    // The file may have changed size since it was measured: what was read counts.
    if (hash.size != size) {
      total_ = total_ - size;
      JOV_TRY_VOID(check_size(shown, hash.size));
    }
    AssetFile file;
    file.path = std::move(rel);
    file.local = LocalFileOrigin{shown, hash.size, hash.digest.bytes};
    files_.push_back(std::move(file));
    return {};
  }

  std::vector<AssetFile> take() { return std::move(files_); }

 private:
  // The relative path as install paths spell it (what to_portable_path_string gives), without a path object per
  // file.
  static std::string portable(const std::string& rel) {
    std::string text = is_valid_utf8(rel) ? rel : lossy_utf8(rel);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
  }

  Result<void> check_size(const fs::path& shown, uint64_t size) {
    if (size > limits_.file_bytes)
      return fail(past_ceiling(shown, fmt::format("the file is larger than the {} a file may have",
                                                  describe_size(limits_.file_bytes))));
    if (size > limits_.asset_bytes - total_)
      return fail(past_ceiling(root_, fmt::format("the asset's files are larger than {} together",
                                                  describe_size(limits_.asset_bytes))));
    total_ += size;
    return {};
  }

  fs::path root_;
  FetchLimits limits_;
  FileHasher hasher_;
  std::vector<AssetFile> files_;
  uint64_t total_ = 0;
};

}  // namespace

Result<std::vector<AssetFile>> read_local_asset_files(std::string_view declared_path, const fs::path& project_root,
                                                      const FetchLimits& limits) {
  fs::path declared(declared_path);
  // A relative path is taken from the project directory; in the current directory it is shown as declared.
  fs::path path = declared.is_absolute() || project_root == "." ? declared : project_root / declared;
  // The path the user declared is followed like any path they type; nothing below it is.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd && errno != ENOENT && errno != ENOTDIR)
    return fail(io_error_from_errno(errno, fmt::format("failed to read {}", path.string())));
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0) {
    LocalWalk walk(path, limits);
    if (S_ISDIR(st.st_mode)) {
      JOV_TRY_VOID(walk.walk_dir(fd.get(), path, "", 0));
      return walk.take();
    }
    if (S_ISREG(st.st_mode)) {
      fs::path name = path.filename();
      if (name.empty()) return fail(err::InvalidSource{path.string(), "expected a file name"});
      if (!is_valid_utf8(name.string()))
        return fail(err::InvalidSource{path.string(), "file names must be valid UTF-8"});
      JOV_TRY_VOID(walk.add_file(fd.get(), path, name.string()));
      return walk.take();
    }
  }
  return fail(err::InvalidSource{std::string(declared_path), "local asset path no longer exists"});
}

}  // namespace jov::core

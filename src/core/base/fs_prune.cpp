// The one pruning of empty directories: each directory given (what a removal emptied, or what a change made and
// takes back) goes when it is empty, deepest first, entered from its anchor without following symbolic links.
#include "core/base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/project_paths.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "jov_core::installer";

// What the pruning did with one directory.
enum class PrunedDir : uint8_t { Removed, Missing, Kept };

// Removes the directory `leaf` of the open directory `parent` (found at `shown`) when it is empty. Removed; Missing
// when nothing stands there; Kept, silently, when it still holds something (an entry that can't be read counts),
// when something other than a directory stands there (a symbolic link included), or when it is the mount point of
// another file system (a device other than its parent's: the user's). A directory the system won't remove because it
// is in use (EBUSY: a directory bound onto itself, say) is Kept too, with a warning naming it: it fails nothing. A
// directory that can't be opened for listing, and any other failure, is an Io error naming `shown`.
Result<PrunedDir> prune_empty_dir_at(int parent, const std::string& leaf, const fs::path& shown) {
  struct stat here {};
  if (::fstatat(parent, leaf.c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return PrunedDir::Missing;
    return fail(io_error_from_errno(errno, fmt::format("failed to read directory {}", shown.string())));
  }
  if (!S_ISDIR(here.st_mode)) return PrunedDir::Kept;
  // A mount point is the user's: it ends the walk, whatever it holds.
  struct stat above {};
  if (::fstat(parent, &above) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to read directory {}", shown.parent_path().string())));
  if (here.st_dev != above.st_dev) return PrunedDir::Kept;
  {
    UniqueFd fd(::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(io_error_from_errno(errno, fmt::format("failed to read directory {}", shown.string())));
    DIR* stream = ::fdopendir(fd.get());
    if (stream == nullptr)
      return fail(io_error_from_errno(errno, fmt::format("failed to read directory {}", shown.string())));
    (void)fd.release();
    bool has_entries = false;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        has_entries = errno != 0;
        break;
      }
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") {
        has_entries = true;
        break;
      }
    }
    ::closedir(stream);
    if (has_entries) return PrunedDir::Kept;
  }
  if (::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0) return PrunedDir::Removed;
  switch (const int e = errno) {
    case ENOENT:
      return PrunedDir::Missing;
    case ENOTEMPTY:
    case EEXIST:
    case ENOTDIR:
      return PrunedDir::Kept;
    case EBUSY:
      JOV_LOG_WARN(kLogTarget, "kept the directory {}: {}", shown.string(), std::strerror(e));
      return PrunedDir::Kept;
    default:
      return fail(io_error_from_errno(e, fmt::format("failed to remove directory {}", shown.string())));
  }
}

}  // namespace

std::optional<AnchoredDir> dir_below(const fs::path& dir, const fs::path& anchor) {
  const std::vector<std::string_view> pieces = path_components(dir.native());
  const std::vector<std::string_view> above = path_components(anchor.native());
  if (above.size() > pieces.size() || !std::equal(above.begin(), above.end(), pieces.begin())) return std::nullopt;
  // Rebuilt from its pieces, so that the directories named below it read as one path in messages.
  AnchoredDir out;
  for (const std::string_view piece : above) out.anchor /= piece;
  out.dirs.assign(pieces.begin() + static_cast<std::ptrdiff_t>(above.size()), pieces.end());
  return out;
}

std::vector<CoreError> prune_empty_dirs(std::vector<AnchoredDir> dirs, PruneUp up) {
  if (up == PruneUp::ToAnchor) {
    const size_t given = dirs.size();
    for (size_t i = 0; i < given; ++i) {
      // The directories of many files come one after another: each chain is named once.
      if (i > 0 && dirs[i].dirs == dirs[i - 1].dirs && dirs[i].anchor == dirs[i - 1].anchor) continue;
      for (size_t depth = dirs[i].dirs.size(); depth-- > 1;) {
        AnchoredDir above{dirs[i].anchor, std::vector<std::string>(dirs[i].dirs.begin(),
                                                                   dirs[i].dirs.begin() + static_cast<long>(depth))};
        dirs.push_back(std::move(above));
      }
    }
  }
  // Every directory before the directories that hold it, as the disk has them (a directory named below one anchor
  // may hold one named below another), and the directories of one tree side by side: the whole paths in reverse
  // order, component by component. One walk per anchor then opens each directory once.
  std::vector<std::pair<fs::path, AnchoredDir>> order;
  order.reserve(dirs.size());
  for (AnchoredDir& dir : dirs) {
    fs::path whole = dir.path();
    order.emplace_back(std::move(whole), std::move(dir));
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (const int c = a.first.compare(b.first); c != 0) return c > 0;
    if (a.second.dirs.size() != b.second.dirs.size()) return a.second.dirs.size() > b.second.dirs.size();
    if (a.second.anchor != b.second.anchor) return a.second.anchor < b.second.anchor;
    return a.second.dirs < b.second.dirs;
  });
  dirs.clear();
  for (auto& [whole, dir] : order)
    if (dirs.empty() || dirs.back().anchor != dir.anchor || dirs.back().dirs != dir.dirs)
      dirs.push_back(std::move(dir));
  std::vector<CoreError> errors;
  struct Walk {
    UniqueFd anchor;
    std::optional<DirCursor> cursor;
  };
  std::map<fs::path, Walk> walks;
  std::vector<std::string_view> pieces;
  for (const AnchoredDir& dir : dirs) {
    if (dir.dirs.empty()) continue;  // the anchor itself is never removed
    auto [at, fresh] = walks.try_emplace(dir.anchor);
    Walk& walk = at->second;
    if (fresh) {
      auto anchor = open_anchor_dir(dir.anchor, MissingDir::Absent);
      if (!anchor) {
        errors.push_back(std::move(anchor.error()));
        continue;
      }
      if (*anchor) {
        walk.anchor = std::move(**anchor);
        walk.cursor.emplace(walk.anchor.get(), dir.anchor, MissingDir::Absent);
      }
    }
    if (!walk.cursor) continue;  // no anchor, nothing below it
    pieces.assign(dir.dirs.begin(), dir.dirs.end() - 1);
    auto parent = walk.cursor->enter(pieces, "remove", dir.path());
    if (!parent) {
      errors.push_back(std::move(parent.error()));
      continue;
    }
    // Nothing is read or removed through a link on the way.
    if (parent->state == AnchoredRead::State::Refused)
      errors.push_back(io_error(fmt::format("refusing to remove {}: {}", dir.path().string(), parent->reason)));
    if (parent->state != AnchoredRead::State::Opened) continue;
    auto pruned = prune_empty_dir_at(parent->fd, dir.dirs.back(), dir.path());
    if (!pruned) errors.push_back(std::move(pruned.error()));
    else if (*pruned == PrunedDir::Removed) JOV_LOG_INFO(kLogTarget, "removed directory {}", dir.path().string());
  }
  return errors;
}

}  // namespace jov::core

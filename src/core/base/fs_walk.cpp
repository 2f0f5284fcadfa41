// The file door's walks: directories below a trusted anchor created, entered and read without following symbolic
// links, and the directories of many files walked in path order.
#include "core/base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>


namespace jov::core {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------------------
// Walks that never follow symbolic links

fs::path AnchoredDir::path() const {
  fs::path out = anchor;
  for (const auto& d : dirs) out /= d;
  return out;
}

fs::path AnchoredPath::location() const {
  fs::path out = anchor;
  for (const auto& d : dirs) out /= d;
  return out / leaf;
}

Result<std::optional<UniqueFd>> open_anchor_dir(const fs::path& dir, MissingDir missing) {
  const char* name = dir.empty() ? "." : dir.c_str();
  UniqueFd fd(::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno == ENOENT && missing == MissingDir::Create) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(io_error(fmt::format("failed to create {}: {}", dir.string(), ec.message())));
    fd = UniqueFd(::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!fd) {
    if ((errno == ENOENT || errno == ENOTDIR) && missing == MissingDir::Absent) return std::optional<UniqueFd>{};
    return fail(io_error_from_errno(errno, fmt::format("failed to open {}", dir.string())));
  }
  return std::optional<UniqueFd>{std::move(fd)};
}

Result<std::optional<UniqueFd>> open_dirs_nofollow(int start, const fs::path& start_path,
                                                   std::span<const std::string> dirs, MissingDir missing,
                                                   std::string_view action, const fs::path& target,
                                                   std::vector<size_t>* made) {
  UniqueFd current(::fcntl(start, F_DUPFD_CLOEXEC, 0));
  if (!current) return fail(io_error_from_errno(errno, fmt::format("failed to open {}", start_path.string())));
  fs::path walked = start_path;
  for (size_t index = 0; index < dirs.size(); ++index) {
    const std::string& piece = dirs[index];
    if (piece.empty() || piece == ".") continue;
    if (piece == "..")
      return fail(io_error(fmt::format("refusing to {} {}: it leaves {}", action, target.string(), start_path.string())));
    walked /= piece;
    for (;;) {
      UniqueFd next(::openat(current.get(), piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next) {
        current = std::move(next);
        break;
      }
      int e = errno;
      if (e == ENOENT) {
        if (missing == MissingDir::Absent) return std::optional<UniqueFd>{};
        if (::mkdirat(current.get(), piece.c_str(), 0777) == 0) {
          if (made != nullptr) made->push_back(index);
          continue;
        }
        if (errno == EEXIST) continue;
        return fail(io_error_from_errno(errno, fmt::format("failed to create {}", walked.string())));
      }
      if (e == ELOOP || e == ENOTDIR) {
        struct stat st {};
        if (::fstatat(current.get(), piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return fail(io_error(
              fmt::format("refusing to {} {}: {} is a symbolic link", action, target.string(), walked.string())));
        if (missing == MissingDir::Absent) return std::optional<UniqueFd>{};
        return fail(io_error_from_errno(ENOTDIR, fmt::format("failed to create {}", walked.string())));
      }
      return fail(io_error_from_errno(e, fmt::format("failed to open {}", walked.string())));
    }
  }
  return std::optional<UniqueFd>{std::move(current)};
}

Result<UniqueFd> create_dirs_nofollow(int start, const fs::path& start_path, std::span<const std::string> dirs,
                                      std::string_view action, const fs::path& target, std::vector<size_t>* made) {
  JOV_TRY(std::optional<UniqueFd> dir,
          open_dirs_nofollow(start, start_path, dirs, MissingDir::Create, action, target, made));
  if (!dir) return fail(io_error(fmt::format("failed to create {}", target.string())));
  return std::move(*dir);
}

Result<UniqueFd> create_anchored_dir(const AnchoredDir& dir, std::string_view action, std::vector<AnchoredDir>* made) {
  JOV_TRY(std::optional<UniqueFd> anchor, open_anchor_dir(dir.anchor, MissingDir::Create));
  if (!anchor) return fail(io_error(fmt::format("failed to create {}", dir.anchor.string())));
  std::vector<size_t> made_at;
  auto opened = create_dirs_nofollow(anchor->get(), dir.anchor, dir.dirs, action, dir.path(),
                                     made != nullptr ? &made_at : nullptr);
  // What was made is told also when a directory further down could not be.
  for (const size_t index : made_at)
    made->push_back(AnchoredDir{dir.anchor, std::vector<std::string>(dir.dirs.begin(),
                                                                     dir.dirs.begin() + static_cast<long>(index) + 1)});
  return opened;
}

Result<std::optional<UniqueFd>> open_anchored_parent(const AnchoredPath& path, MissingDir missing,
                                                     std::string_view action) {
  JOV_TRY(std::optional<UniqueFd> anchor, open_anchor_dir(path.anchor, missing));
  if (!anchor) return std::optional<UniqueFd>{};
  return open_dirs_nofollow(anchor->get(), path.anchor, path.dirs, missing, action, path.location());
}

Result<AnchoredRead> open_subdir_nofollow(int dir, std::string_view piece, const fs::path& walked) {
  AnchoredRead out;
  if (piece == "..") {
    out.state = AnchoredRead::State::Refused;
    out.reason = fmt::format("{} leaves its directory", walked.string());
    return out;
  }
  const std::string name(piece);
  UniqueFd next(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!next) {
    int e = errno;
    if (e == ENOENT) return out;
    if (e == ELOOP || e == ENOTDIR) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        out.state = AnchoredRead::State::Refused;
        out.reason = fmt::format("{} is a symbolic link", walked.string());
      }
      return out;
    }
    return fail(io_error_from_errno(e, fmt::format("failed to open {}", walked.string())));
  }
  out.state = AnchoredRead::State::Opened;
  out.fd = std::move(next);
  return out;
}

Result<AnchoredRead> open_anchored_dir_nofollow(const fs::path& anchor, std::span<const std::string> dirs) {
  AnchoredRead out;
  JOV_TRY(std::optional<UniqueFd> opened, open_anchor_dir(anchor, MissingDir::Absent));
  if (!opened) return out;
  UniqueFd current = std::move(*opened);
  fs::path walked = anchor;
  for (const std::string& piece : dirs) {
    if (piece.empty() || piece == ".") continue;
    walked /= piece;
    JOV_TRY(AnchoredRead next, open_subdir_nofollow(current.get(), piece, walked));
    if (next.state != AnchoredRead::State::Opened) return next;
    current = std::move(next.fd);
  }
  out.state = AnchoredRead::State::Opened;
  out.fd = std::move(current);
  return out;
}

Result<AnchoredRead> open_leaf_nofollow(int dir, std::string_view leaf, const fs::path& shown, bool open_file) {
  AnchoredRead out;
  auto refuse = [&](std::string_view what) {
    out.state = AnchoredRead::State::Refused;
    out.reason = fmt::format("{} {}", shown.string(), what);
    return std::move(out);
  };
  const std::string name(leaf);
  if (name.empty() || name == "." || name == "..") return refuse("is not a regular file");
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return out;
    return fail(io_error_from_errno(e, fmt::format("failed to read metadata of {}", shown.string())));
  }
  if (S_ISLNK(st.st_mode)) return refuse("is a symbolic link");
  if (!S_ISREG(st.st_mode)) return refuse("is not a regular file");
  out.state = AnchoredRead::State::Opened;
  if (!open_file) return out;
  // O_NONBLOCK: should the file be swapped for a FIFO after the look above, opening it must not hang.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    if (e == ENOENT) return AnchoredRead{AnchoredRead::State::Missing, UniqueFd(), {}};
    if (e == ELOOP) return refuse("is a symbolic link");
    return fail(io_error_from_errno(e, fmt::format("failed to open {}", shown.string())));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to read metadata of {}", shown.string())));
  if (!S_ISREG(opened.st_mode)) return refuse("is not a regular file");
  out.fd = std::move(fd);
  return out;
}

Result<AnchoredRead> open_anchored_file_nofollow(const AnchoredPath& path, bool open_file) {
  JOV_TRY(AnchoredRead dir, open_anchored_dir_nofollow(path.anchor, path.dirs));
  if (dir.state != AnchoredRead::State::Opened) return dir;
  return open_leaf_nofollow(dir.fd.get(), path.leaf, path.location(), open_file);
}

// ---------------------------------------------------------------------------------------------------------------
// Walking the directories of many files

bool DirCursor::climb_to(size_t level) {
  size_t held = level + 1;
  while (held < open_.size() && !open_[held].fd) ++held;
  if (held == open_.size()) return false;
  for (size_t below = held; below > level; --below) {
    Level& up = open_[below - 1];
    UniqueFd fd(::openat(open_[below].fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != up.dev || st.st_ino != up.ino) return false;
    up.fd = std::move(fd);
    open_[below].fd = UniqueFd();  // below the level sought: the path is cut there
  }
  return true;
}

Result<DirCursor::Step> DirCursor::enter(std::span<const std::string_view> dirs, std::string_view action,
                                         const fs::path& target) {
  size_t common = 0;
  while (common < open_.size() && common < dirs.size() && open_[common].name == dirs[common]) ++common;
  // A directory moved since it was entered is entered again by name, as the first time.
  if (common > 0 && !open_[common - 1].fd && !climb_to(common - 1)) common = 0;
  open_.resize(common);
  fs::path walked = root_path_;
  for (const Level& level : open_) walked /= level.name;
  for (size_t level = common; level < dirs.size(); ++level) {
    const int parent = level == 0 ? root_ : open_[level - 1].fd.get();
    const fs::path parent_path = walked;
    walked /= dirs[level];
    std::string piece(dirs[level]);
    UniqueFd entered;
    if (missing_ == MissingDir::Create) {
      std::vector<size_t> made;
      auto created = create_dirs_nofollow(parent, parent_path, std::span<const std::string>(&piece, 1), action, target,
                                          made_ != nullptr ? &made : nullptr);
      if (!made.empty()) {
        AnchoredDir dir = made_root_;
        for (const Level& above : open_) dir.dirs.push_back(above.name);
        dir.dirs.push_back(piece);
        made_->push_back(std::move(dir));
      }
      if (!created) return fail(std::move(created.error()));
      entered = std::move(*created);
    } else {
      JOV_TRY(AnchoredRead next, open_subdir_nofollow(parent, piece, walked));
      if (next.state != AnchoredRead::State::Opened) return Step{next.state, -1, std::move(next.reason)};
      entered = std::move(next.fd);
    }
    open_.push_back(Level{std::move(piece), std::move(entered)});
    if (open_.size() > kHeld) {
      // The descriptor of the level that leaves the window goes; what it was stays, to know it again on the way up.
      Level& above = open_[open_.size() - 1 - kHeld];
      struct stat st {};
      if (above.fd && ::fstat(above.fd.get(), &st) == 0) {
        above.dev = st.st_dev;
        above.ino = st.st_ino;
      }
      above.fd = UniqueFd();
    }
  }
  return Step{AnchoredRead::State::Opened, open_.empty() ? root_ : open_.back().fd.get(), {}};
}

}  // namespace jov::core

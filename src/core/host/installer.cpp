#include "core/host/installer.hpp"

#include "core/base/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/host/mcp_config.hpp"
#include "core/host/mcp_entry.hpp"
#include "core/base/paths.hpp"
#include "core/base/project_paths.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "jov_core::installer";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// A path as the list of its pieces, compared and rebuilt component by component.
std::vector<std::string> path_pieces(const fs::path& path) {
  std::vector<std::string> pieces;
  for (std::string_view piece : path_components(path.native())) pieces.emplace_back(piece);
  return pieces;
}

// The path rebuilt from its pieces, so that every parent step removes one real directory.
fs::path from_pieces(const std::vector<std::string>& pieces) {
  fs::path out;
  for (const auto& piece : pieces) out /= piece;
  return out;
}

// The pieces of a recorded relative path below its install directory: no "." or empty pieces.
std::vector<std::string> relative_pieces(const fs::path& relative) {
  std::vector<std::string> pieces;
  for (auto& piece : path_pieces(relative))
    if (piece != ".") pieces.push_back(std::move(piece));
  return pieces;
}

// Where a recorded file is looked up: `anchor` is opened as it is (it may be a symbolic link the user set up);
// every piece below it must be a real directory, never a link, down to `leaf`.
struct ConfinedTarget {
  fs::path anchor;
  std::vector<std::string> dirs;  // directories between anchor and leaf
  std::string leaf;
  fs::path location;  // anchor joined with dirs and leaf, for messages and pruning
};

// A local install lies in the project, whose `.tarnel` tree comes with the project's files and is checked from the
// project root down. A global install is checked from its install directory down.
Result<ConfinedTarget> confined_target(AssetKind kind, Scope scope, const fs::path& project_root,
                                       const fs::path& relative) {
  JOV_TRY(fs::path install_dir, asset_target_dir(kind, scope, project_root));
  std::vector<std::string> pieces = relative_pieces(relative);
  if (!is_confined_relative_path(relative.native()) || pieces.empty())
    return fail(io_error(fmt::format("refusing to remove `{}`: not a relative path inside {}", relative.string(),
                                     install_dir.string())));
  ConfinedTarget target;
  if (scope == Scope::Local) {
    target.anchor = project_root;
    target.dirs = {".tarnel", std::string(kind_install_dir_name(kind))};
  } else {
    target.anchor = install_dir;
  }
  target.location = install_dir / from_pieces(pieces);
  target.leaf = pieces.back();
  pieces.pop_back();
  target.dirs.insert(target.dirs.end(), pieces.begin(), pieces.end());
  return target;
}

// Opens the directory that holds the target's leaf. None when a directory on the way is missing or is not a
// directory; an error when one of them is a symbolic link.
Result<std::optional<Fd>> open_leaf_parent(const ConfinedTarget& target) {
  Fd dir(::open(target.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Fd>{};
    return fail(io_error_from_errno(errno, fmt::format("failed to open {}", target.anchor.string())));
  }
  fs::path walked = target.anchor;
  for (const std::string& piece : target.dirs) {
    walked /= piece;
    Fd next(::openat(dir.get(), piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      int e = errno;
      if (e == ENOENT) return std::optional<Fd>{};
      if (e == ELOOP || e == ENOTDIR) {
        struct stat st {};
        if (::fstatat(dir.get(), piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return fail(io_error(fmt::format("refusing to remove {}: {} is a symbolic link",
                                           target.location.string(), walked.string())));
        return std::optional<Fd>{};
      }
      return fail(io_error_from_errno(e, fmt::format("failed to open {}", walked.string())));
    }
    dir = std::move(next);
  }
  return std::optional<Fd>{std::move(dir)};
}

// Removes the target's leaf when it exists (following a link only to see whether it exists: the link itself is
// what gets removed). Gives whether something was removed.
Result<bool> remove_confined(const ConfinedTarget& target) {
  JOV_TRY(auto parent, open_leaf_parent(target));
  if (!parent) return false;
  struct stat st {};
  if (::fstatat(parent->get(), target.leaf.c_str(), &st, 0) != 0) return false;
  if (::unlinkat(parent->get(), target.leaf.c_str(), 0) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to remove {}", target.location.string())));
  return true;
}

std::optional<fs::path> parent_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return std::nullopt;
  return parent;
}

bool begins_with(const std::vector<std::string>& pieces, const std::vector<std::string>& prefix) {
  if (prefix.size() > pieces.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (pieces[i] != prefix[i]) return false;
  return true;
}

// Whether a directory has any entry besides "." and "..". A read error counts as an entry.
Result<bool> directory_has_entries(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(io_error_from_errno(errno, fmt::format("failed to read directory {}", dir.string())));
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    int e = errno;
    ::close(fd);
    return fail(io_error_from_errno(e, fmt::format("failed to read directory {}", dir.string())));
  }
  bool has_entries = false;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      has_entries = errno != 0;
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      has_entries = true;
      break;
    }
  }
  ::closedir(stream);
  return has_entries;
}

}  // namespace

Result<fs::path> asset_target_dir(AssetKind kind, Scope scope, const fs::path& project_root) {
  std::string_view dir = kind_install_dir_name(kind);
  if (scope == Scope::Global) {
    JOV_TRY(fs::path host_dir, host_config_dir());
    return host_dir / dir;
  }
  return project_root / ".tarnel" / dir;
}

fs::path install_prune_boundary(Scope scope, const fs::path& project_root) {
  if (scope == Scope::Local) return project_root;
  auto home = home_dir();
  return home ? *home : temp_dir();
}

Result<void> prune_empty_ancestors(const std::optional<fs::path>& start, const fs::path& boundary) {
  const std::vector<std::string> boundary_pieces = path_pieces(boundary);
  std::optional<fs::path> current;
  if (start) current = from_pieces(path_pieces(*start));
  while (current && !current->empty()) {
    std::vector<std::string> pieces = path_pieces(*current);
    if (pieces == boundary_pieces || !begins_with(pieces, boundary_pieces)) return {};
    struct stat st {};
    if (::lstat(current->c_str(), &st) != 0) {
      current = parent_of(*current);
      continue;
    }
    // Never list or remove through a symbolic link; anything but a directory ends the walk.
    if (!S_ISDIR(st.st_mode)) return {};
    JOV_TRY(bool has_entries, directory_has_entries(*current));
    if (has_entries) return {};
    if (::rmdir(current->c_str()) != 0)
      return fail(io_error_from_errno(errno, fmt::format("failed to remove directory {}", current->string())));
    current = parent_of(*current);
  }
  return {};
}

Result<void> remove_legacy_mcp_file(std::string_view name, Scope scope, const fs::path& project_root) {
  JOV_TRY(ConfinedTarget target,
          confined_target(AssetKind::Mcp, scope, project_root, fs::path(fmt::format("{}.mcp.json", name))));
  JOV_TRY(bool removed, remove_confined(target));
  if (!removed) return {};
  JOV_TRY_VOID(prune_empty_ancestors(parent_of(target.location), install_prune_boundary(scope, project_root)));
  JOV_LOG_INFO(kLogTarget, "removed legacy MCP file {}", target.location.string());
  return {};
}

Result<void> install_asset(const LockfileRecord& record, const fs::path& project_root) {
  if (record.kind != AssetKind::Mcp) {
    JOV_TRY(fs::path dir, asset_target_dir(record.kind, record.scope, project_root));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(io_error(fmt::format("failed to create {}: {}", dir.string(), ec.message())));
    return {};
  }
  if (auto entry = render_mcp_server_entry(record))
    JOV_TRY_VOID(upsert_mcp_server(record.name, std::move(*entry), record.scope, project_root));
  JOV_LOG_DEBUG(kLogTarget, "installed mcp '{}' into Vestrel config", record.name);
  return {};
}

Result<void> uninstall_asset(const LockfileRecord& record, const fs::path& project_root) {
  if (record.kind == AssetKind::Mcp) {
    JOV_TRY_VOID(remove_legacy_mcp_file(record.name, record.scope, project_root));
    return remove_mcp_server(record.name, record.scope, project_root);
  }
  // Every recorded path is checked before anything is removed.
  std::vector<ConfinedTarget> targets;
  targets.reserve(record.files.size());
  for (const LockfileFileEntry& file : record.files) {
    JOV_TRY(ConfinedTarget target, confined_target(record.kind, record.scope, project_root, file.path));
    JOV_TRY(auto parent, open_leaf_parent(target));
    (void)parent;
    targets.push_back(std::move(target));
  }
  const fs::path boundary = install_prune_boundary(record.scope, project_root);
  for (const ConfinedTarget& target : targets) {
    JOV_TRY(bool removed, remove_confined(target));
    if (!removed) continue;
    JOV_LOG_INFO(kLogTarget, "removed {}", target.location.string());
    JOV_TRY_VOID(prune_empty_ancestors(parent_of(target.location), boundary));
  }
  return {};
}

}  // namespace jov::core

#include "core/resolve/reset.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/project_paths.hpp"
#include "core/base/text.hpp"
#include "core/formats/json_read.hpp"
#include "core/formats/json_write.hpp"
#include "core/host/installer.hpp"
#include "core/host/plugin_discovery.hpp"
#include "core/host/plugin_records.hpp"
#include "core/undo/set_aside.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

// The components of a path made absolute and normalised lexically, so that "." and ".." pieces and repeated
// separators cannot make a path look inside a boundary it leaves.
std::vector<std::string> normal_pieces(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  const fs::path normal = absolute.lexically_normal();
  std::vector<std::string> pieces;
  for (std::string_view piece : path_components(normal.native()))
    if (piece != ".") pieces.emplace_back(piece);
  return pieces;
}

bool starts_with_pieces(const std::vector<std::string>& pieces, const std::vector<std::string>& prefix) {
  return prefix.size() <= pieces.size() && std::equal(prefix.begin(), prefix.end(), pieces.begin());
}

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<fs::path> parent_of(const fs::path& path) {
  fs::path parent = without_trailing_separators(path).parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

// The registry of a host configuration element: "marketplace" when the element has it (only a string counts),
// else a string "registry".
std::optional<std::string> element_registry(const nlohmann::json& element) {
  if (auto it = element.find("marketplace"); it != element.end())
    return it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  if (auto it = element.find("registry"); it != element.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// Whether `name` in the open directory is the root of a mount: the kernel says so where it can (a directory bound
// onto another place of the same file system included), else a mount or a device other than its directory's.
bool is_mount_root_at(int dir, const char* name) {
  struct statx here {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &here) != 0) return false;
  if ((here.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) return (here.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct statx above {};
  if (::statx(dir, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &above) != 0) return false;
  if ((here.stx_mask & above.stx_mask & STATX_MNT_ID) != 0) return here.stx_mnt_id != above.stx_mnt_id;
  return here.stx_dev_major != above.stx_dev_major || here.stx_dev_minor != above.stx_dev_minor;
}

constexpr std::string_view kMountKept = "it is a mount point, and no removal crosses into another file system";

// What a removal of a tree did: whether it removed anything, and whether the tree is gone whole.
struct TreeRemoval {
  bool some = false;
  bool whole = false;
};

// Removes `name` of the open directory and everything below it without following a link and without crossing
// into another file system: a mount point met on the way, and a directory or file the system won't remove because
// it is in use, stay (`skipped` is told), and so do the directories that hold them.
Result<TreeRemoval> remove_tree_within(int parent, const std::string& name, const fs::path& shown,
                                       const SkippedPathReport& skipped) {
  if (is_mount_root_at(parent, name.c_str())) {
    skipped(shown, kMountKept);
    return TreeRemoval{};
  }
  auto unlink_unless_busy = [&](int flags, bool some) -> Result<TreeRemoval> {
    if (::unlinkat(parent, name.c_str(), flags) == 0) return TreeRemoval{true, true};
    if (errno == ENOENT) return TreeRemoval{some, true};
    if (errno == EBUSY) {
      skipped(shown, std::strerror(errno));
      return TreeRemoval{some, false};
    }
    return fail(io_error_from_errno(errno, fmt::format("failed to remove {}", shown.string())));
  };
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOTDIR || errno == ELOOP) return unlink_unless_busy(0, false);
    if (errno == ENOENT) return TreeRemoval{false, true};
    return fail(io_error_from_errno(errno, fmt::format("failed to open directory {}", shown.string())));
  }
  JOV_TRY(const std::vector<ListedEntry> children, list_open_dir(dir.get(), shown));
  TreeRemoval below{false, true};
  for (const ListedEntry& child : children) {
    JOV_TRY(const TreeRemoval each, remove_tree_within(dir.get(), child.name, shown / child.name, skipped));
    below.some = below.some || each.some;
    below.whole = below.whole && each.whole;
  }
  dir = UniqueFd();  // closed before its own removal
  if (!below.whole) return below;
  return unlink_unless_busy(AT_REMOVEDIR, below.some);
}

// What remove_tree_within would do below `name` of the open directory (it itself included), changing nothing: the
// regular files it would remove (a link goes too, uncounted, as the scans count it), whether it would remove
// anything, and whether the tree would go whole. A mount point met on the way is told to `skipped`, as the removal
// tells it. Like the scans, it looks no deeper than kPlanDepth levels: what lies below is taken to go whole.
constexpr int kPlanDepth = 64;
struct PlannedTree {
  uint64_t files = 0;
  bool some = false;
  bool whole = false;
};
Result<PlannedTree> plan_tree_within(int parent, const std::string& name, const fs::path& shown,
                                     const SkippedPathReport& skipped, int depth = 0) {
  if (is_mount_root_at(parent, name.c_str())) {
    skipped(shown, kMountKept);
    return PlannedTree{};
  }
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOTDIR || errno == ELOOP) {
      // A link (or anything else but a regular file) inside the tree goes with it but is not one of its files, as
      // the scan counts them; at the top it is the install itself.
      struct stat st {};
      const bool file =
          depth == 0 || (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode));
      return PlannedTree{file ? 1u : 0u, true, true};
    }
    if (errno == ENOENT) return PlannedTree{0, false, true};
    return fail(io_error_from_errno(errno, fmt::format("failed to open directory {}", shown.string())));
  }
  if (depth >= kPlanDepth) return PlannedTree{0, true, true};
  JOV_TRY(const std::vector<ListedEntry> children, list_open_dir(dir.get(), shown));
  PlannedTree below{0, false, true};
  for (const ListedEntry& child : children) {
    JOV_TRY(const PlannedTree each, plan_tree_within(dir.get(), child.name, shown / child.name, skipped, depth + 1));
    below.files += each.files;
    below.some = below.some || each.some;
    below.whole = below.whole && each.whole;
  }
  below.some = below.some || below.whole;
  return below;
}

// Removes an item the reset found and prunes what it emptied, up to the scope's pruning boundary.
Result<bool> remove_and_prune(const fs::path& path, const RemovalRoot& root, const fs::path& prune_boundary,
                              const SkippedPathReport& skipped) {
  JOV_TRY(const Removal outcome, remove_confined(path, root, skipped));
  if (outcome != Removal::Removed) return false;
  if (const std::optional<fs::path> parent = parent_of(path))
    if (const std::optional<AnchoredDir> emptied = dir_below(*parent, prune_boundary)) {
      // The item is gone already: a directory that can't go is named, and the reset goes on.
      for (const CoreError& error : prune_empty_dirs({*emptied}, PruneUp::ToAnchor))
        JOV_LOG_WARN("jov_core::reset", "{}", error.message());
    }
  return true;
}

}  // namespace

Scope reset_effective_scope(const LockfileRecord& record) {
  return is_delegated_plugin_record(record) ? Scope::Global : record.scope;
}

bool kind_and_scope_selected(AssetKind kind, Scope effective_scope, std::span<const AssetKind> kinds,
                             std::optional<Scope> filter) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end() && (!filter || *filter == effective_scope);
}

std::vector<LockfileRecord> collect_filtered_lock_records(const std::vector<const LockfileRecord*>& records,
                                                          std::span<const AssetKind> kinds,
                                                          std::optional<Scope> filter) {
  std::vector<LockfileRecord> out;
  for (const LockfileRecord* record : records)
    if (kind_and_scope_selected(record->kind, reset_effective_scope(*record), kinds, filter)) out.push_back(*record);
  return out;
}

ResetTargets split_reset_targets(const std::vector<LockfileRecord>& records) {
  ResetTargets targets;
  for (const LockfileRecord& record : records) {
    if (is_delegated_plugin_record(record)) targets.delegated_plugins.push_back(&record);
    else targets.disk_targets.push_back(&record);
  }
  return targets;
}

Result<fs::path> path_or_tmp(const std::optional<fs::path>& path) {
  if (path && !path->empty()) return *path;
  return private_fallback_dir(temp_dir(), ".vestrel");
}

namespace {

// Where a confined path stands: refused, or its parent directory opened without following links (none when a
// directory on the way is missing) and its last component.
struct Confined {
  bool refused = false;
  std::optional<UniqueFd> parent;
  std::string leaf;
};

Result<Confined> confine(const fs::path& path, const RemovalRoot& root, const SkippedPathReport& skipped) {
  const std::vector<std::string> pieces = normal_pieces(path);
  const std::vector<std::string> boundary = normal_pieces(root.boundary);
  const std::vector<std::string> anchor = normal_pieces(root.anchor);
  if (!starts_with_pieces(pieces, boundary) || pieces.size() <= boundary.size() ||
      !starts_with_pieces(boundary, anchor)) {
    skipped(path, fmt::format("it is not inside {}", root.boundary.string()));
    return Confined{.refused = true};
  }
  AnchoredPath target{root.anchor, std::vector<std::string>(pieces.begin() + static_cast<std::ptrdiff_t>(anchor.size()), pieces.end() - 1),
                      pieces.back()};
  auto parent = open_anchored_parent(target, MissingDir::Absent, "remove");
  if (!parent) {
    const auto* io = parent.error().get<err::Io>();
    skipped(path, io != nullptr ? io->cause : parent.error().message());
    return Confined{.refused = true};
  }
  return Confined{.refused = false, .parent = std::move(*parent), .leaf = std::move(target.leaf)};
}

// The first mount point on the way from the root's boundary (not itself) down to `path` (itself included), reached
// from the anchor without following a link; none when there is none or the way is missing or blocked (which the
// confinement tells).
std::optional<fs::path> mount_point_below(const fs::path& path, const RemovalRoot& root) {
  const std::vector<std::string> pieces = normal_pieces(path);
  const std::vector<std::string> boundary = normal_pieces(root.boundary);
  const std::vector<std::string> anchor = normal_pieces(root.anchor);
  if (!starts_with_pieces(pieces, boundary) || pieces.size() <= boundary.size() ||
      !starts_with_pieces(boundary, anchor))
    return std::nullopt;
  UniqueFd dir(::open(root.anchor.empty() ? "." : root.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  fs::path shown = root.anchor;
  for (size_t i = anchor.size(); i < pieces.size(); ++i) {
    shown /= pieces[i];
    if (i >= boundary.size() && is_mount_root_at(dir.get(), pieces[i].c_str())) return shown;
    if (i + 1 == pieces.size()) break;
    UniqueFd next(::openat(dir.get(), pieces[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::nullopt;
    dir = std::move(next);
  }
  return std::nullopt;
}

}  // namespace

Result<bool> removal_allowed(const fs::path& path, const RemovalRoot& root, const SkippedPathReport& skipped) {
  JOV_TRY(const Confined confined, confine(path, root, skipped));
  if (confined.refused) return false;
  if (const std::optional<fs::path> mount = mount_point_below(path, root)) {
    skipped(*mount, kMountKept);
    return false;
  }
  return true;
}

Result<std::optional<PlannedRemoval>> planned_removal(const fs::path& path, const RemovalRoot& root,
                                                      const SkippedPathReport& skipped) {
  JOV_TRY(Confined confined, confine(path, root, skipped));
  if (confined.refused || !confined.parent) return std::optional<PlannedRemoval>{};
  if (const std::optional<fs::path> mount = mount_point_below(path, root)) {
    skipped(*mount, kMountKept);
    return std::optional<PlannedRemoval>{};
  }
  JOV_TRY(const PlannedTree planned, plan_tree_within(confined.parent->get(), confined.leaf, path, skipped));
  if (!planned.some) return std::optional<PlannedRemoval>{};
  return std::optional<PlannedRemoval>(PlannedRemoval{planned.files, planned.whole});
}

Result<std::optional<fs::path>> record_mount_point(const LockfileRecord& record, const fs::path& project_root,
                                                   const fs::path& host_dir) {
  if (record.kind == AssetKind::Mcp || is_delegated_plugin_record(record)) return std::optional<fs::path>{};
  JOV_TRY(const fs::path install_dir, asset_target_dir(record.kind, record.scope, project_root));
  const RemovalRoot root{record.scope == Scope::Global ? host_dir : project_root, install_dir};
  // Files of one directory share the way to it: it is looked at once, and each file itself then.
  std::optional<fs::path> last_dir;
  UniqueFd dir;
  for (const LockfileFileEntry& file : record.files) {
    const fs::path path = install_dir / file.path;
    if (!is_confined_relative_path(file.path.generic_string()) || !path.has_filename()) {
      if (std::optional<fs::path> mount = mount_point_below(path, root)) return mount;
      continue;
    }
    if (const fs::path parent = path.parent_path(); !last_dir || *last_dir != parent) {
      last_dir = parent;
      if (std::optional<fs::path> mount = mount_point_below(parent, root)) return mount;
      dir = UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (dir && is_mount_root_at(dir.get(), path.filename().c_str())) return std::optional<fs::path>(path);
  }
  return std::optional<fs::path>{};
}

Result<bool> record_files_removable(const LockfileRecord& record, const fs::path& project_root,
                                    const fs::path& host_dir, const SkippedPathReport& skipped) {
  if (record.kind == AssetKind::Mcp) return true;
  JOV_TRY(const fs::path install_dir, asset_target_dir(record.kind, record.scope, project_root));
  const RemovalRoot root{record.scope == Scope::Global ? host_dir : project_root, install_dir};
  // The record's files share their directories: each directory's way from the anchor is confined and looked at for
  // a mount point once, for all its files, and the places are made absolute once, not once per file.
  const std::vector<std::string> boundary = normal_pieces(root.boundary);
  const std::vector<std::string> anchor = normal_pieces(root.anchor);
  const std::vector<std::string> base = normal_pieces(install_dir);
  struct Dir {
    std::string key;
    bool refused = false;
    std::optional<UniqueFd> fd;
    std::optional<fs::path> mount;
  };
  std::optional<Dir> dir;
  bool allowed = true;
  std::vector<std::string> pieces;
  for (const LockfileFileEntry& file : record.files) {
    const fs::path path = install_dir / file.path;
    const std::string text = file.path.generic_string();
    const std::vector<std::string_view> below = install_path_pieces(text);
    // A path that is not plainly below the install directory is judged on its own.
    if (below.empty() || !is_confined_relative_path(text) || !starts_with_pieces(base, anchor) ||
        !starts_with_pieces(base, boundary) || !starts_with_pieces(boundary, anchor)) {
      JOV_TRY(const bool ok, removal_allowed(path, root, skipped));
      allowed = allowed && ok;
      continue;
    }
    pieces.assign(base.begin(), base.end());
    pieces.insert(pieces.end(), below.begin(), below.end());
    if (pieces.size() <= boundary.size()) {
      skipped(path, fmt::format("it is not inside {}", root.boundary.string()));
      allowed = false;
      continue;
    }
    std::string key;
    for (size_t i = anchor.size(); i + 1 < pieces.size(); ++i) key.append(pieces[i]).push_back('/');
    if (!dir || dir->key != key) {
      dir.emplace();
      dir->key = key;
      AnchoredPath target{root.anchor, std::vector<std::string>(pieces.begin() + static_cast<std::ptrdiff_t>(anchor.size()), pieces.end() - 1),
                          pieces.back()};
      auto parent = open_anchored_parent(target, MissingDir::Absent, "remove");
      if (!parent) {
        const auto* io = parent.error().get<err::Io>();
        skipped(path, io != nullptr ? io->cause : parent.error().message());
        dir->refused = true;
        dir->key.clear();  // the reason may name the file: each one is told on its own
        allowed = false;
        continue;
      }
      dir->fd = std::move(*parent);
      // A mount point on the way to the directory, the directory itself included.
      if (pieces.size() - 1 > boundary.size()) dir->mount = mount_point_below(path.parent_path(), root);
    }
    if (dir->mount) {
      skipped(*dir->mount, kMountKept);
      allowed = false;
      continue;
    }
    if (dir->fd && *dir->fd && is_mount_root_at(dir->fd->get(), pieces.back().c_str())) {
      skipped(path, kMountKept);
      allowed = false;
    }
  }
  return allowed;
}

Result<Removal> remove_confined(const fs::path& path, const RemovalRoot& root, const SkippedPathReport& skipped) {
  JOV_TRY(Confined confined, confine(path, root, skipped));
  if (confined.refused) return Removal::Refused;
  if (!confined.parent) return Removal::Missing;
  const int dir = confined.parent->get();
  struct stat st {};
  if (::fstatat(dir, confined.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Removal::Missing;
    return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", path.string())));
  }
  if (const std::optional<fs::path> mount = mount_point_below(path, root)) {
    skipped(*mount, kMountKept);
    return Removal::Refused;
  }
  JOV_TRY(const TreeRemoval removed, remove_tree_within(dir, confined.leaf, path, skipped));
  return removed.some ? Removal::Removed : Removal::Refused;
}

namespace {

// The files below `name` of the open directory `parent` (it itself when it is no directory), at `dirs` below the
// anchor, walked without following a link and without crossing into another file system (a mount point stays, told
// to `skipped`): each file for `files`, each directory for `dirs_out`, deepest last. Each directory is opened once,
// through a cursor that holds a bounded number of descriptors, so that a tree of any depth is walked.
Result<void> collect_tree_within(int parent, const std::string& name, const fs::path& shown, const fs::path& anchor,
                                 std::vector<std::string> dirs, const SkippedPathReport& skipped,
                                 std::vector<AnchoredPath>& files, std::vector<std::vector<std::string>>& dirs_out) {
  DirCursor cursor(parent, shown.parent_path(), MissingDir::Absent);
  const size_t top = dirs.size();
  // The tree's directories entered, from `name` down to `child` when given.
  std::vector<std::string_view> below;
  auto enter = [&](const std::string* child, const fs::path& target) {
    below.assign(dirs.begin() + static_cast<std::ptrdiff_t>(top), dirs.end());
    if (child != nullptr) below.emplace_back(*child);
    return cursor.enter(below, "set aside", target);
  };
  struct Listed {
    std::vector<ListedEntry> children;
    size_t next = 0;
  };
  std::vector<Listed> listed;
  fs::path here = shown.parent_path();
  // Looks at `child` of the directory the cursor stands in (`at`): a file, a directory entered and listed, or nothing.
  auto visit = [&](int at, const std::string& child, unsigned char type) -> Result<void> {
    const fs::path path = here / child;
    if (is_mount_root_at(at, child.c_str())) {
      skipped(path, kMountKept);
      return {};
    }
    if (type != DT_DIR && type != DT_UNKNOWN) {
      files.push_back(AnchoredPath{anchor, dirs, child});
      return {};
    }
    JOV_TRY(const DirCursor::Step entered, enter(&child, path));
    if (entered.state != AnchoredRead::State::Opened) {
      // A link, or anything else that is no directory, goes as a file; what went meanwhile, not at all.
      struct stat st {};
      if (entered.state == AnchoredRead::State::Refused || ::fstatat(at, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        files.push_back(AnchoredPath{anchor, dirs, child});
      return {};
    }
    JOV_TRY(std::vector<ListedEntry> children, list_open_dir(entered.fd, path));
    dirs.push_back(child);
    dirs_out.push_back(dirs);
    listed.push_back(Listed{std::move(children)});
    here = path;
    return {};
  };
  JOV_TRY_VOID(visit(parent, name, DT_UNKNOWN));
  while (!listed.empty()) {
    Listed& last = listed.back();
    if (last.next == last.children.size()) {
      listed.pop_back();
      dirs.pop_back();
      here = here.parent_path();
      continue;
    }
    const ListedEntry child = last.children[last.next++];
    JOV_TRY(const DirCursor::Step at, enter(nullptr, here));
    if (at.state != AnchoredRead::State::Opened) {
      // The directory went, or became a link, while it was walked: what it held is no longer below it.
      last.next = last.children.size();
      continue;
    }
    JOV_TRY_VOID(visit(at.fd, child.name, child.type));
  }
  return {};
}

}  // namespace

Result<Removal> set_aside_confined(const fs::path& path, const RemovalRoot& root, const SkippedPathReport& skipped,
                                   SetAside& aside) {
  JOV_TRY(Confined confined, confine(path, root, skipped));
  if (confined.refused) return Removal::Refused;
  if (!confined.parent) return Removal::Missing;
  struct stat st {};
  if (::fstatat(confined.parent->get(), confined.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Removal::Missing;
    return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", path.string())));
  }
  if (const std::optional<fs::path> mount = mount_point_below(path, root)) {
    skipped(*mount, kMountKept);
    return Removal::Refused;
  }
  // The place below the anchor, as confine() checked it.
  const std::vector<std::string> pieces = normal_pieces(path);
  std::vector<std::string> dirs(pieces.begin() + static_cast<std::ptrdiff_t>(normal_pieces(root.anchor).size()),
                                pieces.end() - 1);
  std::vector<AnchoredPath> files;
  std::vector<std::vector<std::string>> tree_dirs;
  JOV_TRY_VOID(collect_tree_within(confined.parent->get(), confined.leaf, path, root.anchor, dirs, skipped, files,
                                   tree_dirs));
  // Written down with one flush, then moved one by one; the directories go once the change stands and they are empty.
  JOV_TRY_VOID(aside.plan(files));
  bool some = false;
  // The files in the order the walk met them, their directories entered once each.
  JOV_TRY(std::optional<UniqueFd> anchor, open_anchor_dir(root.anchor, MissingDir::Absent));
  DirCursor cursor(anchor ? anchor->get() : -1, root.anchor, MissingDir::Absent);
  std::vector<std::string_view> file_dirs;
  for (const AnchoredPath& file : files) {
    if (!anchor) break;
    file_dirs.assign(file.dirs.begin(), file.dirs.end());
    JOV_TRY(const DirCursor::Step at, cursor.enter(file_dirs, "set aside", file.location()));
    if (at.state == AnchoredRead::State::Refused)
      return fail(io_error(fmt::format("refusing to set aside {}: {}", file.location().string(), at.reason)));
    if (at.state != AnchoredRead::State::Opened) continue;
    JOV_TRY(const bool taken, aside.take(at.fd, file.leaf, file));
    some = some || taken;
  }
  for (std::vector<std::string>& dir : tree_dirs) aside.prune_on_drop(root.anchor, std::move(dir));
  return some || !tree_dirs.empty() ? Removal::Removed : Removal::Refused;
}

std::optional<RemovalRoot> plugin_removal_root(const fs::path& path, const fs::path& host_dir,
                                               const SkippedPathReport& skipped) {
  const std::vector<std::string> pieces = normal_pieces(path);
  const std::vector<std::string> host = normal_pieces(host_dir);
  if (starts_with_pieces(pieces, host)) {
    // plugins/<anything>, or installed-plugins/<registry>/<anything>
    const size_t below = pieces.size() - host.size();
    const std::string_view first = below > 0 ? std::string_view(pieces[host.size()]) : std::string_view();
    if (first == "plugins" && below >= 2) return RemovalRoot{host_dir, host_dir / "plugins"};
    if (first == "installed-plugins" && below >= 3)
      return RemovalRoot{host_dir, host_dir / "installed-plugins" / pieces[host.size() + 1]};
  }
  skipped(path, fmt::format("it is not inside the host's plug-in directories {} and {}",
                            (host_dir / "plugins").string(), (host_dir / "installed-plugins").string()));
  return std::nullopt;
}

Result<std::optional<RemovalRoot>> install_removal_root(const UnmanagedInstall& install, const fs::path& project_root,
                                                        const fs::path& host_dir, const SkippedPathReport& skipped) {
  if (install.asset_scope == Scope::Global) {
    if (install.asset_kind == AssetKind::Plugin) return plugin_removal_root(install.full_path, host_dir, skipped);
    JOV_TRY(fs::path kind_dir, asset_target_dir(install.asset_kind, Scope::Global, project_root));
    return std::optional<RemovalRoot>(RemovalRoot{host_dir, host_dir / kind_dir.filename()});
  }
  JOV_TRY(fs::path install_dir, asset_target_dir(install.asset_kind, Scope::Local, project_root));
  return std::optional<RemovalRoot>(RemovalRoot{project_root, std::move(install_dir)});
}

std::optional<std::string> plugin_name_of_install_entry(const UnmanagedInstall& install) {
  if (install.asset_kind != AssetKind::Plugin) return std::nullopt;
  if (install.config_key && !trim_unicode_ws(*install.config_key).empty()) return install.config_key;
  constexpr std::string_view kSuffix = ".installed";
  const std::string file_name = without_trailing_separators(install.full_path).filename().native();
  if (!is_valid_utf8(file_name) || file_name.size() < kSuffix.size() + 1 || !file_name.ends_with(kSuffix))
    return std::nullopt;
  return file_name.substr(0, file_name.size() - kSuffix.size());
}

bool is_not_installed_error(const CoreError& error) {
  const auto* failed = error.get<err::PluginCommandFailed>();
  if (failed == nullptr) return false;
  constexpr std::string_view kText = "is not installed";
  return failed->stdout_text.find(kText) != std::string::npos ||
         failed->stderr_text.find(kText) != std::string::npos;
}

bool host_plugin_entry_kept(const nlohmann::json& element, std::string_view name,
                            const std::optional<std::string>& registry, const std::optional<std::string>& key) {
  if (!element.is_object()) return true;
  std::optional<std::string> element_name;
  if (auto it = element.find("name"); it != element.end()) {
    if (it->is_string()) element_name = it->get<std::string>();
  } else {
    element_name = key;  // the map form names its records by their member names
  }
  if (!element_name || *element_name != name) return true;
  if (!registry) return false;
  const std::optional<std::string> own = element_registry(element);
  return !own || *own != *registry;
}

bool drop_host_config_plugin(nlohmann::json& root, std::string_view name, const std::optional<std::string>& registry) {
  if (!root.is_object()) return false;
  bool dropped = false;
  for (const char* member : {"installed_plugins", "installedPlugins"}) {
    auto it = root.find(member);
    if (it == root.end()) continue;
    if (it->is_array()) {
      nlohmann::json kept = nlohmann::json::array();
      for (auto& element : *it) {
        if (host_plugin_entry_kept(element, name, registry)) kept.push_back(std::move(element));
        else dropped = true;
      }
      *it = std::move(kept);
    } else if (it->is_object()) {
      std::vector<std::string> gone;
      for (auto& [key, element] : it->items())
        if (!host_plugin_entry_kept(element, name, registry, key)) gone.push_back(key);
      for (const auto& key : gone) it->erase(key);
      dropped = dropped || !gone.empty();
    }
  }
  return dropped;
}

Result<std::vector<LeftoverPath>> plugin_leftover_paths(std::string_view reference,
                                                        std::span<const UnmanagedInstall* const> installs,
                                                        const fs::path& project_root, const fs::path& host_dir,
                                                        const SkippedPathReport& skipped) {
  const std::string name(reference.substr(0, reference.find('@')));
  std::vector<LeftoverPath> out;
  auto keep_if_allowed = [&](const fs::path& path, const RemovalRoot& root,
                             const fs::path& prune_boundary) -> Result<void> {
    // The host may name a plug-in's own directory as its path: one removal, listed once.
    const std::vector<std::string> pieces = normal_pieces(path);
    for (const LeftoverPath& known : out)
      if (normal_pieces(known.path) == pieces) return {};
    JOV_TRY(const bool allowed, removal_allowed(path, root, skipped));
    if (allowed) out.push_back(LeftoverPath{path, root, prune_boundary});
    return {};
  };
  for (const UnmanagedInstall* install : installs) {
    if (!metadata_readable(install->full_path)) continue;
    JOV_TRY(const std::optional<RemovalRoot> root, install_removal_root(*install, project_root, host_dir, skipped));
    if (!root) continue;
    JOV_TRY_VOID(keep_if_allowed(install->full_path, *root,
                                 install->asset_scope == Scope::Global ? host_dir : project_root));
  }
  const RemovalRoot plugins_root{host_dir, host_dir / "plugins"};
  JOV_TRY(const std::optional<fs::path> marker, plugin_marker_path(name));
  if (marker && metadata_readable(*marker)) JOV_TRY_VOID(keep_if_allowed(*marker, plugins_root, host_dir));
  JOV_TRY(const std::optional<fs::path> dir, plugin_dir_path(name));
  if (dir && metadata_readable(*dir)) JOV_TRY_VOID(keep_if_allowed(*dir, plugins_root, host_dir));
  return out;
}

Result<bool> remove_plugin_leftovers(std::string_view reference, std::span<const UnmanagedInstall* const> installs,
                                     const fs::path& project_root, const fs::path& host_dir,
                                     const SkippedPathReport& skipped) {
  const size_t at = reference.find('@');
  const std::string name(reference.substr(0, at));
  const std::optional<std::string> registry =
      at == std::string_view::npos ? std::nullopt : std::optional<std::string>(reference.substr(at + 1));
  bool removed = false;
  JOV_TRY(const std::vector<LeftoverPath> leftovers,
          plugin_leftover_paths(reference, installs, project_root, host_dir, skipped));
  for (const LeftoverPath& leftover : leftovers) {
    JOV_TRY(const bool gone, remove_and_prune(leftover.path, leftover.root, leftover.prune_boundary, skipped));
    removed = removed || gone;
  }

  JOV_TRY(const fs::path index, plugin_index_path());
  const fs::path config = index.parent_path() / "config.json";
  if (index.has_parent_path() && metadata_readable(config)) {
    JOV_TRY(const std::string text, read_file(config));
    auto root = parse_json_value(text);
    if (!root) return fail(err::Json{root.error().text()});
    if (drop_host_config_plugin(*root, name, registry)) {
      JOV_TRY_VOID(write_file_atomic(config, write_json_text(*root)));
      removed = true;
    }
  }
  return removed;
}

void release_reset_claims(std::vector<GlobalClaimRecord>& claims, std::string_view claim_id,
                          const std::vector<LockfileRecord>& selected) {
  std::erase_if(claims, [&](const GlobalClaimRecord& claim) {
    if (!paths_equal(std::string_view(claim.claimed_by), claim_id)) return false;
    return std::any_of(selected.begin(), selected.end(), [&](const LockfileRecord& r) {
      return r.scope == Scope::Global && r.name == claim.record.name && r.kind == claim.record.kind;
    });
  });
}

}  // namespace jov::core

// The pieces `jov reset` is built from: selecting the managed records, splitting them into host plug-ins and
// files on disk, removing unmanaged installs and plug-in leftovers strictly inside their boundary, pruning the
// directories that became empty, and releasing this project's claims.
//
// Every path that is deleted here comes from outside (jov.lock, the host's files, the unmanaged scan). It is
// normalised and must lie strictly inside its boundary (the kind's install directory for local items, the host
// directory for global ones); it is reached from its anchor (the project root, the host directory) without
// following a symbolic link. A path that fails these checks is not touched: the caller is told, with the reason,
// and the reset goes on.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/host/unmanaged_scan.hpp"

namespace jov::core {

class SetAside;

// Told about each path that a removal refused to touch, with the reason.
using SkippedPathReport = std::function<void(const std::filesystem::path& path, std::string_view reason)>;

// Global for a plug-in record without a local path, else the record's own scope.
Scope reset_effective_scope(const LockfileRecord& record);

// The kind is among the selected kinds, and the filter is absent or equals the effective scope.
bool kind_and_scope_selected(AssetKind kind, Scope effective_scope, std::span<const AssetKind> kinds,
                             std::optional<Scope> filter);

// Copies of the records that pass kind_and_scope_selected, in the given order.
std::vector<LockfileRecord> collect_filtered_lock_records(const std::vector<const LockfileRecord*>& records,
                                                          std::span<const AssetKind> kinds,
                                                          std::optional<Scope> filter);

struct ResetTargets {
  std::vector<const LockfileRecord*> delegated_plugins;  // plug-ins without a local path: the host removes them
  std::vector<const LockfileRecord*> disk_targets;       // everything else
};
ResetTargets split_reset_targets(const std::vector<LockfileRecord>& records);

// The given path, or the private fallback directory when there is none (never the shared temporary directory
// itself).
Result<std::filesystem::path> path_or_tmp(const std::optional<std::filesystem::path>& path);

// Where a removal may act: items strictly inside `boundary`, reached from `anchor` (the boundary or a directory
// above it) without following links.
struct RemovalRoot {
  std::filesystem::path anchor;
  std::filesystem::path boundary;
};

// The root of an unmanaged install: its kind's install directory in its scope (reached from the project root or
// the host directory), and for a global plug-in the host's plug-in directory that holds it
// (plugin_removal_root). None, with `skipped` told why, when the install lies in no place of its kind.
Result<std::optional<RemovalRoot>> install_removal_root(const UnmanagedInstall& install,
                                                        const std::filesystem::path& project_root,
                                                        const std::filesystem::path& host_dir,
                                                        const SkippedPathReport& skipped);

// Where a plug-in's leftovers in the host directory may be removed: strictly inside plugins/ or inside
// installed-plugins/<registry>/, reached from the host directory. The host's files may name any path as a
// plug-in's, its documents and the other kinds' directories included: for any other path `skipped` is told why
// and there is none.
std::optional<RemovalRoot> plugin_removal_root(const std::filesystem::path& path,
                                               const std::filesystem::path& host_dir,
                                               const SkippedPathReport& skipped);

enum class Removal { Removed, Missing, Refused };

// Removes the path (a directory with everything in it, anything else, a link included, as a single entry) when it
// lies strictly inside the root's boundary and no directory between the anchor and it is a symbolic link.
// Refused: `skipped` is told why and nothing is touched. No removal crosses into another file system: a path that
// is, or lies below, a mount point below the boundary is refused, and a mount point met inside a directory stays
// with what holds it (told to `skipped`, as is a directory or file the system won't remove because it is in use);
// Removed when anything was removed, Refused when nothing could be. Io for a removal that fails.
Result<Removal> remove_confined(const std::filesystem::path& path, const RemovalRoot& root,
                                const SkippedPathReport& skipped);

// As remove_confined, but what it would remove is moved aside into `aside`, file by file (each written down first),
// to be put back if the change fails or dropped once it stands; the directories it empties go with the drop.
Result<Removal> set_aside_confined(const std::filesystem::path& path, const RemovalRoot& root,
                                   const SkippedPathReport& skipped, SetAside& aside);

// What remove_confined would remove, changing nothing: how many regular files (a link inside goes uncounted, what a
// mount point inside holds stays; no deeper than 64 levels), and whether the path would go whole; none when it would
// remove nothing. What it would refuse or leave is told to `skipped` as it tells it.
struct PlannedRemoval {
  uint64_t files = 0;
  bool whole = false;
};
Result<std::optional<PlannedRemoval>> planned_removal(const std::filesystem::path& path, const RemovalRoot& root,
                                                      const SkippedPathReport& skipped);

// Whether remove_confined would act on the path (whether or not it exists); a refusal is told to `skipped`.
Result<bool> removal_allowed(const std::filesystem::path& path, const RemovalRoot& root,
                             const SkippedPathReport& skipped);
// The first mount point below a record's install directory on the way to one of its recorded files (the file
// itself included): a reset leaves such an asset where it is, with its records. None for MCP servers and plug-ins
// the host installed, and when there is none.
Result<std::optional<std::filesystem::path>> record_mount_point(const LockfileRecord& record,
                                                                const std::filesystem::path& project_root,
                                                                const std::filesystem::path& host_dir);

// Whether every recorded file of a lock record lies strictly inside its kind's install directory and is reached
// without a symbolic link; each refusal is told to `skipped`. MCP records name no files.
Result<bool> record_files_removable(const LockfileRecord& record, const std::filesystem::path& project_root,
                                    const std::filesystem::path& host_dir, const SkippedPathReport& skipped);

// The plug-in reference of an unmanaged plug-in install: its config key when not blank, else the name of its
// "<name>.installed" marker file; none for other kinds.
std::optional<std::string> plugin_name_of_install_entry(const UnmanagedInstall& install);

// A host uninstall whose captured output (standard output, else standard error) says "is not installed".
bool is_not_installed_error(const CoreError& error);

// Whether an element of the host configuration's plug-in list stays when the plug-in `name` (with `registry`, if
// any) is cleared: it is dropped when its name is `name` and, with a registry given, its registry ("marketplace"
// when present, else "registry") equals it. `key` is the element's member name in the map form.
bool host_plugin_entry_kept(const nlohmann::json& element, std::string_view name,
                            const std::optional<std::string>& registry,
                            const std::optional<std::string>& key = std::nullopt);

// Drops the plug-in from the host configuration document: "installed_plugins" and "installedPlugins", each as a
// list or as a map from name to record. Gives whether anything was dropped.
bool drop_host_config_plugin(nlohmann::json& root, std::string_view name, const std::optional<std::string>& registry);

// One path that remove_plugin_leftovers removes: the root it is confined to, and the directory up to which the
// directories it empties are pruned.
struct LeftoverPath {
  std::filesystem::path path;
  RemovalRoot root;
  std::filesystem::path prune_boundary;
};

// What remove_plugin_leftovers removes, in its order: the plug-in's unmanaged installs, its marker and its
// directory under plugins/, each when it is there and its removal is allowed (each refusal is told to
// `skipped`). The dry-run plan shows the same list.
Result<std::vector<LeftoverPath>> plugin_leftover_paths(std::string_view reference,
                                                        std::span<const UnmanagedInstall* const> installs,
                                                        const std::filesystem::path& project_root,
                                                        const std::filesystem::path& host_dir,
                                                        const SkippedPathReport& skipped);

// Clears what the host left of a plug-in it says is not installed: the paths of plugin_leftover_paths and its
// entries in config.json. Gives whether anything was removed.
Result<bool> remove_plugin_leftovers(std::string_view reference, std::span<const UnmanagedInstall* const> installs,
                                     const std::filesystem::path& project_root,
                                     const std::filesystem::path& host_dir, const SkippedPathReport& skipped);

// Drops this project's claims on the selected global records (same name and kind); other claims keep their order.
void release_reset_claims(std::vector<GlobalClaimRecord>& claims, std::string_view claim_id,
                          const std::vector<LockfileRecord>& selected);

}  // namespace jov::core

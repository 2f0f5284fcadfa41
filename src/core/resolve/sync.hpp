// The pieces of `jov sync` that work on documents rather than on the terminal: which entries and records a run
// selects, which previous records went stale, the machine-wide claims that stop a global install, and the files
// of a locked asset fetched again and held against what jov.lock records.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/project/claims.hpp"
#include "core/project/manifest.hpp"
#include "core/resolve/project.hpp"

namespace jov::core {

// What a sync run selects: the requested group (if any), the settings' automatic groups and the scope filter.
struct SyncSelection {
  std::optional<std::string> group;
  std::vector<std::string> auto_groups;
  ScopeFilter scope = ScopeFilter::Any;
};

// True when the group list holds "default", one of the automatic groups or the requested group (membership,
// exact names), and the scope filter is Any or equals the item's scope.
bool in_sync_selection(const GroupList& groups, const std::optional<std::string>& group,
                       const std::vector<std::string>& auto_groups, ScopeFilter filter, Scope item_scope);
// The same test for a manifest entry of a kind and for a record: a plug-in without a local path counts as global.
bool entry_selected(const SyncSelection& selection, AssetKind kind, const ManifestEntry& entry);
bool record_selected(const SyncSelection& selection, const LockfileRecord& record);

// Copies of the selected previous records (plug-ins installed through the host aside) whose kind and name the new
// document no longer holds, or holds in the other scope; in the previous document's order.
std::vector<LockfileRecord> stale_lock_records(const LockfileDocument& previous, const LockfileDocument& next,
                                               const SyncSelection& selection);

// GlobalInstallConflict for the first global record (kind order) whose asset another project claims with another
// name, kind, scope, rev or hash. Io when the project root cannot be made canonical. With `only`, just the records
// of those assets are checked: a command that installs one asset is not stopped by the others. Each side is named
// by its revision, or by "sha256:" and the first 12 digits of its hash where it has none (a local source). A global
// record (or a plug-in the host installs) while the home directory is not there: check_home_for_host_dir's error.
Result<void> check_global_install_conflicts(const LockfileDocument& doc, const GlobalLockfileDocument& claims,
                                            const std::filesystem::path& project_root,
                                            const ClaimKeys* only = nullptr);

// A plug-in installed through the host is named on the host CLI's command line and in the host's plug-in
// directories: its name must be one plain path component. InvalidSource naming it otherwise.
Result<void> check_delegated_plugin_name(std::string_view name);
// The same check for every delegated plug-in the manifest declares, or the lock records: a sync installs them, and
// refuses a bad name before its first change.
// The reference a delegated plug-in is installed by: a code-host URL, or a name with an optional `@registry`, each
// part one plain path component that does not start with `-`, checked before any host-CLI action (its key is
// checked by check_delegated_plugin_name).
Result<void> check_delegated_plugin_reference(std::string_view name, const ManifestEntry& entry);
Result<void> check_delegated_plugin_names(const Manifest& manifest);
Result<void> check_delegated_plugin_names(const LockfileDocument& lock);

// The record's source fetched again at its locked revision (nothing written); the ownership stays the record's.
Result<ResolvedAsset> fetch_locked_asset(const LockfileRecord& record, const ResolveContext& context);

// HashMismatch when the fetched files are not the recorded ones: first a file whose digest differs from the one
// recorded for its path (named "<asset> (<path>)"), then the combined hash. MCP servers have no files to check.
Result<void> verify_fetched_asset(const LockfileRecord& record, const ResolvedAsset& fetched);

// Whether the fetched asset holds other bytes than the record names (adopt_fetched_hashes would change it).
bool fetched_other_hashes(const LockfileRecord& record, const ResolvedAsset& fetched);
// Puts the fetched files' hashes into the record when they differ from the recorded ones (files, hash, the file
// views, sub-assets, the compiled path and the resolution time); gives whether anything changed.
bool adopt_fetched_hashes(LockfileRecord& record, const ResolvedAsset& fetched);

}  // namespace jov::core

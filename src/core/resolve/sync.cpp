/*
 * Decides which manifest entries and lock records a sync run covers, and holds a run's documents
 * against each other and against machine-wide claims. in_sync_selection is the single membership
 * rule; entry_selected and record_selected only work out the scope to test, and stale_lock_records
 * uses record_selected. check_global_install_conflicts checks the home directory once, then each
 * global record's claim. verify_fetched_asset compares a refetched asset with its record path by
 * path, through path_key, before comparing the combined hash. adopt_fetched_hashes changes the
 * record only when fetched_other_hashes finds a difference.
 */
#include "core/resolve/sync.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/project_paths.hpp"
#include "core/host/plugin_records.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/records.hpp"
#include "core/sources/source.hpp"

namespace jov::core {

namespace fs = std::filesystem;

bool in_sync_selection(const GroupList& groups, const std::optional<std::string>& group,
                       const std::vector<std::string>& auto_groups, ScopeFilter filter, Scope item_scope) {
  // "default" always selects, then the automatic groups, then the requested group. Example: groups
  // {"docs"} with the requested group "docs" is a member.
  bool member = string_list_contains(groups, "default");
  for (size_t i = 0; !member && i < auto_groups.size(); ++i) member = string_list_contains(groups, auto_groups[i]);
  if (!member && group) member = string_list_contains(groups, *group);
  if (!member) return false;
  // A Global filter selects every non-Local item. Example: filter Global, item Local gives false
  // == true, which is false.
  return filter == ScopeFilter::Any || (filter == ScopeFilter::Local) == (item_scope == Scope::Local);
}

bool entry_selected(const SyncSelection& selection, AssetKind kind, const ManifestEntry& entry) {
  Scope scope = kind == AssetKind::Plugin ? effective_plugin_scope(entry) : entry.scope;
  return in_sync_selection(entry.groups, selection.group, selection.auto_groups, selection.scope, scope);
}

bool record_selected(const SyncSelection& selection, const LockfileRecord& record) {
  // A delegated plug-in record counts as global whatever scope it records, matching the plug-in
  // case of entry_selected.
  Scope scope = is_delegated_plugin_record(record) ? Scope::Global : record.scope;
  return in_sync_selection(record.entry.groups, selection.group, selection.auto_groups, selection.scope, scope);
}

std::vector<LockfileRecord> stale_lock_records(const LockfileDocument& previous, const LockfileDocument& next,
                                               const SyncSelection& selection) {
  std::set<RecordKey> kept;
  insert_native_record_keys(next, kept);
  std::vector<LockfileRecord> stale;
  for (const LockfileRecord* record : lockfile_records(previous)) {
    // Unselected records are never stale, so a run limited by group or scope leaves other records
    // alone. Delegated plug-ins are skipped as well.
    if (is_delegated_plugin_record(*record) || !record_selected(selection, *record)) continue;
    // The key holds the scope, so a record that moved to the other scope counts as stale.
    if (!kept.contains(RecordKey{record->kind, record->name, record->scope})) stale.push_back(*record);
  }
  return stale;
}

namespace {

// What a conflict names for one side: its revision, or where it has none (a local source) the start of its content
// hash, so that the two sides of a conflict between local sources can be told apart.
std::string conflict_revision_text(const LockfileRecord& record) {
  if (!record.rev.empty()) return record.rev;
  constexpr std::string_view kPrefix = "sha256:";
  std::string_view hex = record.hash;
  if (hex.starts_with(kPrefix)) hex.remove_prefix(kPrefix.size());
  // A record with neither a rev nor any hex digits is named by an empty string.
  if (hex.empty()) return {};
  // Example: a hash "sha256:" followed by 64 hex digits gives "sha256:" and its first 12 digits.
  return fmt::format("{}{}", kPrefix, hex.substr(0, 12));
}

}  // namespace

Result<void> check_global_install_conflicts(const LockfileDocument& doc, const GlobalLockfileDocument& claims,
                                            const fs::path& project_root, const ClaimKeys* only) {
  // Computed before any record is examined, so a root that cannot be made canonical fails even
  // with no global records.
  JOV_TRY(std::string me, project_claim_id(project_root));
  bool home_checked = false;
  for (const LockfileRecord* record : lockfile_records(doc)) {
    if (record->scope != Scope::Global && !is_delegated_plugin_record(*record)) continue;
    if (only != nullptr && !only->contains({record->kind, record->name})) continue;
    // A global install goes in the home directory, which is never made.
    if (!std::exchange(home_checked, true)) JOV_TRY_VOID(check_home_for_host_dir("a global asset"));
    // A delegated plug-in recorded in local scope needs the home directory but has no claim to
    // compare.
    if (record->scope != Scope::Global) continue;
    const GlobalClaimRecord* claim = find_claim(claims, *record);
    // No conflict when nothing claims the asset, when this project holds the claim, or when the
    // claim agrees with the record.
    if (claim == nullptr || paths_equal(std::string_view(claim->claimed_by), me) ||
        claim_matches_record(*claim, *record))
      continue;
    return fail(err::GlobalInstallConflict{record->name, record->kind, claim->claimed_by,
                                           conflict_revision_text(claim->record), conflict_revision_text(*record)});
  }
  return {};
}

Result<void> check_delegated_plugin_name(std::string_view name) { return check_entry_name(AssetKind::Plugin, name); }

Result<void> check_delegated_plugin_reference(std::string_view name, const ManifestEntry& entry) {
  // A code-host URL is handed on as its parts ("owner/repo:path"), each read from the URL.
  if (!entry.url || parse_tarnel_tree_url(*entry.url)) return {};
  const std::string_view reference = *entry.url;
  auto plain = [](std::string_view part) {
    return is_single_path_component(part) && !part.starts_with('-') && part.find('@') == std::string_view::npos;
  };
  const size_t at = reference.find('@');
  // Splits at the first '@'. With no '@', substr(0, npos) is the whole reference. Example:
  // "tool@reg" checks "tool" and "reg"; "-tool" is refused.
  if (!plain(reference.substr(0, at)) || (at != std::string_view::npos && !plain(reference.substr(at + 1))))
    return fail(err::InvalidSource{std::string(reference),
                                   fmt::format("the plugin reference of '{}' must be a name with an optional "
                                               "@registry, each one plain file name that does not start with `-`",
                                               name)});
  return {};
}

Result<void> check_delegated_plugin_names(const Manifest& manifest) {
  for (const auto& [name, entry] : collect_entries_of_kind(manifest, AssetKind::Plugin))
    if (is_delegated_plugin_entry(entry)) {
      // Name before reference; the first bad entry stops the loop.
      JOV_TRY_VOID(check_delegated_plugin_name(name));
      JOV_TRY_VOID(check_delegated_plugin_reference(name, entry));
    }
  return {};
}

Result<void> check_delegated_plugin_names(const LockfileDocument& lock) {
  for (const LockfileRecord& record : lock.of(AssetKind::Plugin))
    if (is_delegated_plugin_record(record)) JOV_TRY_VOID(check_delegated_plugin_name(record.name));
  return {};
}

Result<ResolvedAsset> fetch_locked_asset(const LockfileRecord& record, const ResolveContext& context) {
  JOV_TRY(ResolvedAsset fetched, resolve_asset(context, record.rev, record.name, record.entry, record.resolved,
                                               record.kind));
  // The refetched record keeps the lock record's ownership, whatever resolve_asset set.
  fetched.record.ownership = record.ownership;
  return fetched;
}

namespace {

// The components of a path (path_components) joined with "/": two paths get the same key exactly when paths_equal
// finds them equal (a component holds no "/", and only a leading root marker is "/" itself).
std::string path_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  for (std::string_view piece : path_components(path)) {
    if (!key.empty()) key += '/';
    key += piece;
  }
  return key;
}

}  // namespace

Result<void> verify_fetched_asset(const LockfileRecord& record, const ResolvedAsset& fetched) {
  // MCP records are not compared by files here.
  if (record.kind == AssetKind::Mcp) return {};
  // The recorded files by path, looked up once per fetched file; the first of equal paths answers, as a search
  // from the front would.
  std::unordered_map<std::string, const LockfileFileEntry*> recorded;
  recorded.reserve(record.files.size());
  // try_emplace keeps the first entry for each key, so of two recorded files with one path the
  // earlier one answers.
  for (const LockfileFileEntry& f : record.files) recorded.try_emplace(path_key(f.path.native()), &f);
  for (const LockfileFileEntry& got : fetched.record.files) {
    auto found = recorded.find(path_key(got.path.native()));
    // A file at a path jov.lock does not record (the same bytes under another name, say) is not what it records.
    if (found == recorded.end())
      return fail(err::HashMismatch{fmt::format("{} ({})", record.name, got.path.generic_string()),
                                    "no file at this path", got.sha256 ? "sha256:" + *got.sha256 : "a file"});
    const LockfileFileEntry* want = found->second;
    // When either side has no per-file digest, the file passes here and only the combined hash
    // below can catch it.
    if (!want->sha256 || !got.sha256 || *want->sha256 == *got.sha256) continue;
    return fail(err::HashMismatch{fmt::format("{} ({})", record.name, got.path.generic_string()),
                                  "sha256:" + *want->sha256, "sha256:" + *got.sha256});
  }
  // With every fetched file matching, a different combined hash means a recorded file is absent.
  // Failing that, the two combined hashes are named.
  if (fetched.record.hash != record.hash) {
    // Every fetched file is recorded with its bytes: a recorded file that the source no longer holds is named.
    std::unordered_set<std::string> got_paths;
    got_paths.reserve(fetched.record.files.size());
    for (const LockfileFileEntry& got : fetched.record.files) got_paths.insert(path_key(got.path.native()));
    for (const LockfileFileEntry& want : record.files)
      if (!got_paths.contains(path_key(want.path.native())))
        return fail(err::HashMismatch{fmt::format("{} ({})", record.name, want.path.generic_string()),
                                      want.sha256 ? "sha256:" + *want.sha256 : "a file", "no file at this path"});
    return fail(err::HashMismatch{record.name, record.hash, fetched.record.hash});
  }
  return {};
}

bool fetched_other_hashes(const LockfileRecord& record, const ResolvedAsset& fetched) {
  if (record.kind == AssetKind::Mcp) return false;
  // Files are compared as whole lists, so a change in order or in any entry also counts.
  return fetched.record.hash != record.hash || fetched.record.files != record.files;
}

bool adopt_fetched_hashes(LockfileRecord& record, const ResolvedAsset& fetched) {
  // When nothing differs, the record is untouched and nothing is logged.
  if (!fetched_other_hashes(record, fetched)) return false;
  const LockfileRecord& got = fetched.record;
  JOV_LOG_INFO("jov_core::project", "{} '{}' fetched with other bytes than jov.lock recorded: {} -> {}",
               fmt_asset_kind(record.kind), record.name, record.hash, got.hash);
  record.hash = got.hash;
  record.files = got.files;
  record.executable = got.executable;
  record.file_hashes = got.file_hashes;
  record.sub_assets = got.sub_assets;
  record.compiled_path = got.compiled_path;
  // The resolution time is stamped to now so the adopted hashes carry the time they were taken.
  record.resolved = utc_now();
  return true;
}

}  // namespace jov::core

/*
 * Turns lock records into display rows and builds an overview report. Each record becomes a
 * LockedAssetRow through next_locked_asset_row. build_overview_report counts manifest entries,
 * selects records by kind and scope, and gathers their sub-assets and the kind, scope and group
 * counts. It then tallies status issues, works out the clean count, and moves the unmanaged
 * findings and external state into the report.
 */
#include "core/resolve/overview.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/overload.hpp"
#include "core/base/paths.hpp"
#include "core/project/manifest.hpp"
#include "core/resolve/listing.hpp"

namespace jov::core {

namespace {

// An absent filter passes every scope.
bool passes(std::optional<Scope> filter, Scope scope) { return !filter || *filter == scope; }

// An empty `kinds` selects nothing, so every manifest and lock count of the report stays zero.
bool selected(std::span<const AssetKind> kinds, AssetKind kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace

Result<LockedAssetRow> next_locked_asset_row(const LockfileRecord& r) {
  LockedAssetRow row;
  row.name = r.name;
  row.kind = std::string(fmt_asset_kind(r.kind));
  row.scope = std::string(fmt_scope(effective_scope(r)));
  // `group` is set only when exactly one non-default group remains; `groups` is set whenever any
  // remain. Groups {default, a} give group "a" and groups ["a"]; {a, b} give only groups;
  // {default} gives neither.
  GroupList rest = groups_without_default(r.entry.groups);
  if (rest.size() == 1) row.group = rest.front();
  if (!rest.empty()) row.groups = std::vector<std::string>(rest.begin(), rest.end());
  // An empty revision is left unset.
  if (!r.rev.empty()) row.rev = r.rev;
  row.sub_asset_count = r.sub_assets.size();
  // This is the only step that can fail; its error ends the whole collection.
  JOV_TRY(row.install_target, install_target_text(r));
  row.source_url = r.entry.url;
  row.source_path = r.entry.path;
  return row;
}

Result<std::vector<LockedAssetRow>> collect_locked_asset_rows(const LockfileDocument& lock) {
  std::vector<LockedAssetRow> rows;
  for (const LockfileRecord* r : lockfile_records(lock)) {
    JOV_TRY(LockedAssetRow row, next_locked_asset_row(*r));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<OverviewReport> build_overview_report(const Manifest& manifest, const LockfileDocument& lock,
                                             const std::vector<StatusIssue>& status,
                                             std::vector<UnmanagedInstall> unmanaged,
                                             std::optional<ExternalState> external, std::span<const AssetKind> kinds,
                                             std::optional<Scope> scope) {
  OverviewReport report;
  for (AssetKind kind : kinds)
    for (const auto& [name, entry] : collect_entries_of_kind(manifest, kind))
      if (passes(scope, effective_entry_scope(kind, entry))) ++report.manifest_count;

  const std::vector<const LockfileRecord*> records = lockfile_records(lock);
  for (const LockfileRecord* r : records) {
    if (!selected(kinds, r->kind) || !passes(scope, effective_scope(*r))) continue;
    JOV_TRY(LockedAssetRow row, next_locked_asset_row(*r));
    report.locked_assets.push_back(std::move(row));
  }
  report.locked_count = report.locked_assets.size();

  for (const LockfileRecord* r : records) {
    // Because this filter uses the recorded scope and the one above uses the effective scope, a
    // record can appear among the locked rows while its sub-assets and counts are left out, or the
    // reverse.
    if (!selected(kinds, r->kind) || !passes(scope, r->scope)) continue;
    report.sub_asset_count += r->sub_assets.size();
    for (const SubAsset* sub : sorted_sub_asset_refs(r->sub_assets))
      report.nested_assets.push_back(NestedAssetRow{
          r->name, std::string(fmt_asset_kind(r->kind)), std::string(fmt_scope(r->scope)),
          std::string(fmt_asset_kind(sub->kind)), sub->name, to_portable_path_string(sub->path),
          sub->ownership == SubAssetOwnership::Parent ? "parent" : "standalone"});
    ++report.by_kind[std::string(fmt_asset_kind(r->kind))];
    ++report.by_scope[std::string(fmt_scope(r->scope))];
    // Each group of the record counts once under its own name, whatever characters the name holds.
    GroupList rest = groups_without_default(r->entry.groups);
    // A record with no group besides the default counts once under "default".
    if (rest.empty()) ++report.groups["default"];
    for (const std::string& group : rest) ++report.groups[group];
  }

  // Status issues are counted in full, without the kind and scope filters.
  for (const StatusIssue& issue : status)
    std::visit(Overload{[&](const status_issue::Unlocked&) { ++report.status.unlocked; },
                        [&](const status_issue::Stale&) { ++report.status.stale; },
                        [&](const status_issue::Drift&) { ++report.status.drift; },
                        [&](const status_issue::GlobalState&) { ++report.status.global_state; }},
               issue);
  uint64_t unclean = report.status.stale + report.status.drift + report.status.global_state;
  // Unlocked issues are not subtracted, and the result is floored at zero. For example, 5 locked
  // with 2 stale, 1 drift and 3 global gives 6 unclean, so clean is 0.
  report.status.clean = report.locked_count > unclean ? report.locked_count - unclean : 0;

  report.unmanaged_count = unmanaged.size();
  report.unmanaged = std::move(unmanaged);
  report.external = std::move(external);
  return report;
}

// Only the entry types "bundle" and "directory" get a file count; any other type shows just the
// path.
std::string unmanaged_entry_label(const UnmanagedInstall& finding) {
  if (finding.entry_type == "bundle")
    return fmt::format("{} (bundle directory, {} file(s))", finding.path, finding.file_count);
  if (finding.entry_type == "directory") return fmt::format("{} (directory, {} file(s))", finding.path, finding.file_count);
  return finding.path;
}

}  // namespace jov::core

/*
 * Holds the lock-side steps of moving a plug-in between scopes, and picks which plug-in records a
 * new resolution carries over unchanged.
 */
#include "core/resolve/move_scope.hpp"

#include "core/base/project_paths.hpp"
#include "core/host/plugin_records.hpp"
#include "core/project/manifest.hpp"

namespace jov::core {

bool normalize_delegated_plugin_scope(LockfileDocument& doc, std::string_view name) {
  bool changed = false;
  for (LockfileRecord& record : doc.of(AssetKind::Plugin)) {
    // Only records whose entry has no local `path` are changed; others with the same name stay as
    // they are.
    if (record.name != name || record.kind != AssetKind::Plugin || record.entry.path) continue;
    if (record.scope != Scope::Global) {
      record.scope = Scope::Global;
      changed = true;
    }
    if (record.entry.scope != Scope::Global) {
      record.entry.scope = Scope::Global;
      changed = true;
    }
  }
  return changed;
}

std::vector<LockfileRecord> carried_delegated_records(const Manifest& manifest, const LockfileDocument& previous) {
  const EntryTable declared = collect_entries_of_kind(manifest, AssetKind::Plugin);
  std::vector<LockfileRecord> out;
  for (const LockfileRecord& record : previous.of(AssetKind::Plugin)) {
    if (!is_delegated_plugin_record(record)) continue;
    const ManifestEntry* entry = declared.get(record.name);
    // A record is carried over only when it was delegated and the manifest still declares a
    // delegated entry under that name.
    if (entry != nullptr && is_delegated_plugin_entry(*entry)) out.push_back(record);
  }
  return out;
}

}  // namespace jov::core

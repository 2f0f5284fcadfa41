/*
 * Builds and maintains lockfile records for plug-in entries. Entries without a local path are
 * delegated to the host: they always lock at global scope. Their records come from discovery,
 * hashing the plug-in's manifest or, without one, an identity string. lock_plugin_entries decides
 * for each delegated entry whether to rebuild from the installed plug-in or keep the previous
 * record, from the refresh set and `strict`. The other functions edit record lists by slot (name,
 * scope and groups), strip delegated entries from a manifest, and choose and plan plug-in updates.
 */
#include "core/host/plugin_records.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/paths.hpp"
#include "core/base/time.hpp"
#include "core/host/plugin_discovery.hpp"
#include "core/project/manifest.hpp"

namespace jov::core {

namespace {

// Reported as an invalid source named after the plug-in.
CoreError not_installed(std::string_view name) {
  return err::InvalidSource{std::string(name),
                            fmt::format("plugin '{}' is not installed according to Vestrel discovery", name)};
}

// A copy of the previous record for this plug-in name and scope, if any.
std::optional<LockfileRecord> previous_record(const LockfileDocument& previous, std::string_view name, Scope scope) {
  if (const LockfileRecord* r = find_installed(previous, AssetKind::Plugin, name, scope)) return *r;
  return std::nullopt;
}

bool same_slot(const LockfileRecord& a, const LockfileRecord& b) {
  // Kind is not compared; a slot is name, scope and groups.
  return a.name == b.name && a.scope == b.scope && a.entry.groups == b.entry.groups;
}

}  // namespace

// Delegated means no local path: a URL entry or a bare name.
bool is_delegated_plugin_entry(const ManifestEntry& entry) { return !entry.path.has_value(); }

bool is_delegated_plugin_record(const LockfileRecord& record) {
  return record.kind == AssetKind::Plugin && !record.entry.path.has_value();
}

Scope effective_plugin_scope(const ManifestEntry& entry) {
  // Delegated entries always lock at global scope, whatever scope they declare.
  return is_delegated_plugin_entry(entry) ? Scope::Global : entry.scope;
}

std::string plugin_source_text(std::string_view name, const ManifestEntry& entry) {
  // Precedence is path, then URL, then the name itself.
  if (entry.path) return to_portable_path_string(std::filesystem::path(*entry.path));
  if (entry.url) return *entry.url;
  return std::string(name);
}

std::string plugin_reference(const std::vector<InstalledPlugin>& installed, std::string_view name) {
  // The identity of the first installed entry of that name, e.g. "foo@core"; the bare name when it
  // is not installed.
  if (const InstalledPlugin* p = find_installed_plugin(installed, name))
    if (auto identity = installed_plugin_identity(*p)) return *identity;
  return std::string(name);
}

Result<LockfileRecord> delegated_plugin_lock_record(std::string_view name, const ManifestEntry& entry,
                                                    const InstalledPlugin& installed) {
  JOV_TRY(std::optional<std::string> manifest_hash, plugin_manifest_hash(installed));
  // Missing fields stay empty: name foo with revision abc gives "foo|abc||". Its hash stands in
  // when there is no manifest.
  std::string identity = fmt::format("{}|{}|{}|{}", name, installed.revision.value_or(""),
                                     installed.version.value_or(""), installed.source.value_or(""));
  std::string hash = manifest_hash ? *manifest_hash : sha256_digest(identity);

  LockfileRecord record;
  record.name = std::string(name);
  record.kind = AssetKind::Plugin;
  record.entry = entry;
  // The lockfile keeps one scope per record: the entry is held as it reads back.
  record.entry.scope = effective_plugin_scope(entry);
  // Revision first, then version, then the hash.
  record.rev = installed.revision ? *installed.revision : installed.version ? *installed.version : hash;
  // Fresh on every build, so a rebuilt record differs in time even when nothing else changed.
  record.resolved = utc_now();
  record.hash = hash;
  record.scope = effective_plugin_scope(entry);
  record.ownership = AssetOwnership::Upstream;
  LockedPluginInfo info{installed.registry, installed.version, installed.source, manifest_hash};
  // The plug-in details are stored only when at least one field is present.
  if (info != LockedPluginInfo{}) record.plugin = std::move(info);
  return record;
}

Result<std::vector<LockfileRecord>> lock_plugin_entries(const Manifest& manifest, const LockfileDocument& previous,
                                                        const std::vector<InstalledPlugin>& installed,
                                                        const std::optional<PluginRefreshSet>& refresh, bool strict) {
  std::vector<LockfileRecord> out;
  for (const auto& [name, entry] : collect_entries_of_kind(manifest, AssetKind::Plugin)) {
    // A plug-in with a local path is resolved from its files; its record comes from the resolver.
    if (!is_delegated_plugin_entry(entry)) continue;
    const Scope scope = effective_plugin_scope(entry);
    const InstalledPlugin* host = find_installed_plugin(installed, name);
    // Without a refresh set every delegated entry is rebuilt; with one, only the (name, scope)
    // pairs it holds.
    const bool rebuild = !refresh || refresh->count({name, scope}) > 0;
    if (rebuild) {
      if (host) {
        JOV_TRY(LockfileRecord record, delegated_plugin_lock_record(name, entry, *host));
        out.push_back(std::move(record));
        continue;
      }
      // Strict mode refuses a plug-in the host lacks even when a previous record exists.
      if (strict) return fail(not_installed(name));
      auto kept = previous_record(previous, name, scope);
      // Otherwise the previous record is kept, and its absence is the same error.
      if (!kept) return fail(not_installed(name));
      out.push_back(std::move(*kept));
      continue;
    }
    // Not refreshed: the previous record is preferred, a host plug-in without one is locked fresh,
    // and an entry with neither is left out.
    if (auto kept = previous_record(previous, name, scope)) {
      out.push_back(std::move(*kept));
    } else if (host) {
      JOV_TRY(LockfileRecord record, delegated_plugin_lock_record(name, entry, *host));
      out.push_back(std::move(record));
    }
  }
  return out;
}

void replace_delegated_plugin_record(std::vector<LockfileRecord>& records, const LockfileRecord& record,
                                     bool& replaced) {
  std::vector<LockfileRecord> out;
  out.reserve(records.size());
  for (auto& r : records) {
    // The first delegated record in the slot is replaced in place; later ones are dropped, and all
    // are dropped when `replaced` is already true.
    bool match = r.kind == AssetKind::Plugin && !r.entry.path && same_slot(r, record);
    if (!match) {
      out.push_back(std::move(r));
    } else if (!replaced) {
      out.push_back(record);
      replaced = true;
    }
  }
  records = std::move(out);
}

void upsert_lock_record(std::vector<LockfileRecord>& records, const LockfileRecord& record) {
  if (is_delegated_plugin_record(record)) {
    bool replaced = false;
    replace_delegated_plugin_record(records, record, replaced);
    if (!replaced) records.push_back(record);
    return;
  }
  // Other records replace only the first record in the same slot; any later duplicates remain.
  auto it = std::find_if(records.begin(), records.end(), [&](const LockfileRecord& r) { return same_slot(r, record); });
  if (it != records.end()) *it = record;
  else records.push_back(record);
}

void drop_delegated_plugin_records(std::vector<LockfileRecord>& records, std::vector<LockfileRecord> additions) {
  // Every delegated record goes, whatever its name, before the additions are appended.
  std::erase_if(records, [](const LockfileRecord& r) { return is_delegated_plugin_record(r); });
  for (auto& r : additions) records.push_back(std::move(r));
}

void drop_plugin_records_of_other_groups(std::vector<LockfileRecord>& records, std::string_view name, Scope scope,
                                         const GroupList& groups) {
  std::erase_if(records, [&](const LockfileRecord& r) {
    // Keeps this plug-in's records whose groups equal `groups`, dropping those of other groups.
    return r.kind == AssetKind::Plugin && r.name == name && r.scope == scope && r.entry.groups != groups;
  });
}

void remove_lock_records_named(std::vector<LockfileRecord>& records, std::string_view name, Scope scope) {
  // Matches records of every kind.
  std::erase_if(records, [&](const LockfileRecord& r) { return r.name == name && r.scope == scope; });
}

const LockfileRecord* find_installed(const LockfileDocument& doc, AssetKind kind, std::string_view name,
                                     std::optional<Scope> scope) {
  for (const LockfileRecord* r : lockfile_records(doc))
    if (r->kind == kind && r->name == name && (!scope || r->scope == *scope)) return r;
  return nullptr;
}

Manifest without_delegated_plugin_entries(Manifest manifest) {
  auto strip = [](EntryTable& table) {
    EntryTable kept;
    for (auto& [name, entry] : table)
      if (!is_delegated_plugin_entry(entry)) kept.insert_or_assign(name, std::move(entry));
    table = std::move(kept);
  };
  strip(manifest.table(AssetKind::Plugin));
  // Both the top-level plug-in table and every group's plug-in table are stripped.
  for (auto& [name, group] : manifest.groups) strip(group.entries.of(AssetKind::Plugin));
  return manifest;
}

Result<NamedEntries> select_plugins_to_update(const Manifest& manifest, const std::optional<std::string>& name) {
  NamedEntries selected;
  for (auto& [entry_name, entry] : collect_entries_of_kind(manifest, AssetKind::Plugin))
    if (!name || entry_name == *name) selected.emplace_back(entry_name, entry);
  if (selected.empty())
    return fail(err::InvalidSource{name.value_or("plugins"),
                                   "no managed plugin entries matched the requested update target"});
  return selected;
}

void collect_pathless_entry_names(const NamedEntries& selected, PluginRefreshSet& set) {
  for (const auto& [name, entry] : selected)
    if (is_delegated_plugin_entry(entry)) set.insert({name, Scope::Global});
}

std::vector<PlannedPluginUpdate> plan_plugin_updates(const NamedEntries& selected,
                                                     const std::vector<InstalledPlugin>& installed) {
  std::vector<PlannedPluginUpdate> out;
  for (const auto& [name, entry] : selected) {
    if (!is_delegated_plugin_entry(entry)) continue;
    PlannedPluginUpdate planned{name, std::nullopt};
    // An action is planned only for plug-ins the host has; the others keep a null action.
    if (find_installed_plugin(installed, name)) planned.action = new_update_action(name, plugin_reference(installed, name));
    out.push_back(std::move(planned));
  }
  return out;
}

}  // namespace jov::core

// Lock records of delegated plug-ins (plug-in entries and records without a local path, installed by the host's
// command line), built from what the host's discovery reports, and the record-list operations that keep a
// lockfile's plug-in list consistent when those records are put into it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/formats/installed_plugins.hpp"
#include "core/host/plugin_cli.hpp"

namespace jov::core {

// A plug-in entry or record without a local path: installed, updated and removed through the host's CLI.
bool is_delegated_plugin_entry(const ManifestEntry& entry);
bool is_delegated_plugin_record(const LockfileRecord& record);
// Global for an entry without a local path, else the entry's own scope.
Scope effective_plugin_scope(const ManifestEntry& entry);

// The source shown by the verbose lines: the local path as portable text, else the URL, else the name.
std::string plugin_source_text(std::string_view name, const ManifestEntry& entry);
// The reference for uninstall and update: the identity of the installed plug-in of that name, else the name.
std::string plugin_reference(const std::vector<InstalledPlugin>& installed, std::string_view name);

// The record of a delegated plug-in from the host's entry: hash and `plugin_json_hash` from its plugin.json when
// it has one, else the digest of "{name}|{revision}|{version}|{source}"; rev the host's revision, else its
// version, else the hash; scope global without a local path. Fails only when plugin.json cannot be read.
Result<LockfileRecord> delegated_plugin_lock_record(std::string_view name, const ManifestEntry& entry,
                                                    const InstalledPlugin& installed);

// (name, effective scope) pairs of the plug-ins whose records are rebuilt from the host's discovery.
using PluginRefreshSet = std::set<std::pair<std::string, Scope>>;

// The records of the manifest's delegated plug-in entries, in effective-entry order. Entries with a local path
// are left to the resolver, so that no plug-in gets two records. An entry in `refresh` (every entry when none is
// given) is rebuilt from the host's entry of its name; when the host lists none, strict mode fails and otherwise
// the previous record of that name and scope is kept. Any other entry keeps its previous record, or gets one
// from the host when it has none, or no record. A missing plug-in fails with InvalidSource
// "plugin '{}' is not installed according to Vestrel discovery".
Result<std::vector<LockfileRecord>> lock_plugin_entries(const Manifest& manifest, const LockfileDocument& previous,
                                                        const std::vector<InstalledPlugin>& installed,
                                                        const std::optional<PluginRefreshSet>& refresh, bool strict);

// A non-delegated record replaces the first of the same name, scope and groups, else it is appended; a delegated
// one goes through replace_delegated_plugin_record and is appended when nothing was replaced.
void upsert_lock_record(std::vector<LockfileRecord>& records, const LockfileRecord& record);
// The first delegated record of the same name, scope and groups is overwritten (and `replaced` set); every later
// one, and every one when `replaced` was already set, is removed.
void replace_delegated_plugin_record(std::vector<LockfileRecord>& records, const LockfileRecord& record,
                                     bool& replaced);
// Every delegated plug-in record removed, then the given records appended in order.
void drop_delegated_plugin_records(std::vector<LockfileRecord>& records, std::vector<LockfileRecord> additions);
// The plug-in records of that name and scope whose groups differ from `groups` removed; the others kept in order.
void drop_plugin_records_of_other_groups(std::vector<LockfileRecord>& records, std::string_view name, Scope scope,
                                         const GroupList& groups);
// Every record of that name and scope removed, whatever its kind.
void remove_lock_records_named(std::vector<LockfileRecord>& records, std::string_view name, Scope scope);
// The first record of that kind and name (and scope, when given), in kind order.
const LockfileRecord* find_installed(const LockfileDocument& doc, AssetKind kind, std::string_view name,
                                     std::optional<Scope> scope);
// The manifest without its delegated plug-in entries, at the top level and in every group.
Manifest without_delegated_plugin_entries(Manifest manifest);

// ---------------------------------------------------------------------------------------------------------------
// `jov update`

using NamedEntries = std::vector<std::pair<std::string, ManifestEntry>>;

// The effective plug-in entries, only the one named when a name is given; InvalidSource (input the name, else
// "plugins") "no managed plugin entries matched the requested update target" when none is left.
Result<NamedEntries> select_plugins_to_update(const Manifest& manifest, const std::optional<std::string>& name);
// (name, global) for every selected entry without a local path.
void collect_pathless_entry_names(const NamedEntries& selected, PluginRefreshSet& set);

// One delegated plug-in of an update: the host action, or none when the host does not list the plug-in.
struct PlannedPluginUpdate {
  std::string name;
  std::optional<PluginAction> action;
};
// The selected delegated plug-ins in order, each with an update action when the host lists it.
std::vector<PlannedPluginUpdate> plan_plugin_updates(const NamedEntries& selected,
                                                     const std::vector<InstalledPlugin>& installed);

}  // namespace jov::core

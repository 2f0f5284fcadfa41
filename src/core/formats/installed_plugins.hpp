// The host's records of the plug-ins it has installed. Each plug-in is a JSON object written by the host, whose
// member names vary from file to file; this module turns one such object into a RawInstalledPlugin, reads objects
// that map names to records, and converts records into InstalledPlugin values.
//
// Records are read from the generic JSON value (parse_json_value, json_read.hpp), never straight from bytes: an
// object's members are visited in ascending byte order of their names, a name repeated in the text has already
// been reduced to its last value, and errors carry no line or column.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/model.hpp"
#include "core/formats/json_read.hpp"

namespace jov::core {

// The members of a host record that name no field, in visiting order, each value kept whole.
using PluginExtraMembers = std::vector<std::pair<std::string, nlohmann::json>>;

// One host record as read. Member names per field (matched byte for byte):
//   name: name; version: version; revision: rev, revision, resolvedRev, resolved_rev;
//   source: url, source, source_url; registry: registry, marketplace; description: description;
//   path: path, cachePath, cache_path; enabled: enabled; installed_at: installedAt, installed_at.
struct RawInstalledPlugin {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> revision;
  std::optional<std::string> source;
  std::optional<std::string> registry;
  std::optional<std::string> description;
  std::optional<std::string> path;  // portable path text
  std::optional<bool> enabled;
  std::optional<std::string> installed_at;
  PluginExtraMembers extra;
  friend bool operator==(const RawInstalledPlugin&, const RawInstalledPlugin&) = default;
};

// One plug-in known to the host, normalized from its files. Entries without a name are kept but match no lookup.
struct InstalledPlugin {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> revision;
  std::optional<std::string> source;
  std::optional<std::string> registry;
  std::optional<std::string> description;
  // Portable path text; a relative one counts from the host's directory.
  std::optional<std::string> path;
  std::optional<bool> enabled;
  std::optional<std::string> installed_at;  // as the host wrote it, unparsed
  PluginExtraMembers extra;
  friend bool operator==(const InstalledPlugin&, const InstalledPlugin&) = default;
};

// A host plug-in that no manifest entry names: the row of the overview's external inventory.
struct IndexedPlugin {
  std::optional<std::string> name;
  std::optional<std::string> source;
  std::optional<std::string> version;
  std::optional<std::string> registry;
  friend bool operator==(const IndexedPlugin&, const IndexedPlugin&) = default;
};

// A record from one value: an object is read member by member; anything else fails with
// "invalid type: {}, expected struct RawInstalledPlugin". Two member names of one field give
// "duplicate field `{field}`"; a text field holding anything but a string or null "invalid type: {}, expected a
// string"; `enabled` holding anything but a boolean or null "invalid type: {}, expected a boolean".
JsonRead<RawInstalledPlugin> read_raw_installed_plugin(const nlohmann::json& value);
// The same for a value already known to be an object.
JsonRead<RawInstalledPlugin> visit_raw_installed_plugin_map(const nlohmann::json& object);
// An object whose member values are records: the records under their member names, in ascending name order.
JsonRead<std::vector<std::pair<std::string, RawInstalledPlugin>>> json_object_into_index_map(
    const nlohmann::json& object);

// The text of a source value, which never fails: null gives none; a string its text; an object the first string
// among its members "source", "url" and "path" (none when none is); a boolean, number or array its compact JSON.
std::optional<std::string> plugin_value_text(const nlohmann::json& value);
// A path value: null gives none, a string its portable text, anything else "invalid type: {}, expected a string".
JsonRead<std::optional<std::string>> plugin_value_path(const nlohmann::json& value);

// Every field copied; a record without a name takes the default name when one is given.
InstalledPlugin installed_plugin_from_raw(RawInstalledPlugin raw, std::optional<std::string> default_name);
// Each record converted without a default name, in order.
std::vector<InstalledPlugin> collect_installed_plugins(std::vector<RawInstalledPlugin> records);

// The names of the given entries, in their order.
std::vector<std::string> collect_record_name_pairs(const EntryTable& entries);
// The plug-ins without a name or whose name is not in the set, as inventory rows, in order.
std::vector<IndexedPlugin> collect_records_not_in_set(const std::vector<InstalledPlugin>& plugins,
                                                      const std::set<std::string>& names);
// The names that are not in the set, in order.
std::vector<std::string> collect_names_not_in_set(const std::vector<std::string>& names,
                                                  const std::set<std::string>& set);

}  // namespace jov::core

/*
 * Reads the host's installed plug-in records from generic JSON values through a table of fields,
 * each naming the member names that may set it and a reader that stores into one
 * RawInstalledPlugin member. visit_raw_installed_plugin_map walks an object's members, routes each
 * to its field or keeps it in `extra`, and refuses a second member for a field already set.
 * json_object_into_index_map applies this to every record of a name-keyed object. The raw records
 * then become InstalledPlugin values, and the collect helpers filter plug-ins and names against a
 * set of known names.
 */
#include "core/formats/installed_plugins.hpp"

#include <array>
#include <functional>
#include <string_view>

#include "core/base/paths.hpp"

namespace jov::core {

namespace {

using Json = nlohmann::json;

// One field of the record: the name messages use, the member names that set it and its value reader.
struct PluginField {
  // The field's name as messages show it, e.g. `revision` in "duplicate field `revision`".
  std::string_view name;
  std::vector<std::string_view> members;
  // Reads one member value into its slot of the record; on an error the other fields are left as
  // they are.
  std::function<JsonRead<void>(const Json&, RawInstalledPlugin&)> read;
};

// Null gives an empty optional rather than a failure, so `"version": null` reads like a missing
// member.
JsonRead<std::optional<std::string>> optional_text(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  // The error has no line or column, because the value comes from the generic JSON value rather
  // than from text.
  if (!value.is_string()) return std::unexpected(json_value_invalid_type(value, "a string"));
  return std::optional<std::string>(value.get<std::string>());
}

JsonRead<std::optional<bool>> optional_flag(const Json& value) {
  if (value.is_null()) return std::optional<bool>();
  if (!value.is_boolean()) return std::unexpected(json_value_invalid_type(value, "a boolean"));
  return std::optional<bool>(value.get<bool>());
}

// Adapts a value reader into a field: the closure stores the read value through the member pointer
// and passes a reader's error on unchanged.
template <class M>
PluginField field(std::string_view name, std::vector<std::string_view> members, M RawInstalledPlugin::*member,
                  std::function<JsonRead<M>(const Json&)> reader) {
  return PluginField{name, std::move(members),
                     [member, reader = std::move(reader)](const Json& value, RawInstalledPlugin& out) -> JsonRead<void> {
                       auto r = reader(value);
                       if (!r) return std::unexpected(std::move(r.error()));
                       out.*member = std::move(*r);
                       return {};
                     }};
}

PluginField text_field(std::string_view name, std::vector<std::string_view> members,
                       std::optional<std::string> RawInstalledPlugin::*member) {
  return field<std::optional<std::string>>(name, std::move(members), member, optional_text);
}

// Built once on first use and shared by every read; the position of a field in this list is the
// index that `seen` uses.
const std::vector<PluginField>& plugin_fields() {
  static const std::vector<PluginField> fields{
      text_field("name", {"name"}, &RawInstalledPlugin::name),
      text_field("version", {"version"}, &RawInstalledPlugin::version),
      text_field("revision", {"rev", "revision", "resolvedRev", "resolved_rev"}, &RawInstalledPlugin::revision),
      field<std::optional<std::string>>("source", {"url", "source", "source_url"}, &RawInstalledPlugin::source,
                                        [](const Json& v) -> JsonRead<std::optional<std::string>> {
                                          // This reader never fails, so `source` accepts a value
                                          // of any JSON type: for example `3` reads as "3".
                                          return plugin_value_text(v);
                                        }),
      text_field("registry", {"registry", "marketplace"}, &RawInstalledPlugin::registry),
      text_field("description", {"description"}, &RawInstalledPlugin::description),
      field<std::optional<std::string>>("path", {"path", "cachePath", "cache_path"}, &RawInstalledPlugin::path,
                                        plugin_value_path),
      field<std::optional<bool>>("enabled", {"enabled"}, &RawInstalledPlugin::enabled, optional_flag),
      text_field("installed_at", {"installedAt", "installed_at"}, &RawInstalledPlugin::installed_at),
  };
  return fields;
}

}  // namespace

std::optional<std::string> plugin_value_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return std::nullopt;
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::object:
      // Keys are tried in this order, so `{ "url": "a", "source": "b" }` gives "b"; a member that
      // is not a string is passed over.
      for (const char* key : {"source", "url", "path"}) {
        auto it = value.find(key);
        if (it != value.end() && it->is_string()) return it->get<std::string>();
      }
      return std::nullopt;
    // Booleans, numbers and arrays become compact JSON text, e.g. `[1,2]` or `true`; invalid UTF-8
    // inside an array's strings is replaced instead of being thrown on.
    default: return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

JsonRead<std::optional<std::string>> plugin_value_path(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return std::unexpected(json_value_invalid_type(value, "a string"));
  // Stored as the portable text that to_portable_path_string gives, not as the host wrote it.
  return std::optional<std::string>(to_portable_path_string(std::filesystem::path(value.get<std::string>())));
}

JsonRead<RawInstalledPlugin> visit_raw_installed_plugin_map(const Json& object) {
  const auto& fields = plugin_fields();
  RawInstalledPlugin out;
  // One flag per field, so two member names for the same field are caught even though the object
  // itself never repeats a name.
  std::vector<bool> seen(fields.size(), false);
  // The generic value visits its members in ascending byte order of their names.
  for (const auto& [name, value] : object.items()) {
    // fields.size() stands for "no field"; the outer loop stops at the first field that lists the
    // name.
    size_t index = fields.size();
    for (size_t i = 0; i < fields.size() && index == fields.size(); ++i)
      for (auto member : fields[i].members)
        if (member == name) index = i;
    if (index == fields.size()) {
      // Unknown members are kept whole in visiting order, so `extra` is in ascending name order
      // too.
      out.extra.emplace_back(name, value);
      continue;
    }
    // For example `rev` and `revision` in one object: whichever is visited second fails with
    // "duplicate field `revision`".
    if (seen[index]) return json_fail("duplicate field `" + std::string(fields[index].name) + "`");
    seen[index] = true;
    auto r = fields[index].read(value, out);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

JsonRead<RawInstalledPlugin> read_raw_installed_plugin(const Json& value) {
  if (!value.is_object()) return std::unexpected(json_value_invalid_type(value, "struct RawInstalledPlugin"));
  return visit_raw_installed_plugin_map(value);
}

JsonRead<std::vector<std::pair<std::string, RawInstalledPlugin>>> json_object_into_index_map(const Json& object) {
  std::vector<std::pair<std::string, RawInstalledPlugin>> out;
  for (const auto& [name, value] : object.items()) {
    // The first record that fails fails the whole map, and the error does not say which member
    // held it.
    auto record = read_raw_installed_plugin(value);
    if (!record) return std::unexpected(std::move(record.error()));
    out.emplace_back(name, std::move(*record));
  }
  return out;
}

InstalledPlugin installed_plugin_from_raw(RawInstalledPlugin raw, std::optional<std::string> default_name) {
  InstalledPlugin out;
  // Only an absent name takes the default; a present name, even an empty string, is kept.
  out.name = raw.name ? std::move(raw.name) : std::move(default_name);
  out.version = std::move(raw.version);
  out.revision = std::move(raw.revision);
  out.source = std::move(raw.source);
  out.registry = std::move(raw.registry);
  out.description = std::move(raw.description);
  out.path = std::move(raw.path);
  out.enabled = raw.enabled;
  out.installed_at = std::move(raw.installed_at);
  out.extra = std::move(raw.extra);
  return out;
}

std::vector<InstalledPlugin> collect_installed_plugins(std::vector<RawInstalledPlugin> records) {
  std::vector<InstalledPlugin> out;
  out.reserve(records.size());
  // Each record is moved from, so the vector passed in is consumed.
  for (auto& r : records) out.push_back(installed_plugin_from_raw(std::move(r), std::nullopt));
  return out;
}

std::vector<std::string> collect_record_name_pairs(const EntryTable& entries) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries) out.push_back(name);
  return out;
}

std::vector<IndexedPlugin> collect_records_not_in_set(const std::vector<InstalledPlugin>& plugins,
                                                      const std::set<std::string>& names) {
  std::vector<IndexedPlugin> out;
  for (const auto& p : plugins) {
    // A plug-in with no name can never be in the set, so it always becomes a row.
    if (p.name && names.count(*p.name)) continue;
    // The row keeps only the name, source, version and registry.
    out.push_back(IndexedPlugin{p.name, p.source, p.version, p.registry});
  }
  return out;
}

std::vector<std::string> collect_names_not_in_set(const std::vector<std::string>& names,
                                                  const std::set<std::string>& set) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (!set.count(n)) out.push_back(n);
  return out;
}

}  // namespace jov::core

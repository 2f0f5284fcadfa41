/*
 * Reads and writes the TOML forms of manifest and lockfile pieces: group lists, environment
 * entries, sub-assets, licence records, MCP transports and lockfile file lists. Most readers build
 * a static TomlRecord field table once and pass it to read_toml_record; enum-like values are
 * looked up in word lists by index, and untagged values are tried shape by shape. Each reader
 * takes a TomlPath: on the Document path errors pass through place_toml_error via fail_at, while
 * several Buffered branches return their errors as built and with different wording. Each writer
 * builds a TomlOut tree in the shape its reader accepts.
 */
#include "core/formats/forms.hpp"

#include "core/base/project_paths.hpp"

namespace jov::core {

namespace {

// Runs place_toml_error on the error with its value and path, then wraps it, so call sites can
// return in one line.
std::unexpected<TomlReadError> fail_at(TomlReadError e, const TomlValue& v, TomlPath path) {
  place_toml_error(e, v, path);
  return std::unexpected(std::move(e));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Group lists

TomlRead<GroupList> read_groups_field(const TomlValue& v, TomlPath path) {
  // Two shapes, tried in order: a single string becomes a one-element list, or a list of strings
  // is read as is. The table is static, so it is built once and shared.
  static const std::vector<TomlReader<GroupList>> shapes = {
      [](const TomlValue& b, TomlPath p) -> TomlRead<GroupList> {
        auto s = read_toml_string(b, p);
        if (!s) return std::unexpected(std::move(s.error()));
        return GroupList{std::move(*s)};
      },
      read_toml_string_list,
  };
  auto r = read_toml_untagged<GroupList>("GroupsField", v, path, shapes);
  if (!r) return r;
  // Normalization runs only on a successful read.
  return normalize_groups(std::move(*r));
}

// Works on a copy and normalizes after appending, so groups added here go through the same
// normalize_groups as groups read from TOML.
void push_entry_group(ManifestEntry& entry, std::string_view group) {
  GroupList groups = entry.groups;
  groups.emplace_back(group);
  entry.groups = normalize_groups(std::move(groups));
}

// ---------------------------------------------------------------------------------------------------------------
// Environment entries

TomlRead<EnvValue> read_env_value(const TomlValue& v, TomlPath path) {
  // An EnvValue is a one-key table whose key names the type and whose value is the text. A bare
  // string is always rejected: a known word gets an invalid-type error, anything else an
  // unknown-variant error.
  const WordList& words = Words<EnvValue::Type>::list;
  if (v.is_string()) {
    if (words.index_of(v.text())) return fail_at(toml_invalid_type_text("unit variant", "newtype variant"), v, path);
    return fail_at(toml_unknown_variant(v.text(), words), v, path);
  }
  if (!v.is_table()) {
    if (path == TomlPath::Buffered) return std::unexpected(toml_invalid_type(v, path, "string or map"));
    return fail_at(toml_error("wanted string or table"), v, path);
  }
  if (v.entries().size() != 1) {
    if (path == TomlPath::Buffered) return std::unexpected(toml_invalid_value("map", "map with a single key"));
    return fail_at(toml_error(v.entries().empty() ? "wanted exactly 1 element, found 0 elements"
                                                  : "wanted exactly 1 element, more than 1 element"),
                   v, path);
  }
  const TomlEntry& entry = v.entries().front();
  auto index = words.index_of(entry.key);
  if (!index) {
    TomlReadError e = toml_unknown_variant(entry.key, words);
    // On the Document path the error points at the unknown key rather than at the whole table.
    if (path == TomlPath::Document) e.span = entry.key_span;
    return fail_at(std::move(e), v, path);
  }
  auto text = read_toml_string(entry.value, path);
  if (!text) return fail_at(std::move(text.error()), entry.value, path);
  // The word's index is cast straight to the enum, so the order of Words<EnvValue::Type>::list
  // must match the enumerator values.
  return EnvValue{static_cast<EnvValue::Type>(*index), std::move(*text)};
}

namespace {

const TomlRecord<EnvSpec>& env_spec_record() {
  static const TomlRecord<EnvSpec> rec{"EnvSpec",
                                       {toml_field("key", &EnvSpec::key, read_toml_string),
                                        toml_field("value", &EnvSpec::value, read_env_value)}};
  return rec;
}

}  // namespace

TomlRead<EnvSpec> read_env_spec(const TomlValue& v, TomlPath path) {
  return read_toml_record(env_spec_record(), v, path);
}

TomlRead<std::vector<EnvSpec>> read_env_specs(const TomlValue& v, TomlPath path) {
  return read_toml_list<EnvSpec>(v, path, read_env_spec);
}

// Writes {key = ..., value = {<type word> = text}}, the one-key form read_env_value expects.
TomlOut env_spec_to_toml(const EnvSpec& spec) {
  TomlOut t = TomlOut::table();
  t.set("key", TomlOut::string(spec.key));
  TomlOut value = TomlOut::table();
  value.set(std::string(word_text(spec.value.type)), TomlOut::string(spec.value.text));
  t.set("value", std::move(value));
  return t;
}

TomlOut env_specs_to_toml(const std::vector<EnvSpec>& specs) {
  TomlOut a = TomlOut::array();
  for (const auto& s : specs) a.push(env_spec_to_toml(s));
  return a;
}

// A leading '$' marks a variable to read from the environment: "$HOME" gives FromEnv "HOME", "$"
// gives FromEnv with empty text, while "x" and "" stay Literal.
EnvSpec env_spec_from_pair(std::string key, std::string_view text) {
  if (!text.empty() && text.front() == '$')
    return EnvSpec{std::move(key), EnvValue{EnvValue::Type::FromEnv, std::string(text.substr(1))}};
  return EnvSpec{std::move(key), EnvValue{EnvValue::Type::Literal, std::string(text)}};
}

// Order-sensitive: the same specs in another order compare unequal.
bool env_specs_eq(const std::vector<EnvSpec>& a, const std::vector<EnvSpec>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key) return false;
    if (a[i].value.type != b[i].value.type) return false;
    if (a[i].value.text != b[i].value.text) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Sub-assets and licence records

namespace {

// Path text is read through read_toml_path_text, not read_toml_string.
TomlRead<std::filesystem::path> read_fs_path(const TomlValue& v, TomlPath path) {
  auto t = read_toml_path_text(v, path);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::filesystem::path(std::move(*t));
}

const TomlRecord<SubAsset>& sub_asset_record() {
  static const TomlRecord<SubAsset> rec{
      "SubAsset",
      {toml_field("name", &SubAsset::name, read_toml_string),
       toml_field("kind", &SubAsset::kind, read_toml_word<AssetKind>),
       toml_field("path", &SubAsset::path, read_fs_path),
       toml_field("ownership", &SubAsset::ownership, read_toml_word<SubAssetOwnership>, Need::Default)}};
  return rec;
}

const TomlRecord<LicenseInfo>& license_record() {
  static const TomlRecord<LicenseInfo> rec{
      "LicenseInfo",
      {toml_field("spdx", &LicenseInfo::spdx, read_toml_string),
       toml_optional_field("url", &LicenseInfo::url, read_toml_string, Need::OptionalDefault),
       toml_field("verified", &LicenseInfo::verified, read_toml_bool)}};
  return rec;
}

// Starting object for read_toml_record; its Parent ownership is also the value sub_asset_to_toml
// leaves out.
SubAsset fresh_sub_asset() {
  SubAsset s;
  s.ownership = SubAssetOwnership::Parent;
  return s;
}

}  // namespace

TomlRead<SubAsset> read_sub_asset(const TomlValue& v, TomlPath path) {
  return read_toml_record(sub_asset_record(), v, path, fresh_sub_asset());
}

TomlRead<std::vector<SubAsset>> read_sub_assets(const TomlValue& v, TomlPath path) {
  return read_toml_list<SubAsset>(v, path, read_sub_asset);
}

TomlRead<LicenseInfo> read_license_info(const TomlValue& v, TomlPath path) {
  return read_toml_record(license_record(), v, path);
}

TomlOut sub_asset_to_toml(const SubAsset& sub) {
  TomlOut t = TomlOut::table();
  t.set("name", TomlOut::string(sub.name));
  t.set("kind", word_to_toml(sub.kind));
  t.set("path", TomlOut::string(sub.path.string()));
  // Any ownership other than Standalone is left out of the output.
  if (sub.ownership == SubAssetOwnership::Standalone) t.set("ownership", word_to_toml(sub.ownership));
  return t;
}

TomlOut sub_assets_to_toml(const std::vector<SubAsset>& subs) {
  TomlOut a = TomlOut::array();
  for (const auto& s : subs) a.push(sub_asset_to_toml(s));
  return a;
}

TomlOut license_info_to_toml(const LicenseInfo& license) {
  TomlOut t = TomlOut::table();
  // A licence record always carries its identifier; an unknown one is stored as the empty text so that the record
  // stays readable.
  t.set("spdx", TomlOut::string(license.spdx));
  // url is written only when set.
  if (license.url) t.set("url", TomlOut::string(*license.url));
  t.set("verified", TomlOut::boolean(license.verified));
  return t;
}

// ---------------------------------------------------------------------------------------------------------------
// MCP transports

namespace {

// Takes any string unchanged and does not go through read_toml_path_text, unlike read_fs_path.
TomlRead<std::string> read_transport_path(const TomlValue& v, TomlPath path) {
  if (v.is_string()) return v.text();
  return std::unexpected(toml_invalid_type(v, path, "path string"));
}

// Every variant's fields are read on the Buffered path, and the record is wrapped in the
// McpTransport alternative of type V.
template <class V>
TomlRead<McpTransport> read_variant_fields(const TomlRecord<V>& rec, const TomlValue& fields) {
  auto r = read_toml_record(rec, fields, TomlPath::Buffered);
  if (!r) return std::unexpected(std::move(r.error()));
  return McpTransport{std::move(*r)};
}

// The index comes from kMcpTransportWords, so case k must match the k-th word; the default covers
// 7 and any higher index as Script. Script's args carry Need::Default, which fits the writer
// leaving out empty script args.
TomlRead<McpTransport> read_variant(size_t index, const TomlValue& fields) {
  static const TomlRecord<McpHttp> http{"variant McpTransport::Http",
                                        {toml_field("url", &McpHttp::url, read_toml_string)}};
  static const TomlRecord<McpSse> sse{"variant McpTransport::Sse", {toml_field("url", &McpSse::url, read_toml_string)}};
  static const TomlRecord<McpNpx> npx{
      "variant McpTransport::Npx",
      {toml_field("package", &McpNpx::package, read_toml_string),
       toml_optional_field("entrypoint", &McpNpx::entrypoint, read_toml_string, Need::OptionalDefault),
       toml_field("args", &McpNpx::args, read_toml_string_list)}};
  static const TomlRecord<McpUvx> uvx{
      "variant McpTransport::Uvx",
      {toml_field("package", &McpUvx::package, read_toml_string),
       toml_optional_field("entrypoint", &McpUvx::entrypoint, read_toml_string, Need::OptionalDefault),
       toml_field("args", &McpUvx::args, read_toml_string_list)}};
  static const TomlRecord<McpDocker> docker{"variant McpTransport::Docker",
                                            {toml_field("image", &McpDocker::image, read_toml_string),
                                             toml_field("args", &McpDocker::args, read_toml_string_list)}};
  static const TomlRecord<McpBinary> binary{"variant McpTransport::Binary",
                                            {toml_field("url", &McpBinary::url, read_toml_string),
                                             toml_field("bin", &McpBinary::bin, read_toml_string),
                                             toml_field("args", &McpBinary::args, read_toml_string_list)}};
  static const TomlRecord<McpPath> path_rec{"variant McpTransport::Path",
                                            {toml_field("path", &McpPath::path, read_transport_path),
                                             toml_field("args", &McpPath::args, read_toml_string_list)}};
  static const TomlRecord<McpScript> script{
      "variant McpTransport::Script",
      {toml_field("command", &McpScript::command, read_toml_string),
       toml_field("args", &McpScript::args, read_toml_string_list, Need::Default)}};
  switch (index) {
    case 0: return read_variant_fields(http, fields);
    case 1: return read_variant_fields(sse, fields);
    case 2: return read_variant_fields(npx, fields);
    case 3: return read_variant_fields(uvx, fields);
    case 4: return read_variant_fields(docker, fields);
    case 5: return read_variant_fields(binary, fields);
    case 6: return read_variant_fields(path_rec, fields);
    default: return read_variant_fields(script, fields);
  }
}

}  // namespace

// Externally tagged: a one-key table {word = fields}. A bare string that names a known word still
// fails, with the unit-variant error, since every variant here has fields; a field value that is
// neither table nor array is rejected before read_variant.
TomlRead<McpTransport> read_mcp_transport_buffered(const TomlValue& v) {
  constexpr TomlPath B = TomlPath::Buffered;
  if (v.is_string()) {
    if (!kMcpTransportWords.index_of(v.text())) return std::unexpected(toml_unknown_variant(v.text(), kMcpTransportWords));
    return std::unexpected(toml_invalid_type_text("unit variant", "struct variant"));
  }
  if (!v.is_table()) return std::unexpected(toml_invalid_type(v, B, "string or map"));
  if (v.entries().size() != 1) return std::unexpected(toml_invalid_value("map", "map with a single key"));
  const TomlEntry& entry = v.entries().front();
  auto index = kMcpTransportWords.index_of(entry.key);
  if (!index) return std::unexpected(toml_unknown_variant(entry.key, kMcpTransportWords));
  if (!entry.value.is_table() && !entry.value.is_array())
    return std::unexpected(toml_invalid_type(entry.value, B, "struct variant"));
  return read_variant(*index, entry.value);
}

// The first shape keeps any string as is, with no word check; only other values reach the full
// transport reader.
TomlRead<StoredTransport> read_stored_transport(const TomlValue& v, TomlPath path) {
  static const std::vector<TomlReader<StoredTransport>> shapes = {
      [](const TomlValue& b, TomlPath) -> TomlRead<StoredTransport> {
        if (b.is_string()) return StoredTransport{b.text()};
        return std::unexpected(toml_error("not a transport word"));
      },
      [](const TomlValue& b, TomlPath) -> TomlRead<StoredTransport> {
        auto t = read_mcp_transport_buffered(b);
        if (!t) return std::unexpected(std::move(t.error()));
        return StoredTransport{std::move(*t)};
      },
  };
  return read_toml_untagged<StoredTransport>("LockfileTransport", v, path, shapes);
}

// The visit records an invalid UTF-8 McpPath text in bad_path, and the error is returned after the
// visit, before the outer table is built. The inner table goes under the key from
// mcp_transport_tag.
Result<TomlOut> mcp_transport_to_toml(const McpTransport& transport) {
  TomlOut inner = TomlOut::table();
  auto args = [&](const std::vector<std::string>& list) { inner.set("args", TomlOut::string_list(list)); };
  bool bad_path = false;
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, McpHttp> || std::is_same_v<T, McpSse>) {
          inner.set("url", TomlOut::string(t.url));
        } else if constexpr (std::is_same_v<T, McpNpx> || std::is_same_v<T, McpUvx>) {
          inner.set("package", TomlOut::string(t.package));
          if (t.entrypoint) inner.set("entrypoint", TomlOut::string(*t.entrypoint));
          args(t.args);
        } else if constexpr (std::is_same_v<T, McpDocker>) {
          inner.set("image", TomlOut::string(t.image));
          args(t.args);
        } else if constexpr (std::is_same_v<T, McpBinary>) {
          inner.set("url", TomlOut::string(t.url));
          inner.set("bin", TomlOut::string(t.bin));
          args(t.args);
        } else if constexpr (std::is_same_v<T, McpPath>) {
          bad_path = !is_valid_utf8(t.path);
          inner.set("path", TomlOut::string(t.path));
          args(t.args);
        } else {
          inner.set("command", TomlOut::string(t.command));
          // Only Script leaves out empty args; every other variant with args always writes them.
          if (!t.args.empty()) args(t.args);
        }
      },
      transport);
  if (bad_path) return fail(err::TomlSer{"path contains invalid UTF-8 characters"});
  TomlOut outer = TomlOut::table();
  outer.set(std::string(mcp_transport_tag(transport)), std::move(inner));
  return outer;
}

// Both sides must hold the same alternative, which also keeps std::get<T>(b) from throwing.
// McpPath texts are compared through paths_equal plus their args; every other alternative uses its
// ==.
bool mcp_transport_eq(const McpTransport& a, const McpTransport& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, McpPath>) return paths_equal(std::string_view(x.path), std::string_view(y.path)) && x.args == y.args;
        else return x == y;
      },
      a);
}

// ---------------------------------------------------------------------------------------------------------------
// File lists

namespace {

// path and executable use plain toml_field, executable with Need::Default; sha256 is an optional
// field.
const TomlRecord<LockfileFileEntry>& file_entry_record() {
  static const TomlRecord<LockfileFileEntry> rec{
      "LockfileFileEntry",
      {toml_field("path", &LockfileFileEntry::path, read_fs_path),
       toml_optional_field("sha256", &LockfileFileEntry::sha256, read_toml_string, Need::OptionalDefault),
       toml_field("executable", &LockfileFileEntry::executable, read_toml_bool, Need::Default)}};
  return rec;
}

// Tries the two shapes on a buffered item; the reasons are dropped.
std::optional<StoredFileRecord> file_record_shapes(const TomlValue& buffered) {
  if (buffered.is_string()) return StoredFileRecord{buffered.text()};
  auto entry = read_toml_record(file_entry_record(), buffered, TomlPath::Buffered);
  if (entry) return StoredFileRecord{std::move(*entry)};
  return std::nullopt;
}

constexpr std::string_view kFileRecordMismatch = "data did not match any variant of untagged enum LockfileFileRecord";

}  // namespace

TomlRead<StoredFileRecord> read_file_record(const TomlValue& v, TomlPath path) {
  // Values on the Document path are buffered first, since file_record_shapes only reads buffered
  // values.
  auto got = path == TomlPath::Buffered ? file_record_shapes(v) : file_record_shapes(buffer_toml_value(v));
  if (got) return std::move(*got);
  return fail_at(toml_error(std::string(kFileRecordMismatch)), v, path);
}

TomlRead<std::vector<StoredFileRecord>> read_file_records(const TomlValue& v, TomlPath path) {
  // Anything but an array fails at once with an invalid-type error.
  if (!v.is_array()) return fail_at(toml_invalid_type(v, path, "a sequence"), v, path);
  std::vector<StoredFileRecord> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    auto got = path == TomlPath::Buffered ? file_record_shapes(item) : file_record_shapes(buffer_toml_value(item));
    // A failing item is reported at the `files` value as a whole.
    if (!got) return fail_at(toml_error(std::string(kFileRecordMismatch)), v, path);
    out.push_back(std::move(*got));
  }
  return out;
}

// Each value of the table is read as a string through read_toml_map.
TomlRead<OrderedMap<std::string>> read_file_hashes(const TomlValue& v, TomlPath path) {
  return read_toml_map<std::string>(v, path, read_toml_string);
}

}  // namespace jov::core

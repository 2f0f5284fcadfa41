/*
 * Reads the JSON bodies returned by the code host, PyPI and npm, plus the plug-in bundle manifest,
 * into plain structs, and checks the commit ids and versions taken from them. Each document has a
 * record table built once in a function-local static and shared by every later call. A parse entry
 * point wraps its table in a record reader and hands the whole body to parse_json_body. Nested
 * members such as "info", "dist-tags" and "license" reuse the table of their inner struct.
 * Directory-listing items are the exception: they arrive as generic values and are checked by hand
 * in tarnel_content_entry_from_value.
 */
#include "core/sources/api_docs.hpp"

#include <nlohmann/json.hpp>

#include "core/base/text.hpp"

namespace jov::core {

namespace {

// Built once on first call; C++ makes the initialisation of a function-local static thread-safe,
// so concurrent first parses share one table.
const JsonRecord<TarnelCommit>& commit_record() {
  static const JsonRecord<TarnelCommit> rec{"TarnelCommit", {json_field("sha", &TarnelCommit::sha, json_read_string)}};
  return rec;
}

const JsonRecord<TarnelEntry>& entry_record() {
  static const JsonRecord<TarnelEntry> rec{"Entry", {json_field("name", &TarnelEntry::name, json_read_string)}};
  return rec;
}

const JsonRecord<TarnelLicensePayload>& license_payload_record() {
  static const JsonRecord<TarnelLicensePayload> rec{
      "TarnelLicensePayload", {json_field("spdx_id", &TarnelLicensePayload::spdx_id, json_read_string)}};
  return rec;
}

const JsonRecord<TarnelLicenseResponse>& license_response_record() {
  // The nested "license" member reuses the payload table through a record reader wrapped in
  // json_optional_reader. Both members are marked Need::Optional.
  static const JsonRecord<TarnelLicenseResponse> rec{
      "TarnelLicenseResponse",
      {json_field("html_url", &TarnelLicenseResponse::html_url, json_read_optional_string, Need::Optional),
       json_field("license", &TarnelLicenseResponse::license,
                  json_optional_reader<TarnelLicensePayload>(json_record_reader(license_payload_record())),
                  Need::Optional)}};
  return rec;
}

const JsonRecord<PypiInfo>& pypi_info_record() {
  static const JsonRecord<PypiInfo> rec{"PypiInfo", {json_field("version", &PypiInfo::version, json_read_string)}};
  return rec;
}

const JsonRecord<PypiProjectDocument>& pypi_document_record() {
  static const JsonRecord<PypiProjectDocument> rec{
      "PypiProjectDocument",
      {json_field("info", &PypiProjectDocument::info, JsonReader<PypiInfo>(json_record_reader(pypi_info_record())))}};
  return rec;
}

const JsonRecord<NpmDistTags>& npm_tags_record() {
  static const JsonRecord<NpmDistTags> rec{"NpmDistTags", {json_field("latest", &NpmDistTags::latest, json_read_string)}};
  return rec;
}

const JsonRecord<NpmRegistryDocument>& npm_document_record() {
  static const JsonRecord<NpmRegistryDocument> rec{
      "NpmRegistryDocument",
      {json_field("dist-tags", &NpmRegistryDocument::dist_tags,
                  JsonReader<NpmDistTags>(json_record_reader(npm_tags_record())))}};
  return rec;
}

const JsonRecord<PluginBundleManifest>& bundle_manifest_record() {
  static const JsonRecord<PluginBundleManifest> rec{
      "PluginBundleManifest",
      {json_field("agents", &PluginBundleManifest::agents, json_read_string_list, Need::Default),
       json_field("skills", &PluginBundleManifest::skills, json_read_string_list, Need::Default)}};
  return rec;
}

// Common path for the single-record documents: turns the record table into a reader for the whole
// body.
template <class T>
JsonRead<T> parse_record(std::string_view body, const JsonRecord<T>& record) {
  return parse_json_body<T>(body, json_record_reader(record));
}

}  // namespace

JsonRead<TarnelCommit> parse_tarnel_commit(std::string_view body) { return parse_record(body, commit_record()); }

JsonRead<TarnelLicenseResponse> parse_tarnel_license_response(std::string_view body) {
  return parse_record(body, license_response_record());
}

// The root listing is a JSON array; each element goes through the entry table.
JsonRead<std::vector<TarnelEntry>> parse_tarnel_entry_list(std::string_view body) {
  return parse_json_body<std::vector<TarnelEntry>>(
      body, json_list_reader<TarnelEntry>(json_record_reader(entry_record())));
}

// Accepts an object with string members "type" and "path", other members ignored, or an array of
// exactly two strings in the order type, path. Any other kind of value (string, number, null) gets
// the invalid-type error naming the struct.
JsonRead<TarnelContentEntry> tarnel_content_entry_from_value(const nlohmann::json& value) {
  TarnelContentEntry out;
  if (value.is_object()) {
    bool has_type = false, has_path = false;
    // The generic value keeps its members in ascending order of their names.
    for (const auto& [name, member] : value.items()) {
      // Because members come in name order, {"path":1,"type":2} reports the bad "path" value, and
      // a non-string is rejected even when the other member is missing.
      if (name != "type" && name != "path") continue;
      if (!member.is_string()) return std::unexpected(json_value_invalid_type(member, "a string"));
      if (name == "type") {
        out.type = member.get<std::string>();
        has_type = true;
      } else {
        out.path = member.get<std::string>();
        has_path = true;
      }
    }
    // When both members are absent, the error names `type`, since it is checked first.
    if (!has_type) return json_fail("missing field `type`");
    if (!has_path) return json_fail("missing field `path`");
    return out;
  }
  if (value.is_array()) {
    // Element types are checked before the upper length bound. So [1,"b","c"] fails on the type of
    // element 0, while ["a","b","c"] fails on length.
    if (value.size() < 2)
      return json_fail("invalid length " + std::to_string(value.size()) +
                       ", expected struct TarnelContentEntry with 2 elements");
    for (size_t i = 0; i < 2; ++i)
      if (!value[i].is_string()) return std::unexpected(json_value_invalid_type(value[i], "a string"));
    if (value.size() > 2)
      return json_fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    out.type = value[0].get<std::string>();
    out.path = value[1].get<std::string>();
    return out;
  }
  return std::unexpected(json_value_invalid_type(value, "struct TarnelContentEntry"));
}

JsonRead<PypiProjectDocument> parse_pypi_project_document(std::string_view body) {
  return parse_record(body, pypi_document_record());
}

JsonRead<NpmRegistryDocument> parse_npm_registry_document(std::string_view body) {
  return parse_record(body, npm_document_record());
}

JsonRead<PluginBundleManifest> parse_plugin_bundle_manifest(std::string_view body) {
  return parse_record(body, bundle_manifest_record());
}

bool is_commit_id(std::string_view text) {
  // Upper and lower case hex are both accepted. A 40-character id with a single 'g' in it is
  // rejected.
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool is_plain_version(std::string_view text) {
  // Printable ASCII only: a character that prints as nothing would make two versions look alike in jov.toml and on
  // the launch line. No space, no `/`, no leading `-`, and no longer than a version ever is.
  constexpr size_t kMaxVersionLength = 128;
  // Example: "1.2.3" passes; "", "-rc1" and a 129-character string fail here.
  if (text.empty() || text.size() > kMaxVersionLength || text.front() == '-') return false;
  for (char c : text)
    if (c <= ' ' || c > '~' || c == '/') return false;
  return true;
}

}  // namespace jov::core

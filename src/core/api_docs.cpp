// Interim readers on nlohmann::json until the typed cursor reader is in place.
#include "core/api_docs.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace jov::core {

using nlohmann::json;

std::string JsonDocError::to_string() const {
  if (line == 0) return msg;
  return fmt::format("{} at line {} column {}", msg, line, column);
}

namespace {
DocResult<json> parse_any(std::string_view body) {
  try {
    return json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return std::unexpected(JsonDocError{e.what(), 1, 0});
  }
}
// A missing member and a member that is not a string both give none, so {"sha": 5} reads as
// missing `sha`; on a value that is not an object, find gives end, so the result is none too.
std::optional<std::string> str_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

DocResult<TarnelCommit> parse_tarnel_commit(std::string_view body) {
  auto v = parse_any(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected(JsonDocError{"invalid type, expected struct TarnelCommit", 1, 0});
  auto sha = str_member(*v, "sha");
  if (!sha) return std::unexpected(JsonDocError{"missing field `sha`", 1, 0});
  return TarnelCommit{*sha};
}

DocResult<TarnelLicenseResponse> parse_tarnel_license_response(std::string_view body) {
  auto v = parse_any(body);
  if (!v) return std::unexpected(v.error());
  TarnelLicenseResponse r;
  r.html_url = str_member(*v, "html_url");
  if (auto it = v->find("license"); it != v->end() && it->is_object()) {
    auto id = str_member(*it, "spdx_id");
    if (!id) return std::unexpected(JsonDocError{"missing field `spdx_id`", 1, 0});
    r.license = TarnelLicensePayload{*id};
  }
  return r;
}

// Elements lacking a string "name" are skipped rather than refused: [{"name":"a"},{"x":1}] gives
// the one entry "a".
DocResult<std::vector<TarnelEntry>> parse_tarnel_entry_list(std::string_view body) {
  auto v = parse_any(body);
  if (!v) return std::unexpected(v.error());
  std::vector<TarnelEntry> out;
  for (const auto& e : *v)
    if (auto n = str_member(e, "name")) out.push_back({*n});
  return out;
}

DocResult<json> parse_json_value(std::string_view body) { return parse_any(body); }

DocResult<TarnelContentEntry> tarnel_content_entry_from_value(const json& value) {
  if (!value.is_object()) return std::unexpected(JsonDocError{"invalid type, expected struct TarnelContentEntry"});
  auto type = str_member(value, "type");
  auto path = str_member(value, "path");
  if (!type) return std::unexpected(JsonDocError{"missing field `type`"});
  if (!path) return std::unexpected(JsonDocError{"missing field `path`"});
  return TarnelContentEntry{*type, *path};
}

DocResult<PypiProjectDocument> parse_pypi_project_document(std::string_view body) {
  auto v = parse_any(body);
  if (!v) return std::unexpected(v.error());
  // When the root or "info" is not an object, find gives end or str_member gives none, so these
  // report as missing fields.
  auto it = v->find("info");
  if (it == v->end()) return std::unexpected(JsonDocError{"missing field `info`", 1, 0});
  auto ver = str_member(*it, "version");
  if (!ver) return std::unexpected(JsonDocError{"missing field `version`", 1, 0});
  return PypiProjectDocument{PypiInfo{*ver}};
}

DocResult<NpmRegistryDocument> parse_npm_registry_document(std::string_view body) {
  auto v = parse_any(body);
  if (!v) return std::unexpected(v.error());
  auto it = v->find("dist-tags");
  if (it == v->end()) return std::unexpected(JsonDocError{"missing field `dist-tags`", 1, 0});
  auto latest = str_member(*it, "latest");
  if (!latest) return std::unexpected(JsonDocError{"missing field `latest`", 1, 0});
  return NpmRegistryDocument{NpmDistTags{*latest}};
}

// Both lists are optional and read agents first, then skills, each through a pointer to its target
// vector; a present key must hold an array of strings, and one non-string element fails the whole
// manifest.
DocResult<PluginBundleManifest> parse_plugin_bundle_manifest(std::string_view body) {
  auto v = parse_any(body);
  if (!v) return std::unexpected(v.error());
  PluginBundleManifest m;
  for (auto [key, list] : {std::pair{"agents", &m.agents}, std::pair{"skills", &m.skills}}) {
    auto it = v->find(key);
    if (it == v->end()) continue;
    if (!it->is_array()) return std::unexpected(JsonDocError{"invalid type, expected a sequence", 1, 0});
    for (const auto& e : *it) {
      if (!e.is_string()) return std::unexpected(JsonDocError{"invalid type, expected a string", 1, 0});
      list->push_back(e.get<std::string>());
    }
  }
  return m;
}

}  // namespace jov::core

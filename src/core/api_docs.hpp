// The JSON documents jov reads from the code host, PyPI and the npm registry, and the plug-in bundle manifest.
// Each entry point reads a whole body; only the members named here are read, every other member is skipped.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jov::core {

// A JSON reading error: the message and the position where reading stopped (line 0 when read from a generic
// value, which has no position). Prints as "{msg} at line {line} column {column}", or the message alone.
struct JsonDocError {
  std::string msg;
  size_t line = 0;
  size_t column = 0;
  std::string to_string() const;
  friend bool operator==(const JsonDocError&, const JsonDocError&) = default;
};

template <class T>
using DocResult = std::expected<T, JsonDocError>;

struct TarnelCommit {
  std::string sha;
  friend bool operator==(const TarnelCommit&, const TarnelCommit&) = default;
};
struct TarnelEntry {
  std::string name;
  friend bool operator==(const TarnelEntry&, const TarnelEntry&) = default;
};
struct TarnelContentEntry {
  std::string type;
  std::string path;
  friend bool operator==(const TarnelContentEntry&, const TarnelContentEntry&) = default;
};
struct TarnelLicensePayload {
  std::string spdx_id;
  friend bool operator==(const TarnelLicensePayload&, const TarnelLicensePayload&) = default;
};
struct TarnelLicenseResponse {
  std::optional<std::string> html_url;
  std::optional<TarnelLicensePayload> license;
  friend bool operator==(const TarnelLicenseResponse&, const TarnelLicenseResponse&) = default;
};
struct PypiInfo {
  std::string version;
  friend bool operator==(const PypiInfo&, const PypiInfo&) = default;
};
struct PypiProjectDocument {
  PypiInfo info;
  friend bool operator==(const PypiProjectDocument&, const PypiProjectDocument&) = default;
};
struct NpmDistTags {
  std::string latest;
  friend bool operator==(const NpmDistTags&, const NpmDistTags&) = default;
};
struct NpmRegistryDocument {
  NpmDistTags dist_tags;  // the member "dist-tags"
  friend bool operator==(const NpmRegistryDocument&, const NpmRegistryDocument&) = default;
};
struct PluginBundleManifest {
  std::vector<std::string> agents;
  std::vector<std::string> skills;
  friend bool operator==(const PluginBundleManifest&, const PluginBundleManifest&) = default;
};

DocResult<TarnelCommit> parse_tarnel_commit(std::string_view body);
DocResult<TarnelLicenseResponse> parse_tarnel_license_response(std::string_view body);
// The root listing of a repository: a JSON array of entries.
DocResult<std::vector<TarnelEntry>> parse_tarnel_entry_list(std::string_view body);
// Any JSON value (objects keep one value per name, the last one).
DocResult<nlohmann::json> parse_json_value(std::string_view body);
// One item of a directory listing, read from a generic value; errors have no position.
DocResult<TarnelContentEntry> tarnel_content_entry_from_value(const nlohmann::json& value);
DocResult<PypiProjectDocument> parse_pypi_project_document(std::string_view body);
DocResult<NpmRegistryDocument> parse_npm_registry_document(std::string_view body);
DocResult<PluginBundleManifest> parse_plugin_bundle_manifest(std::string_view body);

}  // namespace jov::core

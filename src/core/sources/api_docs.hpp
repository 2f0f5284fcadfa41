// The JSON documents jov reads from the code host, PyPI and the npm registry, and the plug-in bundle manifest.
// Each entry point reads a whole body with the typed JSON reader (json_read.hpp): only the members named here are
// read, every other member is skipped; errors carry the line and column where reading stopped. The generic JSON
// value of a directory listing comes from parse_json_value (json_read.hpp).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/formats/json_read.hpp"

namespace jov::core {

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

JsonRead<TarnelCommit> parse_tarnel_commit(std::string_view body);
JsonRead<TarnelLicenseResponse> parse_tarnel_license_response(std::string_view body);
// The root listing of a repository: a JSON array of entries.
JsonRead<std::vector<TarnelEntry>> parse_tarnel_entry_list(std::string_view body);
// One item of a directory listing, read from a generic value; errors have no position.
JsonRead<TarnelContentEntry> tarnel_content_entry_from_value(const nlohmann::json& value);
JsonRead<PypiProjectDocument> parse_pypi_project_document(std::string_view body);
JsonRead<NpmRegistryDocument> parse_npm_registry_document(std::string_view body);
JsonRead<PluginBundleManifest> parse_plugin_bundle_manifest(std::string_view body);

// Texts these documents hand over that end up in jov.lock and in later request URLs are checked first.
// A commit id: 40 or 64 hexadecimal digits (SHA-1 or SHA-256 object names).
bool is_commit_id(std::string_view text);
// A registry version: 1 to 128 printable ASCII characters, no space, no '/' and no leading '-'.
bool is_plain_version(std::string_view text);

}  // namespace jov::core

/*
 * Builds the JSON objects that the reports and the host's MCP configuration carry for transports,
 * environment entries, licence records and file entries. Each writer fills an ordered_json object
 * in the order its fields are assigned, so the order of the code below is the key order of the
 * output. Only the transport writer can fail.
 */
#include "core/formats/forms_json.hpp"

#include "core/formats/forms_words.hpp"
#include "core/formats/toml_write.hpp"

namespace jov::core {

Result<nlohmann::ordered_json> mcp_transport_to_json(const McpTransport& transport) {
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  // Set inside the visitor, which cannot return from this function; the failure is returned only
  // after the visit, so no half-built object escapes.
  bool bad_path = false;
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, McpHttp> || std::is_same_v<T, McpSse>) {
          inner["url"] = t.url;
        } else if constexpr (std::is_same_v<T, McpNpx> || std::is_same_v<T, McpUvx>) {
          inner["package"] = t.package;
          if (t.entrypoint) inner["entrypoint"] = *t.entrypoint;
          inner["args"] = t.args;
        } else if constexpr (std::is_same_v<T, McpDocker>) {
          inner["image"] = t.image;
          inner["args"] = t.args;
        } else if constexpr (std::is_same_v<T, McpBinary>) {
          inner["url"] = t.url;
          inner["bin"] = t.bin;
          inner["args"] = t.args;
        } else if constexpr (std::is_same_v<T, McpPath>) {
          bad_path = !is_valid_utf8(t.path);
          inner["path"] = t.path;
          inner["args"] = t.args;
        } else {
          // The remaining alternative, the one holding a `command`: its `args` are left out when
          // empty, unlike every other kind.
          inner["command"] = t.command;
          if (!t.args.empty()) inner["args"] = t.args;
        }
      },
      transport);
  if (bad_path) return fail(err::Json{"path contains invalid UTF-8 characters"});
  nlohmann::ordered_json outer = nlohmann::ordered_json::object();
  // The transport's tag word wraps the fields, giving e.g. `{ "npx": { "package": ..., "args":
  // [...] } }`.
  outer[std::string(mcp_transport_tag(transport))] = std::move(inner);
  return outer;
}

nlohmann::ordered_json env_spec_to_json(const EnvSpec& spec) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  // The key is the value's variant word, `literal` or `from_env`, and it holds the text.
  value[std::string(word_text(spec.value.type))] = spec.value.text;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["key"] = spec.key;
  out["value"] = std::move(value);
  return out;
}

nlohmann::ordered_json license_info_to_json(const LicenseInfo& license) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["spdx"] = license.spdx;
  if (license.url) out["url"] = *license.url;
  out["verified"] = license.verified;
  return out;
}

nlohmann::ordered_json file_entry_to_json(const LockfileFileEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = entry.path.string();
  if (entry.sha256) out["sha256"] = *entry.sha256;
  // A false flag writes nothing, so `executable` appears only as `true`.
  if (entry.executable) out["executable"] = true;
  return out;
}

}  // namespace jov::core

// The stored TOML forms of the shared value types: group lists, environment entries, sub-assets, licence records,
// MCP transports and file lists, as jov.lock (document path) and the claims file (buffered path) hold them, with
// their writers. Every reader takes the path the value came by (toml_read.hpp) and gives that path's messages; the
// record readers place their errors as the engine does.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/formats/forms_words.hpp"
#include "core/base/model.hpp"
#include "core/formats/toml_read.hpp"
#include "core/formats/toml_write.hpp"

namespace jov::core {

// ---------------------------------------------------------------------------------------------------------------
// Group lists

// A group key's value (`GroupsField`): one name or an array of names, normalized with normalize_groups. Anything
// else: "data did not match any variant of untagged enum GroupsField".
TomlRead<GroupList> read_groups_field(const TomlValue& v, TomlPath path);

// Appends a group name to the entry's list and normalizes it.
void push_entry_group(ManifestEntry& entry, std::string_view group);

// ---------------------------------------------------------------------------------------------------------------
// Environment entries

// An EnvValue: a table with exactly one key, `literal` or `from_env`, holding a string.
TomlRead<EnvValue> read_env_value(const TomlValue& v, TomlPath path);
// An EnvSpec: a table by key (`key`, `value`) or an array by position.
TomlRead<EnvSpec> read_env_spec(const TomlValue& v, TomlPath path);
TomlRead<std::vector<EnvSpec>> read_env_specs(const TomlValue& v, TomlPath path);

// `{ key = "K", value = { literal = "x" } }` / `{ from_env = "VAR" }`.
TomlOut env_spec_to_toml(const EnvSpec& spec);
TomlOut env_specs_to_toml(const std::vector<EnvSpec>& specs);

// The manifest's `KEY = "text"` form: a text starting with `$` reads the variable named by the rest, any other
// text (the empty one included) is a literal.
EnvSpec env_spec_from_pair(std::string key, std::string_view text);
// Same length, and position by position the same key, variant and text.
bool env_specs_eq(const std::vector<EnvSpec>& a, const std::vector<EnvSpec>& b);

// ---------------------------------------------------------------------------------------------------------------
// Sub-assets and licence records

TomlRead<SubAsset> read_sub_asset(const TomlValue& v, TomlPath path);
TomlRead<std::vector<SubAsset>> read_sub_assets(const TomlValue& v, TomlPath path);
TomlRead<LicenseInfo> read_license_info(const TomlValue& v, TomlPath path);

// `name`, `kind`, `path`, and `ownership` only when standalone.
TomlOut sub_asset_to_toml(const SubAsset& sub);
TomlOut sub_assets_to_toml(const std::vector<SubAsset>& subs);
// `spdx`, `url` when present, `verified`.
TomlOut license_info_to_toml(const LicenseInfo& license);

// ---------------------------------------------------------------------------------------------------------------
// MCP transports

// The tagged table read from a buffered value: `{ npx = { package = ..., args = [...] } }`, or its fields by
// position. Gives the reasons of each failing shape (they are dropped by the untagged stored form).
TomlRead<McpTransport> read_mcp_transport_buffered(const TomlValue& v);

// A record's stored transport (`LockfileTransport`): any string is the transport word, else the tagged table.
// When neither fits: "data did not match any variant of untagged enum LockfileTransport", placed at the value.
using StoredTransport = std::variant<std::string, McpTransport>;
TomlRead<StoredTransport> read_stored_transport(const TomlValue& v, TomlPath path);

// The tagged table; fails (TomlSer "path contains invalid UTF-8 characters") when a path transport's path is not
// valid UTF-8. `entrypoint` only when present; `args` always, except `script`'s when empty.
Result<TomlOut> mcp_transport_to_toml(const McpTransport& transport);

// Same variant and equal fields; paths compared by components.
bool mcp_transport_eq(const McpTransport& a, const McpTransport& b);

// ---------------------------------------------------------------------------------------------------------------
// File lists

// One item of a record's `files` (`LockfileFileRecord`): a bare path, or an entry (`path`, `sha256`, `executable`)
// by key or by position. When neither fits: "data did not match any variant of untagged enum LockfileFileRecord".
using StoredFileRecord = std::variant<std::string, LockfileFileEntry>;
TomlRead<StoredFileRecord> read_file_record(const TomlValue& v, TomlPath path);
// A record's `files`: an array of items; the first failing item fails the list, placed at the `files` value.
TomlRead<std::vector<StoredFileRecord>> read_file_records(const TomlValue& v, TomlPath path);
// The legacy `file_hashes` table: path text to hash text, in file order.
TomlRead<OrderedMap<std::string>> read_file_hashes(const TomlValue& v, TomlPath path);

// ---------------------------------------------------------------------------------------------------------------
// Words

template <class E>
TomlOut word_to_toml(E value) {
  return TomlOut::string(std::string(word_text(value)));
}

}  // namespace jov::core

// The project manifest jov.toml: loading it into the model, writing it back in its fixed layout, and the entry
// helpers that merge the top-level tables with the tables of named groups.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::core {

// ---------------------------------------------------------------------------------------------------------------
// Reading

// Loads jov.toml. A path whose status cannot be queried gives the empty manifest; a file that cannot be read is
// Io; bad TOML or a value of the wrong shape is Parse (hand-walked values name "jov.toml" and their key path).
Result<Manifest> load_manifest(const std::filesystem::path& path);

// Loads a manifest from its text (the part of load_manifest after reading the file). `file` names the manifest
// in errors of the TOML reader and of the package, settings and sources readers.
Result<Manifest> parse_manifest_text(std::string_view text, std::string_view file = "jov.toml");

// ---------------------------------------------------------------------------------------------------------------
// Writing

// The text of jov.toml for a manifest: entries of named groups merged into the top-level tables, the fixed
// section order, every name that is not a bare key quoted. InvalidConfig for a conflicting double declaration,
// TomlSer when a value cannot be encoded.
Result<std::string> render_manifest(const Manifest& manifest);

// Renders the manifest and writes it atomically over the file. Nothing is written when rendering fails.
Result<void> write_manifest(const std::filesystem::path& path, const Manifest& manifest);

// The entries of one kind with the entries of every named group merged in; a conflicting declaration of one name
// is InvalidConfig with key "<kind>.<name>".
Result<EntryTable> dedupe_entries_of_kind(const Manifest& manifest, AssetKind kind);

// ---------------------------------------------------------------------------------------------------------------
// Entry helpers

enum class ScopeFilter : uint8_t { Local, Global, Any };

// The effective entries of one kind: the top-level table, then names that only groups declare. An entry met
// again merges its groups when every other field is equal; otherwise the later declaration replaces it in place.
EntryTable collect_entries_of_kind(const Manifest& manifest, AssetKind kind);

// Whether an entry belongs to a run's selection: it is a member of "default" or of the requested group, and its
// scope passes the filter.
bool entry_in_selection(const ManifestEntry& entry, const std::optional<std::string>& group, ScopeFilter filter);

// (apply_source_rules_to_entry and entry_git_source live with the resolver, core/project.hpp.)

// Paths equal component by component (repeated and trailing separators and inner "." components ignored).
bool path_eq(const std::filesystem::path& a, const std::filesystem::path& b);
// (Transports compare with mcp_transport_eq of core/forms.hpp.)
// Every field but the groups equal (paths by path_eq, transports by mcp_transport_eq).
bool entries_equal_except_groups(const ManifestEntry& a, const ManifestEntry& b);

}  // namespace jov::core

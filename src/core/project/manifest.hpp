// The project manifest jov.toml: loading it into the model, writing it back in its fixed layout, and the entry
// helpers that merge the top-level tables with the tables of named groups.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::core {

// ---------------------------------------------------------------------------------------------------------------
// Reading

// Loads jov.toml. A path whose status cannot be queried gives the empty manifest; a file that cannot be read is
// Io; bad TOML or a value of the wrong shape is Parse (hand-walked values name "jov.toml" and their key path).
// A jov.toml that is a link leading outside its directory (the project's) is refused (project_document_destination).
Result<Manifest> load_manifest(const std::filesystem::path& path);

// Loads a manifest from its text (the part of load_manifest after reading the file). `file` names the manifest
// in errors of the TOML reader and of the package, settings and sources readers.
Result<Manifest> parse_manifest_text(std::string_view text, std::string_view file = "jov.toml");

// An MCP server's package, entrypoint or image becomes one word of the command line the host starts: one that
// starts with `-` is refused (InvalidSource naming the server), as the reader refuses it in jov.toml.
Result<void> check_mcp_launch_words(std::string_view server, const McpTransport& transport);

// ---------------------------------------------------------------------------------------------------------------
// Writing

// The text of jov.toml for a manifest: entries of named groups merged into the top-level tables, the fixed
// section order, every name that is not a bare key quoted. InvalidConfig for a conflicting double declaration,
// TomlSer when a value cannot be encoded.
Result<std::string> render_manifest(const Manifest& manifest);

// Renders the manifest and writes it atomically over the file (write_project_document: only through links that stay
// inside the project). Nothing is written when rendering fails.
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

// ---------------------------------------------------------------------------------------------------------------
// Lookups of one entry, and the upsert of `jov add`

// Where an entry counts: a plug-in entry without a local path is installed by the host for the user, so it is
// global whatever its `scope` says; every other entry is in its own scope.
Scope effective_entry_scope(AssetKind kind, const ManifestEntry& entry);

// The entry of that kind and name whose effective scope passes the filter (none: any scope): the top-level table
// first, then each group's table in manifest order; the first match wins.
const ManifestEntry* find_manifest_entry_scoped(const Manifest& manifest, AssetKind kind, std::string_view name,
                                                std::optional<Scope> scope);
ManifestEntry* find_manifest_entry_scoped(Manifest& manifest, AssetKind kind, std::string_view name,
                                          std::optional<Scope> scope);

// Takes the entry that find_manifest_entry_scoped finds out of its table (the others keep their order; the table
// and its group stay, even when empty) and returns it.
std::optional<ManifestEntry> remove_manifest_entry(Manifest& manifest, AssetKind kind, std::string_view name,
                                                   std::optional<Scope> scope);

// Two transports of the same variant with equal fields (paths compared as paths).
bool source_spec_eq(const McpTransport& a, const McpTransport& b);

// The entry's groups followed by the new ones, trimmed, without empty names and repeats; `default` first when
// present, the rest in byte order; nothing at all gives `default`.
void merge_entry_groups(ManifestEntry& existing, GroupList groups);
GroupList drop_default_group(GroupList groups);

// Puts a new entry of that kind and name into the manifest. An entry of that name in any scope that equals the
// new one in everything but groups stays where it is and gains the new groups; otherwise the old entry (if any)
// is removed and the new one appended to the kind's top-level table. Returns the previous entry as it was, or none.
std::optional<ManifestEntry> upsert_manifest_entry(Manifest& manifest, AssetKind kind, std::string name,
                                                   ManifestEntry entry);

// Drops from the kind's list the records of that name whose scope differs or whose group list differs, keeping
// the others in order. Returns the dropped records in their order.
std::vector<LockfileRecord> prune_conflicting_lock_records(LockfileDocument& document, AssetKind kind,
                                                           std::string_view name, Scope scope,
                                                           const GroupList& groups);

}  // namespace jov::core

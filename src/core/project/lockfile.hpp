// The project lockfile jov.lock: lock records in memory, their conversion to and from the stored form,
// record equality, loading and saving, the freshness check against the manifest and the scope-conflict check.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/project/lock_forms.hpp"
#include "core/base/model.hpp"

namespace jov::core {

// ---------------------------------------------------------------------------------------------------------------
// Records in memory

// Builds the in-memory record of a stored record of the given kind. Cannot fail.
LockfileRecord read_lockfile_record(StoredLockRecord stored, AssetKind kind);
// Builds the stored record of an in-memory record. Cannot fail.
StoredLockRecord write_lockfile_record(const LockfileRecord& record);

// One row per file of a record: the entry, the full path under the base directory, the expected bare digest
// and the expected "sha256:" hash text.
struct ExpectedFileHash {
  LockfileFileEntry file;
  std::filesystem::path full_path;
  std::optional<std::string> digest;
  std::optional<std::string> hash_text;
  friend bool operator==(const ExpectedFileHash&, const ExpectedFileHash&) = default;
};
std::vector<ExpectedFileHash> expected_file_hashes(const LockfileRecord& record,
                                                   const std::filesystem::path& base_dir);

// The environment entries of an MCP server as (key, text) pairs for the host's configuration:
// a literal gives its text, a variable reference gives "${env:NAME}".
std::vector<std::pair<std::string, std::string>> host_env_values(const std::vector<EnvSpec>& env);

// Equality of manifest entries on all nine fields, paths by components.
bool lock_entries_equal(const ManifestEntry& a, const ManifestEntry& b);
// Record equality: every field; texts byte for byte, paths by components, the file-hash views whatever their
// order, times to the nanosecond.
bool lock_records_equal(const LockfileRecord& a, const LockfileRecord& b);

// The manifest entry as a lock record written to jov.lock holds it once read back: flat transport keys shared
// with the entry (`url`, `path`, `args`) and normalized groups. The locked revision is not part of it.
ManifestEntry entry_as_locked(const ManifestEntry& entry);

// ---------------------------------------------------------------------------------------------------------------
// jov.lock

// A missing file gives a new empty document (version 1, generated now). A file that exists but cannot be read as
// UTF-8 text is Io; text that is not a lockfile, or a record with an unsafe file path (check_record_file_paths),
// is Parse naming the path as given. A jov.lock that is a link leading outside its directory (the project's) is
// refused (project_document_destination).
Result<LockfileDocument> load_lockfile(const std::filesystem::path& path);

// Refuses a record that lists a file path which is empty, absolute or holds a `..` component (such a path would
// reach outside the directory the record's files are installed in): Parse naming the file, the record and the path.
Result<void> check_record_file_paths(const LockfileRecord& record, const std::filesystem::path& file);

// Writes the document in its fixed layout through the atomic write of a project's documents; TomlSer (nothing written) when a text is not
// valid UTF-8.
Result<void> save_lockfile(const std::filesystem::path& path, const LockfileDocument& doc);
// The text that save_lockfile writes.
Result<std::string> render_lockfile(const LockfileDocument& doc);
// Writes text rendered by render_lockfile, as save_lockfile does.
Result<void> save_lockfile_text(const std::filesystem::path& path, const std::string& text);

// A digest of the records of `kind` named `name` (every scope) as jov.lock's text holds them, "none" when there is
// none: what a change of that asset did to jov.lock, whatever else the text says. A document in memory and the
// document its written text reads back as give the same digest.
std::string asset_records_digest(const LockfileDocument& doc, AssetKind kind, std::string_view name);

// The stored document of an in-memory document, and back.
StoredLockDocument write_lockfile_document(const LockfileDocument& doc);
LockfileDocument read_lockfile_document(StoredLockDocument stored);

// ---------------------------------------------------------------------------------------------------------------
// Checks

// Kind by kind, the manifest's effective entries against the lock records; LockOutOfDate on the first difference.
// An entry is compared as a lock record holds it once written and read back (entry_as_locked), and its requested
// revision is met by a locked commit that begins with it or by the code-host reference the record was resolved from.
Result<void> check_lock_fresh(const Manifest& manifest, const LockfileDocument& lock);
// The per-entry test of the freshness check: the record still locks what the entry declares (url, path, groups,
// scope, transport, env and args as the lockfile holds them, and the requested revision). The engine is not compared.
bool entry_still_locked_by(const ManifestEntry& entry, const LockfileRecord& record);
Result<void> check_kind_fresh(const OrderedMap<ManifestEntry>& entries, const std::vector<LockfileRecord>& records);
// ScopeConflict for an asset (name and kind) locked in both scopes.
Result<void> check_scope_conflicts(const LockfileDocument& lock);

}  // namespace jov::core

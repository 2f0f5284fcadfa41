// The stored forms of jov.lock and of the claims file: the records exactly as their keys stand in the files,
// their reading from TOML text and their writing in the fixed layout. The in-memory records and the
// conversions between the two sides live in lockfile.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/base/time.hpp"
#include "core/formats/toml_read.hpp"
#include "core/formats/toml_write.hpp"

namespace jov::core {

// A record's stored transport: a transport word whose launch values stand in the record's flat keys, or a
// whole transport in its tagged-table form.
using LockfileTransport = std::variant<std::string, McpTransport>;

// One element of a record's `files`: a bare path text (the legacy shape) or a file entry table.
using LockfileFileRecord = std::variant<std::string, LockfileFileEntry>;

// One record as stored: 35 fields, no kind (the array that holds it, or the claim, gives the kind).
struct StoredLockRecord {
  std::string name;                              // 0
  std::optional<std::string> rev;                // 1
  std::optional<UtcTime> resolved;               // 2
  std::optional<UtcTime> legacy_date;            // 3, also read as `date`
  std::string hash;                              // 4
  Scope scope = Scope::Local;                    // 5
  GroupList groups = default_groups();           // 6, also read as `group`
  AssetOwnership ownership = AssetOwnership::Upstream;  // 7
  std::vector<LockfileFileRecord> files;         // 8
  std::vector<std::string> executable;           // 9, legacy, read only
  OrderedMap<std::string> file_hashes;           // 10, legacy, read only
  std::optional<std::string> git_owner;          // 11
  std::optional<std::string> git_repo;           // 12
  std::optional<std::string> git_ref;            // 13
  std::optional<std::string> git_path;           // 14
  std::optional<GitSourceKind> git_mode;         // 15
  std::vector<SubAsset> sub_asset;               // 16
  std::optional<LicenseInfo> license;            // 17
  std::optional<std::string> url;                // 18
  std::optional<std::string> path;               // 19
  std::optional<LockfileTransport> transport;    // 20
  std::optional<std::string> package;            // 21
  std::optional<std::string> entrypoint;         // 22
  std::optional<std::string> image;              // 23
  std::optional<std::string> bin;                // 24
  std::optional<std::string> command;            // 25
  std::vector<EnvSpec> env;                      // 26
  std::vector<std::string> args;                 // 27
  std::optional<WorkflowEngine> engine;          // 28
  std::optional<std::string> bin_path;           // 29
  std::optional<std::string> compiled_path;      // 30
  std::optional<std::string> plugin_registry;    // 31
  std::optional<std::string> plugin_version;     // 32
  std::optional<std::string> plugin_source_url;  // 33
  std::optional<std::string> plugin_json_hash;   // 34
  friend bool operator==(const StoredLockRecord&, const StoredLockRecord&) = default;
};

struct StoredLockDocument {
  uint8_t version = 1;
  std::optional<UtcTime> generated;
  std::array<std::vector<StoredLockRecord>, 7> lists;  // indexed by AssetKind
  std::vector<StoredLockRecord>& of(AssetKind k) { return lists[static_cast<size_t>(k)]; }
  const std::vector<StoredLockRecord>& of(AssetKind k) const { return lists[static_cast<size_t>(k)]; }
  friend bool operator==(const StoredLockDocument&, const StoredLockDocument&) = default;
};

struct StoredClaimRecord {
  std::string claimed_by;
  AssetKind kind = AssetKind::Plugin;
  StoredLockRecord record;
  friend bool operator==(const StoredClaimRecord&, const StoredClaimRecord&) = default;
};

struct StoredClaimsDocument {
  uint8_t version = 1;
  std::optional<UtcTime> generated;
  std::vector<StoredClaimRecord> claims;
  friend bool operator==(const StoredClaimsDocument&, const StoredClaimsDocument&) = default;
};

// ---------------------------------------------------------------------------------------------------------------
// Reading. Keys compared byte for byte, unknown keys skipped, "struct LockfileRecord" and the other record names
// in messages. A record of jov.lock is read by key from a table or by position from an array; a claim only by key,
// its record's keys standing beside `claimed_by` and `kind` and read on the buffered path.

// The record descriptor of a stored lock record (35 fields, keys with the aliases `date` and `group`).
const TomlRecord<StoredLockRecord>& stored_lock_record_descriptor();
// The field number (0 to 34) a key names, or none.
std::optional<size_t> lockfile_record_field_from_str(std::string_view key);
// One stored record from one value of a kind array.
TomlRead<StoredLockRecord> deserialize_lockfile_record_value(const TomlValue& value, TomlPath path);
// One claim from one value of the `claim` array.
TomlRead<StoredClaimRecord> deserialize_global_claim_value(const TomlValue& value, TomlPath path);

// The document entry points: the text parsed and its root table read; errors carry the source text.
TomlRead<StoredLockDocument> parse_lockfile_document(std::string_view text);
TomlRead<StoredClaimsDocument> parse_global_lockfile_document(std::string_view text);

// ---------------------------------------------------------------------------------------------------------------
// Writing. Keys in their fixed order, absent values and empty lists left out; the text layout is the document
// writer's multi-line form, with `files` one element per line as the last plain key of its record.

TomlOut lockfile_files_toml(const std::vector<LockfileFileRecord>& files);
// Fail (TomlSer) only when a tagged transport's path is not valid UTF-8.
Result<TomlOut> stored_lock_record_toml(const StoredLockRecord& record);
Result<TomlOut> stored_claim_record_toml(const StoredClaimRecord& claim);
// The text of jov.lock and of the claims file. Fails (TomlSer) only on text that is not valid UTF-8.
Result<std::string> serialize_lockfile_document(const StoredLockDocument& doc);
Result<std::string> serialize_global_lockfile_document(const StoredClaimsDocument& doc);

// A stored record whose files are given apart from it, its own `files` left empty.
struct StoredRecordWithFiles {
  StoredLockRecord record;
  std::span<const LockfileFileEntry> files;
};
// The text serialize_lockfile_document gives of a document (`version`, `generated`) that holds `records`, all of
// `kind`, with each record's files in their place, handed to `sink` in pieces as it is laid out: neither the text nor
// a tree of the files is held whole. Fails as serialize_lockfile_document does.
Result<void> stream_lockfile_records(uint8_t version, const std::optional<UtcTime>& generated, AssetKind kind,
                                     const std::vector<StoredRecordWithFiles>& records,
                                     const std::function<void(std::string_view)>& sink);

// The newest record time of stored records (`resolved`, else `legacy_date`), if any record has one.
std::optional<UtcTime> latest_stored_record_time(const std::vector<const StoredLockRecord*>& records);
// When a stored document was generated: its own `generated`, else the newest record time, else now.
UtcTime stored_generated_time(const std::optional<UtcTime>& generated,
                              const std::vector<const StoredLockRecord*>& records);

}  // namespace jov::core

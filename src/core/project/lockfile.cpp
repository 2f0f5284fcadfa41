/*
 * Converts lock records between their in-memory form and the flat stored form, loads and saves
 * whole jov.lock documents, and checks a lock against the manifest. Reading rebuilds the legacy
 * views (the executable list and the prefixed file-hash map) from the per-file entries. Writing
 * emits per-file entries and a transport as a word plus flat keys. Loading runs a destination
 * check, a text read, a parse, the conversion and then a file-path check of every record. The
 * freshness check passes both the manifest entry and the record's entry through the same
 * write-then-read round trip before comparing them.
 */
#include "core/project/lockfile.hpp"

#include "core/base/digest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/formats/forms.hpp"
#include "core/base/fs.hpp"
#include "core/project/manifest.hpp"
#include "core/formats/toml_write.hpp"
#include "core/base/paths.hpp"
#include "core/base/project_paths.hpp"
#include "core/base/overload.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHashPrefix = "sha256:";

// A legacy hash value loses its "sha256:" prefix when it becomes a bare digest.
std::string strip_hash_prefix(const std::string& value) {
  // For example, "sha256:ab12" gives "ab12". A value without the prefix comes back unchanged.
  if (value.size() > 6 && value.starts_with(kHashPrefix)) return value.substr(kHashPrefix.size());
  return value;
}

template <class T, class Eq>
bool optional_eq(const std::optional<T>& a, const std::optional<T>& b, Eq eq) {
  // Two empty optionals are equal and an empty one never equals a filled one. Only when both are
  // filled does `eq` decide.
  if (a.has_value() != b.has_value()) return false;
  return !a || eq(*a, *b);
}

template <class T, class Eq>
bool list_eq(const std::vector<T>& a, const std::vector<T>& b, Eq eq) {
  // Order matters: lists holding the same items in a different order are unequal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!eq(a[i], b[i])) return false;
  return true;
}

bool file_entry_eq(const LockfileFileEntry& a, const LockfileFileEntry& b) {
  return paths_equal(a.path, b.path) && a.sha256 == b.sha256 && a.executable == b.executable;
}

bool sub_asset_eq(const SubAsset& a, const SubAsset& b) {
  return a.name == b.name && a.kind == b.kind && paths_equal(a.path, b.path) && a.ownership == b.ownership;
}

bool git_eq(const GitSource& a, const GitSource& b) {
  return a.owner == b.owner && a.repo == b.repo && a.ref == b.ref && paths_equal(a.path, b.path) &&
         a.mode == b.mode;
}

bool file_hashes_eq(const OrderedMap<std::string>& a, const OrderedMap<std::string>& b) {
  // Equal sizes plus every key of `a` found in `b` with the same value makes the maps equal
  // whatever their insertion order.
  if (a.size() != b.size()) return false;
  // b's values by path components; of two spellings of one path the first counts.
  std::map<std::vector<std::string_view>, const std::string*> by_path;
  // emplace keeps the first of `b`'s keys with equal components and ignores later ones.
  for (const auto& [path, value] : b) by_path.emplace(path_components(path), &value);
  for (const auto& [path, value] : a) {
    auto it = by_path.find(path_components(path));
    if (it == by_path.end() || *it->second != value) return false;
  }
  return true;
}

bool path_eq_fn(const fs::path& a, const fs::path& b) { return paths_equal(a, b); }
bool text_path_eq_fn(const std::string& a, const std::string& b) {
  return paths_equal(std::string_view(a), std::string_view(b));
}

// The transport rebuilt from a stored transport word and the record's flat keys; none for an unknown word or a
// missing required key.
std::optional<McpTransport> transport_from_word(const std::string& word, const StoredLockRecord& s) {
  // Each word needs its own keys. For example, "binary" needs both `url` and `bin`, and "npx"
  // without `package` falls through to none. The record is then left without a transport.
  if (word == "http") {
    if (s.url) return McpHttp{*s.url};
  } else if (word == "sse") {
    if (s.url) return McpSse{*s.url};
  } else if (word == "npx") {
    if (s.package) return McpNpx{*s.package, s.entrypoint, s.args};
  } else if (word == "uvx") {
    if (s.package) return McpUvx{*s.package, s.entrypoint, s.args};
  } else if (word == "docker") {
    if (s.image) return McpDocker{*s.image, s.args};
  } else if (word == "binary") {
    if (s.url && s.bin) return McpBinary{*s.url, *s.bin, s.args};
  } else if (word == "path") {
    if (s.path) return McpPath{*s.path, s.args};
  } else if (word == "script") {
    if (s.command) return McpScript{*s.command, s.args};
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Equality

bool lock_entries_equal(const ManifestEntry& a, const ManifestEntry& b) {
  // Compares all nine entry fields. Paths are compared through paths_equal and transports through
  // mcp_transport_eq, not byte for byte.
  return a.url == b.url && a.rev == b.rev && optional_eq(a.path, b.path, text_path_eq_fn) && a.groups == b.groups &&
         a.scope == b.scope && a.args == b.args && env_specs_eq(a.env, b.env) && a.engine == b.engine &&
         optional_eq(a.transport, b.transport, mcp_transport_eq);
}

bool lock_records_equal(const LockfileRecord& a, const LockfileRecord& b) {
  // Besides the entry, compares the record's own rev, times, hash, scope, ownership, the file
  // lists in order and the file-hash view in any order.
  return a.name == b.name && a.kind == b.kind && lock_entries_equal(a.entry, b.entry) && a.rev == b.rev &&
         a.resolved == b.resolved && a.hash == b.hash && a.scope == b.scope && a.ownership == b.ownership &&
         list_eq(a.files, b.files, file_entry_eq) && list_eq(a.executable, b.executable, path_eq_fn) &&
         file_hashes_eq(a.file_hashes, b.file_hashes) && optional_eq(a.git, b.git, git_eq) &&
         list_eq(a.sub_assets, b.sub_assets, sub_asset_eq) && a.license == b.license &&
         optional_eq(a.bin_path, b.bin_path, path_eq_fn) && optional_eq(a.compiled_path, b.compiled_path, path_eq_fn) &&
         a.plugin == b.plugin;
}

// ---------------------------------------------------------------------------------------------------------------
// Conversions

LockfileRecord read_lockfile_record(StoredLockRecord s, AssetKind kind) {
  // A record with neither `resolved` nor the legacy date gets the time of reading, so two reads of
  // one text can give different times.
  LockfileRecord r;
  r.kind = kind;
  if (s.resolved)
    r.resolved = *s.resolved;
  else if (s.legacy_date)
    r.resolved = *s.legacy_date;
  else
    r.resolved = utc_now();

  // The scope is copied onto both the record and its entry, so the freshness check sees it on the
  // entry.
  r.scope = s.scope;
  r.entry.scope = s.scope;
  r.ownership = s.ownership;
  r.license = std::move(s.license);
  if (s.bin_path) r.bin_path = fs::path(*s.bin_path);
  if (s.compiled_path) r.compiled_path = fs::path(*s.compiled_path);

  // An absent rev becomes an empty string on the record, while the entry keeps the optional.
  // stored_record_head writes rev back only when it is non-empty.
  r.rev = s.rev.value_or(std::string());
  r.entry.rev = s.rev;

  // A transport word is resolved against the flat keys of `s`, so those keys must not be moved out
  // before this point. A word that cannot be resolved leaves the entry without a transport.
  if (s.transport) {
    std::visit(Overload{
                   [&](const std::string& word) { r.entry.transport = transport_from_word(word, s); },
                   [&](const McpTransport& t) { r.entry.transport = t; },
               },
               *s.transport);
  }

  // All five git keys are required; a record holding only some of them gets no git source.
  if (s.git_owner && s.git_repo && s.git_ref && s.git_path && s.git_mode)
    r.git = GitSource{*s.git_owner, *s.git_repo, *s.git_ref, fs::path(*s.git_path), *s.git_mode};

  // Any one plug-in key is enough to create the plug-in info; the absent ones stay empty.
  if (s.plugin_registry || s.plugin_version || s.plugin_source_url || s.plugin_json_hash)
    r.plugin = LockedPluginInfo{s.plugin_registry, s.plugin_version, s.plugin_source_url, s.plugin_json_hash};

  // Legacy executable marks, compared with the bare paths component by component.
  std::set<std::vector<std::string_view>> legacy_executable;
  for (const auto& p : s.executable) legacy_executable.insert(path_components(p));
  r.files.reserve(s.files.size());
  // Structured file entries are taken as they are. Only plain path strings, the legacy form, are
  // filled from the legacy hash map and executable list.
  for (auto& stored : s.files) {
    if (auto* entry = std::get_if<LockfileFileEntry>(&stored)) {
      r.files.push_back(std::move(*entry));
      continue;
    }
    const std::string& text = std::get<std::string>(stored);
    LockfileFileEntry f;
    f.path = fs::path(text);
    // The lookup is by the exact path text, not by components. For example, file "bin/x" with hash
    // "sha256:ab" gets sha256 "ab".
    if (const std::string* legacy = s.file_hashes.get(text)) f.sha256 = strip_hash_prefix(*legacy);
    // A path counts as executable only if its components appear in the legacy list.
    f.executable = !legacy_executable.empty() && legacy_executable.contains(path_components(text));
    r.files.push_back(std::move(f));
  }
  // The legacy views are derived from the files rather than read, so they always agree with
  // `files`. For example, sha256 "ab" on "bin/x" gives the key "bin/x" the value "sha256:ab".
  r.file_hashes.reserve(r.files.size());
  for (const auto& f : r.files) {
    if (f.executable) r.executable.push_back(f.path);
    if (f.sha256) r.file_hashes.insert_or_assign(f.path.string(), fmt::format("{}{}", kHashPrefix, *f.sha256));
  }

  // These moves come last because transport_from_word and the file loop above read url, path, args
  // and file_hashes from `s`. Moving them earlier would leave those reads empty.
  r.name = std::move(s.name);
  r.hash = std::move(s.hash);
  r.entry.url = std::move(s.url);
  r.entry.path = std::move(s.path);
  r.entry.args = std::move(s.args);
  r.entry.env = std::move(s.env);
  r.entry.engine = s.engine;
  r.entry.groups = normalize_groups(std::move(s.groups));
  r.sub_assets = std::move(s.sub_asset);
  return r;
}

namespace {

// The stored record without its files.
StoredLockRecord stored_record_head(const LockfileRecord& r) {
  // Holds everything but `files`, so that asset_records_digest can pair it with the record's files
  // without copying the stored form twice.
  StoredLockRecord s;
  s.name = r.name;
  s.hash = r.hash;
  s.ownership = r.ownership;
  s.scope = r.scope;
  if (!r.rev.empty()) s.rev = r.rev;
  // `resolved` is always written, so a written record never carries the legacy date.
  s.resolved = r.resolved;
  s.groups = normalize_groups(r.entry.groups);
  if (r.git) {
    s.git_owner = r.git->owner;
    s.git_repo = r.git->repo;
    s.git_ref = r.git->ref;
    s.git_path = r.git->path.string();
    s.git_mode = r.git->mode;
  }
  s.sub_asset = r.sub_assets;
  s.license = r.license;
  s.env = r.entry.env;
  s.engine = r.entry.engine;
  if (r.bin_path) s.bin_path = r.bin_path->string();
  if (r.compiled_path) s.compiled_path = r.compiled_path->string();
  if (r.plugin) {
    s.plugin_registry = r.plugin->registry;
    s.plugin_version = r.plugin->version;
    s.plugin_source_url = r.plugin->source_url;
    s.plugin_json_hash = r.plugin->json_hash;
  }

  // The flat keys start from the entry. The transport cases below overwrite them, for example npx
  // replaces `args` with the transport's args, binary replaces `url` and path replaces `path`.
  s.url = r.entry.url;
  s.path = r.entry.path;
  s.args = r.entry.args;
  if (!r.entry.transport) return s;
  std::visit(Overload{
                 [&](const McpHttp& t) {
                   // The flat form rebuilds an http endpoint from `url`, which holds the entry's url. When that
                   // is not the transport's own url (a transport given in its nested form), the transport is
                   // kept whole in its tagged form so that it survives the round trip.
                   if (r.entry.url == t.url) s.transport = std::string("http");
                   else s.transport = McpTransport(t);
                 },
                 [&](const McpSse& t) {
                   if (r.entry.url == t.url) s.transport = std::string("sse");
                   else s.transport = McpTransport(t);
                 },
                 [&](const McpNpx& t) {
                   s.transport = std::string("npx");
                   s.package = t.package;
                   s.entrypoint = t.entrypoint;
                   s.args = t.args;
                 },
                 [&](const McpUvx& t) {
                   s.transport = std::string("uvx");
                   s.package = t.package;
                   s.entrypoint = t.entrypoint;
                   s.args = t.args;
                 },
                 [&](const McpDocker& t) {
                   s.transport = std::string("docker");
                   s.image = t.image;
                   s.args = t.args;
                 },
                 [&](const McpBinary& t) {
                   s.transport = std::string("binary");
                   s.url = t.url;
                   s.bin = t.bin;
                   s.args = t.args;
                 },
                 [&](const McpPath& t) {
                   s.transport = std::string("path");
                   // The path is stored in portable form, not in the native spelling.
                   s.path = to_portable_path_string(fs::path(t.path));
                   s.args = t.args;
                 },
                 [&](const McpScript& t) {
                   s.transport = std::string("script");
                   s.command = t.command;
                   s.args = t.args;
                 },
             },
             *r.entry.transport);
  return s;
}

}  // namespace

StoredLockRecord write_lockfile_record(const LockfileRecord& r) {
  StoredLockRecord s = stored_record_head(r);
  s.files.reserve(r.files.size());
  // Files are always written as structured entries, never as the legacy path strings.
  for (const auto& f : r.files) s.files.emplace_back(f);
  return s;
}

ManifestEntry entry_as_locked(const ManifestEntry& entry) {
  // A bare probe record carries only the entry and its scope, so that the round trip shows how the
  // flat keys, transport and groups come back. The kind passed to the reader only sets the
  // record's kind, which is then dropped.
  LockfileRecord probe;
  probe.entry = entry;
  probe.scope = entry.scope;
  ManifestEntry out = read_lockfile_record(write_lockfile_record(probe), AssetKind::Plugin).entry;
  // The probe's rev is empty and so is not written, which means the round trip loses it. The
  // entry's own requested rev is restored here.
  out.rev = entry.rev;
  return out;
}

std::vector<ExpectedFileHash> expected_file_hashes(const LockfileRecord& record, const fs::path& base_dir) {
  std::vector<ExpectedFileHash> rows;
  rows.reserve(record.files.size());
  for (const auto& f : record.files) {
    ExpectedFileHash row;
    row.file = f;
    row.full_path = base_dir / f.path;
    // The file entry's own digest wins. Only when it is absent is the record's legacy map
    // consulted, by exact path text. With neither, digest and hash_text both stay empty.
    if (f.sha256) {
      // A digest stored with its prefix is compared as the bare digest it names.
      row.digest = strip_hash_prefix(*f.sha256);
      // For example, sha256 "sha256:ab" or "ab" both give digest "ab" and hash_text "sha256:ab".
      row.hash_text = fmt::format("{}{}", kHashPrefix, *row.digest);
    } else if (const std::string* value = record.file_hashes.get(f.path.string())) {
      row.hash_text = *value;
      row.digest = strip_hash_prefix(*value);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::pair<std::string, std::string>> host_env_values(const std::vector<EnvSpec>& env) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(env.size());
  for (const auto& spec : env) {
    // For example, a reference to GH_TOKEN under key TOKEN gives ("TOKEN", "${env:GH_TOKEN}"). The
    // doubled braces in the format string are literal braces.
    if (spec.value.type == EnvValue::Type::Literal)
      out.emplace_back(spec.key, spec.value.text);
    else
      out.emplace_back(spec.key, fmt::format("${{env:{}}}", spec.value.text));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Documents

std::optional<UtcTime> latest_stored_record_time(const std::vector<const StoredLockRecord*>& records) {
  std::optional<UtcTime> latest;
  for (const auto* r : records) {
    // Per record, `resolved` is preferred over the legacy date. Records with neither are skipped,
    // and no usable record gives none.
    std::optional<UtcTime> t = r->resolved ? r->resolved : r->legacy_date;
    if (t && (!latest || *t > *latest)) latest = t;
  }
  return latest;
}

UtcTime stored_generated_time(const std::optional<UtcTime>& generated,
                              const std::vector<const StoredLockRecord*>& records) {
  if (generated) return *generated;
  // A document without `generated` takes its newest record time, or the current time when no
  // record has one.
  return latest_stored_record_time(records).value_or(utc_now());
}

StoredLockDocument write_lockfile_document(const LockfileDocument& doc) {
  StoredLockDocument out;
  out.version = doc.version;
  out.generated = doc.generated;
  for (AssetKind k : kAllKinds)
    for (const auto& r : doc.of(k)) out.of(k).push_back(write_lockfile_record(r));
  return out;
}

LockfileDocument read_lockfile_document(StoredLockDocument stored) {
  LockfileDocument doc;
  doc.version = stored.version;
  std::vector<const StoredLockRecord*> all;
  // The pointers are gathered and the generated time computed before the records are moved out
  // below, since the moves would empty the times being read.
  for (const auto& list : stored.lists)
    for (const auto& r : list) all.push_back(&r);
  doc.generated = stored_generated_time(stored.generated, all);
  for (AssetKind k : kAllKinds) {
    auto& list = stored.of(k);
    doc.of(k).reserve(list.size());
    for (auto& r : list) doc.of(k).push_back(read_lockfile_record(std::move(r), k));
  }
  return doc;
}

Result<void> check_record_file_paths(const LockfileRecord& record, const fs::path& file) {
  for (const auto& f : record.files) {
    // Stops at the first offending file, so one error names one record and one path.
    if (is_confined_relative_path(f.path.native())) continue;
    return fail(err::Parse{file.string(),
                           fmt::format("{} `{}` lists the file path `{}`, which is empty, absolute or holds `..`",
                                       fmt_asset_kind(record.kind), record.name, f.path.native())});
  }
  return {};
}

Result<LockfileDocument> load_lockfile(const fs::path& path) {
  // The destination is checked before anything is read.
  JOV_TRY_VOID(project_document_destination(path));
  JOV_TRY(std::optional<std::string> text, read_document_text(path));
  // No text means no file, which gives a fresh document rather than an error.
  if (!text) return new_lockfile_document();
  auto stored = parse_lockfile_document(*text);
  if (!stored) return fail(stored.error().to_parse_error(path.string()));
  LockfileDocument doc = read_lockfile_document(std::move(*stored));
  // Each record is checked after conversion, and the first bad record fails the whole load with no
  // partial document.
  for (const LockfileRecord* record : lockfile_records(doc)) JOV_TRY_VOID(check_record_file_paths(*record, path));
  return doc;
}

Result<std::string> render_lockfile(const LockfileDocument& doc) {
  JOV_TRY(std::string text, serialize_lockfile_document(write_lockfile_document(doc)));
  // The size check runs on the rendered text, so an oversized document fails before anything is
  // written.
  JOV_TRY_VOID(check_document_size(text, "jov.lock"));
  return text;
}

std::string asset_records_digest(const LockfileDocument& doc, AssetKind kind, std::string_view name) {
  std::vector<StoredRecordWithFiles> only;
  for (const LockfileRecord& record : doc.of(kind))
    if (record.name == name) only.push_back(StoredRecordWithFiles{stored_record_head(record), record.files});
  if (only.empty()) return "none";
  // The text of a document of these records alone, generated at the epoch, in jov.lock's fixed layout, which a
  // record in memory and what its written text reads back as share; hashed as it is laid out, a file's line at a
  // time, so that a record of many files is never copied or held as text. A record that can't be rendered matches
  // nothing that was written.
  Sha256 hash;
  // The epoch as the generated time and the fixed version keep the document's own time out of the
  // digest, so only these records decide it.
  auto streamed = stream_lockfile_records(new_lockfile_document().version, UtcTime{}, kind, only,
                                          [&](std::string_view piece) { hash.update(piece); });
  // A failed render gives "unrenderable", which differs from every hex digest and from "none".
  return streamed ? hash.hex() : "unrenderable";
}

Result<void> save_lockfile(const fs::path& path, const LockfileDocument& doc) {
  JOV_TRY(std::string text, render_lockfile(doc));
  return save_lockfile_text(path, text);
}

Result<void> save_lockfile_text(const fs::path& path, const std::string& text) {
  // Splits the path into directory and file name for the project document writer.
  return write_project_document(path.parent_path(), path.filename(), text);
}

// ---------------------------------------------------------------------------------------------------------------
// Checks

namespace {

// The fields the freshness check compares, on entries that have both been through the lockfile's round trip.
bool locked_entry_fields_match(const ManifestEntry& want, const ManifestEntry& have) {
  // The rev and engine are left out. The rev is tested separately by locked_rev_matches, and the
  // engine is not part of freshness.
  return want.url == have.url && optional_eq(want.path, have.path, text_path_eq_fn) && want.groups == have.groups &&
         want.scope == have.scope && optional_eq(want.transport, have.transport, mcp_transport_eq) &&
         env_specs_eq(want.env, have.env) && want.args == have.args;
}

// A requested revision is still met when the locked revision begins with it (a commit or its leading part), or
// when the record's code-host location was resolved from exactly that reference (a branch or tag name).
bool locked_rev_matches(const std::string& requested, const LockfileRecord& record) {
  // For example, requested "a1b2" matches a locked "a1b2c3…", and requested "main" matches a
  // record whose git ref is "main".
  if (record.rev.starts_with(requested)) return true;
  return record.git && record.git->ref == requested;
}

}  // namespace

bool entry_still_locked_by(const ManifestEntry& entry, const LockfileRecord& record) {
  // Both sides go through the same round trip, so an entry and a record that spell one transport
  // differently (nested or flat) still compare equal.
  if (!locked_entry_fields_match(entry_as_locked(entry), entry_as_locked(record.entry))) return false;
  // An entry without a requested rev accepts any locked rev.
  return !entry.rev || locked_rev_matches(*entry.rev, record);
}

Result<void> check_kind_fresh(const OrderedMap<ManifestEntry>& entries, const std::vector<LockfileRecord>& records) {
  // The counts must agree first, so a record with no matching entry also fails.
  if (entries.size() != records.size()) return fail(err::LockOutOfDate{});
  for (const auto& item : entries) {
    const std::string& name = item.first;
    const ManifestEntry& entry = item.second;
    // A linear search by name uses the first record found, so when one name is locked in two
    // scopes only the first is compared.
    auto it = std::find_if(records.begin(), records.end(), [&](const LockfileRecord& r) { return r.name == name; });
    if (it == records.end()) return fail(err::LockOutOfDate{});
    if (!entry_still_locked_by(entry, *it)) return fail(err::LockOutOfDate{});
  }
  return {};
}

Result<void> check_lock_fresh(const Manifest& manifest, const LockfileDocument& lock) {
  for (AssetKind kind : kAllKinds) {
    // `entries` is a copy, so the scope changes below never touch the manifest.
    EntryTable entries = collect_entries_of_kind(manifest, kind);
    // A plug-in without a local path is installed by the host's CLI for the user: its record in global scope
    // locks it whatever scope its entry declares.
    if (kind == AssetKind::Plugin)
      for (auto& [name, entry] : entries) {
        const auto& records = lock.of(kind);
        auto it = std::find_if(records.begin(), records.end(), [&](const LockfileRecord& r) { return r.name == name; });
        // The entry is moved to global scope only if the first record of that name is global and
        // the entry has no local path.
        if (!entry.path && it != records.end() && it->entry.scope == Scope::Global) entry.scope = Scope::Global;
      }
    JOV_TRY_VOID(check_kind_fresh(entries, lock.of(kind)));
  }
  return {};
}

Result<void> check_scope_conflicts(const LockfileDocument& lock) {
  // Each key collects which of the two scopes it was seen in. The map orders keys by kind, then
  // name, so the conflict reported is the first in that order.
  std::map<std::pair<AssetKind, std::string>, std::pair<bool, bool>> seen;  // (local, global)
  for (const LockfileRecord* r : lockfile_records(lock)) {
    auto& scopes = seen[{r->kind, r->name}];
    (r->scope == Scope::Local ? scopes.first : scopes.second) = true;
  }
  for (const auto& [key, scopes] : seen)
    if (scopes.first && scopes.second) return fail(err::ScopeConflict{key.second, key.first});
  return {};
}

}  // namespace jov::core

/*
 * Reads and writes the stored records of jov.lock and of the claims file. Reading goes through
 * descriptors built once in function-local statics. The lock document descriptor sends each kind
 * array to the record descriptor. The claims descriptor sends each `claim` element to a claim
 * descriptor, which reads `claimed_by` and `kind` and passes the leftover keys, buffered, to that
 * same record descriptor. Writing goes through put_stored_record, shared by lock records and
 * claims, which sets keys in a fixed order on a TomlOut table. The document writers put `version`
 * and `generated` first and hand the tree to write_toml_document, either as a whole string or in
 * pieces to a sink.
 */
#include "core/project/lock_forms.hpp"

#include "core/formats/forms.hpp"
#include "core/formats/forms_words.hpp"
#include "core/formats/toml_write.hpp"
#include "core/base/overload.hpp"

namespace jov::core {

namespace {

// An empty optional writes no key, so absent values leave no line in the file.
void set_text(TomlOut& t, const char* key, const std::optional<std::string>& value) {
  if (value) t.set(key, TomlOut::string(*value));
}

template <class E> void set_word(TomlOut& t, const char* key, E value) { t.set(key, word_to_toml(value)); }

// The keys of one stored record, in writing order, into an existing table (a record of jov.lock, or a claim
// after its own two keys). `files` comes last among the plain keys; nested tables become sections after it.
Result<void> put_stored_record(TomlOut& t, const StoredLockRecord& r) {
  t.set("name", TomlOut::string(r.name));
  set_text(t, "rev", r.rev);
  // `resolved` is written as RFC 3339 text. `legacy_date`, `executable` and `file_hashes` get no
  // line in this function; they are only read.
  if (r.resolved) t.set("resolved", TomlOut::string(format_rfc3339(*r.resolved)));
  t.set("hash", TomlOut::string(r.hash));
  set_word(t, "scope", r.scope);
  // `groups` is written even when the list is empty, just as name, hash and scope always are.
  t.set("groups", TomlOut::string_list(r.groups));
  // Ownership is written only when it differs from Upstream. The reader's Need::Default gives
  // Upstream back when the key is absent.
  if (r.ownership != AssetOwnership::Upstream) set_word(t, "ownership", r.ownership);
  set_text(t, "git_owner", r.git_owner);
  set_text(t, "git_repo", r.git_repo);
  set_text(t, "git_ref", r.git_ref);
  set_text(t, "git_path", r.git_path);
  if (r.git_mode) set_word(t, "git_mode", *r.git_mode);
  if (!r.sub_asset.empty()) t.set("sub_asset", sub_assets_to_toml(r.sub_asset));
  if (r.license) t.set("license", license_info_to_toml(*r.license));
  set_text(t, "url", r.url);
  set_text(t, "path", r.path);
  if (r.transport) {
    // A plain transport word is written as a string. A McpTransport becomes a tagged table, which
    // can fail; JOV_TRY then returns that failure with `t` left partly filled.
    if (const auto* word = std::get_if<std::string>(&*r.transport)) {
      t.set("transport", TomlOut::string(*word));
    } else {
      JOV_TRY(TomlOut table, mcp_transport_to_toml(std::get<McpTransport>(*r.transport)));
      t.set("transport", std::move(table));
    }
  }
  set_text(t, "package", r.package);
  set_text(t, "entrypoint", r.entrypoint);
  set_text(t, "image", r.image);
  set_text(t, "bin", r.bin);
  set_text(t, "command", r.command);
  if (!r.env.empty()) t.set("env", env_specs_to_toml(r.env));
  if (!r.args.empty()) t.set("args", TomlOut::string_list(r.args));
  if (r.engine) set_word(t, "engine", *r.engine);
  set_text(t, "bin_path", r.bin_path);
  set_text(t, "compiled_path", r.compiled_path);
  set_text(t, "plugin_registry", r.plugin_registry);
  set_text(t, "plugin_version", r.plugin_version);
  set_text(t, "plugin_source_url", r.plugin_source_url);
  set_text(t, "plugin_json_hash", r.plugin_json_hash);
  // `files` is set last so its one-per-line array follows every plain key. stream_lockfile_records
  // sets `files` in the same last place.
  if (!r.files.empty()) t.set("files", lockfile_files_toml(r.files));
  return {};
}

void put_document_head(TomlOut& root, uint8_t version, const std::optional<UtcTime>& generated) {
  root.set("version", TomlOut::integer(version));
  if (generated) root.set("generated", TomlOut::string(format_rfc3339(*generated)));
}

using S = StoredLockRecord;

// The position in this list is the field number that lockfile_record_field_from_str returns, and
// it matches the 0 to 34 numbering in StoredLockRecord. Reordering entries changes those numbers.
// The final brace list holds aliases, so `date` also fills legacy_date and `group` also fills
// groups.
TomlRecord<S> build_stored_lock_record_descriptor() {
  using N = Need;
  TomlRecord<S> rec;
  rec.name = "LockfileRecord";
  rec.fields = {
          toml_field("name", &S::name, read_toml_string),
          toml_optional_field("rev", &S::rev, read_toml_string, N::OptionalDefault),
          toml_optional_field("resolved", &S::resolved, read_toml_time, N::OptionalDefault),
          toml_optional_field("legacy_date", &S::legacy_date, read_toml_time, N::OptionalDefault, {"date"}),
          toml_field("hash", &S::hash, read_toml_string),
          toml_field("scope", &S::scope, read_toml_word<Scope>),
          toml_field("groups", &S::groups, read_groups_field, N::Default, {"group"}),
          toml_field("ownership", &S::ownership, read_toml_word<AssetOwnership>, N::Default),
          toml_field("files", &S::files, read_file_records, N::Default),
          toml_field("executable", &S::executable, read_toml_path_list, N::Default),
          toml_field("file_hashes", &S::file_hashes, read_file_hashes, N::Default),
          toml_optional_field("git_owner", &S::git_owner, read_toml_string, N::OptionalDefault),
          toml_optional_field("git_repo", &S::git_repo, read_toml_string, N::OptionalDefault),
          toml_optional_field("git_ref", &S::git_ref, read_toml_string, N::OptionalDefault),
          toml_optional_field("git_path", &S::git_path, read_toml_string, N::OptionalDefault),
          toml_optional_field("git_mode", &S::git_mode, read_toml_word<GitSourceKind>, N::OptionalDefault),
          toml_field("sub_asset", &S::sub_asset, read_sub_assets, N::Default),
          toml_optional_field("license", &S::license, read_license_info, N::OptionalDefault),
          toml_optional_field("url", &S::url, read_toml_string),
          toml_optional_field("path", &S::path, read_toml_path_text),
          toml_optional_field("transport", &S::transport, read_stored_transport),
          toml_optional_field("package", &S::package, read_toml_string),
          toml_optional_field("entrypoint", &S::entrypoint, read_toml_string),
          toml_optional_field("image", &S::image, read_toml_string),
          toml_optional_field("bin", &S::bin, read_toml_string),
          toml_optional_field("command", &S::command, read_toml_string),
          toml_field("env", &S::env, read_env_specs, N::Default),
          toml_field("args", &S::args, read_toml_string_list, N::Default),
          toml_optional_field("engine", &S::engine, read_toml_word<WorkflowEngine>),
          toml_optional_field("bin_path", &S::bin_path, read_toml_path_text),
          toml_optional_field("compiled_path", &S::compiled_path, read_toml_path_text),
          toml_optional_field("plugin_registry", &S::plugin_registry, read_toml_string, N::OptionalDefault),
          toml_optional_field("plugin_version", &S::plugin_version, read_toml_string, N::OptionalDefault),
          toml_optional_field("plugin_source_url", &S::plugin_source_url, read_toml_string, N::OptionalDefault),
          toml_optional_field("plugin_json_hash", &S::plugin_json_hash, read_toml_string, N::OptionalDefault),
  };
  return rec;
}

// Shared by both document descriptors, so `version` reads the same way in jov.lock and in the
// claims file.
template <class D>
TomlField<D> version_field() {
  return toml_field("version", &D::version, read_toml_u8);
}

template <class D>
TomlField<D> generated_field() {
  return toml_optional_field("generated", &D::generated, read_toml_time, Need::OptionalDefault);
}

// One custom field is added per AssetKind, keyed by fmt_asset_kind(kind). Each lambda captures its
// kind by value and fills out.of(kind). With Need::Default, a kind array missing from the file
// leaves that list empty.
TomlRecord<StoredLockDocument> build_stored_lock_document_descriptor() {
  TomlRecord<StoredLockDocument> rec;
  rec.name = "LockfileDocument";
  rec.fields = {version_field<StoredLockDocument>(), generated_field<StoredLockDocument>()};
  for (AssetKind kind : kAllKinds) {
    rec.fields.push_back(toml_custom_field<StoredLockDocument>(
        fmt_asset_kind(kind),
        [kind](const TomlValue& v, TomlPath path, StoredLockDocument& out) -> TomlRead<void> {
          // Each element of the kind array goes through the record descriptor, whether it is a
          // table read by key or an array read by position.
          auto list = read_toml_list<StoredLockRecord>(v, path, deserialize_lockfile_record_value);
          if (!list) return std::unexpected(std::move(list.error()));
          out.of(kind) = std::move(*list);
          return {};
        },
        Need::Default));
  }
  return rec;
}

TomlRecord<StoredClaimRecord> build_stored_claim_record_descriptor() {
  TomlRecord<StoredClaimRecord> rec;
  rec.name = "GlobalClaimRecord";
  rec.fields = {toml_field("claimed_by", &StoredClaimRecord::claimed_by, read_toml_path_text),
                toml_field("kind", &StoredClaimRecord::kind, read_toml_word<AssetKind>)};
  // A claim is read only by key. The fields list holds only its own two keys, and everything else
  // reaches `rest`.
  rec.positional = false;
  // The claim's other keys are its record's, read by key on the buffered copies the engine set aside.
  rec.rest = [](const TomlValue& rest, StoredClaimRecord& out) -> TomlRead<void> {
    // TomlPath::Buffered is used because the reader has already taken the claim's table, so these
    // keys are the set-aside copies.
    auto record = read_toml_record(stored_lock_record_descriptor(), rest, TomlPath::Buffered);
    if (!record) return std::unexpected(std::move(record.error()));
    out.record = std::move(*record);
    return {};
  };
  return rec;
}

TomlRecord<StoredClaimsDocument> build_stored_claims_document_descriptor() {
  TomlRecord<StoredClaimsDocument> rec;
  rec.name = "GlobalLockfileDocument";
  rec.fields = {version_field<StoredClaimsDocument>(), generated_field<StoredClaimsDocument>(),
                toml_field("claim", &StoredClaimsDocument::claims,
                           toml_list_reader<StoredClaimRecord>(deserialize_global_claim_value), Need::Default)};
  return rec;
}

const TomlRecord<StoredLockDocument>& stored_lock_document_descriptor() {
  static const TomlRecord<StoredLockDocument> rec = build_stored_lock_document_descriptor();
  return rec;
}

const TomlRecord<StoredClaimRecord>& stored_claim_record_descriptor() {
  static const TomlRecord<StoredClaimRecord> rec = build_stored_claim_record_descriptor();
  return rec;
}

const TomlRecord<StoredClaimsDocument>& stored_claims_document_descriptor() {
  static const TomlRecord<StoredClaimsDocument> rec = build_stored_claims_document_descriptor();
  return rec;
}

}  // namespace

// This is public so that the claim reader and lockfile_record_field_from_str use the same single
// descriptor.
const TomlRecord<StoredLockRecord>& stored_lock_record_descriptor() {
  static const TomlRecord<StoredLockRecord> rec = build_stored_lock_record_descriptor();
  return rec;
}

// A linear search that checks each field's key and then its aliases, in descriptor order. For
// example, "date" gives 3, "group" gives 6, and "kind", which is not a record field, gives none.
std::optional<size_t> lockfile_record_field_from_str(std::string_view key) {
  const auto& fields = stored_lock_record_descriptor().fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return i;
    for (auto alias : fields[i].aliases)
      if (alias == key) return i;
  }
  return std::nullopt;
}

TomlRead<StoredLockRecord> deserialize_lockfile_record_value(const TomlValue& value, TomlPath path) {
  return read_toml_record(stored_lock_record_descriptor(), value, path);
}

TomlRead<StoredClaimRecord> deserialize_global_claim_value(const TomlValue& value, TomlPath path) {
  return read_toml_record(stored_claim_record_descriptor(), value, path);
}

TomlRead<StoredLockDocument> parse_lockfile_document(std::string_view text) {
  return read_toml_document<StoredLockDocument>(text, [](const TomlValue& root, TomlPath path) {
    return read_toml_record(stored_lock_document_descriptor(), root, path);
  });
}

TomlRead<StoredClaimsDocument> parse_global_lockfile_document(std::string_view text) {
  return read_toml_document<StoredClaimsDocument>(text, [](const TomlValue& root, TomlPath path) {
    return read_toml_record(stored_claims_document_descriptor(), root, path);
  });
}

namespace {

// `path` is always written and `sha256` only when present. `executable` is written only when true,
// so false leaves no key.
TomlOut file_entry_toml(const LockfileFileEntry& e) {
  TomlOut t = TomlOut::table();
  t.set("path", TomlOut::string(e.path.string()));
  if (e.sha256) t.set("sha256", TomlOut::string(*e.sha256));
  if (e.executable) t.set("executable", TomlOut::boolean(true));
  return t;
}

}  // namespace

TomlOut lockfile_files_toml(const std::vector<LockfileFileRecord>& files) {
  TomlOut a = TomlOut::array();
  // Each element goes on its own line. A bare string stays a plain string (the legacy shape); a
  // file entry becomes a table.
  a.one_per_line();
  for (const auto& f : files) {
    std::visit(Overload{
                   [&](const std::string& bare) { a.push(TomlOut::string(bare)); },
                   [&](const LockfileFileEntry& e) { a.push(file_entry_toml(e)); },
               },
               f);
  }
  return a;
}

Result<TomlOut> stored_lock_record_toml(const StoredLockRecord& record) {
  TomlOut t = TomlOut::table();
  JOV_TRY_VOID(put_stored_record(t, record));
  return t;
}

// `claimed_by` and `kind` are set first, and the record's keys follow beside them in the same
// table. This is the shape the claim reader's `rest` splits apart.
Result<TomlOut> stored_claim_record_toml(const StoredClaimRecord& claim) {
  TomlOut t = TomlOut::table();
  t.set("claimed_by", TomlOut::string(claim.claimed_by));
  set_word(t, "kind", claim.kind);
  JOV_TRY_VOID(put_stored_record(t, claim.record));
  return t;
}

Result<std::string> serialize_lockfile_document(const StoredLockDocument& doc) {
  TomlOut root = TomlOut::table();
  put_document_head(root, doc.version, doc.generated);
  // Kinds are written in kAllKinds order. An empty list writes no array, which reads back as empty
  // through Need::Default.
  for (AssetKind k : kAllKinds) {
    const auto& list = doc.of(k);
    if (list.empty()) continue;
    TomlOut records = TomlOut::array();
    for (const auto& r : list) {
      JOV_TRY(TomlOut t, stored_lock_record_toml(r));
      records.push(std::move(t));
    }
    root.set(std::string(fmt_asset_kind(k)), std::move(records));
  }
  return write_toml_document(root);
}

// This lays out the same document as serialize_lockfile_document for a single kind. Each record's
// files come from its span through TomlOut::generated, so an entry table is made only as its line
// is written. The lambda copies the span, not the entries, so the caller's entries must outlive
// the write. With no records, only the head is written.
Result<void> stream_lockfile_records(uint8_t version, const std::optional<UtcTime>& generated, AssetKind kind,
                                     const std::vector<StoredRecordWithFiles>& records,
                                     const std::function<void(std::string_view)>& sink) {
  TomlOut root = TomlOut::table();
  put_document_head(root, version, generated);
  if (!records.empty()) {
    TomlOut list = TomlOut::array();
    for (const auto& [record, files] : records) {
      JOV_TRY(TomlOut t, stored_lock_record_toml(record));
      // The last plain key of a record, where put_stored_record sets it; each line is made as it is written.
      if (!files.empty())
        t.set("files", TomlOut::generated(files.size(), [files](size_t i) { return file_entry_toml(files[i]); }));
      list.push(std::move(t));
    }
    root.set(std::string(fmt_asset_kind(kind)), std::move(list));
  }
  return write_toml_document(root, sink);
}

Result<std::string> serialize_global_lockfile_document(const StoredClaimsDocument& doc) {
  TomlOut root = TomlOut::table();
  put_document_head(root, doc.version, doc.generated);
  // With no claims the `claim` array is left out, and the claims file holds only `version` and
  // possibly `generated`.
  if (!doc.claims.empty()) {
    TomlOut claims = TomlOut::array();
    for (const auto& c : doc.claims) {
      JOV_TRY(TomlOut t, stored_claim_record_toml(c));
      claims.push(std::move(t));
    }
    root.set("claim", std::move(claims));
  }
  return write_toml_document(root);
}

}  // namespace jov::core

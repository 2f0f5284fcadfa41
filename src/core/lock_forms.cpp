/*
 * Turns the stored lock and claims documents into TomlOut trees and then TOML text. Both documents
 * write the version and optional generation time first. The project lockfile then writes one array
 * of tables per kind with records, in kAllKinds order, and the global file writes one "claim"
 * array. Each record's keys come from put_stored_record in a fixed order, leaving out absent
 * optionals, empty lists and default words. A claim puts claimed_by and kind before the record's
 * keys.
 */
#include "core/lock_forms.hpp"

#include "core/forms_words.hpp"
#include "core/toml_write.hpp"

namespace jov::core {

namespace {

// Merges the given lambdas into one visitor, so std::visit picks the lambda by the alternative's
// type.
template <class... F> struct Overload : F... { using F::operator()...; };

// An absent value leaves the key out entirely, which differs from writing an empty string.
void set_text(TomlOut& t, const char* key, const std::optional<std::string>& value) {
  if (value) t.set(key, TomlOut::string(*value));
}

template <class E> void set_word(TomlOut& t, const char* key, E value) {
  t.set(key, TomlOut::string(std::string(word_text(value))));
}

// Ownership is written only when it is Standalone, so no other ownership value appears in the
// file.
TomlOut sub_asset_toml(const SubAsset& s) {
  TomlOut t = TomlOut::table();
  t.set("name", TomlOut::string(s.name));
  set_word(t, "kind", s.kind);
  t.set("path", TomlOut::string(s.path.string()));
  if (s.ownership == SubAssetOwnership::Standalone) set_word(t, "ownership", s.ownership);
  return t;
}

TomlOut license_toml(const LicenseInfo& l) {
  TomlOut t = TomlOut::table();
  set_text(t, "spdx", l.spdx);
  set_text(t, "url", l.url);
  t.set("verified", TomlOut::boolean(l.verified));
  return t;
}

// The value becomes a one-key table whose key is the word of the value's type and whose value is
// the text.
TomlOut env_spec_toml(const EnvSpec& e) {
  TomlOut t = TomlOut::table();
  t.set("key", TomlOut::string(e.key));
  TomlOut value = TomlOut::table();
  value.set(std::string(word_text(e.value.type)), TomlOut::string(e.value.text));
  t.set("value", std::move(value));
  return t;
}

// The tagged-table form of a transport: one key, the variant's word, holding the variant's fields.
TomlOut transport_table_toml(const McpTransport& transport) {
  TomlOut inner = TomlOut::table();
  std::visit(Overload{
                 [&](const McpHttp& t) { inner.set("url", TomlOut::string(t.url)); },
                 [&](const McpSse& t) { inner.set("url", TomlOut::string(t.url)); },
                 [&](const McpNpx& t) {
                   inner.set("package", TomlOut::string(t.package));
                   set_text(inner, "entrypoint", t.entrypoint);
                   inner.set("args", TomlOut::string_list(t.args));
                 },
                 [&](const McpUvx& t) {
                   inner.set("package", TomlOut::string(t.package));
                   set_text(inner, "entrypoint", t.entrypoint);
                   inner.set("args", TomlOut::string_list(t.args));
                 },
                 [&](const McpDocker& t) {
                   inner.set("image", TomlOut::string(t.image));
                   inner.set("args", TomlOut::string_list(t.args));
                 },
                 [&](const McpBinary& t) {
                   inner.set("url", TomlOut::string(t.url));
                   inner.set("bin", TomlOut::string(t.bin));
                   inner.set("args", TomlOut::string_list(t.args));
                 },
                 [&](const McpPath& t) {
                   inner.set("path", TomlOut::string(t.path));
                   inner.set("args", TomlOut::string_list(t.args));
                 },
                 [&](const McpScript& t) {
                   // Only McpScript leaves out an empty args list. Every other variant with args
                   // writes it even when empty.
                   inner.set("command", TomlOut::string(t.command));
                   if (!t.args.empty()) inner.set("args", TomlOut::string_list(t.args));
                 },
             },
             transport);
  TomlOut outer = TomlOut::table();
  outer.set(std::string(mcp_transport_tag(transport)), std::move(inner));
  return outer;
}

// Applies element to each item in list order and collects the results into a TOML array.
TomlOut array_of(const auto& list, auto&& element) {
  TomlOut a = TomlOut::array();
  for (const auto& item : list) a.push(element(item));
  return a;
}

// The keys of one stored record, in writing order, into an existing table (a record of jov.lock, or a claim
// after its own two keys). `files` comes last among the plain keys; nested tables become sections after it.
void put_stored_record(TomlOut& t, const StoredLockRecord& r) {
  t.set("name", TomlOut::string(r.name));
  set_text(t, "rev", r.rev);
  // The resolution time is written as RFC 3339 text.
  if (r.resolved) t.set("resolved", TomlOut::string(format_rfc3339(*r.resolved)));
  t.set("hash", TomlOut::string(r.hash));
  set_word(t, "scope", r.scope);
  // groups is always written, even when empty, unlike the optional keys around it.
  t.set("groups", TomlOut::string_list(r.groups));
  if (r.ownership != AssetOwnership::Upstream) set_word(t, "ownership", r.ownership);
  set_text(t, "git_owner", r.git_owner);
  set_text(t, "git_repo", r.git_repo);
  set_text(t, "git_ref", r.git_ref);
  set_text(t, "git_path", r.git_path);
  if (r.git_mode) set_word(t, "git_mode", *r.git_mode);
  if (!r.sub_asset.empty()) t.set("sub_asset", array_of(r.sub_asset, sub_asset_toml));
  if (r.license) t.set("license", license_toml(*r.license));
  set_text(t, "url", r.url);
  set_text(t, "path", r.path);
  // A stored transport is either a bare word, written as a string, or a full transport, written as
  // a tagged table.
  if (r.transport) {
    std::visit(Overload{
                   [&](const std::string& word) { t.set("transport", TomlOut::string(word)); },
                   [&](const McpTransport& table) { t.set("transport", transport_table_toml(table)); },
               },
               *r.transport);
  }
  set_text(t, "package", r.package);
  set_text(t, "entrypoint", r.entrypoint);
  set_text(t, "image", r.image);
  set_text(t, "bin", r.bin);
  set_text(t, "command", r.command);
  if (!r.env.empty()) t.set("env", array_of(r.env, env_spec_toml));
  if (!r.args.empty()) t.set("args", TomlOut::string_list(r.args));
  if (r.engine) set_word(t, "engine", *r.engine);
  set_text(t, "bin_path", r.bin_path);
  set_text(t, "compiled_path", r.compiled_path);
  set_text(t, "plugin_registry", r.plugin_registry);
  set_text(t, "plugin_version", r.plugin_version);
  set_text(t, "plugin_source_url", r.plugin_source_url);
  set_text(t, "plugin_json_hash", r.plugin_json_hash);
  if (!r.files.empty()) t.set("files", lockfile_files_toml(r.files));
}

// version is written as an integer; generated appears only when set.
void put_document_head(TomlOut& root, uint8_t version, const std::optional<UtcTime>& generated) {
  root.set("version", TomlOut::integer(version));
  if (generated) root.set("generated", TomlOut::string(format_rfc3339(*generated)));
}

}  // namespace

// Each file goes on its own line. A bare string entry stays a plain string, and a full entry
// becomes a table with path, with sha256 only when present and executable only when true.
TomlOut lockfile_files_toml(const std::vector<LockfileFileRecord>& files) {
  TomlOut a = TomlOut::array();
  a.one_per_line();
  for (const auto& f : files) {
    std::visit(Overload{
                   [&](const std::string& bare) { a.push(TomlOut::string(bare)); },
                   [&](const LockfileFileEntry& e) {
                     TomlOut t = TomlOut::table();
                     t.set("path", TomlOut::string(e.path.string()));
                     if (e.sha256) t.set("sha256", TomlOut::string(*e.sha256));
                     if (e.executable) t.set("executable", TomlOut::boolean(true));
                     a.push(std::move(t));
                   },
               },
               f);
  }
  return a;
}

TomlOut stored_lock_record_toml(const StoredLockRecord& record) {
  TomlOut t = TomlOut::table();
  put_stored_record(t, record);
  return t;
}

// claimed_by and kind are set before the record's keys, so they lead each claim table.
TomlOut stored_claim_record_toml(const StoredClaimRecord& claim) {
  TomlOut t = TomlOut::table();
  t.set("claimed_by", TomlOut::string(claim.claimed_by));
  set_word(t, "kind", claim.kind);
  put_stored_record(t, claim.record);
  return t;
}

Result<std::string> serialize_lockfile_document(const StoredLockDocument& doc) {
  TomlOut root = TomlOut::table();
  put_document_head(root, doc.version, doc.generated);
  for (AssetKind k : kAllKinds) {
    const auto& list = doc.of(k);
    // A kind with no records writes no key at all; otherwise the key is the kind's text.
    if (list.empty()) continue;
    root.set(std::string(fmt_asset_kind(k)), array_of(list, stored_lock_record_toml));
  }
  return write_toml_document(root);
}

Result<std::string> serialize_global_lockfile_document(const StoredClaimsDocument& doc) {
  TomlOut root = TomlOut::table();
  put_document_head(root, doc.version, doc.generated);
  // The claim array is left out when there are no claims.
  if (!doc.claims.empty()) root.set("claim", array_of(doc.claims, stored_claim_record_toml));
  return write_toml_document(root);
}

}  // namespace jov::core

// Writing jov.toml from line templates. Keys and header names go through the key encoder (bare when they can be,
// quoted otherwise) and values through the TOML value encoder; the layout itself is fixed here.
#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/project/manifest.hpp"
#include "core/project/manifest_internal.hpp"
#include "core/project/manifest_values.hpp"
#include "core/base/text.hpp"
#include "core/formats/toml_write.hpp"

namespace jov::core {

namespace {

// Puts `sep` only between parts, so an empty list gives an empty string and a single part comes
// back unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Wraps the parts in braces with one space inside each: ["a = 1", "b = 2"] gives "{ a = 1, b = 2
// }", and no parts give "{  }".
std::string inline_table(const std::vector<std::string>& parts) { return fmt::format("{{ {} }}", join(parts, ", ")); }

// The key goes through the key encoder, which may quote it; `value_text` must already be encoded
// TOML, because it is pasted in unchanged.
Result<std::string> key_value(std::string_view key, std::string_view value_text) {
  JOV_TRY(auto k, toml_key_text(key));
  return fmt::format("{} = {}", k, value_text);
}

// A path is written as its text with invalid UTF-8 replaced.
Result<std::string> path_value(const std::string& path) { return toml_string_value(lossy_utf8(path)); }

// An environment value: a variable reference as "$NAME"; a literal as its text, or as `{ literal = "..." }` when
// the text starts with "$" and would otherwise read back as a reference.
Result<std::string> env_value_text(const EnvValue& value) {
  // A reference holds only the variable's name and the "$" is added back here, so the name HOME is
  // written as "$HOME".
  if (value.type == EnvValue::Type::FromEnv) return toml_string_value("$" + value.text);
  JOV_TRY(auto text, toml_string_value(value.text));
  // The literal "$HOME" becomes { literal = "$HOME" } so it is not read back as a reference to
  // HOME; an empty literal stays a plain string.
  if (!value.text.empty() && value.text.front() == '$') return fmt::format("{{ literal = {} }}", text);
  return text;
}

// The table form reads back in ascending byte order of the keys and cannot hold a key twice. A list that the
// table would reorder or collapse is written as an array of key/value tables, which keeps it as it is.
bool env_needs_array_form(const std::vector<EnvSpec>& env) {
  // Checks each neighbouring pair for strictly ascending keys: ["A", "B"] keeps the table form,
  // while ["B", "A"] or ["A", "A"] needs the array; a list of zero or one spec never does.
  for (size_t i = 1; i < env.size(); ++i)
    if (!(env[i - 1].key < env[i].key)) return true;
  return false;
}

// Each spec becomes { key = ..., value = ... } in list order, with the key written as a quoted
// string value rather than as a TOML key.
Result<std::string> env_array_text(const std::vector<EnvSpec>& env) {
  std::vector<std::string> items;
  for (const auto& spec : env) {
    JOV_TRY(auto key, toml_string_value(spec.key));
    JOV_TRY(auto value, env_value_text(spec.value));
    items.push_back(fmt::format("{{ key = {}, value = {} }}", key, value));
  }
  return fmt::format("[{}]", join(items, ", "));
}

// The table form writes each spec as key = value, with the key through the key encoder; it is used
// only when the keys already ascend, so reading it back gives the same list.
Result<std::string> env_part_value(const std::vector<EnvSpec>& env) {
  if (env_needs_array_form(env)) return env_array_text(env);
  std::vector<std::string> items;
  for (const auto& spec : env) {
    JOV_TRY(auto value, env_value_text(spec.value));
    JOV_TRY(auto line, key_value(spec.key, value));
    items.push_back(std::move(line));
  }
  return inline_table(items);
}

// Any value outside the three listed cases falls through to "vestrel".
std::string_view engine_word(WorkflowEngine engine) {
  switch (engine) {
    case WorkflowEngine::Vestrel: return "vestrel";
    case WorkflowEngine::Claude: return "claude";
    case WorkflowEngine::Codex: return "codex";
  }
  return "vestrel";
}

// Only a list holding exactly "default" counts as the default; an empty list does not, so it is
// written out as groups = [].
bool is_default_only(const GroupList& groups) { return groups.size() == 1 && groups.front() == "default"; }

// Appends "<key> = <encoded value>" to a part list.
template <class T>
Result<void> add_part(std::vector<std::string>& parts, std::string_view key, const T& value) {
  // The key is pasted as given and does not go through the key encoder, so every caller passes a
  // fixed bare key.
  JOV_TRY(auto text, toml_value_text(value));
  parts.push_back(fmt::format("{} = {}", key, text));
  return {};
}

// Parts come in a fixed order: url, rev, path, groups, scope, args, env, engine. Groups are
// omitted when they are only "default", and scope is written only for Global, so Local never
// appears.
Result<std::vector<std::string>> entry_parts(const ManifestEntry& e) {
  std::vector<std::string> parts;
  if (e.url) JOV_TRY_VOID(add_part(parts, "url", *e.url));
  if (e.rev) JOV_TRY_VOID(add_part(parts, "rev", *e.rev));
  if (e.path) {
    JOV_TRY(auto p, path_value(*e.path));
    parts.push_back("path = " + p);
  }
  if (!is_default_only(e.groups)) JOV_TRY_VOID(add_part(parts, "groups", e.groups));
  if (e.scope == Scope::Global) JOV_TRY_VOID(add_part(parts, "scope", Scope::Global));
  if (!e.args.empty()) JOV_TRY_VOID(add_part(parts, "args", e.args));
  if (!e.env.empty()) {
    JOV_TRY(auto env, env_part_value(e.env));
    parts.push_back("env = " + env);
  }
  if (e.engine) JOV_TRY_VOID(add_part(parts, "engine", std::string(engine_word(*e.engine))));
  return parts;
}

bool is_short_form(const ManifestEntry& e) {
  // An entry with a url and nothing but defaults is written as name = "url"; any other field, or a
  // missing url, needs the inline table.
  return e.url && !e.rev && !e.path && is_default_only(e.groups) && e.scope == Scope::Local && e.env.empty() &&
         e.args.empty() && !e.engine;
}

Result<void> write_entry_table(std::string& out, std::string_view table_key, const EntryTable& entries) {
  // Each kind's header is written even when it has no entries, followed by one line per entry and
  // a closing blank line.
  out += fmt::format("[{}]\n", table_key);
  for (const auto& [name, entry] : entries) {
    JOV_TRY(auto key, toml_key_text(name));
    if (is_short_form(entry)) {
      JOV_TRY(auto url, toml_string_value(*entry.url));
      out += fmt::format("{} = {}\n", key, url);
    } else {
      JOV_TRY(auto parts, entry_parts(entry));
      out += fmt::format("{} = {}\n", key, inline_table(parts));
    }
  }
  out += "\n";
  return {};
}

Result<void> write_package_table(std::string& out, const PackageMetadata& p) {
  out += "[package]\n";
  auto line = [&](std::string_view key, const auto& value) -> Result<void> {
    JOV_TRY(auto text, toml_value_text(value));
    out += fmt::format("{} = {}\n", key, text);
    return {};
  };
  // Name and version are always written; the optional keys appear only when set, in this fixed
  // order.
  JOV_TRY_VOID(line("name", p.name));
  if (p.description) JOV_TRY_VOID(line("description", *p.description));
  JOV_TRY_VOID(line("version", p.version));
  if (p.license) JOV_TRY_VOID(line("license", *p.license));
  if (p.authors) JOV_TRY_VOID(line("authors", *p.authors));
  if (p.repository) JOV_TRY_VOID(line("repository", *p.repository));
  if (p.created) JOV_TRY_VOID(line("created", *p.created));
  out += "\n";
  return {};
}

bool any_setting(const PartialSettings& s) {
  return s.default_scope || s.update_policy || s.license_policy || s.allowed_licenses || s.cache_dir ||
         s.network_timeout || s.auto_groups || s.verify_on_sync || s.auto_compile_workflows;
}

Result<void> write_settings_table(std::string& out, const PartialSettings& s) {
  // With no setting at all, not even the header is written. Lines are gathered in `section` and
  // appended only once all have encoded, so a failure adds nothing to `out`.
  if (!any_setting(s)) return {};
  std::string section = "[settings]\n";
  auto line = [&](std::string_view key, const auto& value) -> Result<void> {
    JOV_TRY(auto text, toml_value_text(value));
    section += fmt::format("{} = {}\n", key, text);
    return {};
  };
  if (s.default_scope) JOV_TRY_VOID(line("default_scope", *s.default_scope));
  if (s.update_policy) JOV_TRY_VOID(line("update_policy", *s.update_policy));
  if (s.license_policy) JOV_TRY_VOID(line("license_policy", *s.license_policy));
  if (s.allowed_licenses) JOV_TRY_VOID(line("allowed_licenses", *s.allowed_licenses));
  if (s.cache_dir) JOV_TRY_VOID(line("cache_dir", *s.cache_dir));
  if (s.network_timeout) JOV_TRY_VOID(line("network_timeout", *s.network_timeout));
  if (s.auto_groups) JOV_TRY_VOID(line("auto_groups", *s.auto_groups));
  if (s.verify_on_sync) JOV_TRY_VOID(line("verify_on_sync", *s.verify_on_sync));
  if (s.auto_compile_workflows) JOV_TRY_VOID(line("auto_compile_workflows", *s.auto_compile_workflows));
  out += section;
  out += "\n";
  return {};
}

Result<void> write_source_tables(std::string& out, const SourceRules& rules) {
  // Each rule gets its own [sources.<name>] table; url is always written, and token_env and
  // replace only when set.
  for (const auto& [name, rule] : rules) {
    JOV_TRY(auto key, toml_key_text(name));
    JOV_TRY(auto url, toml_string_value(rule.url));
    out += fmt::format("[sources.{}]\nurl = {}\n", key, url);
    if (rule.token_env) {
      JOV_TRY(auto v, toml_string_value(*rule.token_env));
      out += fmt::format("token_env = {}\n", v);
    }
    if (rule.replace) {
      JOV_TRY(auto v, toml_string_value(*rule.replace));
      out += fmt::format("replace = {}\n", v);
    }
    out += "\n";
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// MCP entries

std::string_view runner_word(const McpTransport& t) {
  // Indexed by the transport's variant index, so this order must follow McpTransport's
  // alternatives; it is called only for transports that are neither HTTP nor SSE.
  static constexpr std::string_view kRunner[] = {"", "", "npx", "uvx", "docker", "binary", "local", "command"};
  return kRunner[t.index()];
}

// Whether the type form (type/runner keys that share `url`, `path` and `args` with the entry) reads back to this
// very entry. When it does not, the transport is written in its nested form instead.
bool type_form_reads_back(const ManifestEntry& e, const McpTransport& t) {
  const auto* targs = transport_args(t);
  // When the transport has args they must equal the entry's args, because the type form writes a
  // single args key for both.
  if (targs != nullptr && *targs != e.args) return false;
  if (const auto* h = std::get_if<McpHttp>(&t)) return e.url == h->url && !e.path;
  if (const auto* s = std::get_if<McpSse>(&t)) return e.url == s->url && !e.path;
  if (const auto* b = std::get_if<McpBinary>(&t)) return e.url == b->url && !e.path;
  if (const auto* p = std::get_if<McpPath>(&t)) return e.path == p->path && !e.url;
  // The remaining transports carry neither url nor path, so the entry must hold neither for the
  // type form to read back.
  return !e.url && !e.path;
}

// The transport's own keys (url, runner fields), as "key = value" parts; args excluded.
Result<std::vector<std::string>> transport_field_parts(const McpTransport& t) {
  std::vector<std::string> parts;
  // Each branch returns its first encoding failure, which is passed on below; the final else
  // covers every alternative not matched above and writes its command.
  Result<void> r = std::visit(
      [&](const auto& v) -> Result<void> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, McpHttp> || std::is_same_v<V, McpSse>) {
          JOV_TRY_VOID(add_part(parts, "url", v.url));
        } else if constexpr (std::is_same_v<V, McpNpx> || std::is_same_v<V, McpUvx>) {
          JOV_TRY_VOID(add_part(parts, "package", v.package));
          if (v.entrypoint) JOV_TRY_VOID(add_part(parts, "entrypoint", *v.entrypoint));
        } else if constexpr (std::is_same_v<V, McpDocker>) {
          JOV_TRY_VOID(add_part(parts, "image", v.image));
        } else if constexpr (std::is_same_v<V, McpBinary>) {
          JOV_TRY_VOID(add_part(parts, "url", v.url));
          JOV_TRY_VOID(add_part(parts, "bin", v.bin));
        } else if constexpr (std::is_same_v<V, McpPath>) {
          JOV_TRY(auto p, path_value(v.path));
          parts.push_back("path = " + p);
        } else {
          JOV_TRY_VOID(add_part(parts, "command", v.command));
        }
        return {};
      },
      t);
  if (!r) return fail(r.error());
  return parts;
}

Result<std::string> nested_transport_text(const McpTransport& t) {
  JOV_TRY(auto fields, transport_field_parts(t));
  // Args are added only when the transport has them and they are not empty.
  if (const auto* args = transport_args(t); args != nullptr && !args->empty()) {
    JOV_TRY_VOID(add_part(fields, "args", *args));
  }
  // Gives { <tag> = { <fields>, args = [...] } }, with the tag taken from mcp_transport_tag.
  return fmt::format("{{ {} = {} }}", mcp_transport_tag(t), inline_table(fields));
}

// True when the env goes in its own [mcps.<name>.env] table, which requires it to be non-empty
// with strictly ascending keys.
bool mcp_env_in_table_form(const ManifestEntry& e) { return !e.env.empty() && !env_needs_array_form(e.env); }

Result<std::string> mcp_inline_value(const std::vector<std::string>& parts) {
  // An entry with no parts is written as an empty inline table.
  if (parts.empty()) return std::string("{  }");
  return inline_table(parts);
}

}  // namespace

// Builds an MCP entry's parts, written either inline under [mcps] or one per line under
// [mcps.<name>]. An env in table form is not included here; write_mcp_entries writes it as its own
// table.
Result<std::vector<std::string>> mcp_entry_parts(const ManifestEntry& e) {
  std::vector<std::string> parts;
  if (e.rev) JOV_TRY_VOID(add_part(parts, "rev", *e.rev));
  if (!is_default_only(e.groups)) JOV_TRY_VOID(add_part(parts, "groups", e.groups));
  if (e.scope == Scope::Global) JOV_TRY_VOID(add_part(parts, "scope", Scope::Global));
  if (!e.transport) {
    // Without a transport, the entry's url and path are written as they are.
    if (e.url) JOV_TRY_VOID(add_part(parts, "url", *e.url));
    if (e.path) {
      JOV_TRY(auto p, path_value(*e.path));
      parts.push_back("path = " + p);
    }
  } else if (type_form_reads_back(e, *e.transport)) {
    const McpTransport& t = *e.transport;
    bool remote = std::holds_alternative<McpHttp>(t) || std::holds_alternative<McpSse>(t);
    // A remote transport writes type = its tag plus its url; any other writes type = "stdio", a
    // runner word and its own fields. The entry's url or path is not written separately, because
    // type_form_reads_back has checked it equals the transport's.
    JOV_TRY_VOID(add_part(parts, "type", std::string(remote ? mcp_transport_tag(t) : "stdio")));
    if (!remote) JOV_TRY_VOID(add_part(parts, "runner", std::string(runner_word(t))));
    JOV_TRY(auto fields, transport_field_parts(t));
    parts.insert(parts.end(), fields.begin(), fields.end());
  } else {
    // Nested form: the entry keeps its own url and path, and the transport is written whole under
    // the transport key.
    if (e.url) JOV_TRY_VOID(add_part(parts, "url", *e.url));
    if (e.path) {
      JOV_TRY(auto p, path_value(*e.path));
      parts.push_back("path = " + p);
    }
    JOV_TRY(auto nested, nested_transport_text(*e.transport));
    parts.push_back("transport = " + nested);
  }
  // Written after the transport keys in every branch; in the type form these args also stand for
  // the transport's args.
  if (!e.args.empty()) JOV_TRY_VOID(add_part(parts, "args", e.args));
  // Environment lists that a table cannot hold ride along as an array part.
  if (!e.env.empty() && !mcp_env_in_table_form(e)) {
    JOV_TRY(auto env, env_array_text(e.env));
    parts.push_back("env = " + env);
  }
  return parts;
}

Result<void> write_mcp_entries(std::string& out, const EntryTable& entries) {
  // Entries with no env share one [mcps] table as inline values. Each entry with env gets its own
  // [mcps.<name>] table, followed by [mcps.<name>.env] when the env fits a table. The [mcps]
  // header appears only if at least one entry has no env.
  bool any_plain = false;
  for (const auto& [name, entry] : entries) any_plain = any_plain || entry.env.empty();
  if (any_plain) {
    out += "[mcps]\n";
    for (const auto& [name, entry] : entries) {
      if (!entry.env.empty()) continue;
      JOV_TRY(auto key, toml_key_text(name));
      JOV_TRY(auto parts, mcp_entry_parts(entry));
      JOV_TRY(auto value, mcp_inline_value(parts));
      out += fmt::format("{} = {}\n", key, value);
    }
    out += "\n";
  }
  for (const auto& [name, entry] : entries) {
    if (entry.env.empty()) continue;
    JOV_TRY(auto key, toml_key_text(name));
    JOV_TRY(auto parts, mcp_entry_parts(entry));
    out += fmt::format("[mcps.{}]\n", key);
    for (const auto& part : parts) out += part + "\n";
    out += "\n";
    if (mcp_env_in_table_form(entry)) {
      out += fmt::format("[mcps.{}.env]\n", key);
      for (const auto& spec : entry.env) {
        JOV_TRY(auto value, env_value_text(spec.value));
        JOV_TRY(auto line, key_value(spec.key, value));
        out += line + "\n";
      }
      out += "\n";
    }
  }
  return {};
}

Result<std::string> render_manifest(const Manifest& m) {
  // One merged table per kind, indexed by the kind's numeric value; if dedupe_entries_of_kind
  // fails for any kind, nothing is rendered.
  std::array<EntryTable, 7> merged;
  for (AssetKind kind : kAllKinds) {
    JOV_TRY(merged[static_cast<size_t>(kind)], dedupe_entries_of_kind(m, kind));
  }
  std::string out;
  // Sections come in a fixed order: package when present, settings, sources, each kind in
  // kAllKinds order, then groups.
  if (m.package) JOV_TRY_VOID(write_package_table(out, *m.package));
  JOV_TRY_VOID(write_settings_table(out, m.settings));
  JOV_TRY_VOID(write_source_tables(out, m.sources));
  for (AssetKind kind : kAllKinds) {
    const EntryTable& table = merged[static_cast<size_t>(kind)];
    if (kind == AssetKind::Mcp) {
      if (table.empty()) {
        // write_mcp_entries writes nothing for an empty table, so the bare [mcps] header is
        // written here to keep the section in the document.
        out += "[mcps]\n\n";
      } else {
        JOV_TRY_VOID(write_mcp_entries(out, table));
      }
    } else {
      JOV_TRY_VOID(write_entry_table(out, manifest_table_key(kind), table));
    }
  }
  for (const auto& [name, group] : m.groups) {
    // Only groups with a description are written; a group without one leaves no table in the
    // document.
    if (!group.description) continue;
    JOV_TRY(auto key, toml_key_text(name));
    JOV_TRY(auto description, toml_string_value(*group.description));
    out += fmt::format("[groups.{}]\ndescription = {}\n\n", key, description);
  }
  // Makes sure the text ends in a newline, including when the document is empty.
  if (out.empty() || out.back() != '\n') out += '\n';
  JOV_TRY_VOID(check_document_size(out, "jov.toml"));
  return out;
}

Result<void> write_manifest(const std::filesystem::path& path, const Manifest& manifest) {
  // The whole text is rendered and size-checked before anything is written, so an encoding or size
  // failure never reaches write_project_document.
  JOV_TRY(auto text, render_manifest(manifest));
  return write_project_document(path.parent_path(), path.filename(), text);
}

}  // namespace jov::core

// Reading jov.toml: the document is walked by hand, table by table, in ascending byte order of the keys (the
// order in which toml++ keeps every table). Every shape error names its value by key path.
#include <system_error>

#include <fmt/format.h>

#include "core/formats/forms.hpp"
#include "core/base/fs.hpp"
#include "core/project/manifest.hpp"
#include "core/project/manifest_internal.hpp"
#include "core/project/manifest_values.hpp"
#include "core/base/text.hpp"

namespace jov::core {

namespace {

// Every shape error is built through manifest_parse_error, so all of them share one error kind.
CoreError shape(std::string msg) { return manifest_parse_error(std::move(msg)); }

// ---------------------------------------------------------------------------------------------------------------
// MCP transports

Result<std::vector<std::string>> optional_list(const TomlValue& t, std::string_view key, std::string_view path) {
  // An absent key reads as an empty list, so callers cannot tell an absent key from `[]`.
  if (const auto* n = t.find(key)) return read_manifest_string_list(*n, path);
  return std::vector<std::string>{};
}

Result<std::optional<std::string>> optional_string(const TomlValue& t, std::string_view key,
                                                   std::string_view path) {
  // An absent key gives an empty optional; a key present but not text fails inside
  // read_manifest_string at `path`.
  if (const auto* n = t.find(key)) {
    JOV_TRY(auto s, read_manifest_string(*n, path));
    return std::optional<std::string>(std::move(s));
  }
  return std::optional<std::string>{};
}

// A required text key: absent gives "<owner> is missing `<key>`".
Result<std::string> required_string(const TomlValue& t, std::string_view key, std::string_view owner,
                                    std::string_view path) {
  const auto* n = t.find(key);
  // The message names `owner`, not the full key path.
  if (n == nullptr) return fail(shape(fmt::format("{} is missing `{}`", owner, key)));
  return read_manifest_string(*n, path);
}

// The script command: `command` when present, else `script`, read at "<owner>.command" either way.
Result<std::string> script_command(const TomlValue& t, std::string_view owner) {
  // `command` takes precedence, and `script` is ignored when both are present. Errors always point
  // at "<owner>.command", even when the text came from `script`.
  const auto* n = t.find("command");
  if (n == nullptr) n = t.find("script");
  if (n == nullptr) return fail(shape(fmt::format("{} is missing `command`", owner)));
  return read_manifest_string(*n, fmt::format("{}.command", owner));
}

// The text of a package, an entrypoint or an image is one word of the command line the host starts; one that starts
// with `-` would be read as an option of the runner (`docker run -v=/:/host ...`). The user's own `args` stay free.
struct OptionLikeWord {
  std::string_view key;     // "package", "entrypoint" or "image"
  std::string_view value;
  std::string_view runner;  // the program that would read it
};

// Only npx and uvx (package, then entrypoint) and docker (image) are checked; any other transport
// yields none.
std::optional<OptionLikeWord> option_like_word(const McpTransport& transport) {
  auto starts_with_dash = [](std::string_view text) { return text.starts_with('-'); };
  // One generic lambda serves both McpNpx and McpUvx through their shared package and entrypoint
  // fields.
  auto package_words = [&](const auto& t, std::string_view runner) -> std::optional<OptionLikeWord> {
    if (starts_with_dash(t.package)) return OptionLikeWord{"package", t.package, runner};
    if (t.entrypoint && starts_with_dash(*t.entrypoint)) return OptionLikeWord{"entrypoint", *t.entrypoint, runner};
    return std::nullopt;
  };
  if (const auto* t = std::get_if<McpNpx>(&transport)) return package_words(*t, "npx");
  if (const auto* t = std::get_if<McpUvx>(&transport)) return package_words(*t, "uvx");
  if (const auto* t = std::get_if<McpDocker>(&transport); t && starts_with_dash(t->image))
    return OptionLikeWord{"image", t->image, "docker"};
  return std::nullopt;
}

// The transport variants read from one table's keys: the entry table itself (runner and flat forms) or a
// sub-table of the nested form. `word` is a transport word ("http" ... "script").
Result<std::optional<McpTransport>> read_transport_keys(std::string_view word, const TomlValue& t,
                                                        std::string_view owner, std::vector<std::string> args) {
  // Builds key paths, e.g. owner "mcp.fs" and "url" give "mcp.fs.url".
  auto key = [&](std::string_view k) { return fmt::format("{}.{}", owner, k); };
  // http and sse read only `url` and never take the passed args.
  if (word == "http" || word == "sse") {
    JOV_TRY(auto url, required_string(t, "url", owner, key("url")));
    if (word == "http") return std::optional<McpTransport>(McpHttp{std::move(url)});
    return std::optional<McpTransport>(McpSse{std::move(url)});
  }
  if (word == "npx" || word == "uvx") {
    JOV_TRY(auto package, required_string(t, "package", owner, key("package")));
    JOV_TRY(auto entrypoint, optional_string(t, "entrypoint", key("entrypoint")));
    if (word == "npx") return std::optional<McpTransport>(McpNpx{std::move(package), std::move(entrypoint), std::move(args)});
    return std::optional<McpTransport>(McpUvx{std::move(package), std::move(entrypoint), std::move(args)});
  }
  if (word == "docker") {
    JOV_TRY(auto image, required_string(t, "image", owner, key("image")));
    return std::optional<McpTransport>(McpDocker{std::move(image), std::move(args)});
  }
  if (word == "binary") {
    JOV_TRY(auto url, required_string(t, "url", owner, key("url")));
    JOV_TRY(auto bin, required_string(t, "bin", owner, key("bin")));
    return std::optional<McpTransport>(McpBinary{std::move(url), std::move(bin), std::move(args)});
  }
  if (word == "path") {
    JOV_TRY(auto path, required_string(t, "path", owner, key("path")));
    return std::optional<McpTransport>(McpPath{std::move(path), std::move(args)});
  }
  if (word == "script") {
    JOV_TRY(auto command, script_command(t, owner));
    return std::optional<McpTransport>(McpScript{std::move(command), std::move(args)});
  }
  // An unknown word yields an empty optional, not an error, so the callers vet their words
  // beforehand.
  return std::optional<McpTransport>{};
}

// The transport read from one table's keys, its launch words checked.
Result<std::optional<McpTransport>> transport_from_keys(std::string_view word, const TomlValue& t,
                                                        std::string_view owner, std::vector<std::string> args) {
  // Validation runs after reading so the error can name the offending key under `owner`.
  JOV_TRY(std::optional<McpTransport> transport, read_transport_keys(word, t, owner, std::move(args)));
  // For example, package "-x" under owner "mcp.fs" fails with "mcp.fs.package `-x` starts with
  // `-`: npx would read it as an option".
  if (transport)
    if (auto word_found = option_like_word(*transport))
      return fail(shape(fmt::format("{}.{} `{}` starts with `-`: {} would read it as an option", owner,
                                    word_found->key, word_found->value, word_found->runner)));
  return transport;
}

// Nested form: `transport = { <variant> = { ... } }`; the first variant key present in tag order decides.
Result<McpTransport> read_nested_transport(const TomlValue& transport, std::string_view p) {
  // This fixed order decides when a table holds several variant keys: {npx = ..., docker = ...}
  // reads npx and ignores docker.
  static constexpr std::string_view kOrder[] = {"http", "sse", "npx", "uvx", "docker", "binary", "path", "script"};
  for (std::string_view word : kOrder) {
    const auto* n = transport.find(word);
    if (n == nullptr) continue;
    std::string owner = fmt::format("{}.transport.{}", p, word);
    // Each variant's value must itself be a table.
    JOV_TRY(const TomlValue* sub, expect_manifest_table(*n, owner));
    // The sub-table's own required keys come first, its `args` last.
    std::vector<std::string> args;
    if (word == "http" || word == "sse") {
      JOV_TRY(auto t, transport_from_keys(word, *sub, owner, {}));
      return std::move(*t);
    }
    // Read the required/optional text keys, then args, in the order the forms fix.
    JOV_TRY(auto t, transport_from_keys(word, *sub, owner, {}));
    JOV_TRY(args, optional_list(*sub, "args", fmt::format("{}.args", owner)));
    std::visit(
        [&](auto& v) {
          // Only alternatives that have an `args` member receive the list; `if constexpr` skips
          // the rest at compile time.
          if constexpr (requires { v.args; }) v.args = std::move(args);
        },
        *t);
    return std::move(*t);
  }
  // A transport table with none of the eight variant keys.
  return fail(shape(fmt::format("{}.transport has no supported variant", p)));
}

// Runner inference for `type = "stdio"` (or "local") without `runner`.
Result<std::string> infer_runner(const TomlValue& t, std::string_view p) {
  // A text package starting with '@' or containing '/' picks npx, e.g. "@scope/server"; any other
  // text, such as "mcp-server-git", picks uvx. A package that is not text reports a missing
  // runner.
  if (const auto* package = t.find("package")) {
    if (!package->is_string()) return fail(shape(fmt::format("{} is missing `runner`", p)));
    const std::string& text = package->text();
    if ((!text.empty() && text.front() == '@') || text.find('/') != std::string::npos) return std::string("npx");
    return std::string("uvx");
  }
  // The check order decides between several keys: `package` beats `image`, which beats `bin`, then
  // `path`, then `command` or `script`.
  if (t.find("image")) return std::string("docker");
  if (t.find("bin")) return std::string("binary");
  // "local" and "command" are runner aliases that read_mcp_runner_transport maps to the path and
  // script words.
  if (t.find("path")) return std::string("local");
  if (t.find("command") || t.find("script")) return std::string("command");
  return fail(shape(fmt::format("{} is missing `runner`", p)));
}

}  // namespace

// The same launch-word check as the reader applies, for a transport built outside it; the error is
// InvalidSource carrying the offending text.
Result<void> check_mcp_launch_words(std::string_view server, const McpTransport& transport) {
  if (auto word = option_like_word(transport))
    return fail(err::InvalidSource{
        std::string(word->value),
        fmt::format("the {} of MCP server '{}' starts with `-`: {} would read it as an option", word->key, server,
                    word->runner)});
  return {};
}

Result<McpTransport> read_mcp_runner_transport(std::string_view runner, const TomlValue& t,
                                               std::vector<std::string> args, std::string_view p) {
  std::string_view word;
  // Maps runner names onto transport words, accepting "local" for path and "command" for script.
  if (runner == "npx" || runner == "uvx" || runner == "docker" || runner == "binary") word = runner;
  else if (runner == "path" || runner == "local") word = "path";
  else if (runner == "script" || runner == "command") word = "script";
  else return fail(shape(fmt::format("{} has unsupported runner `{}`", p, runner)));
  // Each word chosen above is one read_transport_keys handles, so a successful result holds a
  // transport and the dereference below has a value.
  JOV_TRY(auto transport, transport_from_keys(word, t, p, std::move(args)));
  return std::move(*transport);
}

// Three forms, tried in order: the flat `type`/`runner` keys, a string `transport`, then a table
// `transport`. An entry with none of them has no transport.
Result<std::optional<McpTransport>> read_mcp_transport(const TomlValue& t, std::string_view p) {
  std::optional<std::string> type;
  std::optional<std::string> runner;
  if (const auto* n = t.find("type")) {
    JOV_TRY(auto s, read_manifest_string(*n, fmt::format("{}.type", p)));
    type = std::move(s);
  }
  if (const auto* n = t.find("runner")) {
    JOV_TRY(auto s, read_manifest_string(*n, fmt::format("{}.runner", p)));
    runner = std::move(s);
  }
  // When `type` or `runner` is present, any `transport` key is ignored.
  if (type || runner) {
    JOV_TRY(auto args, optional_list(t, "args", fmt::format("{}.args", p)));
    // A `runner` without `type` is taken as stdio.
    std::string kind = type ? *type : std::string("stdio");
    // http and sse drop the args read above.
    if (kind == "http" || kind == "sse") {
      JOV_TRY(auto transport, transport_from_keys(kind, t, p, {}));
      return transport;
    }
    if (kind == "stdio" || kind == "local") {
      std::string word;
      if (runner) {
        word = *runner;
      } else {
        JOV_TRY(word, infer_runner(t, p));
      }
      JOV_TRY(auto transport, read_mcp_runner_transport(word, t, std::move(args), p));
      return std::optional<McpTransport>(std::move(transport));
    }
    // Any other type, e.g. "ws", fails here.
    return fail(shape(fmt::format("{} has unsupported type `{}`", p, kind)));
  }
  const auto* transport = t.find("transport");
  if (transport == nullptr) return std::optional<McpTransport>{};
  // In the string form the word is checked against the known list first, so an unknown word errors
  // instead of silently yielding none.
  if (transport->is_string()) {
    JOV_TRY(auto args, optional_list(t, "args", fmt::format("{}.args", p)));
    const std::string& w = transport->text();
    static constexpr std::string_view kWords[] = {"http", "sse", "npx", "uvx", "docker", "binary", "path", "script"};
    bool known = false;
    for (auto k : kWords) known = known || k == w;
    if (!known) return fail(shape(fmt::format("{} has unsupported transport `{}`", p, w)));
    // Args are dropped for http and sse here too.
    if (w == "http" || w == "sse") return transport_from_keys(w, t, p, {});
    return transport_from_keys(w, t, p, std::move(args));
  }
  if (transport->is_table()) {
    JOV_TRY(auto nested, read_nested_transport(*transport, p));
    return std::optional<McpTransport>(std::move(nested));
  }
  // Reached for a `transport` that is neither string nor table, e.g. an integer.
  return fail(shape(fmt::format("{}.transport must be a TOML table", p)));
}

// ---------------------------------------------------------------------------------------------------------------
// Entries

Result<EnvValue> parse_env_value(const TomlValue& value, std::string_view q) {
  // A plain string goes through env_spec_from_pair with an empty key, keeping only the value it
  // builds.
  if (value.is_string()) return env_spec_from_pair(std::string(), value.text()).value;
  if (value.is_table()) {
    const TomlValue* t = &value;
    // `literal` wins over `from_env` when a table holds both.
    if (const auto* literal = t->find("literal")) {
      JOV_TRY(auto text, read_manifest_string(*literal, q));
      return EnvValue{EnvValue::Type::Literal, std::move(text)};
    }
    if (const auto* from_env = t->find("from_env")) {
      JOV_TRY(auto text, read_manifest_string(*from_env, q));
      return EnvValue{EnvValue::Type::FromEnv, std::move(text)};
    }
    return fail(shape(fmt::format("{} must be a string or env value table", q)));
  }
  return fail(shape(fmt::format("{} must be a TOML table", q)));
}

namespace {

// The array form takes {key, value} tables in array order, and keeps every element even when a key
// repeats. The table form takes each key in the table's order.
Result<std::vector<EnvSpec>> read_env(const TomlValue& value, std::string_view env_path) {
  std::vector<EnvSpec> out;
  if (value.is_array()) {
    const auto& items = value.items();
    for (size_t i = 0; i < items.size(); ++i) {
      // E.g. "mcp.fs.env[2]" for the third element.
      std::string element_path = fmt::format("{}[{}]", env_path, i);
      JOV_TRY(const TomlValue* element, expect_manifest_table(items[i], element_path));
      const auto* key = element->find("key");
      if (key == nullptr) return fail(shape(fmt::format("{} is missing `key`", element_path)));
      JOV_TRY(auto key_text, read_manifest_string(*key, fmt::format("{}.key", element_path)));
      const auto* val = element->find("value");
      if (val == nullptr) return fail(shape(fmt::format("{} is missing `value`", element_path)));
      JOV_TRY(auto env_value, parse_env_value(*val, fmt::format("{}.value", element_path)));
      out.push_back(EnvSpec{std::move(key_text), std::move(env_value)});
    }
    return out;
  }
  if (value.is_table()) {
    for (const auto& entry : value.entries()) {
      JOV_TRY(auto env_value, parse_env_value(entry.value, fmt::format("{}.{}", env_path, entry.key)));
      out.push_back(EnvSpec{entry.key, std::move(env_value)});
    }
    return out;
  }
  return fail(shape(fmt::format("{} must be a table or array", env_path)));
}

// http and sse are the alternatives without runner arguments.
bool transport_has_runner_args(const McpTransport& t) {
  return !std::holds_alternative<McpHttp>(t) && !std::holds_alternative<McpSse>(t);
}

}  // namespace

// The returned pointer points into `t` and lives only as long as that transport.
const std::vector<std::string>* transport_args(const McpTransport& t) {
  return std::visit(
      [](const auto& v) -> const std::vector<std::string>* {
        if constexpr (requires { v.args; }) return &v.args;
        else return nullptr;
      },
      t);
}

namespace {

// String shorthand: the string is the URL and the groups come from the enclosing group's name.
Result<ManifestEntry> read_entry(const TomlValue& value, AssetKind kind, std::string_view group,
                                 std::string_view p) {
  ManifestEntry entry;
  if (value.is_string()) {
    entry.url = value.text();
    entry.groups = groups_from_name(group);
    return entry;
  }
  if (!value.is_table()) return fail(shape(fmt::format("{} must be a TOML table", p)));
  const TomlValue* t = &value;
  auto key = [&](std::string_view k) { return fmt::format("{}.{}", p, k); };

  JOV_TRY(entry.rev, optional_string(*t, "rev", key("rev")));
  JOV_TRY(entry.path, optional_string(*t, "path", key("path")));
  GroupList groups;
  // `groups` beats `group`; with neither, the groups fall back to those of the enclosing group
  // name.
  if (const auto* g = t->find("groups")) {
    JOV_TRY(groups, read_manifest_string_list(*g, key("groups")));
  } else if (const auto* g1 = t->find("group")) {
    JOV_TRY(auto one, read_manifest_string(*g1, key("group")));
    groups.push_back(std::move(one));
  } else {
    groups = groups_from_name(group);
  }
  // Outside the top level the enclosing group is always added, so groups = ["ci"] under
  // [groups.dev] ends with both "ci" and "dev".
  if (group != "default") groups.emplace_back(group);
  entry.groups = normalize_groups(std::move(groups));

  // Without `scope` the entry keeps ManifestEntry's default scope.
  if (const auto* sc = t->find("scope")) {
    std::string scope_path = key("scope");
    JOV_TRY(auto text, read_manifest_string(*sc, scope_path));
    auto parsed = parse_scope(text);
    if (!parsed) return fail(shape(fmt::format("{}: {}", scope_path, parsed.error())));
    entry.scope = *parsed;
  }
  JOV_TRY(entry.args, optional_list(*t, "args", key("args")));
  if (const auto* env = t->find("env")) {
    JOV_TRY(entry.env, read_env(*env, key("env")));
  }
  if (kind == AssetKind::Workflow) {
    if (const auto* e = t->find("engine")) {
      JOV_TRY(auto text, read_manifest_string(*e, key("engine")));
      // Engine names match case-insensitively: "Claude" selects Claude, and errors show the
      // lowered text.
      std::string lowered = ascii_lower(text);
      if (lowered == "vestrel") entry.engine = WorkflowEngine::Vestrel;
      else if (lowered == "claude") entry.engine = WorkflowEngine::Claude;
      else if (lowered == "codex") entry.engine = WorkflowEngine::Codex;
      else return fail(shape(fmt::format("{}.engine has unsupported value `{}`", p, lowered)));
    }
  } else if (kind == AssetKind::Mcp) {
    JOV_TRY(entry.transport, read_mcp_transport(*t, p));
    // When the entry has no top-level args, it takes the transport's own args. This covers the
    // nested form, where args live in the variant sub-table; in the flat forms both come from the
    // same `args` key.
    if (entry.args.empty() && entry.transport && transport_has_runner_args(*entry.transport)) {
      if (const auto* targs = transport_args(*entry.transport); targs && !targs->empty()) entry.args = *targs;
    }
  }
  // Read last, so a table entry without `url` leaves it empty.
  JOV_TRY(entry.url, optional_string(*t, "url", key("url")));
  return entry;
}

}  // namespace

Result<EntryTable> read_manifest_entries(const TomlValue* value, AssetKind kind, std::string_view group,
                                         std::string_view table_path) {
  EntryTable out;
  // An absent kind table is an empty table, not an error.
  if (value == nullptr) return out;
  JOV_TRY(const TomlValue* table, expect_manifest_table(*value, table_path));
  for (const auto& e : table->entries()) {
    std::string entry_path = fmt::format("{}.{}", table_path, e.key);
    JOV_TRY(auto entry, read_entry(e.value, kind, group, entry_path));
    // insert_or_assign lets a repeated key overwrite the earlier entry.
    out.insert_or_assign(e.key, std::move(entry));
  }
  return out;
}

Result<OrderedMap<ManifestGroup>> read_manifest_groups(const TomlValue* value) {
  OrderedMap<ManifestGroup> out;
  if (value == nullptr) return out;
  // Every [groups.<name>] must be a table. Each one reads every kind table, and passes its name so
  // the entries get tagged with that group.
  JOV_TRY(const TomlValue* table, expect_manifest_table(*value, "groups"));
  for (const auto& e : table->entries()) {
    const std::string& name = e.key;
    std::string group_path = fmt::format("groups.{}", name);
    JOV_TRY(const TomlValue* g, expect_manifest_table(e.value, group_path));
    ManifestGroup group;
    JOV_TRY(group.description, optional_string(*g, "description", fmt::format("{}.description", group_path)));
    for (AssetKind kind : kAllKinds) {
      std::string table_path = fmt::format("{}.{}", group_path, manifest_table_key(kind));
      JOV_TRY(group.entries.of(kind), read_manifest_entries(g->find(manifest_table_key(kind)), kind, name, table_path));
    }
    out.insert_or_assign(name, std::move(group));
  }
  return out;
}

// The reading order fixes which error is reported first: package, settings, sources, the kind
// tables, then groups.
Result<Manifest> read_manifest_document(const TomlValue& root, std::string_view file) {
  Manifest m;
  if (const auto* package = root.find("package")) {
    JOV_TRY(m.package, read_manifest_package(*package, file));
  }
  if (const auto* settings = root.find("settings")) {
    JOV_TRY(m.settings, read_manifest_settings(*settings, file));
  }
  if (const auto* sources = root.find("sources")) {
    JOV_TRY(m.sources, read_manifest_sources(*sources, file));
  }
  for (AssetKind kind : kAllKinds) {
    std::string_view key = manifest_table_key(kind);
    // Top-level kind tables are read as group "default", so read_entry adds no extra group to
    // them.
    JOV_TRY(m.table(kind), read_manifest_entries(root.find(key), kind, "default", key));
  }
  JOV_TRY(m.groups, read_manifest_groups(root.find("groups")));
  return m;
}

Result<Manifest> parse_manifest_text(std::string_view text, std::string_view file) {
  auto root = parse_toml_value(text);
  // Syntax errors become parse errors naming `file`; a non-table root is reported separately
  // below.
  if (!root) return fail(root.error().to_parse_error(std::string(file)));
  if (!root->is_table()) return fail(shape("root must be a TOML table"));
  return read_manifest_document(*root, file);
}

Result<Manifest> load_manifest(const std::filesystem::path& path) {
  // A failing destination check stops the load before any text is read.
  JOV_TRY_VOID(project_document_destination(path));
  JOV_TRY(std::optional<std::string> text, read_document_text(path));
  // When read_document_text yields no text, the result is an empty default Manifest rather than an
  // error.
  if (!text) return Manifest{};
  return parse_manifest_text(*text, path.string());
}

}  // namespace jov::core

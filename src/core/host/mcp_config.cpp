#include "core/host/mcp_config.hpp"

#include "core/undo/change_note.hpp"
#include "core/base/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace jov::core {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Deeper documents are refused before parsing: writing them back recurses once per level.
constexpr size_t kMaxNesting = 128;

Json fresh_root(std::string_view scope_key) {
  Json root = Json::object();
  root[std::string(scope_key)] = Json::object();
  return root;
}

// Counts the bytes of a written form without keeping them, and stops the writing once they pass the ceiling.
class SizeCounter final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  struct Past {};
  void write_character(char) override { add(1); }
  void write_characters(const char*, std::size_t length) override { add(length); }

 private:
  void add(std::size_t length) {
    size_ += length;
    if (size_ > kMaxDocumentBytes) throw Past{};
  }
  uint64_t size_ = 0;
};

// Two-space indent, members in byte order of their keys, raw UTF-8, no final line feed. A form larger than a
// document may be is refused by its size, measured before the text is built.
Result<std::string> to_written_form(const Json& root, const fs::path& shown) {
  try {
    try {
      nlohmann::detail::serializer<Json> measure(std::make_shared<SizeCounter>(), ' ', Json::error_handler_t::replace);
      measure.dump(root, true, false, 2);
    } catch (const SizeCounter::Past&) {
      return fail(io_error(fmt::format("refusing to write {}: it would be larger than {} MiB", shown.string(),
                                       kMaxDocumentBytes >> 20)));
    }
    return root.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return fail(err::Json{e.what()});
  }
}

std::string reader_message(const Json::exception& e) {
  std::string text = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

// The file as errors name it: a project's own file by its path in the project.
std::string shown_path(const fs::path& path) { return path.lexically_normal().string(); }

std::optional<CoreError> check_nesting(std::string_view text, const fs::path& path) {
  size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting)
        return err::Json{
            fmt::format("{}: recursion limit exceeded at line {} column {}", shown_path(path), line, column)};
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::string choose_servers_key(const Json& root, std::string_view scope_key) {
  if (root.is_object()) {
    if (root.contains("mcpServers")) return "mcpServers";
    if (root.contains("servers")) return "servers";
  }
  return std::string(scope_key);
}

// The parsed document and its servers key; an error names the file, `path`.
Result<std::pair<Json, std::string>> parse_mcp_config(const std::string& text, std::string_view scope_key,
                                                      const fs::path& path) {
  if (auto e = check_nesting(text, path)) return fail(std::move(*e));
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(err::Json{fmt::format("{}: {}", shown_path(path), reader_message(e))});
  }
  std::string key = choose_servers_key(root, scope_key);
  return std::pair{std::move(root), std::move(key)};
}

// The parsed document and its servers key; none when the file is not there.
Result<std::optional<std::pair<Json, std::string>>> read_existing_mcp_config(const fs::path& path,
                                                                            std::string_view scope_key) {
  JOV_TRY(std::optional<std::string> text, read_document_text(path));
  if (!text) return std::optional<std::pair<Json, std::string>>{};
  JOV_TRY(auto doc, parse_mcp_config(*text, scope_key, path));
  return std::optional<std::pair<Json, std::string>>{std::move(doc)};
}

}  // namespace

Result<fs::path> mcp_config_path(Scope scope, const fs::path& project_root) {
  if (scope == Scope::Global) {
    JOV_TRY(fs::path host_dir, host_config_dir());
    return host_dir / "mcp-config.json";
  }
  // The project's file is read, as it is written, only where its links stay inside the project: a cloned
  // repository's `.vscode` must not make jov read a device or a file of the user's.
  JOV_TRY_VOID(project_document_destination(project_root, fs::path(".vscode") / "mcp.json"));
  return project_root / ".vscode" / "mcp.json";
}

std::string_view mcp_servers_key(Scope scope) { return scope == Scope::Global ? "mcpServers" : "servers"; }

Result<std::pair<Json, std::string>> read_mcp_config(const fs::path& path, std::string_view scope_key) {
  JOV_TRY(auto doc, read_existing_mcp_config(path, scope_key));
  if (!doc) return std::pair{fresh_root(scope_key), std::string(scope_key)};
  return std::move(*doc);
}

Result<void> upsert_mcp_server_in_file(std::string_view name, Json entry, const fs::path& path,
                                       std::string_view scope_key) {
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(io_error(fmt::format("failed to create {}: {}", parent.string(), ec.message())));
  }
  JOV_TRY(auto doc, read_mcp_config(path, scope_key));
  auto& [root, key] = doc;
  if (!root.is_object())
    return fail(io_error(fmt::format("MCP config root is not a JSON object in {}", shown_path(path))));
  auto servers_it = root.find(key);
  if (servers_it == root.end()) servers_it = root.emplace(key, Json::object()).first;
  if (!servers_it->is_object())
    return fail(io_error(fmt::format("`{}` field is not a JSON object in {}", key, shown_path(path))));

  // The entry of that name is replaced whole: nothing of an older entry is carried over.
  std::string server(name);
  (*servers_it)[server] = std::move(entry);

  JOV_TRY(std::string bytes, to_written_form(root, path));
  // A file that already reads exactly so is left alone, time stamps included.
  JOV_TRY(std::optional<std::string> current, read_file_if_exists(path));
  if (current == bytes) return {};
  JOV_TRY_VOID(before_change());
  JOV_TRY_VOID(write_file_atomic(path, bytes));
  JOV_LOG_INFO("jov_core::installer", "updated {} (upserted '{}')", path.string(), server);
  return {};
}

Result<void> upsert_mcp_server(std::string_view name, Json entry, Scope scope, const fs::path& project_root) {
  JOV_TRY(fs::path path, mcp_config_path(scope, project_root));
  return upsert_mcp_server_in_file(name, std::move(entry), path, mcp_servers_key(scope));
}

Result<void> remove_mcp_server(std::string_view name, Scope scope, const fs::path& project_root) {
  JOV_TRY(fs::path path, mcp_config_path(scope, project_root));
  JOV_TRY(auto doc, read_existing_mcp_config(path, mcp_servers_key(scope)));
  if (!doc) return {};
  auto& [root, key] = *doc;
  if (root.is_object()) {
    if (auto it = root.find(key); it != root.end() && it->is_object()) it->erase(std::string(name));
  }
  JOV_TRY(std::string bytes, to_written_form(root, path));
  JOV_TRY_VOID(before_change());
  JOV_TRY_VOID(write_file_atomic(path, bytes));
  JOV_LOG_INFO("jov_core::installer", "updated {} (removed '{}')", path.string(), name);
  return {};
}

Result<McpConfigBefore> mcp_config_before(Scope scope, const fs::path& project_root) {
  McpConfigBefore before;
  JOV_TRY(before.path, mcp_config_path(scope, project_root));
  JOV_TRY(before.bytes, read_file_if_exists(before.path));
  struct stat st {};
  const fs::path dir = before.path.parent_path();
  before.dir_stood = ::stat(dir.empty() ? "." : dir.c_str(), &st) == 0;
  return before;
}

Result<std::optional<std::string>> mcp_config_after(const McpConfigBefore& before, Scope scope,
                                                    std::string_view name, const Json* upsert) {
  const std::string_view scope_key = mcp_servers_key(scope);
  if (upsert == nullptr) {
    // A removal leaves a missing file missing, and writes any other in its written form.
    if (!before.bytes) return std::optional<std::string>();
    JOV_TRY(auto doc, parse_mcp_config(*before.bytes, scope_key, before.path));
    auto& [root, key] = doc;
    if (root.is_object())
      if (auto it = root.find(key); it != root.end() && it->is_object()) it->erase(std::string(name));
    JOV_TRY(std::string bytes, to_written_form(root, before.path));
    return std::optional<std::string>(std::move(bytes));
  }
  std::pair<Json, std::string> doc{fresh_root(scope_key), std::string(scope_key)};
  if (before.bytes) {
    JOV_TRY(doc, parse_mcp_config(*before.bytes, scope_key, before.path));
  }
  auto& [root, key] = doc;
  if (!root.is_object())
    return fail(io_error(fmt::format("MCP config root is not a JSON object in {}", shown_path(before.path))));
  auto servers_it = root.find(key);
  if (servers_it == root.end()) servers_it = root.emplace(key, Json::object()).first;
  if (!servers_it->is_object())
    return fail(io_error(fmt::format("`{}` field is not a JSON object in {}", key, shown_path(before.path))));
  (*servers_it)[std::string(name)] = *upsert;
  JOV_TRY(std::string bytes, to_written_form(root, before.path));
  return std::optional<std::string>(std::move(bytes));
}

Result<std::vector<std::string>> list_mcp_server_names(Scope scope, const fs::path& project_root) {
  JOV_TRY(fs::path path, mcp_config_path(scope, project_root));
  JOV_TRY(auto doc, read_mcp_config(path, mcp_servers_key(scope)));
  auto& [root, key] = doc;
  std::vector<std::string> names;
  if (!root.is_object()) return names;
  auto it = root.find(key);
  if (it == root.end() || !it->is_object()) return names;
  for (auto& [k, v] : it->items()) names.push_back(k);  // already in byte order
  return names;
}

}  // namespace jov::core

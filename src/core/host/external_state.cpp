#include "core/host/external_state.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/paths.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/formats/json_read.hpp"
#include "core/host/installer.hpp"
#include "core/host/mcp_config.hpp"
#include "core/host/plugin_discovery.hpp"
#include "core/project/manifest.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

// How deep the count walks go below the directory they count, as every other walk of a tree.
constexpr int kMaxWalkDepth = 64;

// A path's components joined by "/", without empty pieces and without "." pieces past the first: paths that
// compare equal component by component get the same key.
std::string path_key(const fs::path& p) {
  std::string key;
  bool first = true;
  for (const auto& part : p) {
    std::string piece = part.string();
    if (piece.empty() || (piece == "." && !first)) continue;
    if (!key.empty() && key.back() != '/') key += '/';
    key += piece;
    first = false;
  }
  return key;
}

// The first component of a recorded relative path.
fs::path first_component(const fs::path& p) {
  auto it = p.begin();
  return it == p.end() ? fs::path() : *it;
}

bool accounted_for(const LockfileRecord& r) { return r.scope == Scope::Global || r.kind == AssetKind::Plugin; }

struct Accounted {
  std::set<std::string> plugin_names;
  std::set<std::string> paths;  // path keys
};

Result<void> account(Accounted& acc, const LockfileRecord& r) {
  if (r.kind == AssetKind::Plugin) {
    acc.plugin_names.insert(r.name);
    std::optional<std::string> registry = r.plugin ? r.plugin->registry : std::nullopt;
    JOV_TRY(std::vector<fs::path> candidates, plugin_dir_candidates(r.name, registry));
    for (const auto& c : candidates) acc.paths.insert(path_key(c));
    JOV_TRY(fs::path plugins, host_plugins_dir());
    acc.paths.insert(path_key(plugins / (r.name + ".installed")));
    return {};
  }
  JOV_TRY(fs::path dir, asset_target_dir(r.kind, Scope::Global, fs::path(".")));
  if (r.entry.path) acc.paths.insert(path_key(dir / first_component(fs::path(*r.entry.path))));
  for (const auto& f : r.files) acc.paths.insert(path_key(dir / first_component(f.path)));
  return {};
}

fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// A count walk: the directories already entered (a link back into the tree is not entered again) and the files
// found so far.
struct TreeCount {
  std::set<std::pair<dev_t, ino_t>> seen;
  uint64_t files = 0;
};

// Counts the regular files below the open directory `dir`, which is `depth` levels below the start and shown as
// `shown`. Entries are reached by name from their directory's descriptor, so however deep the tree, no path
// grows past what a system call takes. An entry that cannot be looked at (a dangling link) counts 0, and a
// directory below the start that cannot be listed is passed over; only a tree deeper than the walk goes stops
// the count.
Result<void> count_below(UniqueFd dir, const fs::path& shown, int depth, TreeCount& count) {
  DIR* stream = ::fdopendir(dir.get());
  if (stream == nullptr) return {};
  const int fd = dir.release();  // the stream owns it now
  std::vector<std::string> subdirs;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_REG) {
      ++count.files;
      continue;
    }
    if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, 0) != 0) continue;
    if (S_ISREG(st.st_mode)) ++count.files;
    else if (S_ISDIR(st.st_mode) && count.seen.insert({st.st_dev, st.st_ino}).second) subdirs.emplace_back(name);
  }
  for (const std::string& name : subdirs) {
    if (depth + 1 > kMaxWalkDepth) {
      // A tree jov did not make may go deeper than any asset: what lies below is not counted, and the count says
      // where it stopped.
      JOV_LOG_WARN("jov_core::external_state",
                   "stopped counting files at {}: the directory tree is deeper than {} levels",
                   escape_control_chars(lossy_utf8(shown.native())), kMaxWalkDepth);
      break;
    }
    UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!sub) continue;
    auto below = count_below(std::move(sub), shown / name, depth + 1, count);
    if (!below) {
      ::closedir(stream);
      return below;
    }
  }
  ::closedir(stream);
  return {};
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

uint64_t count_or_zero(const fs::path& dir) {
  auto n = count_tree_files(dir);
  return n ? *n : 0;
}

Result<std::vector<UnmanagedMcpServer>> unmanaged_mcp_servers(const fs::path& config,
                                                              const GlobalLockfileDocument& claims) {
  std::vector<UnmanagedMcpServer> out;
  JOV_TRY(std::optional<std::string> text, read_document_text(config));
  if (!text) return out;
  auto root = parse_json_value(*text);
  if (!root) return fail(err::Parse{to_portable_path_string(config), root.error().text()});
  const nlohmann::json* servers = nullptr;
  if (root->is_object()) {
    auto m = root->find("mcpServers");
    if (m != root->end() && m->is_object()) servers = &*m;
    else if (auto s = root->find("servers"); s != root->end() && s->is_object()) servers = &*s;
  }
  if (!servers) return out;
  std::vector<std::string> names;
  for (auto it = servers->begin(); it != servers->end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  std::set<std::string> managed;
  for (const auto& c : claims.claims)
    if (c.record.kind == AssetKind::Mcp && c.record.scope == Scope::Global) managed.insert(c.record.name);
  for (auto& n : names)
    if (!managed.contains(n)) out.push_back(UnmanagedMcpServer{std::move(n)});
  return out;
}

}  // namespace

Result<uint64_t> count_tree_files(const fs::path& dir) {
  TreeCount count;
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(io_error_from_errno(errno, fmt::format("failed to read directory {}", dir.string())));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) count.seen.insert({st.st_dev, st.st_ino});
  JOV_TRY_VOID(count_below(std::move(fd), dir, 0, count));
  return count.files;
}

Result<ExternalState> collect_external_state(const Manifest& manifest, const LockfileDocument& lock,
                                             const GlobalLockfileDocument& claims, const fs::path& project_root,
                                             const std::optional<fs::path>& plugin_index,
                                             const std::optional<fs::path>& mcp_config) {
  ExternalState out;
  fs::path index_path;
  if (plugin_index) {
    index_path = *plugin_index;
  } else {
    JOV_TRY(fs::path p, plugin_index_path());
    index_path = std::move(p);
  }

  // 1. Host plug-ins that no manifest plug-in entry names.
  JOV_TRY(std::vector<InstalledPlugin> discovered, discover_installed_plugins(index_path));
  std::vector<std::string> entry_names = collect_record_name_pairs(collect_entries_of_kind(manifest, AssetKind::Plugin));
  out.unindexed_plugins =
      collect_records_not_in_set(discovered, std::set<std::string>(entry_names.begin(), entry_names.end()));

  // 2. What the project's records and every project's claims account for in the global places.
  Accounted acc;
  for (const LockfileRecord* r : lockfile_records(lock))
    if (accounted_for(*r)) JOV_TRY_VOID(account(acc, *r));
  for (const auto& c : claims.claims)
    if (accounted_for(c.record)) JOV_TRY_VOID(account(acc, c.record));

  // 3. Host plug-ins nothing accounts for.
  JOV_TRY(std::vector<InstalledPlugin> again, discover_installed_plugins(index_path));
  for (const auto& p : again) {
    if (!p.name || acc.plugin_names.contains(*p.name)) continue;
    JOV_TRY(std::optional<fs::path> dir, installed_plugin_dir(p));
    fs::path full = dir ? *dir : fs::path(fmt::format("plugin:{}", *p.name));
    uint64_t files = is_dir(full) ? count_or_zero(full) : 1;
    out.unclaimed_global.push_back(
        UnclaimedGlobalEntry{"plugin", plugin_identity(*p.name, p.registry), full, files, "plugin"});
  }

  // 4. Entries of the global install directories nothing accounts for.
  for (AssetKind kind : {AssetKind::Skill, AssetKind::Agent, AssetKind::Hook, AssetKind::Instruction}) {
    JOV_TRY(fs::path dir, asset_target_dir(kind, Scope::Global, project_root));
    std::error_code ec;
    if (!fs::exists(dir, ec) || ec) continue;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& full = it->path();
      std::string name = full.filename().string();
      if (acc.paths.contains(path_key(full)) || !is_valid_utf8(name)) continue;
      std::error_code sec;
      fs::file_status st = fs::status(full, sec);
      if (sec) continue;
      std::string kind_text(fmt_asset_kind(kind));
      if (fs::is_regular_file(st))
        out.unclaimed_global.push_back(UnclaimedGlobalEntry{kind_text, name, full, 1, "file"});
      else if (fs::is_directory(st))
        out.unclaimed_global.push_back(UnclaimedGlobalEntry{kind_text, name + "/", full, count_or_zero(full), "directory"});
    }
  }

  // 5. Claims held by other projects.
  std::string root_key = path_key(canonical_or_given(project_root));
  for (const auto& c : claims.claims) {
    if (path_key(canonical_or_given(fs::path(c.claimed_by))) == root_key) continue;
    out.cross_repo_claims.push_back(
        CrossRepoClaim{c.claimed_by, c.record.name, std::string(fmt_asset_kind(c.record.kind)), c.record.entry.url});
  }

  // 6. Global MCP servers that no claim names.
  fs::path config_path;
  if (mcp_config) {
    config_path = *mcp_config;
  } else {
    JOV_TRY(fs::path p, mcp_config_path(Scope::Global, project_root));
    config_path = std::move(p);
  }
  JOV_TRY(out.unmanaged_mcp, unmanaged_mcp_servers(config_path, claims));
  return out;
}

}  // namespace jov::core

/*
 * Finds what sits in the install locations of asset kinds without any record accounting for it.
 * collect_unmanaged_installs takes the lockfile's records and every claim's record, registers the
 * paths of those in the scanned kinds and scope into AccountedPaths, and then scans each kind and
 * scope in one of three ways: MCP server names in the scope's configuration, plug-ins the host
 * reports (global scope only), or a walk of the kind's install directory. The walk descends only
 * into directories that lead to an accounted file, reports any other directory whole with its file
 * count, and reports each unaccounted regular file. Paths are compared by accounted_key, so
 * different spellings of one path match.
 */
#include "core/host/unmanaged_scan.hpp"

#include "core/host/external_state.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/paths.hpp"
#include "core/base/project_paths.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/host/installer.hpp"
#include "core/host/mcp_config.hpp"
#include "core/host/plugin_discovery.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

// Each component is copied into an owned string, so the result can be compared and kept apart from
// the path's text.
std::vector<std::string> pieces_of(const fs::path& path) {
  std::vector<std::string> out;
  for (std::string_view piece : path_components(path.native())) out.emplace_back(piece);
  return out;
}

// Matches whole components, so "a/bc" does not start with "a/b". An empty prefix matches every
// path.
bool starts_with_pieces(const std::vector<std::string>& pieces, const std::vector<std::string>& prefix) {
  return prefix.size() <= pieces.size() && std::equal(prefix.begin(), prefix.end(), pieces.begin());
}

// The error_code overload returns false instead of throwing for a missing or unreadable entry. It
// follows links, so a link to a directory is walked like a directory.
bool is_dir_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_file_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

CoreError listing_error(const fs::path& dir, const std::error_code& ec) {
  return io_error(fmt::format("failed to read directory {}: {}", dir.string(), ec.message()));
}

// The entries of a directory in the order the file system gives.
Result<std::vector<fs::path>> list_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(listing_error(dir, ec));
  std::vector<fs::path> out;
  // An error in increment ends the loop, either by the check at the top of the body or by the
  // iterator becoming the end. The check after the loop then fails the whole listing, so a partial
  // listing is never returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  if (ec) return fail(listing_error(dir, ec));
  return out;
}

// Shared by every level of one walk. install_dir stays the top directory, so shown paths are
// relative to it and not to the current level. accounted is a reference and must outlive the walk.
struct WalkContext {
  fs::path install_dir;
  const AccountedPaths& accounted;
  AssetKind kind;
  Scope scope;
};

// File-system findings have no config_key. Kind and scope texts come from the context, not from
// any record.
UnmanagedInstall finding(const WalkContext& ctx, fs::path full_path, std::string path, std::string entry_type,
                         uint64_t file_count) {
  return UnmanagedInstall{.full_path = std::move(full_path),
                          .kind = std::string(fmt_asset_kind(ctx.kind)),
                          .scope = std::string(fmt_scope(ctx.scope)),
                          .path = std::move(path),
                          .entry_type = std::move(entry_type),
                          .file_count = file_count,
                          .config_key = std::nullopt,
                          .asset_scope = ctx.scope,
                          .asset_kind = ctx.kind};
}

// How deep the walk of an install directory goes, as every other walk of a tree.
constexpr int kMaxScanDepth = 64;

// depth is 0 in the install directory. A child directory is entered only while depth + 1 stays at
// or below kMaxScanDepth. For example, at depth 64 an accounted subdirectory is skipped with a
// warning that names its parent. A failing listing or file count anywhere aborts the whole scan.
Result<void> scan_install_dir(const fs::path& dir, const WalkContext& ctx, std::vector<UnmanagedInstall>& out,
                              int depth = 0) {
  JOV_TRY(const std::vector<fs::path> entries, list_entries(dir));
  for (const fs::path& entry : entries) {
    // Computed once, because it is checked against the directory sets or the file set depending on
    // the entry's type.
    const std::string key = accounted_key(entry);
    if (is_dir_following_links(entry)) {
      // A directory of a host-installed plug-in is neither entered nor reported, whatever it
      // contains.
      if (ctx.accounted.plugin_dirs.contains(key)) continue;
      if (ctx.accounted.directories.contains(key)) {
        if (depth + 1 > kMaxScanDepth) {
          // Deeper than any asset goes: the scan says where it stopped and goes on with the rest.
          JOV_LOG_WARN("jov_core::unmanaged_scan",
                       "stopped the scan at {}: the directory tree is deeper than {} levels",
                       escape_control_chars(lossy_utf8(dir.native())), kMaxScanDepth);
          continue;
        }
        JOV_TRY_VOID(scan_install_dir(entry, ctx, out, depth + 1));
        continue;
      }
      // Example: "a/b/" has two components, so it is reported as a "directory"; "skills/" has one,
      // so it is a "bundle".
      std::string shown = install_relative_path(ctx.install_dir, entry, true);
      JOV_TRY(const uint64_t count, count_files_recursive(entry));
      // Directly inside the install directory: one component and its trailing '/'.
      const bool top_level = pieces_of(fs::path(shown)).size() == 1;
      out.push_back(finding(ctx, entry, std::move(shown), top_level ? "bundle" : "directory", count));
    } else if (is_file_following_links(entry)) {
      if (ctx.accounted.files.contains(key)) continue;
      out.push_back(finding(ctx, entry, install_relative_path(ctx.install_dir, entry, false), "file", 1));
    }
    // A broken link, a socket or a device is not an asset.
  }
  return {};
}

// Only records of a scanned kind and, when a filter is given, of that scope register accounted
// paths.
bool record_in_scan(const LockfileRecord& record, std::span<const AssetKind> kinds, std::optional<Scope> filter) {
  return std::find(kinds.begin(), kinds.end(), record.kind) != kinds.end() && (!filter || record.scope == *filter);
}

// Every lockfile record and then every claim's record.
std::vector<const LockfileRecord*> accounting_records(const LockfileDocument& lock,
                                                      std::span<const GlobalClaimRecord> claims) {
  // The pointers refer into lock and into the claims span, so both must outlive the returned
  // vector.
  std::vector<const LockfileRecord*> out = lockfile_records(lock);
  for (const GlobalClaimRecord& claim : claims) out.push_back(&claim.record);
  return out;
}

// Reports each server named in the scope's MCP configuration that no MCP record of that scope
// names. full_path is the configuration file itself, and config_key carries the server name so a
// single entry can be addressed. Fails when the configuration path or its server names cannot be
// worked out.
Result<void> scan_mcp_servers(Scope scope, const fs::path& root, const std::vector<const LockfileRecord*>& records,
                              std::vector<UnmanagedInstall>& out) {
  JOV_TRY(const fs::path config, mcp_config_path(scope, root));
  std::set<std::string, std::less<>> managed;
  for (const LockfileRecord* r : records)
    if (r->kind == AssetKind::Mcp && r->scope == scope) managed.insert(r->name);
  JOV_TRY(const std::vector<std::string> names, list_mcp_server_names(scope, root));
  const std::string config_text = to_portable_path_string(config);
  for (const std::string& name : names) {
    if (managed.contains(name)) continue;
    out.push_back(UnmanagedInstall{.full_path = config,
                                   .kind = "mcp",
                                   .scope = std::string(fmt_scope(scope)),
                                   .path = fmt::format("{}#{}", config_text, name),
                                   .entry_type = "mcp-server",
                                   .file_count = 1,
                                   .config_key = name,
                                   .asset_scope = scope,
                                   .asset_kind = AssetKind::Mcp});
  }
  return {};
}

Result<void> scan_host_plugins(const std::vector<const LockfileRecord*>& records, std::vector<UnmanagedInstall>& out) {
  std::set<std::string, std::less<>> managed;
  for (const LockfileRecord* r : records)
    if (r->kind == AssetKind::Plugin && r->scope == Scope::Global)
      managed.insert(plugin_identity(r->name, r->plugin ? r->plugin->registry : std::nullopt));
  JOV_TRY(const std::vector<InstalledPlugin> installed, load_installed_plugins());
  for (const InstalledPlugin& plugin : installed) {
    std::optional<std::string> identity = installed_plugin_identity(plugin);
    // An installed plug-in without an identity cannot be matched or addressed, so it is skipped.
    if (!identity || managed.contains(*identity)) continue;
    JOV_TRY(std::optional<fs::path> dir, installed_plugin_dir(plugin));
    // Without a known directory, full_path is a "plugin:<id>" marker and the count stays 1.
    fs::path full_path = dir ? *dir : fs::path(fmt::format("plugin:{}", *identity));
    uint64_t count = 1;
    if (dir && is_dir_following_links(*dir)) {
      auto counted = count_files_recursive(*dir);
      // A failed count gives 0 instead of failing the scan. A directory path that is not a
      // directory keeps the count of 1.
      count = counted ? *counted : 0;
    }
    out.push_back(UnmanagedInstall{.full_path = std::move(full_path),
                                   .kind = "plugin",
                                   .scope = "global",
                                   .path = *identity,
                                   .entry_type = "plugin",
                                   .file_count = count,
                                   .config_key = *identity,
                                   .asset_scope = Scope::Global,
                                   .asset_kind = AssetKind::Plugin});
  }
  return {};
}

}  // namespace

// Joins components with '/'. When the first component is "/", the next one is appended without
// another separator, so "/" and "a" give "/a", not "//a".
std::string accounted_key(const fs::path& path) {
  std::string key;
  for (std::string_view piece : path_components(path.native())) {
    if (!key.empty() && key != "/") key += '/';
    key += piece;
  }
  return key;
}

// There are three cases. An MCP record accounts for its whole configuration file. A plug-in record
// without files accounts for every candidate directory and the marker file. Any other record
// accounts for each file under the kind's target directory and for the directories leading to it.
void register_accounted_paths(const LockfileRecord& record, const fs::path& project_root, AccountedPaths& accounted) {
  if (record.kind == AssetKind::Mcp) {
    if (auto config = mcp_config_path(record.scope, project_root)) accounted.files.insert(accounted_key(*config));
    return;
  }
  if (record.kind == AssetKind::Plugin && record.files.empty()) {
    const auto registry = record.plugin ? record.plugin->registry : std::nullopt;
    if (auto candidates = plugin_dir_candidates(record.name, registry))
      for (const fs::path& dir : *candidates) accounted.plugin_dirs.insert(accounted_key(dir));
    if (auto marker = plugin_marker_path(record.name); marker && *marker)
      accounted.files.insert(accounted_key(**marker));
    return;
  }
  auto base = asset_target_dir(record.kind, record.scope, project_root);
  // No target directory can be worked out, so the record accounts for nothing.
  if (!base) return;
  const std::vector<std::string> base_pieces = pieces_of(*base);
  for (const LockfileFileEntry& file : record.files) {
    const fs::path full = *base / file.path;
    accounted.files.insert(accounted_key(full));
    // Example: with base /p/skills and file "a/b/c.md", /p/skills/a/b, /p/skills/a and /p/skills
    // are added. The walk stops once the ancestor leaves the base or reaches it.
    for (fs::path dir = full.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      const std::vector<std::string> pieces = pieces_of(dir);
      if (!starts_with_pieces(pieces, base_pieces)) break;
      accounted.directories.insert(accounted_key(dir));
      if (pieces.size() == base_pieces.size()) break;
    }
    // The compiled "<stem>.lock.yml" beside the workflow is accounted, so it is not reported as an
    // unmanaged file.
    if (record.kind == AssetKind::Workflow)
      if (auto compiled = workflow_lock_path(full)) accounted.files.insert(accounted_key(*compiled));
  }
}

Result<std::vector<UnmanagedInstall>> collect_unmanaged_installs(const LockfileDocument& lock,
                                                                 std::span<const GlobalClaimRecord> claims,
                                                                 const fs::path& project_root,
                                                                 std::span<const AssetKind> kinds,
                                                                 std::optional<Scope> filter) {
  const std::vector<const LockfileRecord*> records = accounting_records(lock, claims);
  AccountedPaths accounted;
  for (const LockfileRecord* record : records)
    if (record_in_scan(*record, kinds, filter)) register_accounted_paths(*record, project_root, accounted);

  // Without a filter, both scopes are scanned, local first.
  std::vector<Scope> scopes;
  if (filter) scopes.push_back(*filter);
  else scopes = {Scope::Local, Scope::Global};

  std::vector<UnmanagedInstall> out;
  for (AssetKind kind : kinds) {
    for (Scope scope : scopes) {
      if (kind == AssetKind::Mcp) {
        JOV_TRY_VOID(scan_mcp_servers(scope, project_root, records, out));
        continue;
      }
      if (kind == AssetKind::Plugin && scope == Scope::Global) {
        JOV_TRY_VOID(scan_host_plugins(records, out));
        continue;
      }
      // Workflows are walked only in local scope. Plug-ins in local scope fall through to the
      // directory walk.
      if (kind == AssetKind::Workflow && scope == Scope::Global) continue;
      // Failing to work out a target directory fails the whole collection.
      JOV_TRY(const fs::path dir, asset_target_dir(kind, scope, project_root));
      // A kind whose install directory is not there has nothing installed.
      std::error_code ec;
      const fs::file_status st = fs::status(dir, ec);
      // Only a status error or a missing directory is skipped. Anything else goes to the walk.
      if (ec || st.type() == fs::file_type::not_found) continue;
      JOV_TRY_VOID(scan_install_dir(dir, WalkContext{dir, accounted, kind, scope}, out));
    }
  }
  // The final order is by kind text, then scope text, then path, so "global" comes before "local".
  // The sort is stable, so findings with equal keys keep their scan order.
  std::stable_sort(out.begin(), out.end(), [](const UnmanagedInstall& a, const UnmanagedInstall& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.scope != b.scope) return a.scope < b.scope;
    return a.path < b.path;
  });
  return out;
}

Result<uint64_t> count_files_recursive(const fs::path& dir) { return count_tree_files(dir); }

// Example: base /r/skills and path /r/skills/a/b as a directory give "a/b/". A path outside the
// base keeps its whole text. A path equal to the base gives "" for a file and "/" for a directory.
std::string install_relative_path(const fs::path& base, const fs::path& path, bool is_directory) {
  const std::vector<std::string> base_pieces = pieces_of(base);
  const std::vector<std::string> pieces = pieces_of(path);
  std::string text;
  if (starts_with_pieces(pieces, base_pieces)) {
    for (size_t i = base_pieces.size(); i < pieces.size(); ++i) {
      if (!text.empty()) text += '/';
      text += pieces[i];
    }
  } else {
    text = path.native();
  }
  text = lossy_utf8(text);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (is_directory && !text.ends_with('/')) text += '/';
  return text;
}

// Trailing separators are removed before the name is taken. The name must be valid UTF-8, longer
// than two characters and end in ".md". For example, "dir/flow.md/" gives "dir/flow.lock.yml".
std::optional<fs::path> workflow_lock_path(const fs::path& file) {
  const std::string name = without_trailing_separators(file).filename().native();
  if (name.empty() || !is_valid_utf8(name) || name.size() <= 2 || !name.ends_with(".md")) return std::nullopt;
  return without_trailing_separators(file).parent_path() /
         fmt::format("{}.lock.yml", name.substr(0, name.size() - 3));
}

}  // namespace jov::core

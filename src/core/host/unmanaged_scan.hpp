// What sits in the places where the host looks for assets although no lock record and no machine-wide claim
// accounts for it: files and directories in the kinds' install directories, servers in the MCP configuration
// files and plug-ins the host reports as installed (global scope). `reset --hard` removes these findings and
// `overview` lists them. The scan reads and never writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::core {

// One finding.
struct UnmanagedInstall {
  std::filesystem::path full_path;  // the item, the MCP configuration file, the plug-in's directory or "plugin:<id>"
  std::string kind;                 // the kind's text
  std::string scope;                // the scanned scope's text
  std::string path;                 // relative to the install directory (directories end in "/"), "<file>#<server>",
                                    // or the plug-in identity
  std::string entry_type;           // "file", "bundle", "directory", "mcp-server" or "plugin"
  uint64_t file_count = 0;
  std::optional<std::string> config_key;  // the server name or the plug-in identity
  Scope asset_scope = Scope::Local;
  AssetKind asset_kind = AssetKind::Plugin;
  friend bool operator==(const UnmanagedInstall&, const UnmanagedInstall&) = default;
};

// The paths that lock records account for, each held as its components joined by '/', so that a//b, a/./b and
// a/b/ are one path.
struct AccountedPaths {
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> directories;  // lead to an accounted file inside a kind's install directory
  std::unordered_set<std::string> plugin_dirs;  // directories of plug-ins installed through the host
};

// The key under which a path is held in AccountedPaths.
std::string accounted_key(const std::filesystem::path& path);

// Everything unmanaged in the given kinds (in their order) and scopes (none: local, then global), sorted by kind
// text, scope text and path. Records of the lockfile and claims of any project account for what they installed.
Result<std::vector<UnmanagedInstall>> collect_unmanaged_installs(const LockfileDocument& lock,
                                                                 std::span<const GlobalClaimRecord> claims,
                                                                 const std::filesystem::path& project_root,
                                                                 std::span<const AssetKind> kinds,
                                                                 std::optional<Scope> filter);

// Adds what one record accounts for, by its stored scope. Cannot fail: a location that cannot be worked out
// accounts for nothing.
void register_accounted_paths(const LockfileRecord& record, const std::filesystem::path& project_root,
                              AccountedPaths& accounted);

// The number of regular files below a directory, following symbolic links (count_tree_files: a link back into
// the tree is not entered again, a dangling link counts 0, and a tree deeper than 64 levels is an Io error).
Result<uint64_t> count_files_recursive(const std::filesystem::path& dir);

// The shown text of a found item: the path less the base (by components), lossy UTF-8, backslashes turned into
// '/', and for a directory a final '/'.
std::string install_relative_path(const std::filesystem::path& base, const std::filesystem::path& path,
                                  bool is_directory);

// The compiled companion of a workflow file: "<stem>.lock.yml" beside "<stem>.md"; none for any other name.
std::optional<std::filesystem::path> workflow_lock_path(const std::filesystem::path& file);

}  // namespace jov::core

// What the host's global places hold that this project does not manage: host plug-ins the manifest does not
// name, files and directories of the global install directories that no record or claim accounts for, claims
// of other projects, and global MCP servers that no claim names. Read only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/formats/installed_plugins.hpp"

namespace jov::core {

struct Manifest;

struct UnclaimedGlobalEntry {
  std::string kind;
  std::string path;  // a plug-in's identity, a file's name, or a directory's name and "/"
  std::filesystem::path full_path;
  uint64_t file_count = 0;
  std::string entry_type;  // "plugin", "file" or "directory"
  friend bool operator==(const UnclaimedGlobalEntry&, const UnclaimedGlobalEntry&) = default;
};

struct CrossRepoClaim {
  std::string claimed_by;
  std::string name;
  std::string kind;
  std::optional<std::string> source;
  friend bool operator==(const CrossRepoClaim&, const CrossRepoClaim&) = default;
};

struct UnmanagedMcpServer {
  std::string name;
  friend bool operator==(const UnmanagedMcpServer&, const UnmanagedMcpServer&) = default;
};

struct ExternalState {
  std::vector<IndexedPlugin> unindexed_plugins;
  std::vector<UnclaimedGlobalEntry> unclaimed_global;
  std::vector<CrossRepoClaim> cross_repo_claims;
  std::vector<UnmanagedMcpServer> unmanaged_mcp;
  friend bool operator==(const ExternalState&, const ExternalState&) = default;
};

// Without the two paths: ~/.vestrel/plugin-index.json and ~/.vestrel/mcp-config.json.
Result<ExternalState> collect_external_state(const Manifest& manifest, const LockfileDocument& lock,
                                             const GlobalLockfileDocument& claims,
                                             const std::filesystem::path& project_root,
                                             const std::optional<std::filesystem::path>& plugin_index = std::nullopt,
                                             const std::optional<std::filesystem::path>& mcp_config = std::nullopt);

// The regular files below a directory, through every level down to 64. Links are followed, but a directory
// already counted (a link back into the tree) is not entered again. An entry that cannot be looked at (a dangling
// link) counts 0, and so does a directory below `dir` that cannot be listed. Io when `dir` itself cannot be
// listed, or when the tree is deeper than 64 levels, naming the directory where the count stopped.
Result<uint64_t> count_tree_files(const std::filesystem::path& dir);

}  // namespace jov::core

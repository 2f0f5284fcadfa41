// What a command opens before it works: the project (jov.toml, the effective configuration and jov.lock under
// an explicit policy) and, for commands that reach the network, the HTTP client, the token and the progress
// display, joined into a resolution context.
#pragma once

#include <optional>
#include <string>

#include "cli/ui/progress.hpp"
#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/project/config.hpp"
#include "core/resolve/project.hpp"
#include "core/sources/http.hpp"

namespace jov::cli {

inline constexpr const char* kManifestFile = "jov.toml";
inline constexpr const char* kLockFile = "jov.lock";

// How a command treats jov.lock.
enum class LockPolicy : uint8_t {
  Required,     // a missing file is MissingLockfile
  Optional,     // a missing file reads as the empty document
  Regenerated,  // whatever can't be read or parsed is replaced by the empty document: `jov lock` rewrites it
};
// With Required and Optional, a jov.lock that exists but can't be read or parsed stops the command with the
// loader's error before anything is written.

struct Project {
  core::Manifest manifest;
  core::EffectiveConfig config;
  core::LockfileDocument lock;
};

// Whether the command may write the project's MCP configuration (`.vscode/mcp.json`): only then is a link there
// checked, since a command is stopped only by the documents it reads or writes.
enum class McpConfigUse : uint8_t { Written, Unused };

// Opens the project in the current directory.
core::Result<Project> open_project(LockPolicy policy, McpConfigUse mcp = McpConfigUse::Written);

// "jov-cli/<version>": how every request names the program.
std::string user_agent();

// The network side of a command: one HTTP client, the token and the progress display.
struct Network {
  core::HttpClient client;
  // Looked up when the first request that may carry it is about to be made.
  core::DefaultToken token;
  ProgressMode progress;

  // The context that resolves the project's entries. It refers to this network and to the project, which
  // must outlive it.
  core::ResolveContext resolve_context(const Project& project);
};

core::Result<Network> open_network(const core::EffectiveConfig& config);

}  // namespace jov::cli

#include "cli/session.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/base/fs.hpp"

#include "core/host/mcp_config.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"
#include "core/sources/auth.hpp"
#include "core/sources/source.hpp"

namespace jov::cli {

namespace {

core::Result<core::LockfileDocument> open_lockfile(LockPolicy policy) {
  if (policy == LockPolicy::Regenerated) {
    auto loaded = core::load_lockfile(kLockFile);
    return loaded ? std::move(*loaded) : core::lockfile_document_default();
  }
  struct stat st {};
  if (policy == LockPolicy::Required && ::stat(kLockFile, &st) != 0) return core::fail(core::err::MissingLockfile{});
  // A missing file reads as the empty document.
  return core::load_lockfile(kLockFile);
}

// A project with local MCP servers may write `.vscode/mcp.json`: a link there that leads outside the project stops
// the command now, before anything is installed, rather than at the first server.
core::Result<void> check_local_mcp_config(const core::Manifest& manifest, const core::LockfileDocument& lock) {
  bool local = false;
  for (const auto& [name, entry] : core::collect_entries_of_kind(manifest, core::AssetKind::Mcp))
    local = local || entry.scope == core::Scope::Local;
  for (const core::LockfileRecord& record : lock.of(core::AssetKind::Mcp))
    local = local || record.scope == core::Scope::Local;
  if (local) JOV_TRY_VOID(core::mcp_config_path(core::Scope::Local, "."));
  return {};
}

}  // namespace

core::Result<Project> open_project(LockPolicy policy, McpConfigUse mcp) {
  JOV_TRY(core::Manifest manifest, core::load_manifest(kManifestFile));
  JOV_TRY(core::EffectiveConfig config, core::load_effective_config(manifest));
  // jov.lock is rewritten through a link only when the link stays inside the project, whatever the policy.
  JOV_TRY_VOID(core::project_document_destination(kLockFile));
  JOV_TRY(core::LockfileDocument lock, open_lockfile(policy));
  if (mcp == McpConfigUse::Written) JOV_TRY_VOID(check_local_mcp_config(manifest, lock));
  return Project{std::move(manifest), std::move(config), std::move(lock)};
}

std::string user_agent() { return fmt::format("jov-cli/{}", JOV_VERSION); }

core::ResolveContext Network::resolve_context(const Project& project) {
  return core::ResolveContext{client, token, &progress, ".", project.config.settings, project.config.sources};
}

core::Result<Network> open_network(const core::EffectiveConfig& config) {
  // A rule URL with a user name or password hides where its requests go: refused before any request.
  JOV_TRY_VOID(core::check_source_rule_urls(config.sources));
  JOV_TRY(core::HttpClient client, core::HttpClient::build(user_agent(), config.settings.network_timeout));
  // The token is not looked up here: a command that resolves only local sources never needs it, and the credential
  // store's library starts a thread of its own.
  return Network{std::move(client), core::DefaultToken::deferred([] { return core::resolve_token(); }),
                 detect_progress_mode()};
}

}  // namespace jov::cli

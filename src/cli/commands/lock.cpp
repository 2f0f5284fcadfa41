// jov lock
#include <cstdio>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "cli/session.hpp"
#include "core/host/plugin_discovery.hpp"
#include "core/host/plugin_records.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"

namespace jov::cli {

namespace {

// `jov lock --check`: no network, no resolution, no write.
core::Result<void> check_lockfile() {
  JOV_TRY(Project project, open_project(LockPolicy::Required, McpConfigUse::Unused));
  JOV_TRY_VOID(core::check_lock_fresh(project.manifest, project.lock));
  fmt::print("\u2713 jov.lock is fresh\n");
  std::fflush(stdout);
  return {};
}

// `jov lock`: resolves the whole manifest (reusing the records of unchanged entries) and writes jov.lock.
core::Result<void> resolve_lockfile() {
  JOV_TRY(Project project, open_project(LockPolicy::Regenerated, McpConfigUse::Unused));
  JOV_TRY(Network network, open_network(project.config));
  JOV_TRY(core::LockfileDocument document,
          core::resolve_project(core::without_delegated_plugin_entries(project.manifest), project.lock,
                                network.resolve_context(project)));
  // Plug-ins installed through the host are locked from what the host's files report about them.
  JOV_TRY(std::vector<core::InstalledPlugin> installed, core::load_installed_plugins());
  JOV_TRY(std::vector<core::LockfileRecord> delegated,
          core::lock_plugin_entries(project.manifest, project.lock, installed, std::nullopt, true));
  core::drop_delegated_plugin_records(document.of(AssetKind::Plugin), std::move(delegated));

  JOV_TRY_VOID(core::save_lockfile(kLockFile, document));
  fmt::print("\u2713 wrote {}\n", kLockFile);
  std::fflush(stdout);
  return {};
}

constexpr ArgId kCheck{"check"};

constexpr ArgSpec kArgs[] = {
    flag(kCheck, "check", "Exit 1 if the lockfile is missing or out of date"),
};

constexpr CommandSpec kSpec{
    .name = "lock", .about = "Resolve without installing (CI use)", .display_rank = 30, .args = kArgs};

LockArgs read_back(const Matches& m) { return LockArgs{.check = m.flag(kCheck)}; }

core::Result<void> run(const LockArgs& args) { return args.check ? check_lockfile() : resolve_lockfile(); }

}  // namespace

extern const CommandDef kLockCommand;
constinit const CommandDef kLockCommand = command_def<LockArgs, read_back, run>(kSpec);

}  // namespace jov::cli

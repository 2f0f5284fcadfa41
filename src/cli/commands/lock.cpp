// jov lock
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "cli/session.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"

namespace jov::cli {

namespace {

// `jov lock --check`: no network, no resolution, no write.
core::Result<void> check_lockfile() {
  JOV_TRY(Project project, open_project(LockPolicy::Required));
  JOV_TRY_VOID(core::check_lock_fresh(project.manifest, project.lock));
  fmt::print("\u2713 jov.lock is fresh\n");
  std::fflush(stdout);
  return {};
}

bool is_delegated_plugin(const core::ManifestEntry& entry) { return !entry.path; }

// The manifest without the plug-in entries that the host's CLI installs (those without a local path), in the
// top-level table and in every group.
core::Manifest without_delegated_plugin_entries(const core::Manifest& manifest) {
  core::Manifest out = manifest;
  auto strip = [](core::EntryTable& table) {
    core::EntryTable kept;
    for (auto& [name, entry] : table)
      if (!is_delegated_plugin(entry)) kept.insert_or_assign(name, entry);
    table = std::move(kept);
  };
  strip(out.table(AssetKind::Plugin));
  for (auto& [name, group] : out.groups) strip(group.entries.of(AssetKind::Plugin));
  return out;
}

// Plug-ins installed through the host are locked from the host's own records, which this build does not read
// yet: such an entry stops the command before anything is written.
core::Result<void> refuse_delegated_plugins(const core::Manifest& manifest) {
  for (const auto& [name, entry] : core::collect_entries_of_kind(manifest, AssetKind::Plugin))
    if (is_delegated_plugin(entry))
      return core::fail(core::err::InvalidSource{
          name, "plugins installed through the Vestrel CLI cannot be locked by this build yet; give the plugin a "
                "local `path` to lock it from its files"});
  return {};
}

// `jov lock`: resolves the whole manifest (reusing the records of unchanged entries) and writes jov.lock.
core::Result<void> resolve_lockfile() {
  JOV_TRY(Project project, open_project(LockPolicy::Regenerated));
  JOV_TRY(Network network, open_network(project.config));
  JOV_TRY(core::LockfileDocument document,
          core::resolve_project(without_delegated_plugin_entries(project.manifest), project.lock,
                                network.resolve_context(project)));
  JOV_TRY_VOID(refuse_delegated_plugins(project.manifest));
  std::erase_if(document.of(AssetKind::Plugin),
                [](const core::LockfileRecord& r) { return is_delegated_plugin(r.entry); });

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

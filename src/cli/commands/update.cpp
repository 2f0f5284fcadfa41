// jov update
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "cli/session.hpp"
#include "cli/ui/plugin_lines.hpp"
#include "cli/ui/progress.hpp"
#include "cli/unfinished_work.hpp"
#include "core/undo/change_note.hpp"
#include "core/base/fs.hpp"
#include "core/host/plugin_discovery.hpp"
#include "core/host/plugin_records.hpp"
#include "core/project/config.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"
#include "core/resolve/project.hpp"

namespace jov::cli {

namespace {

void print_line(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

// `jov update --dry-run`: the plug-ins that would be updated, from jov.toml alone.
core::Result<void> list_updates(const UpdateArgs& args) {
  JOV_TRY(core::Manifest manifest, core::load_manifest(kManifestFile));
  JOV_TRY(core::NamedEntries selected, core::select_plugins_to_update(manifest, args.name));
  for (const auto& [name, entry] : selected) print_line(fmt::format("would update plugin '{}'", name));
  print_line(fmt::format("{} plugin(s) would be updated", selected.size()));
  return {};
}

// Plug-ins with a local path are resolved again and materialized, one after another; each resolution's document
// becomes the working document. Gives how many were installed again.
core::Result<uint64_t> resolve_local_plugins(const core::NamedEntries& selected, core::LockfileDocument& working,
                                             ProgressMode& progress, const core::ResolveContext& context) {
  uint64_t reinstalled = 0;
  for (const auto& [name, entry] : selected) {
    if (core::is_delegated_plugin_entry(entry)) continue;
    ProgressStep step = begin_progress_step(progress, StepOperation::Update, fmt::format("plugin:{}", name));
    set_step_status(step, StepStatus::Running);
    auto resolved = core::resolve_single_entry(entry, name, AssetKind::Plugin, working, true, context);
    finish_progress_step(std::move(step), resolved ? StepStatus::Succeeded : StepStatus::Failed);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    working = std::move(*resolved);
    // The fresh record stands for the entry: an older one kept under other groups would be a second record.
    core::drop_plugin_records_of_other_groups(working.of(AssetKind::Plugin), name, entry.scope, entry.groups);
    ++reinstalled;
  }
  return reinstalled;
}

// Delegated plug-ins go to the host's CLI (those it does not list are skipped); then their records are rebuilt
// from the host's files, the others kept as they were.
core::Result<void> update_plugins(const UpdateArgs& args) {
  JOV_TRY(core::Manifest manifest, core::load_manifest(kManifestFile));
  // A jov.lock that cannot be read stops the command: only `jov lock` regenerates it. A missing one reads empty.
  JOV_TRY(core::LockfileDocument lock, core::load_lockfile(kLockFile));
  // What to update is known from jov.toml alone; the configuration is read only when there is something to do.
  JOV_TRY(core::NamedEntries selected, core::select_plugins_to_update(manifest, args.name));
  JOV_TRY(core::EffectiveConfig config, core::load_effective_config(manifest));
  Project project{std::move(manifest), std::move(config), std::move(lock)};
  JOV_TRY(Network network, open_network(project.config));

  // An update stopped part-way leaves a record until a run finishes its work; one that changes nothing leaves none,
  // and neither does one that fails with nothing it changed lasting.
  UnfinishedWork work(update_finisher(args));
  core::PluginActionCounts counts;
  JOV_TRY_VOID(work.carry_out("update", [&]() -> core::Result<void> {
    core::LockfileDocument working = project.lock;
    JOV_TRY(const uint64_t reinstalled,
            resolve_local_plugins(selected, working, network.progress, network.resolve_context(project)));

    JOV_TRY(std::vector<core::InstalledPlugin> installed, core::load_installed_plugins());
    std::vector<core::PluginAction> actions;
    for (auto& planned : core::plan_plugin_updates(selected, installed)) {
      if (planned.action) actions.push_back(std::move(*planned.action));
      else report_skipped_step(StepOperation::Update, planned.name);
    }
    PluginProgressSteps steps(network.progress);
    JOV_TRY(counts, core::run_plugin_operations(std::move(actions), &steps));
    // The summary counts every plug-in brought up to date, as --dry-run lists them: those the host updated and
    // those installed again from their local path.
    counts.updated += reinstalled;

    JOV_TRY(installed, core::load_installed_plugins());
    core::PluginRefreshSet refresh;
    core::collect_pathless_entry_names(selected, refresh);
    JOV_TRY(std::vector<core::LockfileRecord> records,
            core::lock_plugin_entries(project.manifest, project.lock, installed, refresh, true));
    core::drop_delegated_plugin_records(working.of(AssetKind::Plugin), std::move(records));
    JOV_TRY(const std::string lock_text, core::render_lockfile(working));
    JOV_TRY_VOID(before_lock_write(lock_text));
    JOV_TRY_VOID(core::save_lockfile_text(kLockFile, lock_text));
    // From here a signal's words say the update stands: jov.lock records it.
    note_change_stands("the update");
    return {};
  }));

  print_plugin_summary(counts);
  if (args.name) print_line(fmt::format("\u2713 updated plugin '{}'", *args.name));
  else print_line("\u2713 updated managed plugins");
  return {};
}

constexpr ArgId kName{"name"};
constexpr ArgId kDryRun{"dry_run"};

constexpr ArgSpec kArgs[] = {
    positional(kName, "NAME", "Name of a single asset to update (updates all when omitted)", false),
    flag(kDryRun, "dry-run", "Show what would change without actually updating"),
};

constexpr CommandSpec kSpec{.name = "update",
                            .about = "Update one or all assets to their latest versions",
                            .display_rank = 13,
                            .args = kArgs};

UpdateArgs read_back(const Matches& m) {
  return UpdateArgs{.name = m.text(kName), .dry_run = m.flag(kDryRun)};
}

core::Result<void> run(const UpdateArgs& args) { return args.dry_run ? list_updates(args) : update_plugins(args); }

}  // namespace

extern const CommandDef kUpdateCommand;
constinit const CommandDef kUpdateCommand = command_def<UpdateArgs, read_back, run>(kSpec);

}  // namespace jov::cli

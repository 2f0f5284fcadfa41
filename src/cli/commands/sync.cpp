// jov sync
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "cli/commands/change_output.hpp"
#include "cli/session.hpp"
#include "cli/ui/paint.hpp"
#include "cli/ui/plugin_lines.hpp"
#include "cli/ui/progress.hpp"
#include "cli/unfinished_work.hpp"
#include "core/undo/installed_here.hpp"
#include "core/undo/change_note.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/process/interrupt.hpp"
#include "core/host/installer.hpp"
#include "core/host/plugin_discovery.hpp"
#include "core/host/plugin_records.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"
#include "core/host/installed_by_jov.hpp"
#include "core/resolve/license.hpp"
#include "core/resolve/project.hpp"
#include "core/resolve/shared_install_paths.hpp"
#include "core/resolve/sync.hpp"

namespace jov::cli {

namespace {

constexpr const char* kProjectRoot = ".";
// What a signal that comes once the sync's documents are written leaves standing.
constexpr const char* kSyncStands = "the sync";

void print_line(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

core::ScopeFilter scope_filter(const std::optional<Scope>& scope) {
  if (!scope) return core::ScopeFilter::Any;
  return *scope == Scope::Local ? core::ScopeFilter::Local : core::ScopeFilter::Global;
}

// The plug-in entries of the manifest that the run selects, in manifest order.
core::NamedEntries selected_plugin_entries(const core::Manifest& manifest, const core::SyncSelection& selection) {
  core::NamedEntries out;
  for (const auto& [name, entry] : core::collect_entries_of_kind(manifest, AssetKind::Plugin))
    if (core::entry_selected(selection, AssetKind::Plugin, entry)) out.emplace_back(name, entry);
  return out;
}

std::set<std::string> installed_names(const std::vector<core::InstalledPlugin>& installed) {
  std::set<std::string> names;
  for (const auto& plugin : installed)
    if (plugin.name) names.insert(*plugin.name);
  return names;
}

std::string step_label(const core::LockfileRecord& record) {
  return fmt::format("{}:{}", core::fmt_asset_kind(record.kind), record.name);
}

// One selected record fetched again at its locked revision, with its open progress step.
struct Fetched {
  core::LockfileRecord* record;
  core::ResolvedAsset asset;
  ProgressStep step;
};

// Fetches a record under a running install step; the step ends as failed with the error.
core::Result<Fetched> fetch_with_step(core::LockfileRecord& record, const core::Settings& settings,
                                      ProgressMode& progress, const core::ResolveContext& context) {
  JOV_TRY_VOID(core::check_license_policy(record, settings));
  ProgressStep step = begin_progress_step(progress, StepOperation::Install, step_label(record));
  set_step_status(step, StepStatus::Running);
  auto fetched = core::fetch_locked_asset(record, context);
  if (!fetched) {
    finish_progress_step(std::move(step), StepStatus::Failed);
    return std::unexpected(std::move(fetched.error()));
  }
  return Fetched{&record, std::move(*fetched), std::move(step)};
}

// Installs a fetched record under its open step. A file of the user's where a file goes (one that no record of
// jov's accounts for) is kept and named in a warning first. The files are put in place with `batch`.
core::Result<void> materialize_with_step(Fetched& item, const core::ResolveContext& context,
                                         const core::InstalledByJov& installed_by_jov, core::InstallBatch& batch) {
  auto written = core::materialize_asset(item.asset, context.project_root, false, nullptr, installed_by_jov, &batch);
  finish_progress_step(std::move(item.step), written ? StepStatus::Succeeded : StepStatus::Failed);
  return written;
}

// Installs a record from the files its resolution just produced, under an install step of its own.
core::Result<void> install_fresh_with_step(const core::LockfileRecord& record, const std::vector<core::AssetFile>& files,
                                           const core::Settings& settings, ProgressMode& progress,
                                           const core::ResolveContext& context,
                                           const core::InstalledByJov& installed_by_jov, core::InstallBatch& batch) {
  JOV_TRY_VOID(core::check_license_policy(record, settings));
  ProgressStep step = begin_progress_step(progress, StepOperation::Install, step_label(record));
  set_step_status(step, StepStatus::Running);
  auto written =
      core::materialize_asset_files(record, files, context.project_root, false, nullptr, installed_by_jov, &batch);
  finish_progress_step(std::move(step), written ? StepStatus::Succeeded : StepStatus::Failed);
  return written;
}

// When an install fails, what the installs before it staged is put in place all the same: each of them said it
// succeeded (the failed one dropped what it staged). A failure here leaves them to the next sync, which the run's
// record calls for, behind the error that ended the run. A signal that ended the run stops it here too: nothing more
// is put in place.
void place_finished(core::InstallBatch& batch) {
  if (core::interrupt::stopping()) return;
  if (auto placed = batch.put_in_place(); !placed)
    JOV_LOG_WARN("jov_cli::commands::sync", "the files of the assets installed before it were not put in place: {}",
                 placed.error().message());
}

using FreshKey = std::tuple<AssetKind, std::string_view, Scope>;

std::map<FreshKey, const std::vector<core::AssetFile>*> index_fresh(const std::vector<core::FreshAssetFiles>& fresh) {
  std::map<FreshKey, const std::vector<core::AssetFile>*> index;
  for (const core::FreshAssetFiles& asset : fresh)
    index.emplace(FreshKey{asset.kind, asset.name, asset.scope}, &asset.files);
  return index;
}

// The MCP configuration files the run will change, read and checked: a scope's file when a selected server of that
// scope is installed into it or a stale one removed from it.
core::Result<void> check_mcp_configs(const core::LockfileDocument& next, const std::vector<core::LockfileRecord>& stale,
                                     const core::SyncSelection& selection) {
  for (const Scope scope : {Scope::Local, Scope::Global}) {
    bool install = false;
    for (const core::LockfileRecord& record : next.of(AssetKind::Mcp))
      install = install || (record.scope == scope && core::record_selected(selection, record));
    bool remove = false;
    for (const core::LockfileRecord& record : stale)
      remove = remove || (record.kind == AssetKind::Mcp && record.scope == scope);
    if (install || remove)
      JOV_TRY_VOID(core::check_mcp_config(scope, kProjectRoot,
                                          install ? core::McpConfigUse::Install : core::McpConfigUse::Remove));
  }
  return {};
}

// Saves the refreshed claims when they differ from the loaded ones.
core::Result<void> refresh_claims(const core::LockfileDocument& lock, const core::GlobalLockfileDocument& claims) {
  JOV_TRY(core::GlobalLockfileDocument refreshed, core::refresh_global_claims(lock, claims, kProjectRoot));
  if (!core::global_lockfile_differs(refreshed, claims)) return {};
  JOV_TRY_VOID(core::before_change());
  return core::save_global_lockfile(refreshed);
}

// Takes a stale install away, through the one door and its judge: a local one is jov's as far as jov.lock (as it
// stood before this run) and this machine's record of what jov installed account for it, a global one as far as the
// claims file (the user's own) does: a jov.lock that came with the project can't make a sync remove a file or a
// server of the user's. What the judge does not vouch for (a file the user edited, a user's own file) stays where
// it is, named in a warning; an install that another project's claim names stays too.
core::Result<void> release_stale(const core::LockfileRecord& record, const core::GlobalLockfileDocument& claims,
                                 const core::InstalledByJov& installed_by_jov) {
  JOV_TRY_VOID(core::before_change());
  return release_install(record, claims, installed_by_jov);
}

// Resolves the whole manifest afresh, installs what the run selects, removes what went away, hands delegated
// plug-ins to the host and writes jov.lock.
core::Result<void> sync_normal(Project& project, Network& network, const core::SyncSelection& selection) {
  JOV_TRY_VOID(core::check_delegated_plugin_names(project.manifest));
  const core::NamedEntries plugin_entries = selected_plugin_entries(project.manifest, selection);
  core::PluginRefreshSet refresh;
  core::collect_pathless_entry_names(plugin_entries, refresh);
  std::set<std::string> declared;
  for (const auto& [name, entry] : plugin_entries)
    if (core::is_delegated_plugin_entry(entry)) declared.insert(name);
  std::vector<std::string> previously_recorded;
  for (const auto& record : project.lock.of(AssetKind::Plugin))
    if (core::is_delegated_plugin_record(record) && core::record_selected(selection, record))
      previously_recorded.push_back(record.name);

  core::ResolveContext context = network.resolve_context(project);
  // What jov put at the install paths, as jov.lock (its local records) showed before this run. The resolution below
  // moves the file lists of the records it reuses out of it into the new document, which holds them unchanged until
  // the first recorded hash is replaced (the judge reads both before that); the records resolved afresh there are
  // not the judge's. The claims follow once they are read. Nothing is read until a file is about to be replaced or
  // removed.
  core::InstalledByJov installed_by_jov;
  installed_by_jov.add_local_records(project.lock);
  // What was resolved afresh is installed from the files just read or fetched, not fetched again.
  std::vector<core::FreshAssetFiles> fresh;
  // What follows reads of the previous records only their names, kinds, scopes and entries, and the whole of those
  // the new document no longer holds: the file lists of reused records are moved, not copied.
  JOV_TRY(core::LockfileDocument next,
          core::resolve_project_moving_files(core::without_delegated_plugin_entries(project.manifest), project.lock,
                                             context, &fresh));
  const auto fresh_files = index_fresh(fresh);
  installed_by_jov.add_local_records(next, [&](const core::LockfileRecord& record) {
    return !fresh_files.contains(FreshKey{record.kind, record.name, record.scope});
  });
  JOV_TRY(core::GlobalLockfileDocument claims, core::load_global_lockfile());
  JOV_TRY_VOID(core::check_global_install_conflicts(next, claims, kProjectRoot));
  installed_by_jov.add_claims(claims);

  // Every document the run reads or changes is read and checked before its first change.
  const std::vector<core::LockfileRecord> stale = core::stale_lock_records(project.lock, next, selection);
  JOV_TRY_VOID(core::load_installed_plugins());
  JOV_TRY_VOID(check_mcp_configs(next, stale, selection));
  // The text is written as it is unless the run below changes the document.
  JOV_TRY(std::string lock_text, core::render_lockfile(next));
  bool next_changed = false;
  JOV_TRY_VOID(claims_to_save(next, claims));
  for (const core::LockfileRecord& record : stale) JOV_TRY_VOID(check_release(record, claims));

  // Every selected record that was not resolved afresh is fetched again before the first change: a source read
  // again may hold other files than jov.lock records (a local directory that gained a file), and what it would
  // install is checked against the other assets' paths first.
  struct Planned {
    core::LockfileRecord* record;
    const std::vector<core::AssetFile>* fresh;  // the files just resolved, else the fetched asset
    std::optional<Fetched> fetched;
  };
  std::vector<Planned> planned;
  auto end_open_steps = [&](size_t from) {
    for (size_t i = from; i < planned.size(); ++i)
      if (planned[i].fetched) finish_progress_step(std::move(planned[i].fetched->step), StepStatus::Failed);
  };
  auto fetch_all = [&]() -> core::Result<void> {
    bool adopted = false;
    for (auto& list : next.lists) {
      for (core::LockfileRecord& record : list) {
        if (core::is_delegated_plugin_record(record) || !core::record_selected(selection, record)) continue;
        if (auto it = fresh_files.find(FreshKey{record.kind, record.name, record.scope}); it != fresh_files.end()) {
          planned.push_back(Planned{&record, it->second, std::nullopt});
          continue;
        }
        JOV_TRY(Fetched item, fetch_with_step(record, project.config.settings, network.progress, context));
        // Bytes other than the recorded ones are recorded, so that jov.lock always tells what is on disk; the judge
        // reads the hashes as they were first.
        if (core::fetched_other_hashes(record, item.asset)) {
          installed_by_jov.read_now();
          core::adopt_fetched_hashes(record, item.asset);
          adopted = true;
        }
        planned.push_back(Planned{&record, nullptr, std::move(item)});
      }
    }
    if (!adopted) return {};
    next_changed = true;
    return core::check_shared_install_paths(next, kProjectRoot);
  };
  if (auto all = fetch_all(); !all) {
    end_open_steps(0);
    return all;
  }

  for (const core::LockfileRecord& record : stale) {
    if (auto released = release_stale(record, claims, installed_by_jov); !released) {
      end_open_steps(0);
      return released;
    }
  }

  {
    // What the installs below may write goes into this machine's record of what jov installed at once, with the
    // first file one of them writes.
    std::vector<const core::LockfileRecord*> installing;
    installing.reserve(planned.size());
    for (const Planned& item : planned) installing.push_back(item.record);
    core::InstalledHere::of(kProjectRoot).will_write(installing);
  }
  // The installs' files are put in place together, after one flush, before the host's plug-ins and the documents.
  // A user's edit where a file goes moves out only as the new file goes in (swapped in, through the door of its
  // install path): a run that fails (an error, a signal) before then leaves it where it stood.
  core::InstallBatch batch;
  for (size_t i = 0; i < planned.size(); ++i) {
    const core::LockfileRecord& record = *planned[i].record;
    auto install = [&]() -> core::Result<void> {
      if (record.kind == AssetKind::Plugin) {
        JOV_TRY(std::filesystem::path dir, core::asset_target_dir(AssetKind::Plugin, record.scope, kProjectRoot));
        log_native_plugin_strategy("sync", record.name, core::plugin_source_text(record.name, record.entry),
                                   dir / record.name);
      }
      if (planned[i].fresh != nullptr)
        return install_fresh_with_step(record, *planned[i].fresh, project.config.settings, network.progress, context,
                                       installed_by_jov, batch);
      return materialize_with_step(*planned[i].fetched, context, installed_by_jov, batch);
    };
    if (auto done = install(); !done) {
      end_open_steps(i + 1);
      place_finished(batch);
      return done;
    }
  }
  JOV_TRY_VOID(batch.put_in_place());

  // Read again: the installs above may have changed what the host lists.
  JOV_TRY(std::vector<core::InstalledPlugin> installed, core::load_installed_plugins());
  const std::set<std::string> present = installed_names(installed);
  std::vector<core::PluginAction> actions;
  for (const auto& [name, entry] : plugin_entries) {
    if (!core::is_delegated_plugin_entry(entry)) continue;
    std::string request = core::plugin_source_label(name, entry);
    log_delegated_plugin_strategy("sync", name, core::plugin_source_text(name, entry), request);
    if (!present.contains(name)) actions.push_back(core::new_install_action(name, std::move(request)));
  }
  std::set<std::string> planned_removals;
  for (const auto& name : previously_recorded) {
    if (declared.contains(name) || !present.contains(name) || !planned_removals.insert(name).second) continue;
    JOV_TRY(const bool kept, keep_claimed_install(host_plugin_record(name), claims));
    if (kept) continue;
    // The host's plug-in is jov's to uninstall only when a claim records it, not merely the project's jov.lock.
    if (!installed_by_jov.has_record(AssetKind::Plugin, Scope::Global, name)) {
      print_warning(fmt::format("left the plugin '{}' installed: jov did not install it", shown_text(name)));
      continue;
    }
    actions.push_back(core::new_uninstall_action(name, core::plugin_reference(installed, name)));
  }
  PluginProgressSteps steps(network.progress);
  JOV_TRY(core::PluginActionCounts counts, core::run_plugin_operations(std::move(actions), &steps));

  JOV_TRY(installed, core::load_installed_plugins());
  JOV_TRY(std::vector<core::LockfileRecord> delegated,
          core::lock_plugin_entries(project.manifest, project.lock, installed, refresh, true));
  const auto& plugins = next.of(AssetKind::Plugin);
  if (!delegated.empty() || std::any_of(plugins.begin(), plugins.end(), [](const core::LockfileRecord& record) {
        return core::is_delegated_plugin_record(record);
      }))
    next_changed = true;
  core::drop_delegated_plugin_records(next.of(AssetKind::Plugin), std::move(delegated));

  // The last moment a signal stops the run before its documents: from the claims on, it writes what stands.
  JOV_TRY_VOID(core::interrupt::check());
  JOV_TRY_VOID(refresh_claims(next, claims));
  if (next_changed) {
    JOV_TRY(lock_text, core::render_lockfile(next));
  }
  JOV_TRY_VOID(before_lock_write(lock_text));
  JOV_TRY_VOID(core::save_lockfile_text(kLockFile, lock_text));
  note_change_stands(kSyncStands);
  print_plugin_summary(counts);
  print_line(fmt::format("{} synced and wrote {}", paint_green("\u2713"), kLockFile));
  return {};
}

// Installs exactly what jov.lock records, which must match jov.toml: every selected asset is fetched and checked
// against its recorded hashes before the first one is installed. jov.lock is never written.
core::Result<void> sync_frozen(Project& project, Network& network, const core::SyncSelection& selection) {
  core::LockfileDocument lock = project.lock;
  JOV_TRY_VOID(core::check_delegated_plugin_names(lock));
  JOV_TRY(core::GlobalLockfileDocument claims, core::load_global_lockfile());
  JOV_TRY_VOID(core::check_lock_fresh(project.manifest, lock));
  JOV_TRY_VOID(core::check_global_install_conflicts(lock, claims, kProjectRoot));
  for (const core::LockfileRecord* record : core::lockfile_records(lock))
    if (core::record_selected(selection, *record)) JOV_TRY_VOID(core::check_record_install_paths(*record));
  // Every record of jov.lock, selected or not: what an earlier run installed stands in its place.
  JOV_TRY_VOID(core::check_shared_install_paths(lock, kProjectRoot));
  // Every document the run reads or changes is read and checked before its first change.
  JOV_TRY_VOID(core::load_installed_plugins());
  JOV_TRY_VOID(check_mcp_configs(lock, {}, selection));
  JOV_TRY_VOID(claims_to_save(lock, claims));

  core::ResolveContext context = network.resolve_context(project);
  core::InstalledByJov installed_by_jov;
  installed_by_jov.add_local_records(lock);
  installed_by_jov.add_claims(claims);
  std::vector<Fetched> fetched;
  auto fetch_all = [&]() -> core::Result<void> {
    for (auto& list : lock.lists) {
      for (core::LockfileRecord& record : list) {
        if (core::is_delegated_plugin_record(record) || !core::record_selected(selection, record)) continue;
        JOV_TRY(Fetched item, fetch_with_step(record, project.config.settings, network.progress, context));
        fetched.push_back(std::move(item));
        JOV_TRY_VOID(core::verify_fetched_asset(record, fetched.back().asset));
      }
    }
    return {};
  };
  if (auto all = fetch_all(); !all) {
    // Nothing was installed: every step still open ends as failed.
    for (Fetched& item : fetched) finish_progress_step(std::move(item.step), StepStatus::Failed);
    return all;
  }
  {
    std::vector<const core::LockfileRecord*> installing;
    installing.reserve(fetched.size());
    for (const Fetched& item : fetched) installing.push_back(&item.asset.record);
    core::InstalledHere::of(kProjectRoot).will_write(installing);
  }
  // The installs' files are put in place together, after one flush, before the host's plug-ins and the claims.
  core::InstallBatch batch;
  for (size_t i = 0; i < fetched.size(); ++i) {
    if (auto written = materialize_with_step(fetched[i], context, installed_by_jov, batch); !written) {
      for (size_t j = i + 1; j < fetched.size(); ++j) finish_progress_step(std::move(fetched[j].step), StepStatus::Failed);
      place_finished(batch);
      return written;
    }
  }
  JOV_TRY_VOID(batch.put_in_place());

  JOV_TRY(std::vector<core::InstalledPlugin> installed, core::load_installed_plugins());
  const std::set<std::string> present = installed_names(installed);
  std::vector<core::PluginAction> actions;
  for (const auto& record : lock.of(AssetKind::Plugin)) {
    if (!core::is_delegated_plugin_record(record) || !core::record_selected(selection, record) ||
        present.contains(record.name))
      continue;
    std::string request = core::plugin_source_label(record.name, record.entry);
    log_delegated_plugin_strategy("sync", record.name, core::plugin_source_text(record.name, record.entry), request);
    actions.push_back(core::new_install_action(record.name, std::move(request)));
  }
  PluginProgressSteps steps(network.progress);
  JOV_TRY(core::PluginActionCounts counts, core::run_plugin_operations(std::move(actions), &steps));
  // The last moment a signal stops the run: from the claims on, what it did stands.
  JOV_TRY_VOID(core::interrupt::check());
  print_plugin_summary(counts);

  JOV_TRY_VOID(refresh_claims(lock, claims));
  note_change_stands(kSyncStands);
  print_line(fmt::format("{} synced from {}", paint_green("\u2713"), kLockFile));
  return {};
}

constexpr ArgId kGroup{"group"};
constexpr ArgId kFrozen{"frozen"};

constexpr ArgSpec kArgs[] = {
    option(kGroup, "group", "GROUP", "Also install assets from this named group"),
    scope_option("Only sync assets with this scope"),
    flag(kFrozen, "frozen", "Fail if the lockfile would change (CI mode)"),
};

constexpr CommandSpec kSpec{.name = "sync",
                            .about = "Install everything recorded in jov.lock",
                            .display_rank = 3,
                            .args = kArgs};

SyncArgs read_back(const Matches& m) {
  return SyncArgs{.group = m.text(kGroup), .scope = m.scope(kScopeArg), .frozen = m.flag(kFrozen)};
}

core::Result<void> run(const SyncArgs& args) {
  // A jov.lock that exists but cannot be read or parsed stops the run: only `jov lock` regenerates it.
  JOV_TRY(Project project, open_project(LockPolicy::Optional));
  JOV_TRY(Network network, open_network(project.config));
  core::SyncSelection selection{args.group, project.config.settings.auto_groups, scope_filter(args.scope)};
  // A sync stopped part-way leaves a record until a run finishes its work; one that changes nothing leaves none.
  UnfinishedWork work(sync_finisher(args));
  return work.carry_out("sync", [&] {
    return args.frozen ? sync_frozen(project, network, selection) : sync_normal(project, network, selection);
  });
}

}  // namespace

extern const CommandDef kSyncCommand;
constinit const CommandDef kSyncCommand = command_def<SyncArgs, read_back, run>(kSpec);

}  // namespace jov::cli

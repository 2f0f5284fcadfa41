// jov remove: takes one asset out of jov.toml and jov.lock, refreshes the machine-wide claims and removes what was
// installed; a plug-in installed through the host is uninstalled by the host's CLI.
#include <fmt/format.h>

#include "cli/command.hpp"
#include "cli/commands/change_output.hpp"
#include "cli/session.hpp"
#include "cli/ui/plugin_lines.hpp"
#include "cli/ui/progress.hpp"
#include "core/base/keep.hpp"
#include "core/host/installed_by_jov.hpp"
#include "core/host/installer.hpp"
#include "core/host/plugin_discovery.hpp"
#include "core/host/plugin_records.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"
#include "core/resolve/materialize.hpp"
#include "core/resolve/sync.hpp"

namespace jov::cli {

namespace {

const std::filesystem::path kProjectRoot = ".";

// Called once what the records describe is gone from the disk and the host's files: the claims file when this
// project's claims changed, then jov.lock, then jov.toml, whose entry is the last record to go. Stopped at any point,
// the records left still name the asset, so that a second remove (or a sync) finishes the job. Every document was
// read, checked and rendered before the command's first change.
core::Result<void> write_documents(const core::Manifest& manifest, const core::LockfileDocument& lock,
                                   const std::optional<core::GlobalLockfileDocument>& claims) {
  JOV_TRY_VOID(save_claims(claims));
  JOV_TRY_VOID(core::save_lockfile(kLockFile, lock));
  return core::write_manifest(kManifestFile, manifest);
}

core::Result<void> remove_delegated_plugin(const RemoveArgs& args, const core::Manifest& manifest) {
  // Everything the command reads or writes is read and checked before the host's CLI runs.
  // An unreadable jov.lock stops the command before it is replaced: only `jov lock` regenerates it.
  JOV_TRY(core::LockfileDocument lock, core::load_lockfile(kLockFile));
  JOV_TRY(const core::GlobalLockfileDocument claims, core::load_global_lockfile());
  core::remove_lock_records_named(lock.of(AssetKind::Plugin), args.name, core::Scope::Global);
  JOV_TRY_VOID(check_documents_render(manifest, lock));
  const core::ClaimKeys acted_on{{AssetKind::Plugin, args.name}};
  JOV_TRY(const std::optional<core::GlobalLockfileDocument> refreshed, claims_to_save(lock, claims, &acted_on));
  JOV_TRY(const std::vector<core::InstalledPlugin> installed, core::load_installed_plugins());

  core::PluginActionCounts counts;
  if (core::find_installed_plugin(installed, args.name) != nullptr) {
    JOV_TRY(const bool kept, keep_claimed_install(host_plugin_record(args.name), claims));
    if (!kept) {
      JOV_TRY_VOID(core::check_delegated_plugin_name(args.name));
      PluginProgressSteps steps(detect_progress_mode());
      JOV_TRY(counts, core::run_plugin_operations(
                          {core::new_uninstall_action(args.name, core::plugin_reference(installed, args.name))}, &steps));
    }
  } else {
    report_skipped_step(StepOperation::Remove, args.name);
  }
  JOV_TRY_VOID(write_documents(manifest, lock, refreshed));
  print_plugin_summary(counts);
  print_result_line(fmt::format("\u2713 removed plugin '{}' from global scope", shown_text(args.name)));
  return {};
}

constexpr ArgId kName{"name"};

constexpr ArgSpec kArgs[] = {
    positional(kName, "NAME", "Asset name to remove", true),
    JOV_KIND_FLAGS("kind"),
    scope_option("Scope to remove from"),
};

constexpr CommandSpec kSpec{.name = "remove",
                            .about = "Remove an asset",
                            .display_rank = 10,
                            .args = kArgs};

RemoveArgs read_back(const Matches& m) {
  return RemoveArgs{.name = m.text(kName).value_or(""), .kinds = m.kinds(), .scope = m.scope(kScopeArg)};
}

core::Result<void> check(const RemoveArgs& args) {
  JOV_TRY_VOID(kind_from_flags(args.kinds));
  return {};
}

core::Result<void> run(const RemoveArgs& args) {
  JOV_TRY(const AssetKind kind, kind_from_flags(args.kinds));
  std::optional<core::Scope> filter = args.scope;
  if (!filter && kind != AssetKind::Plugin) filter = core::Scope::Local;

  JOV_TRY(core::Manifest manifest, core::load_manifest(kManifestFile));
  std::optional<core::ManifestEntry> removed = core::remove_manifest_entry(manifest, kind, args.name, filter);
  if (!removed) {
    std::string reason = filter ? fmt::format("no {} named '{}' was found in {} scope", core::fmt_asset_kind(kind),
                                              args.name, core::fmt_scope(*filter))
                                : fmt::format("no {} named '{}' was found", core::fmt_asset_kind(kind), args.name);
    return core::fail(core::err::InvalidSource{args.name, std::move(reason)});
  }
  if (kind == AssetKind::Plugin && core::is_delegated_plugin_entry(*removed))
    return remove_delegated_plugin(args, manifest);

  const core::Scope target = removed->scope;
  JOV_TRY(core::LockfileDocument lock, core::load_lockfile(kLockFile));
  JOV_TRY(const core::GlobalLockfileDocument claims, core::load_global_lockfile());
  std::optional<core::LockfileRecord> located;
  if (const core::LockfileRecord* r = core::find_installed(lock, kind, args.name, target)) located = *r;
  core::remove_lock_records(lock, kind, args.name, target);
  // Every document is read, checked and rendered, and the uninstall checked, before the first write.
  JOV_TRY_VOID(check_documents_render(manifest, lock));
  const core::ClaimKeys acted_on{{kind, args.name}};
  JOV_TRY(const std::optional<core::GlobalLockfileDocument> refreshed, claims_to_save(lock, claims, &acted_on));
  if (located) JOV_TRY_VOID(check_release(*located, claims));
  // The install goes first, then its records. A global install that another project's claim names stays; only this
  // project's claim is released.
  if (located) {
    JOV_TRY(const bool kept, keep_claimed_install(*located, claims));
    if (!kept) {
      // The one judge, by the bytes on disk: what is not jov's stays where it stands, named.
      core::LockfileRecord jovs = *located;
      if (located->kind != AssetKind::Mcp) {
        JOV_TRY(const core::LockfileDocument before, core::load_lockfile(kLockFile));
        core::InstalledByJov judge;
        judge.add_local_records(before);
        judge.add_claims(claims);
        JOV_TRY(core::UnclaimedFiles split, core::split_unclaimed_files(*located, kProjectRoot, judge));
        for (const auto& [path, why] : split.left) core::report_kept_file(path, std::nullopt, why);
        jovs = std::move(split.record);
      }
      JOV_TRY_VOID(uninstall_record(jovs));
    }
  }
  JOV_TRY_VOID(write_documents(manifest, lock, refreshed));
  print_result_line(fmt::format("\u2713 removed {} '{}' from {} scope", core::fmt_asset_kind(kind),
                                shown_text(args.name), core::fmt_scope(target)));
  return {};
}

}  // namespace

extern const CommandDef kRemoveCommand;
constinit const CommandDef kRemoveCommand = command_def<RemoveArgs, read_back, run, check>(kSpec);

}  // namespace jov::cli

// jov reset: removes the managed assets of the project (the chosen kinds and scope), and with --hard also what
// lies unmanaged in the install locations.
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "cli/commands/change_output.hpp"
#include "cli/commands/take_back.hpp"
#include "cli/ui/paint.hpp"
#include "cli/ui/plugin_lines.hpp"
#include "cli/ui/progress.hpp"
#include "core/undo/change_note.hpp"
#include "cli/session.hpp"
#include "core/base/digest.hpp"
#include "core/base/paths.hpp"
#include "core/process/interrupt.hpp"
#include "core/host/installed_by_jov.hpp"
#include "core/host/installer.hpp"
#include "core/host/mcp_config.hpp"
#include "core/host/plugin_discovery.hpp"
#include "core/host/plugin_records.hpp"
#include "core/undo/set_aside.hpp"
#include "core/host/unmanaged_scan.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"
#include "core/resolve/materialize.hpp"
#include "core/resolve/reset.hpp"

namespace jov::cli {

namespace fs = std::filesystem;

namespace {

const fs::path kProjectRoot = ".";

// The paths a warning has named already.
using NamedPaths = std::set<std::string>;

// Tells each skipped path once, whatever number of removals met it (the files of one mount point, say), and none
// that a warning has named already.
core::SkippedPathReport skipped_once(NamedPaths named) {
  auto told = std::make_shared<NamedPaths>(std::move(named));
  return [told](const fs::path& path, std::string_view reason) {
    if (told->insert(path.native()).second) warn_skipped_path(path, reason);
  };
}

// A managed asset a file of which is, or lies below, a mount point under its install directory stays where it is,
// with its entry, its record and its claim: no removal crosses into another file system. Each is named in a
// warning; the others are what the reset removes.
core::Result<std::vector<core::LockfileRecord>> without_mounted_assets(std::vector<core::LockfileRecord> managed,
                                                                       const fs::path& host_dir, NamedPaths& named) {
  std::vector<core::LockfileRecord> removed;
  for (core::LockfileRecord& record : managed) {
    std::optional<fs::path> mount;
    if (record.scope == core::Scope::Local || !host_dir.empty()) {
      JOV_TRY(mount, core::record_mount_point(record, kProjectRoot, host_dir));
    }
    if (mount) {
      print_warning(fmt::format("kept the {} '{}': {} is a mount point, and no removal crosses into another file "
                                "system; it stays in {} and {}",
                                core::fmt_asset_kind(record.kind), shown_text(record.name),
                                shown_text(core::to_portable_path_string(*mount)), kManifestFile, kLockFile));
      named.insert(mount->native());
      continue;
    }
    removed.push_back(std::move(record));
  }
  return removed;
}

std::string install_label(const core::UnmanagedInstall& install) {
  if (install.entry_type == "directory")
    return fmt::format("{} (directory, {} file(s))", install.path, install.file_count);
  if (install.entry_type == "bundle")
    return fmt::format("{} (bundle directory, {} file(s))", install.path, install.file_count);
  return install.path;
}

// The unmanaged installs of each host plug-in, by the plug-in's reference in byte order; within a plug-in in
// list order.
std::map<std::string, std::vector<const core::UnmanagedInstall*>> installs_by_plugin(
    const std::vector<core::UnmanagedInstall>& installs) {
  std::map<std::string, std::vector<const core::UnmanagedInstall*>> by_plugin;
  for (const auto& install : installs)
    if (auto name = core::plugin_name_of_install_entry(install)) by_plugin[*name].push_back(&install);
  return by_plugin;
}

// The root an unmanaged install that is not a host plug-in is removed within, when it is there and its removal
// is allowed; MCP servers are taken out of their file, which stays.
core::Result<std::optional<core::RemovalRoot>> unmanaged_removal_root(const core::UnmanagedInstall& install,
                                                                      const fs::path& host_dir,
                                                                      const core::SkippedPathReport& skipped) {
  std::error_code ec;
  (void)fs::status(install.full_path, ec);
  if (ec || install.asset_kind == AssetKind::Mcp) return std::nullopt;
  JOV_TRY(const std::optional<core::RemovalRoot> root,
          core::install_removal_root(install, kProjectRoot, host_dir, skipped));
  if (!root) return std::nullopt;
  JOV_TRY(const bool allowed, core::removal_allowed(install.full_path, *root, skipped));
  if (!allowed) return std::nullopt;
  return root;
}

// Whether the reset takes an unmanaged install that is not a host plug-in, as remove_unmanaged_installs decides: an
// MCP server that its file still holds, or a path with a root it may be removed within (not a mount point, say) of
// which something goes; where something inside a directory stays (a mount point), its file count becomes what goes.
core::Result<bool> plan_unmanaged_install(core::UnmanagedInstall& install, const fs::path& host_dir,
                                          const core::SkippedPathReport& skipped) {
  if (install.asset_kind == AssetKind::Mcp) {
    std::error_code ec;
    (void)fs::status(install.full_path, ec);
    return !ec && install.config_key.has_value();
  }
  JOV_TRY(const std::optional<core::RemovalRoot> root, unmanaged_removal_root(install, host_dir, skipped));
  if (!root) return false;
  JOV_TRY(const std::optional<core::PlannedRemoval> removed, core::planned_removal(install.full_path, *root, skipped));
  if (!removed) return false;
  if (!removed->whole && (install.entry_type == "directory" || install.entry_type == "bundle"))
    install.file_count = removed->files;
  return true;
}

// What the plan shows: the unmanaged installs the reset takes (one it would skip, a mount point say, is warned about
// as the reset itself does, and left out), and below each, for a host plug-in, every path the reset removes should
// the host no longer know it (listed under the plug-in's first install).
core::Result<std::pair<std::vector<core::UnmanagedInstall>, std::vector<std::vector<fs::path>>>> planned_removals(
    std::vector<core::UnmanagedInstall> installs, const fs::path& host_dir, NamedPaths named) {
  std::vector<std::vector<fs::path>> paths(installs.size());
  const core::SkippedPathReport skipped = skipped_once(std::move(named));
  for (const auto& [identity, group] : installs_by_plugin(installs)) {
    JOV_TRY(const std::vector<core::LeftoverPath> leftovers,
            core::plugin_leftover_paths(identity, group, kProjectRoot, host_dir, skipped));
    auto& slot = paths[static_cast<size_t>(group.front() - installs.data())];
    for (const core::LeftoverPath& leftover : leftovers) slot.push_back(leftover.path);
  }
  std::pair<std::vector<core::UnmanagedInstall>, std::vector<std::vector<fs::path>>> planned;
  for (size_t n = 0; n < installs.size(); ++n) {
    if (!core::plugin_name_of_install_entry(installs[n])) {
      JOV_TRY(const bool removed, plan_unmanaged_install(installs[n], host_dir, skipped));
      if (!removed) continue;
    }
    planned.first.push_back(std::move(installs[n]));
    planned.second.push_back(std::move(paths[n]));
  }
  return planned;
}

}  // namespace

void print_reset_plan(const std::vector<core::LockfileRecord>& records, bool hard,
                      const std::vector<core::UnmanagedInstall>& installs,
                      const std::vector<std::vector<fs::path>>& paths) {
  std::string out = paint("Reset plan:", "1;36") + "\n";
  out += fmt::format("  managed assets: {}\n", paint_count(records.size()));
  if (hard) out += fmt::format("  unmanaged installs: {}\n", paint_count(installs.size()));
  else out += "  unmanaged installs: skipped (pass --hard to scan)\n";
  if (!records.empty()) {
    out += "\nManaged assets to remove:\n";
    for (const auto& r : records)
      out += fmt::format("  {} [{}] {}\n", core::fmt_asset_kind(r.kind), core::fmt_scope(r.scope),
                         shown_text(r.name));
  }
  if (!installs.empty()) {
    out += "\nUnmanaged installs to remove:\n";
    for (size_t n = 0; n < installs.size(); ++n) {
      const core::UnmanagedInstall& i = installs[n];
      out += fmt::format("  {} [{}] {}\n", i.kind, i.scope, shown_text(install_label(i)));
      if (n < paths.size())
        for (const fs::path& path : paths[n])
          out += fmt::format("    {}\n", shown_text(core::to_portable_path_string(path)));
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

namespace {

// Step by step as the plan says: files and MCP entries of the managed records, the host's plug-ins, then with
// --hard the unmanaged plug-ins and installs; the documents are written last.
class Reset {
 public:
  Reset(const ResetArgs& args, core::Manifest manifest, core::LockfileDocument lock, core::GlobalLockfileDocument claims,
        std::vector<core::LockfileRecord> managed, std::vector<core::UnmanagedInstall> unmanaged, fs::path host_dir,
        NamedPaths named)
      : args_(args),
        manifest_(std::move(manifest)),
        lock_(std::move(lock)),
        claims_(std::move(claims)),
        managed_(std::move(managed)),
        unmanaged_(std::move(unmanaged)),
        host_dir_(std::move(host_dir)),
        skipped_(skipped_once(std::move(named))) {
    // What is jov's to remove: what jov.lock (its local records, as the reset found it) and this machine's record of
    // what jov installed name with the bytes on disk, and in global scope what the claims file names, never a
    // project's global records. Anything else stays where it stands, named.
    judge_.add_local_records(lock_);
    judge_.add_claims(claims_);
  }

  // The reset joins the undo log as remove does: its log (jov.toml's, the MCP files' and the claims' texts before,
  // what it moves aside, each line on the disk before its step) comes first; what it removes of the install
  // directories is moved aside, not deleted, and jov.lock's write is the commit point. Stopped before it, by an
  // error, a signal or a kill, everything goes back as it stood (by this run, or by the next changing run after a
  // kill); once jov.lock records the reset, what was set aside is dropped. The host's uninstalls, which jov can't
  // undo, come before the commit point.
  core::Result<void> run() {
    for (const auto& r : managed_)
      (void)core::remove_manifest_entry(manifest_, r.kind, r.name, core::reset_effective_scope(r));
    const core::ResetTargets targets = core::split_reset_targets(managed_);
    JOV_TRY_VOID(check_before_changes(targets));
    JOV_TRY(const DocumentBefore manifest_before, document_before(kManifestFile));
    JOV_TRY(const DocumentBefore lock_before, document_before(kLockFile));
    JOV_TRY(const std::string lock_text, core::render_lockfile(remaining_lock()));
    JOV_TRY(const std::optional<core::GlobalLockfileDocument> claims, released_claims());
    // Every document the reset may write, to be put back as it stood.
    JOV_TRY(std::vector<core::McpConfigBefore> documents, mcp_configs_before(AssetKind::Mcp));
    if (claims) {
      JOV_TRY(const fs::path path, core::global_lockfile_path());
      JOV_TRY(const std::string text, core::render_global_lockfile(*claims));
      core::McpConfigBefore before{path, {}, fs::exists(path.parent_path()), core::sha256_hex(text)};
      JOV_TRY(before.bytes, core::read_document_text(path));
      documents.push_back(std::move(before));
    }

    core::UndoLog undo;
    core::SetAside aside(lock_before.at, lock_before.text);
    aside.names_change("reset");
    auto change = [&]() -> core::Result<void> {
      JOV_TRY_VOID(begin_change_log(aside, manifest_before, manifest_, documents, nullptr, false, {}));
      JOV_TRY_VOID(core::before_change());
      for (const core::LockfileRecord* record : targets.disk_targets) JOV_TRY_VOID(remove_from_disk(*record, aside));
      JOV_TRY_VOID(remove_delegated_plugins(targets.delegated_plugins));
      if (args_.hard) {
        JOV_TRY_VOID(remove_unmanaged_plugins());
        JOV_TRY_VOID(remove_unmanaged_installs(aside));
      }
      // jov.toml, then the claims, then jov.lock, whose write makes the reset stand.
      JOV_TRY_VOID(core::write_manifest(kManifestFile, manifest_));
      JOV_TRY_VOID(save_claims(claims));
      JOV_TRY_VOID(core::interrupt::check());
      JOV_TRY_VOID(aside.commit(lock_text));
      return core::save_lockfile_text(kLockFile, lock_text);
    };
    JOV_TRY_VOID(carry_out(undo, aside, "reset", "the reset", change));
    std::string line = fmt::format("{} reset removed {} managed asset(s)", paint_green("\u2713"),
                                   paint_count(managed_.size()));
    if (args_.hard) line += fmt::format(" and {} unmanaged install(s)", paint_count(unmanaged_removed_));
    print_result_line(line);
    return {};
  }

 private:

  // Every document the reset reads or changes is read and checked, and what it writes rendered, before its first
  // change.
  core::Result<void> check_before_changes(const core::ResetTargets& targets) {
    JOV_TRY_VOID(check_documents_render(manifest_, remaining_lock()));
    JOV_TRY(const std::optional<core::GlobalLockfileDocument> claims, released_claims());
    if (claims) JOV_TRY_VOID(core::render_global_lockfile(*claims));
    for (const core::LockfileRecord* record : targets.disk_targets)
      if (record->kind == AssetKind::Mcp)
        JOV_TRY_VOID(core::check_mcp_config(record->scope, kProjectRoot, core::McpConfigUse::Remove));
    // The host never lists a plug-in whose name is not one plain path component: such a record is skipped.
    if (targets.delegated_plugins.empty()) return {};
    JOV_TRY(installed_, core::load_installed_plugins());
    return {};
  }

  core::LockfileDocument remaining_lock() const {
    core::LockfileDocument lock = lock_;
    for (const auto& r : managed_) core::remove_lock_records(lock, r.kind, r.name, r.scope);
    return lock;
  }

  // The claims without this project's claims on the global assets the reset removes; none when it removes no
  // global asset.
  core::Result<std::optional<core::GlobalLockfileDocument>> released_claims() const {
    const bool any_global = std::any_of(managed_.begin(), managed_.end(),
                                        [](const core::LockfileRecord& r) { return r.scope == core::Scope::Global; });
    if (!any_global) return std::optional<core::GlobalLockfileDocument>{};
    JOV_TRY(const std::string id, core::project_claim_id(kProjectRoot));
    core::GlobalLockfileDocument claims = claims_;
    core::release_reset_claims(claims.claims, id, managed_);
    return std::optional<core::GlobalLockfileDocument>(std::move(claims));
  }

  core::Result<void> remove_from_disk(const core::LockfileRecord& record, core::SetAside& aside) {
    // A global install that another project's claim names stays; only this project's claim is released.
    JOV_TRY(const bool kept, keep_claimed_install(record, claims_));
    if (kept) return {};
    JOV_TRY(const bool removable, core::record_files_removable(record, kProjectRoot, host_dir_, skipped_));
    if (!removable) return {};
    // A server that no record of jov's names (a global one that only a cloned jov.lock names) stays where it is.
    if (record.kind == AssetKind::Mcp && !judge_.has_record(AssetKind::Mcp, record.scope, record.name)) {
      print_warning(fmt::format("left the {} MCP server '{}' in place: jov did not put it there",
                                core::fmt_scope(record.scope), shown_text(record.name)));
      return {};
    }
    // Through the one door and its judge: what is not jov's (an edit, a user's own file) stays where it stands; a
    // workflow's compiled companions go with it, those the judge does not vouch for to the kept place.
    return core::set_aside_install(record, kProjectRoot, aside, judge_);
  }

  core::Result<void> remove_delegated_plugins(const std::vector<const core::LockfileRecord*>& plugins) {
    if (plugins.empty()) return {};
    const std::vector<core::InstalledPlugin>& installed = installed_;
    std::vector<core::PluginAction> actions;
    for (const core::LockfileRecord* record : plugins) {
      if (core::find_installed_plugin(installed, record->name) != nullptr) {
        JOV_TRY(const bool kept, keep_claimed_install(host_plugin_record(record->name), claims_));
        if (!kept)
          actions.push_back(core::new_uninstall_action(record->name, core::plugin_reference(installed, record->name)));
      } else
        report_skipped_step(StepOperation::Remove, record->name);
    }
    if (actions.empty()) return {};
    PluginProgressSteps steps(detect_progress_mode());
    JOV_TRY(const core::PluginActionCounts counts, core::run_plugin_operations(std::move(actions), &steps));
    print_plugin_summary(counts);
    return {};
  }

  core::Result<void> remove_unmanaged_plugins() {
    const auto by_plugin = installs_by_plugin(unmanaged_);
    if (by_plugin.empty()) return {};
    core::PluginActionCounts counts;
    PluginProgressSteps steps(detect_progress_mode());
    for (const auto& [identity, installs] : by_plugin) {
      const std::string label = identity.substr(0, identity.find('@'));
      auto ran = core::run_plugin_operations({core::new_uninstall_action(label, identity)}, &steps);
      if (ran) {
        counts.removed += ran->removed;
        unmanaged_removed_ += installs.size();
        continue;
      }
      if (!core::is_not_installed_error(ran.error())) return std::unexpected(std::move(ran.error()));
      JOV_TRY(const bool removed,
              core::remove_plugin_leftovers(identity, installs, kProjectRoot, host_dir_, skipped_));
      // The host may report one plug-in under two identities, so that the first uninstall took both: nothing is
      // left of the second, and the reset goes on.
      if (removed) {
        ++counts.removed;
        unmanaged_removed_ += installs.size();
      } else
        print_warning(fmt::format("plugin '{}' is not installed and left nothing to remove", identity));
    }
    print_plugin_summary(counts);
    return {};
  }

  core::Result<void> remove_unmanaged_installs(core::SetAside& aside) {
    for (const auto& install : unmanaged_) {
      if (core::plugin_name_of_install_entry(install)) continue;
      if (install.asset_kind == AssetKind::Mcp) {
        std::error_code ec;
        (void)fs::status(install.full_path, ec);
        if (!ec && install.config_key) {
          JOV_TRY_VOID(core::remove_mcp_server(*install.config_key, install.asset_scope, kProjectRoot));
          ++unmanaged_removed_;
        }
        continue;
      }
      JOV_TRY(const std::optional<core::RemovalRoot> root, unmanaged_removal_root(install, host_dir_, skipped_));
      if (!root) continue;
      // Set aside, not deleted: put back if the reset does not stand, dropped (with the directories it empties)
      // once it does.
      JOV_TRY(const core::Removal removed, core::set_aside_confined(install.full_path, *root, skipped_, aside));
      if (removed != core::Removal::Removed) continue;
      ++unmanaged_removed_;
      JOV_TRY(const core::AnchoredDir kind_dir,
              core::asset_target_anchor(install.asset_kind, install.asset_scope, kProjectRoot));
      for (size_t depth = kind_dir.dirs.size(); depth > 0; --depth)
        aside.prune_on_drop(kind_dir.anchor, std::vector<std::string>(kind_dir.dirs.begin(),
                                                                      kind_dir.dirs.begin() + static_cast<long>(depth)));
    }
    return {};
  }

  const ResetArgs& args_;
  core::Manifest manifest_;
  core::LockfileDocument lock_;
  core::GlobalLockfileDocument claims_;
  std::vector<core::LockfileRecord> managed_;
  std::vector<core::UnmanagedInstall> unmanaged_;
  fs::path host_dir_;
  std::vector<core::InstalledPlugin> installed_;
  core::SkippedPathReport skipped_;
  core::InstalledByJov judge_;
  size_t unmanaged_removed_ = 0;  // the unmanaged installs of which something was removed, or that the host uninstalled
};

constexpr ArgId kDryRun{"dry_run"};
constexpr ArgId kHard{"hard"};
constexpr ArgId kForce{"force"};

constexpr ArgSpec kArgs[] = {
    JOV_KIND_FLAGS("kind"),
    scope_option("Restrict reset to one scope"),
    flag(kDryRun, "dry-run", "Show what would be removed without changing files"),
    flag(kHard, "hard", "Also remove unmanaged files found in install roots"),
    flag(kForce, "force", "Skip confirmation guard"),
};

constexpr CommandSpec kSpec{.name = "reset",
                            .about = "Reset installed assets and/or manifest state",
                            .display_rank = 31,
                            .args = kArgs};

ResetArgs read_back(const Matches& m) {
  return ResetArgs{.kinds = m.kinds(),
                   .scope = m.scope(kScopeArg),
                   .dry_run = m.flag(kDryRun),
                   .hard = m.flag(kHard),
                   .force = m.flag(kForce)};
}

core::Result<void> run(const ResetArgs& args) {
  const std::vector<AssetKind> kinds = selected_kinds(args.kinds);
  JOV_TRY(core::Manifest manifest, core::load_manifest(kManifestFile));
  JOV_TRY(core::LockfileDocument lock, core::load_lockfile(kLockFile));
  JOV_TRY(core::GlobalLockfileDocument claims, core::load_global_lockfile());
  std::vector<core::LockfileRecord> managed =
      core::collect_filtered_lock_records(core::lockfile_records(lock), kinds, args.scope);
  std::vector<core::UnmanagedInstall> unmanaged;
  if (args.hard) {
    JOV_TRY(unmanaged, core::collect_unmanaged_installs(lock, claims.claims, kProjectRoot, kinds, args.scope));
    // An aside directory that a run's record names holds what that run set aside, maybe a user's only copy: no
    // sweep takes it.
    std::erase_if(unmanaged, [](const core::UnmanagedInstall& install) {
      const fs::path& path = install.full_path;
      return core::names_recorded_aside((path.has_filename() ? path : path.parent_path()).filename().string());
    });
  }
  if (args.dry_run) {
    // The plan needs no home directory unless it looks at global installs.
    const auto global_plugins = core::asset_target_dir(AssetKind::Plugin, core::Scope::Global, kProjectRoot);
    if (!global_plugins && args.hard) return std::unexpected(global_plugins.error());
    const fs::path plugin_dir = global_plugins ? *global_plugins : fs::path();
    NamedPaths named;
    JOV_TRY(managed, without_mounted_assets(std::move(managed), plugin_dir.parent_path(), named));
    std::vector<std::vector<fs::path>> paths;
    if (args.hard && plugin_dir.has_parent_path()) {
      JOV_TRY(std::tie(unmanaged, paths), planned_removals(std::move(unmanaged), plugin_dir.parent_path(),
                                                           std::move(named)));
    }
    print_reset_plan(managed, args.hard, unmanaged, paths);
    return {};
  }
  // Without --force there is nothing to do. The documents were read and the install roots scanned first, so that
  // what is wrong with them is what the user hears; no lock is held for such a run (see command_locks), and nothing
  // has been written.
  if (!args.force)
    return core::fail(
        core::err::InvalidConfig{"reset", "reset is destructive; pass --dry-run to inspect or --force to execute"});
  JOV_TRY(const fs::path plugin_dir, core::asset_target_dir(AssetKind::Plugin, core::Scope::Global, kProjectRoot));
  const fs::path parent = plugin_dir.parent_path();
  JOV_TRY(fs::path host_dir, core::path_or_tmp(parent.empty() ? std::nullopt : std::optional<fs::path>(parent)));
  NamedPaths named;
  JOV_TRY(managed, without_mounted_assets(std::move(managed), host_dir, named));
  Reset reset(args, std::move(manifest), std::move(lock), std::move(claims), std::move(managed), std::move(unmanaged),
              std::move(host_dir), std::move(named));
  return reset.run();
}

}  // namespace

extern const CommandDef kResetCommand;
constinit const CommandDef kResetCommand = command_def<ResetArgs, read_back, run>(kSpec);

}  // namespace jov::cli

// jov promote / jov demote: move one asset between the local and the global scope.
#include "cli/commands/move_scope.hpp"

#include <fmt/format.h>

#include "cli/commands/change_output.hpp"
#include "cli/commands/take_back.hpp"
#include "cli/session.hpp"
#include "cli/settle.hpp"
#include "cli/ui/paint.hpp"
#include "cli/ui/progress.hpp"
#include "core/undo/set_aside.hpp"
#include "core/undo/undo.hpp"
#include "core/host/installer.hpp"
#include "core/host/mcp_config.hpp"
#include "core/host/plugin_records.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"
#include "core/resolve/move_scope.hpp"
#include "core/resolve/project.hpp"
#include "core/resolve/sync.hpp"

namespace jov::cli {

namespace {

const std::filesystem::path kProjectRoot = ".";

Scope other_scope(Scope scope) { return scope == Scope::Global ? Scope::Local : Scope::Global; }

void print_already(AssetKind kind, const std::string& name, Scope scope) {
  print_result_line(fmt::format("{} {} '{}' is already installed in {} scope", paint_green("\u2713"),
                                core::fmt_asset_kind(kind), paint(shown_text(name), "1"), scope_label(scope)));
}

// The name a failed move's warnings give it.
const char* move_word(Scope target) { return target == Scope::Global ? "promote" : "demote"; }

// What the line that ends a run stopped by a signal calls a move that stands.
const char* move_change(Scope target) {
  return target == Scope::Global ? "the move to global scope" : "the move to local scope";
}

// The directories of an install whose files were just set aside, removed when that left them empty, deepest first:
// killed once jov.lock records the move, the old scope keeps nothing of the asset. A put-back makes them again.
void prune_set_aside(const std::vector<core::AnchoredPath>& files) {
  std::vector<core::AnchoredDir> dirs;
  dirs.reserve(files.size());
  for (const core::AnchoredPath& file : files) dirs.push_back(core::AnchoredDir{file.anchor, file.dirs});
  for (const core::CoreError& error : core::prune_empty_dirs(std::move(dirs), core::PruneUp::ToAnchor))
    print_warning(error.message());
}

// A plug-in installed through the host lives in global scope only: promote records that scope, demote is refused.
core::Result<void> move_delegated_plugin(core::Manifest& manifest, core::ManifestEntry& entry, const std::string& name,
                                         Scope target) {
  if (target == Scope::Local)
    return core::fail(core::err::InvalidConfig{
        "scope", fmt::format("delegated plugin '{}' is installed through `vestrel plugin install` and can only use "
                             "global scope",
                             name)});
  const bool was_global = entry.scope == Scope::Global;
  entry.scope = Scope::Global;
  JOV_TRY(core::LockfileDocument lock, core::load_lockfile(kLockFile));
  std::string records_before = change_digest(lock, AssetKind::Plugin, name);
  const bool changed = core::normalize_delegated_plugin_scope(lock, name);
  if (was_global && !changed) {
    print_already(AssetKind::Plugin, name, Scope::Global);
    return {};
  }
  JOV_TRY(const core::GlobalLockfileDocument claims, core::load_global_lockfile());
  JOV_TRY_VOID(check_documents_render(manifest, lock));
  const core::ClaimKeys acted_on{{AssetKind::Plugin, name}};
  JOV_TRY(const std::optional<core::GlobalLockfileDocument> refreshed, claims_to_save(lock, claims, &acted_on));
  JOV_TRY(const DocumentBefore manifest_before, document_before(kManifestFile));
  JOV_TRY(const DocumentBefore lock_before, document_before(kLockFile));

  // Only documents change; a failure (an error, or a signal) writes back each one as it stood, jov.lock first.
  core::UndoLog undo;
  core::SetAside aside(lock_before.at, lock_before.text, change_key(AssetKind::Plugin, name),
                       std::move(records_before));
  aside.names_change(move_word(Scope::Global));
  auto change = [&]() -> core::Result<void> {
    JOV_TRY_VOID(begin_change_log(aside, manifest_before, manifest, {}, nullptr, false, {}));
    JOV_TRY_VOID(core::write_manifest(kManifestFile, manifest));
    JOV_TRY_VOID(write_lock(lock, aside, AssetKind::Plugin, name, refreshed.has_value()));
    return write_claims(refreshed, aside);
  };
  auto finish = [&]() -> core::Result<bool> {
    JOV_TRY_VOID(write_claims(refreshed, aside));
    return true;
  };
  JOV_TRY_VOID(carry_out(undo, aside, move_word(target), move_change(target), change, finish));
  print_result_line(fmt::format("{} normalized delegated plugin '{}' to {} scope", paint_green("\u2713"),
                                paint(shown_text(name), "1"), scope_label(Scope::Global)));
  return {};
}

core::Result<void> move_resolved_asset(const std::string& name, AssetKind kind, Scope target) {
  // Opened again as a whole: the settings, the client and jov.lock (which must be readable) come with it.
  JOV_TRY(Project project, open_project(LockPolicy::Optional));
  core::ManifestEntry* entry = core::find_manifest_entry_scoped(project.manifest, kind, name, std::nullopt);
  if (entry == nullptr)
    return core::fail(core::err::InvalidSource{
        name, fmt::format("no {} named '{}' found in {}", core::fmt_asset_kind(kind), name, kManifestFile)});
  // A move that was stopped after jov.toml was written finishes from the scope jov.lock still records.
  const Scope old_scope = entry->scope != target ? entry->scope : other_scope(target);
  entry->scope = target;
  JOV_TRY(Network network, open_network(project.config));
  JOV_TRY(const core::GlobalLockfileDocument claims, core::load_global_lockfile());

  std::optional<core::LockfileRecord> old;
  if (const auto* r = core::find_installed(project.lock, kind, name, old_scope)) old = *r;

  // The loaded jov.lock is the previous document, so that the other assets keep their revisions and ownership;
  // plug-ins installed through the host are not resolved here, their records are carried over.
  const core::ResolveContext context = network.resolve_context(project);
  JOV_TRY(core::LockfileDocument resolved,
          core::resolve_project(core::without_delegated_plugin_entries(project.manifest), project.lock, context));
  core::drop_delegated_plugin_records(resolved.of(AssetKind::Plugin),
                                      core::carried_delegated_records(project.manifest, project.lock));

  const core::LockfileRecord* record = core::find_installed(resolved, kind, name, target);
  if (record == nullptr)
    return core::fail(core::err::InvalidSource{
        name, fmt::format("resolved {} '{}' was not present in the generated lockfile", core::fmt_asset_kind(kind),
                          name)});
  // Only the moved asset is checked against the claims and only its claim changes: another global asset whose
  // claim another project has taken over is that project's business, not this move's.
  const core::ClaimKeys acted_on{{kind, name}};
  if (target == Scope::Global)
    JOV_TRY_VOID(core::check_global_install_conflicts(resolved, claims, kProjectRoot, &acted_on));
  // Every document the move reads or changes is read and checked, what it writes rendered, and the asset fetched
  // for its new scope, before the first change.
  JOV_TRY_VOID(check_documents_render(project.manifest, resolved));
  JOV_TRY(const std::optional<core::GlobalLockfileDocument> refreshed, claims_to_save(resolved, claims, &acted_on));
  if (kind == AssetKind::Mcp) JOV_TRY_VOID(core::check_mcp_config(target, kProjectRoot, core::McpConfigUse::Install));
  if (old) JOV_TRY_VOID(check_release(*old, claims));
  std::vector<core::AnchoredPath> old_files;
  if (old && kind != AssetKind::Mcp) {
    JOV_TRY(old_files, core::uninstall_targets(*old, kProjectRoot));
  }
  JOV_TRY(const core::ResolvedAsset asset, core::resolve_locked_record(*record, context));
  JOV_TRY(const core::InstallAdditions added, core::scan_materialize_target(asset, kProjectRoot, false));
  JOV_TRY(const DocumentBefore manifest_before, document_before(kManifestFile));
  JOV_TRY(const DocumentBefore lock_before, document_before(kLockFile));
  // The MCP configuration files the move changes, in both scopes, to be put back byte for byte.
  JOV_TRY(std::vector<core::McpConfigBefore> mcp_before, mcp_configs_before(kind));
  if (kind == AssetKind::Mcp) {
    std::optional<Scope> out_of;
    if (old) {
      JOV_TRY(const std::optional<std::string> other, core::claimant_keeping_install(claims, *old, kProjectRoot));
      if (!other) out_of = old->scope;
    }
    JOV_TRY_VOID(expect_mcp_writes(mcp_before, name, target, &asset, out_of));
  }

  // jov.toml first: killed at any later point, the entry's new scope differs from what jov.lock records, which
  // `status` shows and the next move or sync finishes. Then the old install is moved aside and the directories it
  // emptied go (a global install that another project's claim names stays), the new one is made (what stands at
  // its paths moved aside too), and jov.lock and the claims record it; what was set aside is dropped only once the
  // documents stand. A move that fails (an error, or a signal) takes away what it installed, puts back what it set
  // aside and writes the documents back as they were, jov.lock first: the move is done, or not done, in one scope.
  core::UndoLog undo;
  const core::InstalledByJov judge = installed_by_jov(project.lock, claims);
  core::SetAside aside(lock_before.at, lock_before.text, change_key(kind, name),
                       change_digest(project.lock, kind, name));
  aside.names_change(move_word(target));
  auto change = [&]() -> core::Result<void> {
    JOV_TRY_VOID(begin_change_log(aside, manifest_before, project.manifest, mcp_before, &asset, false, added));
    JOV_TRY_VOID(core::write_manifest(kManifestFile, project.manifest));
    if (old) {
      JOV_TRY(const bool kept, keep_claimed_install(*old, claims));
      if (!kept) {
        JOV_TRY_VOID(core::set_aside_install(*old, kProjectRoot, aside, judge));
        prune_set_aside(old_files);
      }
    }
    JOV_TRY_VOID(core::materialize_asset(asset, kProjectRoot, false, &aside, judge));
    JOV_TRY_VOID(write_lock(resolved, aside, kind, name, refreshed.has_value()));
    return write_claims(refreshed, aside);
  };
  auto finish = [&]() -> core::Result<bool> {
    JOV_TRY_VOID(write_claims(refreshed, aside));
    return true;
  };
  JOV_TRY_VOID(carry_out(undo, aside, move_word(target), move_change(target), change, finish));
  print_result_line(fmt::format("{} moved {} '{}' from {} to {} scope", paint_green("\u2713"),
                                core::fmt_asset_kind(kind), paint(shown_text(name), "1"), scope_label(old_scope),
                                scope_label(target)));
  return {};
}

}  // namespace

MoveScopeFields read_move_scope_fields(const Matches& m) {
  return MoveScopeFields{.name = m.text(kMoveScopeName).value_or(""), .kinds = m.kinds()};
}

core::Result<void> move_asset_scope(const MoveScopeFields& fields, Scope target) {
  JOV_TRY(const AssetKind kind, kind_from_flags(fields.kinds));
  JOV_TRY(core::Manifest manifest, core::load_manifest(kManifestFile));
  core::ManifestEntry* entry = core::find_manifest_entry_scoped(manifest, kind, fields.name, std::nullopt);
  if (entry == nullptr)
    return core::fail(core::err::InvalidSource{
        fields.name, fmt::format("no {} named '{}' found in {}", core::fmt_asset_kind(kind), fields.name,
                                 kManifestFile)});
  if (kind == AssetKind::Plugin && core::is_delegated_plugin_entry(*entry))
    return move_delegated_plugin(manifest, *entry, fields.name, target);
  if (entry->scope == target) {
    // Already declared there: done, unless an earlier move stopped part-way and jov.lock still records the asset
    // in the other scope, or not at all.
    JOV_TRY(const core::LockfileDocument lock, core::load_lockfile(kLockFile));
    if (core::find_installed(lock, kind, fields.name, target) != nullptr &&
        core::find_installed(lock, kind, fields.name, other_scope(target)) == nullptr) {
      // A move stopped just before its claims were written: this asset's claim is written or released now.
      JOV_TRY(const core::GlobalLockfileDocument claims, core::load_global_lockfile());
      const core::ClaimKeys acted_on{{kind, fields.name}};
      JOV_TRY(const std::optional<core::GlobalLockfileDocument> refreshed, claims_to_save(lock, claims, &acted_on));
      JOV_TRY_VOID(save_claims(refreshed));
      print_already(kind, fields.name, target);
      return {};
    }
  }
  return move_resolved_asset(fields.name, kind, target);
}

}  // namespace jov::cli

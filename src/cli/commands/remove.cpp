// jov remove: takes one asset out of jov.toml and jov.lock, refreshes the machine-wide claims and removes what was
// installed; a plug-in installed through the host is uninstalled by the host's CLI. It happens whole or not at all.
#include <fmt/format.h>

#include "cli/command.hpp"
#include "cli/commands/change_output.hpp"
#include "cli/commands/take_back.hpp"
#include "cli/session.hpp"
#include "cli/settle.hpp"
#include "cli/ui/plugin_lines.hpp"
#include "cli/ui/progress.hpp"
#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "core/undo/keep.hpp"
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

// The removal joins the undo log as add, promote and demote do, and as a rollback journal runs: the log (jov.toml's
// and the MCP files' texts before, what is moved aside, each line on the disk before its step) comes first; jov.toml
// is written, the install is moved aside (what is not jov's is left where it stands, named), and jov.lock's write is
// the commit point. Stopped before it, by an error, a signal or a kill, everything goes back as it stood (by this
// run, or by the next changing run after a kill); once jov.lock records the removal, what is left (the drop of what
// was set aside) is finished, never taken back. The claims are written before jov.lock, as a document of the log.
// The log names each file moved, not its bytes: a move aside is a rename. The host's uninstall of its plug-in is a
// step jov can't undo: it is the last one before jov.lock, so that the host's refusal takes the removal back whole.

const char* const kRemoveStands = "the removal";

// The claims file as a document of the removal's log, when the removal changes it: written before jov.lock, so that
// a removal that can't write it (a full home directory) is taken back whole and the same command finishes it later.
core::Result<std::optional<core::McpConfigBefore>> claims_document_before(
    const std::optional<core::GlobalLockfileDocument>& refreshed) {
  if (!refreshed) return std::optional<core::McpConfigBefore>();
  JOV_TRY(const std::filesystem::path path, core::global_lockfile_path());
  JOV_TRY(const std::string text, core::render_global_lockfile(*refreshed));
  core::McpConfigBefore before{path, {}, std::filesystem::exists(path.parent_path()), core::sha256_hex(text)};
  JOV_TRY(before.bytes, core::read_document_text(path));
  return std::optional<core::McpConfigBefore>(std::move(before));
}

core::Result<void> remove_delegated_plugin(const RemoveArgs& args, const core::Manifest& manifest) {
  // Everything the command reads or writes is read and checked before the first change.
  // An unreadable jov.lock stops the command before it is replaced: only `jov lock` regenerates it.
  JOV_TRY(core::LockfileDocument lock, core::load_lockfile(kLockFile));
  const std::string records_before = change_digest(lock, AssetKind::Plugin, args.name);
  JOV_TRY(const core::GlobalLockfileDocument claims, core::load_global_lockfile());
  core::remove_lock_records_named(lock.of(AssetKind::Plugin), args.name, core::Scope::Global);
  JOV_TRY_VOID(check_documents_render(manifest, lock));
  const core::ClaimKeys acted_on{{AssetKind::Plugin, args.name}};
  JOV_TRY(const std::optional<core::GlobalLockfileDocument> refreshed, claims_to_save(lock, claims, &acted_on));
  JOV_TRY(const std::vector<core::InstalledPlugin> installed, core::load_installed_plugins());
  std::optional<std::string> reference;
  if (core::find_installed_plugin(installed, args.name) != nullptr) {
    JOV_TRY(const bool kept, keep_claimed_install(host_plugin_record(args.name), claims));
    if (!kept) {
      JOV_TRY_VOID(core::check_delegated_plugin_name(args.name));
      reference = core::plugin_reference(installed, args.name);
    }
  } else {
    report_skipped_step(StepOperation::Remove, args.name);
  }
  JOV_TRY(const DocumentBefore manifest_before, document_before(kManifestFile));
  JOV_TRY(const DocumentBefore lock_before, document_before(kLockFile));

  // The host's uninstall comes after the documents and before jov.lock: a host that refuses it (or a signal while
  // it runs) takes the removal back, and every document is as it was. Killed once the host has uninstalled the
  // plug-in and before jov.lock records the removal, the next changing run takes the documents back: jov.toml then
  // declares a plug-in the host no longer lists, which `status` reports and `sync` installs again.
  core::UndoLog undo;
  core::SetAside aside(lock_before.at, lock_before.text, change_key(AssetKind::Plugin, args.name), records_before);
  aside.names_change("remove");
  JOV_TRY(const std::optional<core::McpConfigBefore> claims_before, claims_document_before(refreshed));
  core::PluginActionCounts counts;
  auto change = [&]() -> core::Result<void> {
    std::vector<core::McpConfigBefore> documents;
    if (claims_before) documents.push_back(*claims_before);
    JOV_TRY_VOID(begin_change_log(aside, manifest_before, manifest, documents, nullptr, false, {}));
    JOV_TRY_VOID(core::write_manifest(kManifestFile, manifest));
    JOV_TRY_VOID(save_claims(refreshed));
    if (reference) {
      PluginProgressSteps steps(detect_progress_mode());
      JOV_TRY(counts, core::run_plugin_operations({core::new_uninstall_action(args.name, *reference)}, &steps));
    }
    return write_lock(lock, aside, AssetKind::Plugin, args.name, false);
  };
  JOV_TRY_VOID(carry_out(undo, aside, "remove", kRemoveStands, change));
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
  const std::string records_before = change_digest(lock, kind, args.name);
  JOV_TRY(const core::GlobalLockfileDocument claims, core::load_global_lockfile());
  // What is jov's at the install paths, as jov.lock stood before the removal.
  const core::InstalledByJov judge = installed_by_jov(lock, claims);
  std::optional<core::LockfileRecord> located;
  if (const core::LockfileRecord* r = core::find_installed(lock, kind, args.name, target)) {
    // Moved out of jov.lock's records, not copied: a record's files are the most of what a large asset holds.
    std::vector<core::LockfileRecord>& records = lock.of(kind);
    if (!records.empty() && r >= records.data() && r < records.data() + records.size()) {
      const auto at = records.begin() + (r - records.data());
      located = std::move(*at);
      records.erase(at);
    } else {
      located = *r;
    }
  }
  core::remove_lock_records(lock, kind, args.name, target);
  // Every document is read, checked and rendered, and the uninstall checked, before the first change.
  JOV_TRY_VOID(check_documents_render(manifest, lock));
  const core::ClaimKeys acted_on{{kind, args.name}};
  JOV_TRY(const std::optional<core::GlobalLockfileDocument> refreshed, claims_to_save(lock, claims, &acted_on));
  if (located) JOV_TRY_VOID(check_release(*located, claims));
  JOV_TRY(const DocumentBefore manifest_before, document_before(kManifestFile));
  JOV_TRY(const DocumentBefore lock_before, document_before(kLockFile));
  // The MCP configuration files the removal may change, to be put back byte for byte.
  JOV_TRY(std::vector<core::McpConfigBefore> mcp_before, mcp_configs_before(kind));
  if (kind == AssetKind::Mcp) {
    std::optional<core::Scope> out_of;
    if (located) {
      JOV_TRY(const std::optional<std::string> other, core::claimant_keeping_install(claims, *located, kProjectRoot));
      if (!other) out_of = located->scope;
    }
    JOV_TRY_VOID(expect_mcp_writes(mcp_before, args.name, std::nullopt, nullptr, out_of));
  }

  JOV_TRY(const std::optional<core::McpConfigBefore> claims_before, claims_document_before(refreshed));

  core::UndoLog undo;
  core::SetAside aside(lock_before.at, lock_before.text, change_key(kind, args.name), records_before);
  aside.names_change("remove");
  auto change = [&]() -> core::Result<void> {
    std::vector<core::McpConfigBefore> documents = mcp_before;
    if (claims_before) documents.push_back(*claims_before);
    JOV_TRY_VOID(begin_change_log(aside, manifest_before, manifest, documents, nullptr, false, {}));
    JOV_TRY_VOID(core::write_manifest(kManifestFile, manifest));
    // A global install that another project's claim names stays; only this project's claim is released.
    if (located) {
      JOV_TRY(const bool kept, keep_claimed_install(*located, claims));
      if (!kept)
        JOV_TRY_VOID(core::set_aside_install(*located, kProjectRoot, aside, judge));
    }
    JOV_TRY_VOID(save_claims(refreshed));
    return write_lock(lock, aside, kind, args.name, false);
  };
  JOV_TRY_VOID(carry_out(undo, aside, "remove", kRemoveStands, change));
  print_result_line(fmt::format("\u2713 removed {} '{}' from {} scope", core::fmt_asset_kind(kind),
                                shown_text(args.name), core::fmt_scope(target)));
  return {};
}

}  // namespace

extern const CommandDef kRemoveCommand;
constinit const CommandDef kRemoveCommand = command_def<RemoveArgs, read_back, run, check>(kSpec);

}  // namespace jov::cli

#include "cli/commands/take_back.hpp"

#include <unistd.h>

#include <cerrno>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands/change_output.hpp"
#include "cli/session.hpp"
#include "cli/settle.hpp"
#include "cli/ui/progress.hpp"
#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "core/process/interrupt.hpp"
#include "core/base/paths.hpp"
#include "core/host/installer.hpp"
#include "core/host/mcp_entry.hpp"
#include "core/host/plugin_records.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"
#include "core/resolve/project.hpp"

namespace jov::cli {

namespace {

constexpr const char* kProjectRoot = ".";

}  // namespace

core::Result<DocumentBefore> document_before(const char* name) {
  JOV_TRY(const std::filesystem::path at, core::project_document_destination(name));
  JOV_TRY(std::optional<std::string> text, core::read_document_text(at));
  return DocumentBefore{name, at, std::move(text)};
}

core::Result<std::vector<core::McpConfigBefore>> mcp_configs_before(core::AssetKind kind) {
  std::vector<core::McpConfigBefore> out;
  if (kind != core::AssetKind::Mcp) return out;
  for (const core::Scope each : {core::Scope::Local, core::Scope::Global}) {
    JOV_TRY(core::McpConfigBefore before, core::mcp_config_before(each, kProjectRoot));
    out.push_back(std::move(before));
  }
  return out;
}

core::Result<void> begin_change_log(core::SetAside& aside, const DocumentBefore& manifest_before,
                                    const core::Manifest& manifest_after,
                                    const std::vector<core::McpConfigBefore>& mcp_before,
                                    const core::ResolvedAsset* asset, bool compile, const core::InstallAdditions& added) {
  JOV_TRY(const std::string manifest_text, core::render_manifest(manifest_after));
  aside.document(manifest_before.at, manifest_before.text, true, core::sha256_hex(manifest_text));
  for (const core::McpConfigBefore& each : mcp_before)
    aside.document(each.path, each.bytes, each.dir_stood, each.written.value_or("any"));
  if (asset != nullptr && asset->record.kind != core::AssetKind::Mcp) {
    JOV_TRY(const core::AnchoredDir target,
            core::asset_target_anchor(asset->record.kind, asset->record.scope, kProjectRoot));
    std::vector<std::pair<std::string, std::string>> files;
    for (const core::LockfileFileEntry& file : asset->record.files)
      files.emplace_back(file.path.generic_string(), file.sha256.value_or("any"));
    // The compiled workflow's bytes are the compiler's.
    if (compile && asset->record.kind == core::AssetKind::Workflow && asset->record.compiled_path)
      files.emplace_back(asset->record.compiled_path->generic_string(), "any");
    aside.expect(target, files);
  }
  aside.created(added.files);
  aside.made_dirs(added.dirs);
  return aside.begin();
}

core::Result<void> expect_mcp_writes(std::vector<core::McpConfigBefore>& before, const std::string& name,
                                     std::optional<core::Scope> into, const core::ResolvedAsset* asset,
                                     std::optional<core::Scope> out_of) {
  std::optional<nlohmann::json> entry;
  if (into && asset != nullptr) {
    entry = asset->server_entry;
    if (!entry) entry = core::render_mcp_server_entry(asset->record);
  }
  const core::Scope scopes[] = {core::Scope::Local, core::Scope::Global};
  for (size_t i = 0; i < before.size() && i < std::size(scopes); ++i) {
    core::McpConfigBefore step = before[i];
    if (out_of == scopes[i]) {
      JOV_TRY(step.bytes, core::mcp_config_after(step, scopes[i], name, nullptr));
    }
    if (into == scopes[i] && entry) {
      JOV_TRY(step.bytes, core::mcp_config_after(step, scopes[i], name, &*entry));
    }
    before[i].written = step.bytes ? core::sha256_hex(*step.bytes) : std::string("none");
  }
  return {};
}

core::InstalledByJov installed_by_jov(const core::LockfileDocument& lock, const core::GlobalLockfileDocument& claims) {
  core::InstalledByJov judge;
  judge.add_local_records(lock);
  judge.add_claims(claims);
  // A change rewrites the documents it was given before it installs.
  judge.read_now();
  return judge;
}

void take_back(core::UndoLog& undo, std::string_view change, core::SetAside& aside) {
  auto warn = [change](const core::CoreError& error) {
    print_warning(fmt::format("could not take back all that the failed {} changed: {}", change, error.message()));
  };
  const core::interrupt::Shield shield;
  if (auto marked = aside.begin_take_back(); !marked) warn(marked.error());
  std::vector<core::CoreError> errors = undo.replay();
  for (core::CoreError& error : aside.put_back()) errors.push_back(std::move(error));
  for (const core::CoreError& error : errors) warn(error);
  note_change_taken_back(change, errors.empty());
}

namespace {

// Drops what the change set aside, once it stands: each file kept is named; a file of jov's that could not be
// deleted fails the command, which says, when `stands` names the change, that it stands all the same.
core::Result<void> dropped(core::SetAside& aside, std::string_view stands = {}) {
  core::SetAside::Dropped dropped = aside.drop();
  for (const std::string& warning : dropped.warnings) print_warning(warning);
  if (dropped.errors.empty()) return {};
  for (size_t i = 1; i < dropped.errors.size(); ++i) print_warning(dropped.errors[i]);
  if (stands.empty()) return core::fail(core::io_error(dropped.errors.front()));
  return core::fail(core::io_error(fmt::format("{} stands, recorded in {}, but {}", stands, kLockFile,
                                               dropped.errors.front())));
}

}  // namespace

core::Result<void> release_files(const core::LockfileRecord& record, const core::InstalledByJov& judge) {
  JOV_TRY(const DocumentBefore lock_before, document_before(kLockFile));
  // A change of its own, which stands as soon as its files are judged: jov.lock as it is decides it. Stopped before,
  // what it moved goes back; after, the next run drops it.
  core::SetAside aside(lock_before.at, lock_before.text);
  aside.names_change("sync");
  auto judged = [&]() -> core::Result<void> {
    JOV_TRY_VOID(core::set_aside_install(record, kProjectRoot, aside, judge));
    return aside.commit(lock_before.text.value_or(""));
  }();
  if (!judged) {
    for (const core::CoreError& error : aside.put_back())
      print_warning(fmt::format("could not put back all that the release of {} '{}' moved: {}",
                                core::fmt_asset_kind(record.kind), shown_text(record.name), error.message()));
    return judged;
  }
  return dropped(aside);
}

core::Result<void> carry_out(core::UndoLog& undo, core::SetAside& aside, std::string_view command,
                             std::string_view stands, const std::function<core::Result<void>()>& change,
                             const std::function<core::Result<bool>()>& finish) {
  auto done = change();
  if (done) {
    undo.clear();
    note_change_stands(stands);
    return dropped(aside, stands);
  }
  if (!aside.recorded_in_lockfile()) {
    take_back(undo, command, aside);
    return done;
  }
  // jov.lock records the change: nothing of it is taken back. What is left to write is written, and a step that
  // is not done (the host's uninstall) is left in the record for the next changing command.
  const core::interrupt::Shield shield;
  undo.clear();
  note_change_stands(stands);
  bool finished = true;
  if (finish) {
    auto finished_now = finish();
    if (!finished_now) print_warning(finished_now.error().message());
    finished = finished_now && *finished_now;
  }
  if (auto restored = aside.restore_kept(); !restored) {
    print_warning(restored.error().message());
    finished = false;
  }
  if (finished) {
    if (auto all = dropped(aside, stands); !all) print_warning(all.error().message());
  } else {
    aside.leave_for_next_run();
    print_warning(fmt::format("{} stands, recorded in {}; what is left of it is finished by the next command that "
                              "changes this project",
                              stands, kLockFile));
  }
  return done;
}

core::Result<void> write_lock(const core::LockfileDocument& lock, core::SetAside& aside, core::AssetKind kind,
                              const std::string& name, bool claims_follow) {
  JOV_TRY(const std::string text, core::render_lockfile(lock));
  const std::string after = change_digest(lock, kind, name);
  // The last moment a signal stops the change before it stands.
  JOV_TRY_VOID(core::interrupt::check());
  JOV_TRY_VOID(aside.commit(text, after, claims_follow));
  return core::save_lockfile_text(kLockFile, text);
}

core::Result<void> write_claims(const std::optional<core::GlobalLockfileDocument>& refreshed, core::SetAside& aside) {
  JOV_TRY_VOID(save_claims(refreshed));
  aside.claims_done();
  return {};
}

}  // namespace jov::cli

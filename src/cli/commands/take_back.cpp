#include "cli/commands/take_back.hpp"

#include <unistd.h>

#include <cerrno>
#include <iterator>

#include <fmt/format.h>

#include "cli/commands/change_output.hpp"
#include "cli/session.hpp"
#include "cli/settle.hpp"
#include "cli/ui/progress.hpp"
#include "core/base/fs.hpp"
#include "core/base/interrupt.hpp"
#include "core/base/paths.hpp"
#include "core/project/lockfile.hpp"

namespace jov::cli {

namespace {

constexpr const char* kProjectRoot = ".";

}  // namespace

core::Result<DocumentBefore> document_before(const char* name) {
  JOV_TRY(const std::filesystem::path at, core::project_document_destination(name));
  JOV_TRY(std::optional<std::string> text, core::read_document_text(at));
  return DocumentBefore{name, at, std::move(text)};
}

core::Result<void> restore_document(const DocumentBefore& before) {
  // A write that failed, or never came, left the file as it was.
  if (auto now = core::read_document_text(before.at); now && *now == before.text) return {};
  if (before.text) return core::write_project_document(kProjectRoot, before.name, *before.text);
  if (::unlink(before.at.c_str()) != 0 && errno != ENOENT)
    return core::fail(core::io_error_from_errno(errno, fmt::format("failed to remove {}", before.at.string())));
  return {};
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

std::vector<core::CoreError> restore_mcp_configs(const std::vector<core::McpConfigBefore>& before) {
  std::vector<core::CoreError> errors;
  for (const core::McpConfigBefore& each : before)
    if (auto restored = core::restore_mcp_config(each); !restored) errors.push_back(std::move(restored.error()));
  return errors;
}

void take_back(core::UndoLog& undo, std::string_view change, core::SetAside& aside) {
  auto warn = [change](const core::CoreError& error) {
    print_warning(fmt::format("could not take back all that the failed {} changed: {}", change, error.message()));
  };
  if (auto marked = aside.begin_take_back(); !marked) warn(marked.error());
  const std::vector<core::CoreError> errors = undo.replay();
  for (const core::CoreError& error : errors) warn(error);
  note_change_taken_back(change, errors.empty());
}

core::Result<void> carry_out(core::UndoLog& undo, core::SetAside& aside, std::string_view command,
                             std::string_view stands, const std::function<core::Result<void>()>& change) {
  if (auto done = change(); !done) {
    take_back(undo, command, aside);
    return done;
  }
  undo.clear();
  aside.drop();
  note_change_stands(stands);
  return {};
}

core::Result<void> write_lock(const core::LockfileDocument& lock, const DocumentBefore& before, core::SetAside& aside,
                              core::UndoLog& undo, core::AssetKind kind, const std::string& name, bool claims_follow) {
  JOV_TRY(const std::string text, core::render_lockfile(lock));
  const std::string after = change_digest(lock, kind, name);
  // The last moment a signal stops the change before it stands.
  JOV_TRY_VOID(core::interrupt::check());
  JOV_TRY_VOID(aside.commit(text, after, claims_follow));
  undo.push([&before] { return core::UndoLog::errors_of(restore_document(before)); });
  return core::save_lockfile_text(kLockFile, text);
}

core::Result<void> write_claims(const std::optional<core::GlobalLockfileDocument>& refreshed, core::UndoLog& undo) {
  if (!refreshed) return {};
  JOV_TRY(const std::filesystem::path claims_path, core::global_lockfile_path());
  JOV_TRY(std::optional<std::string> bytes, core::read_file_if_exists(claims_path));
  undo.push([claims_path, bytes = std::move(bytes)] {
    return core::UndoLog::errors_of(core::put_back_file(claims_path, bytes));
  });
  return save_claims(refreshed);
}

std::vector<core::CoreError> remove_added(const core::InstallAdditions& added) {
  std::vector<core::CoreError> errors;
  for (const core::AnchoredPath& file : added.files)
    if (auto removed = core::remove_anchored_file(file); !removed) errors.push_back(std::move(removed.error()));
  std::vector<core::CoreError> dirs = core::remove_empty_dirs(added.dirs);
  std::move(dirs.begin(), dirs.end(), std::back_inserter(errors));
  return errors;
}

}  // namespace jov::cli

// The take-back of a changing command that fails (an error, or a signal) as add, promote and demote build it on an
// undo log: the project documents' texts as they stood, jov.lock written as the step that makes the change stand,
// the claims file's bytes kept, and what the change installed where nothing stood taken away again.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/base/set_aside.hpp"
#include "core/base/undo.hpp"
#include "core/host/mcp_config.hpp"
#include "core/project/claims.hpp"
#include "core/resolve/materialize.hpp"

namespace jov::cli {

// What a failed change gives back (as `cargo add` or `npm install` leave the manifest): a project document's text
// as it stood before the change, none when it was not there.
struct DocumentBefore {
  const char* name;
  std::filesystem::path at;
  std::optional<std::string> text;
};

core::Result<DocumentBefore> document_before(const char* name);

// Writes the document back as it stood (removes it when it was not there); a document that holds its text from
// before is left alone.
core::Result<void> restore_document(const DocumentBefore& before);

// The MCP configuration files of both scopes as they stand, for a change of an MCP server; none for another kind.
core::Result<std::vector<core::McpConfigBefore>> mcp_configs_before(core::AssetKind kind);

// Writes each MCP configuration file back byte for byte, whatever the others give.
std::vector<core::CoreError> restore_mcp_configs(const std::vector<core::McpConfigBefore>& before);

// Replays the take-back of a failed change (an error, or a signal), with a warning for each step that failed;
// `change` names it ("add"). The set-aside's record says first that the take-back begins: a run killed during it,
// or that can't finish it, leaves what it set aside to be put back or kept, never dropped.
void take_back(core::UndoLog& undo, std::string_view change, core::SetAside& aside);

// Runs `change`, a change built on `undo` and `aside`. One that fails (an error, or a signal) is taken back whole
// (take_back, `command` naming it) and its error comes back. One that succeeds stands: nothing is to be undone,
// what was set aside goes, and a signal that comes after it is said to leave the change standing (`stands` names
// it: "the add").
core::Result<void> carry_out(core::UndoLog& undo, core::SetAside& aside, std::string_view command,
                             std::string_view stands, const std::function<core::Result<void>()>& change);

// Writes jov.lock, the step that makes the change of the asset `kind` `name` stand: what it does to the asset's
// records is written down in the set-aside's record first, so that after a kill the next run knows whether the
// change happened (and, with `claims_follow`, that the claims are still to be written).
core::Result<void> write_lock(const core::LockfileDocument& lock, const DocumentBefore& before, core::SetAside& aside,
                              core::UndoLog& undo, core::AssetKind kind, const std::string& name, bool claims_follow);

// Writes the claims file, its bytes as they stood kept for the take-back.
core::Result<void> write_claims(const std::optional<core::GlobalLockfileDocument>& refreshed, core::UndoLog& undo);

// Takes away what a failed change installed, each file whatever the others give: the files it added (nothing stood
// at those paths before), then the directories it made, deepest first, when they are empty. What stood where the
// change wrote is put back by its set-aside.
std::vector<core::CoreError> remove_added(const core::InstallAdditions& added);

}  // namespace jov::cli

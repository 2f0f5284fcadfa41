// The take-back of a changing command that fails (an error, or a signal) as add, promote and demote build it: the
// change's log on the disk (core::SetAside: the documents' texts as they stood, what the change creates and sets
// aside), jov.lock written as the step that makes the change stand, and the steps of a child process's undone in
// memory.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/undo/set_aside.hpp"
#include "core/undo/undo.hpp"
#include "core/host/installed_by_jov.hpp"
#include "core/host/mcp_config.hpp"
#include "core/project/claims.hpp"
#include "core/resolve/materialize.hpp"
#include "core/resolve/project.hpp"

namespace jov::cli {

// What a failed change gives back (as `cargo add` or `npm install` leave the manifest): a project document's text
// as it stood before the change, none when it was not there.
struct DocumentBefore {
  const char* name;
  std::filesystem::path at;
  std::optional<std::string> text;
};

core::Result<DocumentBefore> document_before(const char* name);

// The MCP configuration files of both scopes as they stand, for a change of an MCP server; none for another kind.
core::Result<std::vector<core::McpConfigBefore>> mcp_configs_before(core::AssetKind kind);

// Writes into the change's log what it may write and create, before its first change: jov.toml (its text before,
// and the digest of `manifest_after`, the text the change writes), each MCP file of `mcp_before`, and, for an
// install (`asset` given), the digests of the files it puts at its install paths and the files it creates where
// nothing stands (`added`). Then begins the log on the disk (SetAside::begin).
core::Result<void> begin_change_log(core::SetAside& aside, const DocumentBefore& manifest_before,
                                    const core::Manifest& manifest_after,
                                    const std::vector<core::McpConfigBefore>& mcp_before,
                                    const core::ResolvedAsset* asset, bool compile, const core::InstallAdditions& added);

// Writes into `before` (the MCP files of both scopes, as mcp_configs_before gives them) the digest of what the change
// writes to each: the server `name` taken out of the scope `out_of`, put into the scope `into` as `asset` renders
// it; a file of neither scope keeps its text. A take-back puts a file back only over that text.
core::Result<void> expect_mcp_writes(std::vector<core::McpConfigBefore>& before, const std::string& name,
                                     std::optional<core::Scope> into, const core::ResolvedAsset* asset,
                                     std::optional<core::Scope> out_of);

// The one judge of what stands at an install path, for a change of this project: jov's when `lock` (jov.lock as it
// stood before the change: its local records) or the claims file (global scope) names its path with its bytes.
core::InstalledByJov installed_by_jov(const core::LockfileDocument& lock, const core::GlobalLockfileDocument& claims);

// Replays the take-back of a failed change (an error, or a signal), with a warning for each step that failed;
// `change` names it ("add"). The set-aside's record says first that the take-back begins: a run killed during it,
// or that can't finish it, leaves what it set aside to be put back or kept, never dropped. The steps of the undo
// log in memory (what a child process did) come first, then the log on the disk, read as the settling of a stopped
// run reads it.
void take_back(core::UndoLog& undo, std::string_view change, core::SetAside& aside);

// Runs `change`, a change built on `undo` and `aside`. One that succeeds stands: nothing is to be undone, what was
// set aside goes, and a signal that comes after it is said to leave the change standing (`stands` names it: "the
// add"). One that fails (an error, or a signal) before jov.lock records it is taken back whole (take_back,
// `command` naming it); once jov.lock records it, nothing is taken back: `finish` writes what is left to write (the
// claims) and says whether every step is done, else the record is left for the next changing command to finish.
// The error comes back either way.
core::Result<void> carry_out(core::UndoLog& undo, core::SetAside& aside, std::string_view command,
                             std::string_view stands, const std::function<core::Result<void>()>& change,
                             const std::function<core::Result<bool>()>& finish = {});

// Takes the files of an install that jov.lock records away (a sync's release of what jov.toml no longer holds), on the
// road of every change: each moves aside first and is judged there, where nothing but this run reaches it; what is
// not jov's goes back where it stood, named, and the rest goes. A kill part-way leaves a record that the next run
// settles.
core::Result<void> release_files(const core::LockfileRecord& record, const core::InstalledByJov& judge);

// Writes jov.lock, the step that makes the change of the asset `kind` `name` stand: what it does to the asset's
// records is written down in the set-aside's record first, so that after a kill the next run knows whether the
// change happened (and, with `claims_follow`, that the claims are still to be written).
core::Result<void> write_lock(const core::LockfileDocument& lock, core::SetAside& aside, core::AssetKind kind,
                              const std::string& name, bool claims_follow);

// Writes the claims file (nothing when there is nothing to write) and says so in the set-aside's record.
core::Result<void> write_claims(const std::optional<core::GlobalLockfileDocument>& refreshed, core::SetAside& aside);

}  // namespace jov::cli

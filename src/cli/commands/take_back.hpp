// The take-back of a changing command that fails (an error, or a signal) as add, promote and demote build it on an
// undo log: the project documents' texts as they stood, jov.lock written as the step that makes the change stand,
// the claims file's bytes kept, and what the change installed where nothing stood taken away again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/set_aside.hpp"
#include "core/base/undo.hpp"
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

// Replays the take-back of a failed change (an error, or a signal), with a warning for each step that failed;
// `change` names it ("add").
void take_back(core::UndoLog& undo, std::string_view change);

// Writes jov.lock, the step that makes the change stand: its text is written down beside what the change set aside
// first, so that after a kill the next run knows whether the change happened.
core::Result<void> write_lock(const core::LockfileDocument& lock, const DocumentBefore& before, core::SetAside& aside,
                              core::UndoLog& undo);

// Writes the claims file, its bytes as they stood kept for the take-back.
core::Result<void> write_claims(const std::optional<core::GlobalLockfileDocument>& refreshed, core::UndoLog& undo);

// Takes away what a failed change installed, each file whatever the others give: the files it added (nothing stood
// at those paths before), then the directories it made, deepest first, when they are empty. What stood where the
// change wrote is put back by its set-aside.
std::vector<core::CoreError> remove_added(const core::InstallAdditions& added);

}  // namespace jov::cli

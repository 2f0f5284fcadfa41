// What a run writes down before its first change to the disk, made only once it changes something: a run that finds
// everything in place writes nothing. The run arms the note; each step that changes the disk (an installed file
// written or removed, a document or an MCP file written with other bytes, the host's CLI run) calls before_change()
// first, and the first such call makes it. A step that merely makes an empty directory on the way is not a change.
#pragma once

#include <functional>

#include "core/base/error.hpp"

namespace jov::core {

using ChangeNote = std::function<Result<void>()>;

// Arms `note` for the run's first change; an empty one disarms what is armed.
void arm_change_note(ChangeNote note);

// Called before a step that changes the disk: makes the armed note, once; the step is not taken when that fails.
// Without an armed note it does nothing.
Result<void> before_change();

}  // namespace jov::core

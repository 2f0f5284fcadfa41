// What a run writes down before its first change to the disk, made only once it changes something: a run that finds
// everything in place writes nothing. The run arms the note; each step that changes the disk (an installed file
// written or removed, a document or an MCP file written with other bytes, the host's CLI run) calls before_change()
// first, and the first such call makes it. A step that merely makes an empty directory on the way is not a change.
//
// The note also tells whether anything the run changed lasts should the run fail: a step whose change no take-back
// of the run undoes lasts from the moment it is taken; a file staged without a name of its own lasts only once it is
// put in place (change_placed), since a run that fails before then drops it, and puts back what was moved to make
// room for it. A run that fails with nothing lasting has left the disk as it found it.
#pragma once

#include <functional>

#include "core/base/error.hpp"

namespace jov::core {

using ChangeNote = std::function<Result<void>()>;

// Arms `note` for the run's first change; an empty one disarms what is armed. Arming one forgets what the steps
// before it changed.
void arm_change_note(ChangeNote note);

// How the step that follows before_change() changes the disk.
enum class ChangeKind {
  Lasting,  // it stands once taken, whatever the run does after
  Staged,   // a file staged under no name of its own: it stands only once change_placed() says so
};

// Called before a step that changes the disk: makes the armed note, once; the step is not taken when that fails.
// Either way the step is told to change_began() and change_lasts().
Result<void> before_change(ChangeKind kind = ChangeKind::Lasting);

// A staged file was put in place under its name: from here it lasts.
void change_placed();

// Whether a step changed the disk since the note was armed, and whether any of what it changed lasts.
bool change_began();
bool change_lasts();

}  // namespace jov::core

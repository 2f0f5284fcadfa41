#include "core/undo/change_note.hpp"

#include <utility>

namespace jov::core {

namespace {

// Only the thread that runs the command changes the disk.
ChangeNote& armed() {
  static ChangeNote note;
  return note;
}

}  // namespace

void arm_change_note(ChangeNote note) { armed() = std::move(note); }

Result<void> before_change() {
  if (!armed()) return {};
  const ChangeNote note = std::exchange(armed(), nullptr);
  return note();
}

}  // namespace jov::core

/*
 * Keeps one process-wide note state: the first before_change() after arming runs the armed note
 * once, then records that a change began and whether it lasts.
 */
#include "core/undo/change_note.hpp"

#include <utility>

namespace jov::core {

namespace {

// Only the thread that runs the command changes the disk.
struct Note {
  ChangeNote armed;
  bool began = false;
  bool lasts = false;
};

Note& note() {
  static Note instance;
  return instance;
}

}  // namespace

void arm_change_note(ChangeNote armed) {
  // Arming a non-empty note clears began and lasts; an empty one only disarms.
  if (armed) note() = Note{};
  note().armed = std::move(armed);
}

Result<void> before_change(ChangeKind kind) {
  Note& now = note();
  if (now.armed) {
    // Disarmed before it runs, so a note that fails is not run again by a later step.
    const ChangeNote make = std::exchange(now.armed, nullptr);
    JOV_TRY_VOID(make());
  }
  now.began = true;
  if (kind == ChangeKind::Lasting) now.lasts = true;
  return {};
}

void change_placed() { note().lasts = true; }

bool change_began() { return note().began; }

bool change_lasts() { return note().lasts; }

}  // namespace jov::core

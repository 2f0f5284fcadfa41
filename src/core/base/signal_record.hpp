// The signal that ends a changing run, as its handler recorded it (interrupt.hpp installs the handler): what the
// command's thread asks at each step to know whether to stop. The record is an atomic value and a byte written to a
// pipe, both safe to write in a handler.
#pragma once

#include "core/base/error.hpp"

namespace jov::core::interrupt {

// The signal recorded, 0 while none has arrived.
int pending();

// The read end of the pipe that becomes readable once a signal is recorded: a wait in poll() adds it to end early.
// -1 before install(), and once a signal is recorded (it would stay readable: a wait under a Shield goes on). A
// wait takes it, then asks stopping(), then waits: a signal recorded before it took the descriptor is seen by
// stopping(), one recorded after makes the descriptor readable.
int wake_fd();

// An `Interrupted` error naming the recorded signal, when one arrived and no Shield is up; nothing otherwise.
Result<void> check();

// Whether check() would fail: a signal arrived and no Shield is up.
bool stopping();

// While one is alive on the command's thread, check() passes and stopping() is false: a take-back runs whole
// (every file put back, every child it starts awaited) whatever arrives meanwhile.
class Shield {
 public:
  Shield();
  ~Shield();
  Shield(const Shield&) = delete;
  Shield& operator=(const Shield&) = delete;
};

// For the handler: records `sig` unless a signal is already recorded (the first one is the one the run ends by)
// and makes the wake pipe readable. Safe in a signal handler and in any thread; errno is kept.
void record(int sig) noexcept;

// The pipe that record() writes to and wake_fd() hands out, set once when the handler is installed.
void set_wake_pipe(int read_fd, int write_fd);

}  // namespace jov::core::interrupt

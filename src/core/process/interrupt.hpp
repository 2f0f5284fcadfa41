// A signal that ends a changing run (SIGINT, SIGTERM, SIGHUP, SIGQUIT) is a failure that comes from outside. The
// handler only records it: an atomic flag and a byte written to a pipe, both safe in a handler. It renames and
// deletes nothing. The thread that runs the command sees the signal at its next step (between files, in a
// transfer, while it waits for a child or for a lock), fails with `Interrupted`, takes back what it changed as for
// any error, removes its own temporaries on the way out, and the process then ends by the signal.
//
// One owner for signal handlers: no other part of jov installs one. Besides the recording handler, this module
// puts a terminal's settings back when a signal ends the process during a prompt (TerminalRestore), and breaks a
// blocking call off at a steady pace (Ticks). Every thread other than the command's is created with the ending
// signals blocked (BlockEndingSignals around its creation: a new thread starts with its creator's mask), so that a
// blocking call of the command's thread is the one that a signal breaks off.
#pragma once

#include <signal.h>
#include <termios.h>
#include <time.h>

#include <chrono>

#include "core/base/error.hpp"
#include "core/base/signal_record.hpp"

namespace jov::core::interrupt {

// Installs the recording handler for the four signals (a signal that the process was told to ignore, as under
// nohup, stays ignored). Idempotent. Without SA_RESTART: a blocking call returns EINTR.
void install();

// Whether install() was called.
bool installed();

// Whether a signal has been recorded, or is pending on its way to the handler. A terminal sends Ctrl-C to its whole
// foreground process group, so a child that reads the terminal gets it at the same moment as jov: by the time the
// child is seen to have ended, jov's own signal is recorded or pending.
bool arriving();

// Blocks the four signals in the calling thread for as long as it lives. A thread other than the command's is
// created while one is alive, so that it starts with them blocked and never takes one.
class BlockEndingSignals {
 public:
  BlockEndingSignals();
  ~BlockEndingSignals();
  BlockEndingSignals(const BlockEndingSignals&) = delete;
  BlockEndingSignals& operator=(const BlockEndingSignals&) = delete;

 private:
  sigset_t saved_;  // the previous mask
};

// While one lives, an ending signal that ends the process (no recording handler is installed) first puts the
// terminal `fd` back to `settings`; the signal then does what it did before. Where the signals are recorded, the
// wait that reads the terminal watches wake_fd() and its owner puts the settings back. Only one at a time.
class TerminalRestore {
 public:
  TerminalRestore(int fd, const struct termios& settings);
  ~TerminalRestore();
  TerminalRestore(const TerminalRestore&) = delete;
  TerminalRestore& operator=(const TerminalRestore&) = delete;

 private:
  bool replaced_[4] = {};  // which of the four signals it gave a handler
};

// While one lives, SIGALRM comes to the calling thread every `interval`, without restarting the call it breaks off
// (EINTR): a blocking call that can't watch wake_fd() (a wait for a file lock) looks at the recorded signal at
// least that often, whatever moment the signal came at.
class Ticks {
 public:
  explicit Ticks(std::chrono::microseconds interval);
  ~Ticks();
  Ticks(const Ticks&) = delete;
  Ticks& operator=(const Ticks&) = delete;

 private:
  struct sigaction previous_ {};
  timer_t timer_{};
  bool handler_ = false;
  bool timer_made_ = false;
  bool interval_timer_ = false;  // the process's interval timer, where a timer for the thread can't be made
};

// A closed output pipe ends a run as a signal does. SIGPIPE is ignored from the start (ignore_broken_pipe(), before
// anything is written), so that a write to a pipe whose reader has gone fails with EPIPE instead of ending jov
// wherever it is; a failed write to standard output or standard error then records SIGPIPE as the signal that ends
// the run (broken_pipe(), safe in any thread and in a handler). The command acts on it at its next step, as on any
// recorded signal, and the process ends by SIGPIPE once it has taken back what it changed.
void ignore_broken_pipe();
// Whether SIGPIPE was ignored when jov started (the children get that action back).
bool broken_pipe_ignored_at_start();
void broken_pipe();
// What a failed write to standard output or standard error calls with its error number: EPIPE is broken_pipe().
void write_failed(int errnum);

// Ends the process by `sig`: its default action is restored, the signal unblocked and raised. Returns only when
// the default action does not end the process.
void end_by_signal(int sig);

// The short name of an ending signal ("SIGINT", "SIGPIPE"); "signal N" for another.
const char* signal_name(int sig);

}  // namespace jov::core::interrupt

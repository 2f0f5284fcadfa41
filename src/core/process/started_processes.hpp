// What a changing run started, written down where only this user's jov writes, so that the next changing run can
// end what a run killed with -9 left running. The children jov starts die with it (a parent-death signal), but a
// process one of them started in a session of its own (a helper of the workflow compiler or of the host CLI) lives
// on, and keeps the killed run's locks, which it inherited, for as long as it runs.
//
// A run writes a file of its own in the state directory's `children` directory ($XDG_STATE_HOME/jov/children) before
// it starts its first child while it holds its locks (a command that starts none writes nothing): the system's boot
// and pid namespace, the run's own pid and start time ("run PID START"), each lock its children inherit ("lock DEV
// INO", before the first child that inherits it starts), then the pid and start time of each process it saw its
// children start (process_family.hpp), a line each as it sees them. The file is locked (flock) for the run's life and
// no child keeps it (close-on-exec): whether a run is gone is decided by that lock, never by a pid. A run that ends
// as it should removes it once it has let go of its locks; what its children leave running then is theirs.
//
// The next changing run ends what a stopped run left running: a process that still runs with the pid and the start
// time written, and a process that holds a lock the stopped run wrote down and took (the kernel names the run's pid
// as the lock's taker, whenever the holder started: one the run never saw), as this user, in the same boot and pid
// namespace, is asked to end (SIGTERM, and its process group when it leads one), given a grace period, then killed.
// Nothing else is signalled, whatever the file says: never jov itself, a process it descends from, or its own process
// group (process_family.hpp).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace jov::core {

// From now on, what this run's children start is written down (a changing command, once it holds its locks); not
// in a run that is its pid namespace's first process, since every process there ends with it.
void write_down_started_processes();

// A child is about to start: the run's file is made, when the run writes one and it is not there yet, naming the
// run itself (its pid and start time) and the locks the child inherits. So the next run knows, from the run's pid
// that the kernel gives as the taker of a lock, what a child started before this run saw it (a helper in a session
// of its own, started a moment before a kill): every process that holds such a lock inherited it from this run.
void note_child_to_start();

// A process this run's child started, or the child itself: written down when the run writes them and it is new.
// A failure to write leaves the run as it is: the next run then names what holds a lock instead of ending it.
void note_started_process(pid_t pid, unsigned long long start);

// The run ends as it should and has let go of its locks: its file goes.
void forget_started_processes();

// Ends what stopped runs started and still runs, waits until it has ended, and removes their files. Fails with
// `Interrupted` when a signal that ends this run arrives meanwhile, and when the state directory can't be used.
Result<void> end_what_stopped_runs_started();

// A process a stopped run started that still exists, as the next changing run would find it to end it.
struct LeftProcess {
  pid_t pid = 0;
  bool stopped = false;  // stopped by a signal (state T): a run killed between stopping it and letting it go
  std::string command;   // its command line, raw bytes (the caller escapes them)
  friend bool operator==(const LeftProcess&, const LeftProcess&) = default;
};

// What end_what_stopped_runs_started() would end now, by the same checks, in pid order: the processes the files of
// stopped runs name that still run as they were, and those that hold a lock a stopped run took. It only looks: no
// file is locked, changed or removed and nothing is signalled. A file whose lock some process holds is a run's that
// is alive, or one that another run is ending. Fails when the state directory can't be read.
Result<std::vector<LeftProcess>> processes_stopped_runs_left();

}  // namespace jov::core

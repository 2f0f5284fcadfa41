// Child processes: started with an argument vector (never a shell), standard input from /dev/null unless the caller
// lets the child inherit it, standard output and standard error captured, and awaited to completion.
//
// A child never outlives jov: it gets a parent-death signal (SIGKILL) before it runs its program, and is not started
// at all when jov ended first. It inherits the descriptors named by inherit_in_children() (the locks of the run), so
// that after a kill -9 of jov no other run changes the disk while a process of the stopped run still runs: the next
// changing run ends what the stopped run wrote down that it started, and what holds a lock it took
// (started_processes.hpp), and waits for what else holds the locks, naming it; a lock that jov lets go is let go for
// its children too (flock's locks belong to the open file, which they share).
//
// Where a signal that ends the run is recorded rather than ending jov at once (interrupt.hpp: a changing command),
// it also ends the child: the wait watches for it from before the child is started until it is reaped, and when one
// arrives (no Shield up) the child and every process it started are asked to end (SIGTERM), given a short grace
// period, then killed (SIGKILL), and reaped before run_process returns, so that nothing they would still write
// lands after the command has taken back what it changed. A signal recorded before the start starts nothing. There
// the child leads a process group of its own, jov adopts what its processes leave behind (a child subreaper), and
// while the child runs jov follows what descends from it by pid and start time (process_family.hpp), so that a
// process it started is known even once its parent has gone. Only those are signalled: never a process jov had before the child started
// (a shell's job that exec'd jov) nor an orphan from elsewhere (jov as a container's first process), and an adopted
// process that ends is reaped at once. Only a child that reads the terminal (it inherits standard input and that is
// a terminal) stays in jov's group, since a process outside the terminal's foreground group that reads it is
// stopped (SIGTTIN): it gets a Ctrl-C typed on the terminal with jov, and the signals jov sends reach what it
// started by descent all the same.
#pragma once

#include <spawn.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace jov::core {

struct ProcessSpec {
  // The program, looked up on PATH when it holds no '/'.
  std::string program;
  // The arguments after the program name (argv[1..]).
  std::vector<std::string> args;
  // Variables added to (or replacing those of) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env_additions;
  // The working directory of the child; the parent's when absent.
  std::optional<std::filesystem::path> cwd;
  // The child reads the parent's standard input instead of /dev/null.
  bool inherit_stdin = false;
};

struct ProcessOutput {
  // The exit code, or -1 when the child ended by a signal.
  int code = 0;
  // The signal that ended the child, when it ended by one.
  std::optional<int> signal;
  std::string stdout_text;
  std::string stderr_text;
  bool success() const { return !signal && code == 0; }
};

// Why a child could not be started, or why its run was cut short: the operating system's error text and number.
struct SpawnError {
  int errnum = 0;
  std::string message;
  // The signal that ended the run while the child ran (errnum is then EINTR): the child was ended and reaped.
  int interrupted_by = 0;
};

// How long a child asked to end (SIGTERM) has before it is killed (SIGKILL).
inline constexpr int kChildStopGraceMs = 2000;

// Starts the child, captures both streams until they close and waits for it. Fails when the child cannot be
// started (for example, the program is not found), and when a signal that ends the run arrives meanwhile (or had
// already arrived): the child is then ended and reaped first. A failing exit status is a normal result.
std::expected<ProcessOutput, SpawnError> run_process(const ProcessSpec& spec);

// The descriptor (close-on-exec in jov) is kept open in every child started from now on, until stop_inheriting().
void inherit_in_children(int fd);
void stop_inheriting(int fd);
// The descriptors a child started now inherits.
std::vector<int> descriptors_children_inherit();

// For a child started by posix_spawn elsewhere: gives it SIGPIPE's action as jov was started with (jov itself
// ignores SIGPIPE), and SIGIO its default where jov's drops ignored it. The attributes must have been initialised.
void give_signal_actions_back(posix_spawnattr_t& attributes);

// Outside text that another program would read as an option is refused before it reaches a command line.
// Returns an InvalidSource error naming the text when it starts with '-', nothing otherwise.
Result<void> refuse_option_like(std::string_view text, std::string_view what);

}  // namespace jov::core

// What a child jov started has started in turn, as /proc shows it: followed by pid and start time while the child
// is waited for (process.cpp), so that a process its parent left behind is still known and a signal that ends the
// run ends it too; and each one written down for the run (started_processes.hpp), so that the next changing run can
// end what a run killed with -9 left running.
//
// A pid is only one process together with its start time: a pid that came free goes to another process, which
// started later. Nothing here signals a process that was not seen to descend from a child jov started.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace jov::core {

// A process as /proc shows it.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long start = 0;  // in clock ticks since the system's boot
  bool ended = false;            // a zombie: it runs no more, but its parent has not reaped it
};

std::optional<ProcessEntry> read_process(pid_t pid);
// Every process /proc shows.
std::vector<ProcessEntry> all_processes();

// Whether /proc shows this process's own pid namespace (a namespace made without its own /proc shows the system's):
// only then do its pids name the processes jov sees.
bool proc_is_ours();

// The user a process runs as (the owner of its /proc directory); none when it is gone.
std::optional<uid_t> process_user(pid_t pid);

// The process's command line, its arguments joined by spaces (raw bytes: the caller escapes them for a terminal),
// at most about `limit` bytes; its name in brackets when it shows none (a kernel thread, a zombie).
std::string process_command(pid_t pid, size_t limit = 200);

// Whether the process runs a jov: the same program as this process, or one whose file is named `jov`.
bool runs_jov(pid_t pid);

// Sends `sig` to the process `pid` that started at `start`, and to no other: a pid that came free and went to
// another process meanwhile is not signalled (the process is held by a pidfd, then its start time checked).
void signal_exactly(pid_t pid, unsigned long long start, int sig);

// What jov never signals, as /proc shows it when made: jov itself and every process it descends from, nor, as a
// group, its own process group or a group that holds a process it descends from. A list of what a stopped run started
// names processes by pid and start time, which a damaged file may name right.
class NeverSignalled {
 public:
  NeverSignalled();
  // Whether the process `pid` is one of them.
  bool process(pid_t pid) const { return lineage_.contains(pid); }
  // Whether a signal to the group `group` would reach one of them.
  bool group(pid_t group) const { return groups_.contains(group); }

 private:
  std::unordered_set<pid_t> lineage_;
  std::unordered_set<pid_t> groups_;
};

// A tracked process: its pid and its start time.
using Known = std::unordered_map<pid_t, unsigned long long>;

// While it lives, a process that a descendant of jov's leaves behind when it ends (an orphan) becomes jov's child
// instead of the system's: what the child started stays within jov's reach, whatever process group or session it
// moved to.
class AdoptOrphans {
 public:
  AdoptOrphans();
  ~AdoptOrphans();
  AdoptOrphans(const AdoptOrphans&) = delete;
  AdoptOrphans& operator=(const AdoptOrphans&) = delete;

 private:
  bool set_ = false;
};

// The processes a child stands for: the child, and what descends from it, followed by (pid, start time) while the
// child is waited for, so that one its parent left behind (adopted by jov, or by the system) is still known. A
// process jov had before the child started (a shell's job that exec'd jov, an orphan adopted by jov as a
// container's first process) is never one of them. Each one, as it is first seen, is written down for the run.
class Family {
 public:
  // Before the child starts: jov's children now are not the child's.
  void before_start();
  void started(pid_t child, bool own_group);

  // Looks at /proc again: what descends from a known process is known, a process jov adopted meanwhile that
  // started after the child is the child's (in a container where jov is the first process, every orphan comes to
  // jov: there only one of the child's session), a known process that is gone or whose pid went to another is
  // forgotten, and what jov adopted and has ended is reaped.
  void refresh(bool child_reaped);

  // Whether a known process other than the child still runs, as the latest refresh() saw.
  bool running() const { return running_; }

  // Sends `sig` to the child's group while it has members, to the child while it is not reaped, and to every known
  // process; `again` sends it to those that got it already too.
  void send(int sig, bool again, bool child_reaped);

  // What still runs once the child is reaped is remembered, so that a later signal ends it too.
  void keep_running_ones();

 private:
  // Adds a process to those known, and writes it down for the run when it is new.
  bool know(pid_t pid, unsigned long long start);
  // Whether the child leads a group of its own that still has members.
  bool group_has_members(bool child_reaped) const;
  // What stop_all() stopped: the child's group, and processes one by one.
  struct Stopped {
    bool group = false;
    std::vector<std::pair<pid_t, unsigned long long>> processes;
  };
  // Stops the known processes that send() is to signal (all of them, or those not signalled yet), with the child's
  // group, and what they start meanwhile, looking again until a look finds none new.
  Stopped stop_all(bool again, bool child_reaped);

  // How many times stop_all() looks for processes started meanwhile: each look stops what the last one found, and a
  // stopped process starts nothing, so a few are enough.
  static constexpr int kStopLooks = 16;

  pid_t child_ = -1;
  bool own_group_ = false;
  unsigned long long child_start_ = 0;
  pid_t child_session_ = 0;
  Known before_;
  Known known_;
  std::unordered_set<pid_t> signalled_;
  bool running_ = false;
};

}  // namespace jov::core

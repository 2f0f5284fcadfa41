#include "core/base/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/interrupt.hpp"

extern char** environ;

namespace jov::core {

namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

bool open_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read_end = fds[0];
  p.write_end = fds[1];
  return true;
}

// The inherited environment with the additions applied: an added name replaces an inherited one.
std::vector<std::string> build_environment(const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : additions)
      if (k == name) replaced = true;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : additions) out.push_back(k + "=" + v);
  return out;
}

SpawnError spawn_error(int errnum) { return SpawnError{errnum, std::strerror(errnum)}; }

SpawnError interrupted_error(int sig) {
  return SpawnError{EINTR, fmt::format("interrupted by {}", interrupt::signal_name(sig)), sig};
}

// A process as /proc shows it.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  bool ended = false;  // a zombie: it runs no more, but its parent has not reaped it
};

// What /proc/<pid>/stat says of a process; nothing when it is gone or unreadable.
std::optional<ProcessEntry> read_process(const char* pid_text) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // "pid (name) state ppid ...": the name may hold anything, so the fields are read after its last ')'.
  const char* close = std::strrchr(text, ')');
  char state = 0;
  long parent = 0;
  if (close == nullptr || std::sscanf(close + 1, " %c %ld", &state, &parent) != 2) return std::nullopt;
  return ProcessEntry{static_cast<pid_t>(std::atol(pid_text)), static_cast<pid_t>(parent),
                      state == 'Z' || state == 'X'};
}

// Every process that descends from this one (its children, theirs, and so on), found by the parent links.
std::vector<ProcessEntry> descendants() {
  std::vector<ProcessEntry> all;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      if (auto process = read_process(entry->d_name)) all.push_back(*process);
    }
    ::closedir(proc);
  }
  std::unordered_multimap<pid_t, size_t> children;
  for (size_t i = 0; i < all.size(); ++i) children.emplace(all[i].parent, i);
  std::vector<ProcessEntry> out;
  std::vector<pid_t> parents = {::getpid()};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      out.push_back(all[it->second]);
      parents.push_back(all[it->second].pid);
    }
  }
  return out;
}

// Sends `sig` to a process seen as a descendant, and only to it: a child of jov's keeps its pid until jov reaps
// it; a deeper one is held by a pidfd and checked to have the parent it was seen with, so that a pid that came
// free and went to another process meanwhile is not signalled.
void signal_descendant(const ProcessEntry& process, int sig) {
  if (process.parent == ::getpid()) {
    ::kill(process.pid, sig);
    return;
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
  if (pidfd < 0) {
    if (errno == ENOSYS) ::kill(process.pid, sig);
    return;
  }
  const std::string pid_text = std::to_string(process.pid);
  if (const auto now = read_process(pid_text.c_str()); now && now->parent == process.parent)
    ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
  ::close(pidfd);
}

// While it lives, a process that a descendant of jov's leaves behind when it ends (an orphan) becomes jov's child
// instead of the system's: what the child started stays within jov's reach to the end, whatever process group or
// session it moved to, until jov ends it.
class AdoptOrphans {
 public:
  AdoptOrphans() {
    int already = 0;
    if (::prctl(PR_GET_CHILD_SUBREAPER, &already) == 0 && already == 0)
      set_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  }
  ~AdoptOrphans() {
    if (set_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  AdoptOrphans(const AdoptOrphans&) = delete;
  AdoptOrphans& operator=(const AdoptOrphans&) = delete;

 private:
  bool set_ = false;
};

// A started child and where the signals that end it go.
struct Child {
  pid_t pid = -1;
  bool own_group = false;  // it leads a process group of its own (its pgid is its pid)
  bool reaped = false;
  int status = 0;
  int wait_error = 0;  // why waiting for it failed
  std::unordered_set<pid_t> signalled;  // the descendants that got the latest signal

  // The signal goes to the child's group, to the child, and to every process that descends from jov (what the
  // child started, whatever group it is in, and what it left behind, adopted by jov). `again` sends it to those
  // that got it already too.
  void send(int sig, bool again) {
    if (own_group) ::kill(-pid, sig);
    else if (!settled()) ::kill(pid, sig);
    for (const ProcessEntry& process : descendants()) {
      if (process.ended || (!again && signalled.contains(process.pid))) continue;
      signal_descendant(process, sig);
      // A stopped process acts on the signal once it runs again.
      if (sig != SIGKILL) signal_descendant(process, SIGCONT);
      signalled.insert(process.pid);
    }
  }
  // One wait for it, at once (WNOHANG) or until it ends (0). A failure other than EINTR ends the waiting too: there
  // is nothing to wait for, and why is kept.
  void wait_once(int flags) {
    if (settled()) return;
    int st = 0;
    const pid_t got = ::waitpid(pid, &st, flags);
    if (got == pid) {
      reaped = true;
      status = st;
    } else if (got < 0 && errno != EINTR) {
      wait_error = errno;
    }
  }
  bool settled() const { return reaped || wait_error != 0; }
  // Nothing of it runs any more: it is reaped, and no process that descends from jov runs. What ended among jov's
  // own children (what the child left behind) is reaped on the way.
  bool gone() const {
    if (!settled()) return false;
    bool runs = false;
    for (const ProcessEntry& process : descendants()) {
      if (!process.ended) runs = true;
      else if (process.parent == ::getpid() && process.pid != pid) ::waitpid(process.pid, nullptr, WNOHANG);
    }
    return !runs;
  }
  void reap() {
    while (!settled()) wait_once(0);
  }
};

// Reads what is there on the descriptors that poll() found ready, into their sinks; a descriptor that ended is
// taken out of the view. Gives how many ended.
int read_ready(pollfd* fds, int count, std::string* const* sinks) {
  char buf[65536];
  int ended = 0;
  for (int i = 0; i < count; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      sinks[i]->append(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      fds[i].fd = -1;
      ++ended;
    }
  }
  return ended;
}

// Reads what is there on the open descriptors, waiting up to `timeout_ms`.
void drain(pollfd* fds, int count, std::string* const* sinks, int timeout_ms) {
  if (::poll(fds, static_cast<nfds_t>(count), timeout_ms) > 0) read_ready(fds, count, sinks);
}

// Ends the child and what it started: SIGTERM (and to what it starts meanwhile), the grace period (its output
// still read, so that a child blocked on a full pipe can act on the signal), then SIGKILL; returns once the child
// is reaped and nothing of it runs.
void end_child(Child& child, pollfd* pipes, std::string* const* sinks) {
  child.send(SIGTERM, true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildStopGraceMs);
  for (;;) {
    child.wait_once(WNOHANG);
    if (child.gone()) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    child.send(SIGTERM, false);
    drain(pipes, 2, sinks, 10);
  }
  child.send(SIGKILL, true);
  child.reap();
  // A killed process is gone once the kernel has taken it down, a moment after the signal.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!child.gone() && std::chrono::steady_clock::now() < settled) {
    ::usleep(2000);
    child.send(SIGKILL, false);
  }
}

// The wake descriptor for the next wait: -1 when none is to be watched (none installed, or a signal came under a
// Shield). Sets `stop` when a signal that ends the run is recorded: the wait must not begin. Taken before stopping()
// is asked, so that a signal recorded between the two makes it readable.
int watch_wake(bool& stop) {
  const int wake = interrupt::wake_fd();
  stop = interrupt::stopping();
  return wake;
}

// Waits for the child to exit once its streams have closed. Returns false when a signal that ends the run comes
// first. A pidfd lets the wait watch the wake descriptor too; without one, the wait looks for the child every 20 ms.
bool await_exit(Child& child) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  bool stop = false;
  while (!child.settled()) {
    const int wake = watch_wake(stop);
    if (stop) break;
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (pidfd >= 0) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) child.wait_once(0);
      else if (fds[0].revents != 0) child.wait_once(0);
    } else {
      child.wait_once(WNOHANG);
      if (!child.settled()) ::poll(&fds[1], 1, 20);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return !stop;
}

}  // namespace

std::expected<ProcessOutput, SpawnError> run_process(const ProcessSpec& spec) {
  // A run that is already ending starts nothing.
  if (interrupt::stopping()) return std::unexpected(interrupted_error(interrupt::pending()));

  Pipe out, err;
  if (!open_pipe(out) || !open_pipe(err)) return std::unexpected(spawn_error(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!spec.inherit_stdin) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end, STDERR_FILENO);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

  // Where a signal is recorded, jov ends the child and what it started (see the header): a group of its own for
  // the child, unless it reads the terminal, and what its processes leave behind comes to jov. Where none is
  // recorded (a command that changes nothing), a signal ends jov at once, and the child stays in jov's group, so
  // that a Ctrl-C typed on the terminal reaches it too.
  Child child;
  std::optional<AdoptOrphans> adopt;
  if (interrupt::installed()) adopt.emplace();
  child.own_group = interrupt::installed() && !(spec.inherit_stdin && ::isatty(STDIN_FILENO) == 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (child.own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (!spec.env_additions.empty()) {
    env_storage = build_environment(spec.env_additions);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  // The wake descriptor is watched from here until the child is reaped: a signal recorded before the start starts
  // nothing, one recorded while the child starts is seen as soon as it has.
  bool stop = false;
  watch_wake(stop);
  int rc = stop ? 0 : ::posix_spawnp(&child.pid, spec.program.c_str(), &actions, &attributes, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (stop) return std::unexpected(interrupted_error(interrupt::pending()));
  if (rc != 0) return std::unexpected(spawn_error(rc));

  ::close(out.write_end);
  out.write_end = -1;
  ::close(err.write_end);
  err.write_end = -1;

  ProcessOutput result;
  pollfd fds[3] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}, {-1, POLLIN, 0}};
  std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
  auto interrupted = [&]() -> std::unexpected<SpawnError> {
    end_child(child, fds, sinks);
    return std::unexpected(interrupted_error(interrupt::pending()));
  };
  int open_count = 2;
  for (;;) {
    fds[2].fd = watch_wake(stop);
    if (stop) return interrupted();
    if (open_count == 0) break;
    const int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A readable wake descriptor is looked at by the next turn.
    open_count -= read_ready(fds, 2, sinks);
  }

  if (!await_exit(child)) return interrupted();
  if (!child.reaped) return std::unexpected(spawn_error(child.wait_error));
  // The signal came as the child ended (a Ctrl-C reaches both): what it started goes too, and the run stops.
  if (interrupt::stopping()) return interrupted();
  const int status = child.status;
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else {
    result.code = -1;
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  return result;
}

Result<void> refuse_option_like(std::string_view text, std::string_view what) {
  if (!text.empty() && text.front() == '-')
    return fail(err::InvalidSource{std::string(text),
                                   fmt::format("{} must not start with `-` (it would be read as an option)", what)});
  return {};
}

}  // namespace jov::core

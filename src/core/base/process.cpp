#include "core/base/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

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

// Whether a process of the group still runs. An ended process whose parent has not reaped it yet (an orphan
// waits for the system's first process, which may never reap it) still counts as a member for kill(): the
// processes are looked at one by one.
bool group_runs(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  bool runs = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold anything, so the fields are read after its last ')'.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    long parent = 0;
    long pgrp = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') {
      runs = true;
      break;
    }
  }
  ::closedir(proc);
  return runs;
}

// A started child and where the signals that end it go.
struct Child {
  pid_t pid = -1;
  bool own_group = false;  // it leads a process group of its own (its pgid is its pid)
  bool reaped = false;
  int status = 0;
  int wait_error = 0;  // why waiting for it failed

  void send(int sig) const {
    if (own_group) ::kill(-pid, sig);
    else if (!settled()) ::kill(pid, sig);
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
  // Nothing of it runs any more: it is reaped, and nothing it started runs in the group it led.
  bool gone() const {
    if (!settled()) return false;
    if (!own_group) return true;
    if (::kill(-pid, 0) != 0 && errno == ESRCH) return true;
    return !group_runs(pid);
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

// Ends the child and what it started: SIGTERM, the grace period (its output still read, so that a child blocked
// on a full pipe can act on the signal), then SIGKILL; returns once the child is reaped.
void end_child(Child& child, pollfd* pipes, std::string* const* sinks) {
  child.send(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildStopGraceMs);
  for (;;) {
    child.wait_once(WNOHANG);
    if (child.gone()) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    drain(pipes, 2, sinks, 10);
  }
  child.send(SIGKILL);
  child.reap();
  // A killed process is gone once the kernel has taken it down, a moment after the signal.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!child.gone() && std::chrono::steady_clock::now() < settled) ::usleep(2000);
}

// Waits for the child to exit once its streams have closed. Returns false when a signal that ends the run came
// first. A pidfd lets the wait watch the wake descriptor too; without one, a signal still breaks the wait (EINTR).
bool await_exit(Child& child, int wake) {
  if (wake >= 0) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
    if (pidfd >= 0) {
      for (;;) {
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) {
          if (interrupt::stopping()) {
            ::close(pidfd);
            return false;
          }
          wake = -1;  // a Shield is up: the child runs to its end
          break;
        }
        if (fds[0].revents != 0) break;
      }
      ::close(pidfd);
    }
  }
  while (!child.settled()) {
    child.wait_once(0);
    if (!child.settled() && wake >= 0 && interrupt::stopping()) return false;
  }
  return true;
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

  // A group of its own where jov ends it on a signal, unless it reads the terminal (see the header). Where no
  // signal is recorded (a command that changes nothing), a signal ends jov at once, and the child stays in jov's
  // group, so that a Ctrl-C typed on the terminal reaches it too.
  Child child;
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

  int rc = ::posix_spawnp(&child.pid, spec.program.c_str(), &actions, &attributes, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::unexpected(spawn_error(rc));

  ::close(out.write_end);
  out.write_end = -1;
  ::close(err.write_end);
  err.write_end = -1;

  ProcessOutput result;
  int wake = interrupt::wake_fd();
  pollfd fds[3] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}, {wake, POLLIN, 0}};
  std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
  auto interrupted = [&]() -> std::unexpected<SpawnError> {
    end_child(child, fds, sinks);
    return std::unexpected(interrupted_error(interrupt::pending()));
  };
  int open_count = 2;
  while (open_count > 0) {
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      if (interrupt::stopping()) return interrupted();
      fds[2].fd = wake = -1;  // a Shield is up: the child runs to its end
    }
    open_count -= read_ready(fds, 2, sinks);
  }

  if (!await_exit(child, wake)) return interrupted();
  if (!child.reaped) return std::unexpected(spawn_error(child.wait_error));
  // The signal came as the child ended (a Ctrl-C reaches both): what it started goes too, and the run stops.
  if (wake >= 0 && interrupt::stopping()) return interrupted();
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

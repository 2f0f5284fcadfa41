#include "core/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/base/drop.hpp"
#include "core/process/interrupt.hpp"
#include "core/process/process_family.hpp"

extern char** environ;

namespace jov::core {

namespace {

// The descriptors every child inherits (the locks of the run), see inherit_in_children().
std::vector<int> g_inherited;

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

// A descriptor the child's standard streams are taken from sits above them, so that putting one in place never
// overwrites another still to be placed.
int above_standard_streams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

bool open_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read_end = above_standard_streams(fds[0]);
  p.write_end = above_standard_streams(fds[1]);
  return p.read_end >= 0 && p.write_end >= 0;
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

// ---------------------------------------------------------------------------------------------------------------
// Starting the child

// The files the program may be, in the order they are tried: the program itself when it names a path, else each
// directory of this process's PATH (as execvp looks there; an empty entry is the working directory).
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t colon = dirs.find(':', start);
    std::string_view dir = dirs.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

// What the child does between its start and its program, prepared by the parent: the child shares the parent's
// memory until it runs the program, so it only reads this and makes system calls.
struct ExecPlan {
  const char* const* candidates = nullptr;
  size_t candidate_count = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;  // put in place as standard input; -1: the parent's is inherited
  int stdout_fd = -1;
  int stderr_fd = -1;
  const char* cwd = nullptr;
  bool own_group = false;
  pid_t parent = 0;
  const int* inherited = nullptr;  // descriptors the program keeps (they are close-on-exec in jov)
  size_t inherited_count = 0;
  unsigned long mask = 0;       // the signal mask the program starts with
  bool pipe_default = true;     // SIGPIPE goes back to its default action (jov itself ignores it)
  bool io_default = false;      // SIGIO goes back to its default action (jov's drops ignored it)
  volatile int error = 0;       // why the program could not be started
};

// The kernel's form of a signal action (rt_sigaction), which the child uses without the C library.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// The child, from its start to its program. It runs on a stack of its own in the parent's memory, the parent
// suspended until it has run the program or given up (as posix_spawn's child does), so it makes system calls and
// nothing else: no allocation, no lock, no sanitizer's bookkeeping.
__attribute__((no_sanitize("address", "undefined"))) int exec_child(void* arg) {
  ExecPlan* plan = static_cast<ExecPlan*>(arg);
  // Every handler goes back to its default action before any signal can come in: a handler of jov's would run in
  // jov's memory. A signal that was ignored stays ignored, as across exec; SIGPIPE, which jov ignores for its own
  // sake, gets the action jov was started with.
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction current{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &current, sizeof(unsigned long)) != 0) continue;
    const bool handled = current.handler != SIG_IGN && current.handler != SIG_DFL;
    if (!handled && !(sig == SIGPIPE && plan->pipe_default) && !(sig == SIGIO && plan->io_default)) continue;
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
  }
  // Killed when jov ends, however it ends; and not started at all when jov ended before this line.
  ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::syscall(SYS_getppid) != plan->parent) {
    plan->error = ESRCH;
    ::syscall(SYS_exit, 127);
  }
  if (plan->own_group && ::syscall(SYS_setpgid, 0, 0) != 0) {
    plan->error = errno;
    ::syscall(SYS_exit, 127);
  }
  const int sources[3] = {plan->stdin_fd, plan->stdout_fd, plan->stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (sources[target] < 0) continue;
    if (::syscall(SYS_dup3, sources[target], target, 0) < 0) {
      plan->error = errno;
      ::syscall(SYS_exit, 127);
    }
  }
  for (size_t i = 0; i < plan->inherited_count; ++i) ::syscall(SYS_fcntl, plan->inherited[i], F_SETFD, 0);
  if (plan->cwd != nullptr && ::syscall(SYS_chdir, plan->cwd) != 0) {
    plan->error = errno;
    ::syscall(SYS_exit, 127);
  }
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &plan->mask, nullptr, sizeof(unsigned long));
  // As execvp looks: a file that is missing or not a directory's entry sends it to the next place, one it may not
  // run too (but that is remembered); any other failure ends the search.
  bool denied = false;
  int last = ENOENT;
  for (size_t i = 0; i < plan->candidate_count; ++i) {
    ::syscall(SYS_execve, plan->candidates[i], plan->argv, plan->envp);
    last = errno;
    if (last == EACCES) denied = true;
    else if (last != ENOENT && last != ENOTDIR && last != ESTALE && last != ENODEV && last != ETIMEDOUT) break;
  }
  plan->error = denied && (last == ENOENT || last == ENOTDIR || last == ESTALE || last == ENODEV ||
                           last == ETIMEDOUT || last == EACCES)
                    ? EACCES
                    : last;
  ::syscall(SYS_exit, 127);
  return 127;
}

// Starts the child as the plan says. Gives its pid, or the error number of why it could not start (the child that
// gave up is reaped).
std::expected<pid_t, int> start_child(ExecPlan& plan) {
  constexpr size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(errno);
  // No signal is taken between the child's start and its resetting of the handlers; the program gets the mask
  // this thread had.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  std::memcpy(&plan.mask, &before, sizeof plan.mask);
  plan.parent = ::getpid();
  plan.error = 0;
  const pid_t pid =
      ::clone(exec_child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return std::unexpected(clone_error);
  if (plan.error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(static_cast<int>(plan.error));
  }
  return pid;
}

// ---------------------------------------------------------------------------------------------------------------
// Waiting for the child

// A started child and where the signals that end it go.
struct Child {
  pid_t pid = -1;
  bool own_group = false;  // it leads a process group of its own
  bool reaped = false;
  int status = 0;
  int wait_error = 0;  // why waiting for it failed
  // What it started, followed where a signal may end it; none where a signal ends jov at once.
  std::optional<Family> family;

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
  void send(int sig, bool again) {
    if (family) {
      family->send(sig, again, settled());
    } else if (!settled()) {
      if (own_group) ::kill(-pid, sig);
      ::kill(pid, sig);
    }
  }
  // Nothing of it runs any more: it is reaped, and nothing it started runs.
  bool gone() {
    if (!settled()) return false;
    if (!family) return true;
    family->refresh(true);
    return !family->running();
  }
  void reap() {
    while (!settled()) wait_once(0);
  }
};

// How often the processes a child started are looked for while it runs.
constexpr int kLookMs = 100;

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

// Looks for what the child started, at most every kLookMs.
class Looks {
 public:
  explicit Looks(Child& child) : child_(child) {}
  // How long the next wait may last: kLookMs while what the child started is followed, else for ever.
  int timeout() const { return child_.family ? kLookMs : -1; }
  void maybe() {
    if (!child_.family) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(kLookMs)) return;
    last_ = now;
    child_.family->refresh(child_.settled());
  }

 private:
  Child& child_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Waits for the child to exit once its streams have closed. Returns false when a signal that ends the run comes
// first. A pidfd lets the wait watch the wake descriptor too; without one, the wait looks for the child every 20 ms.
bool await_exit(Child& child, Looks& looks) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  bool stop = false;
  while (!child.settled()) {
    const int wake = watch_wake(stop);
    if (stop) break;
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (pidfd >= 0) {
      if (::poll(fds, 2, looks.timeout()) < 0 && errno != EINTR) child.wait_once(0);
      else if (fds[0].revents != 0) child.wait_once(0);
    } else {
      child.wait_once(WNOHANG);
      if (!child.settled()) ::poll(&fds[1], 1, 20);
    }
    looks.maybe();
  }
  if (pidfd >= 0) ::close(pidfd);
  return !stop;
}

}  // namespace

void inherit_in_children(int fd) {
  if (fd >= 0 && std::find(g_inherited.begin(), g_inherited.end(), fd) == g_inherited.end()) g_inherited.push_back(fd);
}

void stop_inheriting(int fd) { std::erase(g_inherited, fd); }

std::vector<int> descriptors_children_inherit() { return g_inherited; }

void give_signal_actions_back(posix_spawnattr_t& attributes) {
  sigset_t defaults;
  sigemptyset(&defaults);
  if (!interrupt::broken_pipe_ignored_at_start()) sigaddset(&defaults, SIGPIPE);
  if (drop_ignores_lease_breaks()) sigaddset(&defaults, SIGIO);
  if (sigisemptyset(&defaults)) return;
  short flags = 0;
  posix_spawnattr_getflags(&attributes, &flags);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF));
}

std::expected<ProcessOutput, SpawnError> run_process(const ProcessSpec& spec) {
  // A run that is already ending starts nothing.
  if (interrupt::stopping()) return std::unexpected(interrupted_error(interrupt::pending()));

  Pipe out, err;
  if (!open_pipe(out) || !open_pipe(err)) return std::unexpected(spawn_error(errno));
  int null_in = -1;
  if (!spec.inherit_stdin) {
    null_in = above_standard_streams(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in < 0) return std::unexpected(spawn_error(errno));
  }
  struct CloseOnReturn {
    int fd;
    ~CloseOnReturn() {
      if (fd >= 0) ::close(fd);
    }
  } null_in_closer{null_in};

  // Where a signal is recorded, jov ends the child and what it started (see the header): a group of its own for
  // the child, unless it reads the terminal, and what its processes leave behind comes to jov. Where none is
  // recorded (a command that changes nothing), a signal ends jov at once, and the child stays in jov's group, so
  // that a Ctrl-C typed on the terminal reaches it too.
  Child child;
  std::optional<AdoptOrphans> adopt;
  if (interrupt::installed()) {
    adopt.emplace();
    // Where /proc shows another pid namespace, only the child and its group can be named.
    if (proc_is_ours()) {
      child.family.emplace();
      child.family->before_start();
    }
  }
  const bool own_group = interrupt::installed() && !(spec.inherit_stdin && ::isatty(STDIN_FILENO) == 1);
  child.own_group = own_group;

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
  const std::vector<std::string> candidates = program_candidates(spec.program);
  std::vector<const char*> candidate_texts;
  for (const std::string& c : candidates) candidate_texts.push_back(c.c_str());
  const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  const std::vector<int> inherited = g_inherited;

  ExecPlan plan;
  plan.candidates = candidate_texts.data();
  plan.candidate_count = candidate_texts.size();
  plan.argv = argv.data();
  plan.envp = env;
  plan.stdin_fd = null_in;
  plan.stdout_fd = out.write_end;
  plan.stderr_fd = err.write_end;
  plan.cwd = spec.cwd ? cwd.c_str() : nullptr;
  plan.own_group = own_group;
  plan.inherited = inherited.data();
  plan.inherited_count = inherited.size();
  plan.pipe_default = !interrupt::broken_pipe_ignored_at_start();
  plan.io_default = drop_ignores_lease_breaks();

  // The wake descriptor is watched from here until the child is reaped: a signal recorded before the start starts
  // nothing, one recorded while the child starts is seen as soon as it has.
  bool stop = false;
  watch_wake(stop);
  if (stop) return std::unexpected(interrupted_error(interrupt::pending()));
  const auto started = start_child(plan);
  if (!started) return std::unexpected(spawn_error(started.error()));
  child.pid = *started;
  if (child.family) child.family->started(child.pid, own_group);

  ::close(out.write_end);
  out.write_end = -1;
  ::close(err.write_end);
  err.write_end = -1;

  ProcessOutput result;
  pollfd fds[3] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}, {-1, POLLIN, 0}};
  std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
  auto interrupted = [&]() -> std::unexpected<SpawnError> {
    end_child(child, fds, sinks);
    if (child.family) child.family->keep_running_ones();
    return std::unexpected(interrupted_error(interrupt::pending()));
  };
  Looks looks(child);
  int open_count = 2;
  for (;;) {
    fds[2].fd = watch_wake(stop);
    if (stop) return interrupted();
    if (open_count == 0) break;
    const int n = ::poll(fds, 3, looks.timeout());
    if (n < 0 && errno != EINTR) break;
    // A readable wake descriptor is looked at by the next turn.
    if (n > 0) open_count -= read_ready(fds, 2, sinks);
    looks.maybe();
  }

  if (!await_exit(child, looks)) return interrupted();
  if (!child.reaped) return std::unexpected(spawn_error(child.wait_error));
  // The signal came as the child ended (a Ctrl-C reaches both): what it started goes too, and the run stops.
  if (interrupt::stopping()) return interrupted();
  if (child.family) {
    child.family->refresh(true);
    child.family->keep_running_ones();
  }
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

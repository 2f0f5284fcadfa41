/*
 * Records the four ending signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) and the moments around them.
 * install() creates the wake pipe and points each signal at record(). TerminalRestore instead
 * points them at a handler that puts the terminal back and re-raises the signal with the action
 * saved in g_restore_previous. Ticks delivers SIGALRM to one thread so its blocking calls return
 * EINTR. SIGPIPE is ignored, and an EPIPE write records it as if it had arrived.
 */
#include "core/process/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>

namespace jov::core::interrupt {

namespace {

// g_restore_previous and TerminalRestore::replaced_ are indexed by position in this array, so all
// three must keep the same four entries in the same order.
constexpr std::array kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// exchange() lets only the first install() call do anything.
std::atomic<bool> g_installed{false};
// The actions that TerminalRestore replaced, for its handler to put back.
struct sigaction g_restore_previous[4] {};

extern "C" void record_signal(int sig) { record(sig); }

// The terminal that TerminalRestore puts back, and its settings.
std::atomic<int> g_tty_fd{-1};
struct termios g_tty_settings {};

// Runs only where install() was not called, so the terminal is put back before the signal takes
// its earlier action.
extern "C" void restore_terminal_and_end(int sig) {
  const int fd = g_tty_fd.load(std::memory_order_relaxed);
  if (fd >= 0) ::tcsetattr(fd, TCSAFLUSH, &g_tty_settings);
  // The signal is blocked while this runs: raised again, it comes once the handler returns, with the action it had
  // before the prompt (TerminalRestore put that back meanwhile, and its destructor finds it already there).
  struct sigaction previous {};
  for (size_t i = 0; i < kEndingSignals.size(); ++i)
    if (kEndingSignals[i] == sig) previous = g_restore_previous[i];
  ::sigaction(sig, &previous, nullptr);
  ::raise(sig);
}

// Does nothing on purpose: without SA_RESTART, its only effect is to break a blocking call off
// with EINTR.
extern "C" void tick(int) {}

// SIGPIPE's action when jov started.
std::atomic<bool> g_pipe_ignored_at_start{false};

// Used as the recording handler's sa_mask, so one ending signal cannot interrupt the handler of
// another.
sigset_t ending_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

void install() {
  if (g_installed.exchange(true)) return;
  int fds[2];
  // If pipe2 fails, no wake pipe is set, but the handlers are still installed.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    set_wake_pipe(fds[0], fds[1]);
  }
  for (const int sig : kEndingSignals) {
    struct sigaction current {};
    ::sigaction(sig, nullptr, &current);
    // sa_handler is only meaningful when SA_SIGINFO is clear, so the ignore test checks that flag
    // first.
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = record_signal;
    action.sa_mask = ending_set();
    ::sigaction(sig, &action, nullptr);
  }
}

bool installed() { return g_installed.load(); }

// sigpending also finds a signal that is blocked, for example under BlockEndingSignals, and so has
// not yet reached the handler.
bool arriving() {
  if (pending() != 0) return true;
  if (!installed()) return false;
  sigset_t waiting;
  sigemptyset(&waiting);
  if (::sigpending(&waiting) != 0) return false;
  for (const int sig : kEndingSignals)
    if (sigismember(&waiting, sig) == 1) return true;
  return false;
}

BlockEndingSignals::BlockEndingSignals() {
  const sigset_t set = ending_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

BlockEndingSignals::~BlockEndingSignals() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

TerminalRestore::TerminalRestore(int fd, const struct termios& settings) {
  g_tty_settings = settings;
  g_tty_fd.store(fd);
  // With recording handlers installed, nothing is replaced: replaced_ stays all false and the
  // destructor only clears g_tty_fd.
  if (installed()) return;
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    struct sigaction current {};
    if (::sigaction(kEndingSignals[i], nullptr, &current) != 0) continue;
    // A signal the process was told to ignore stays ignored.
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
    g_restore_previous[i] = current;
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_end;
    sigemptyset(&action.sa_mask);
    // Marked only when sigaction succeeded, so the destructor restores only the actions this
    // object changed.
    replaced_[i] = ::sigaction(kEndingSignals[i], &action, nullptr) == 0;
  }
}

TerminalRestore::~TerminalRestore() {
  for (size_t i = 0; i < kEndingSignals.size(); ++i)
    if (replaced_[i]) ::sigaction(kEndingSignals[i], &g_restore_previous[i], nullptr);
  g_tty_fd.store(-1);
}

Ticks::Ticks(std::chrono::microseconds interval) {
  struct sigaction action {};
  action.sa_handler = tick;
  sigemptyset(&action.sa_mask);
  handler_ = ::sigaction(SIGALRM, &action, &previous_) == 0;
  if (!handler_) return;
  const long us = static_cast<long>(interval.count());
  // Splits the interval into seconds and nanoseconds. For example, 1500000 µs gives {1,
  // 500000000}.
  const timespec every{us / 1000000, (us % 1000000) * 1000};
  // To this thread alone: another thread (the display's) would take a signal meant for the whole process.
  struct sigevent event {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGALRM;
  event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0) {
    timer_made_ = true;
    const itimerspec spec{every, every};
    ::timer_settime(timer_, 0, &spec, nullptr);
    return;
  }
  // Fallback where a per-thread timer cannot be made: the process-wide ITIMER_REAL, in seconds and
  // microseconds.
  const itimerval spec{{us / 1000000, us % 1000000}, {us / 1000000, us % 1000000}};
  interval_timer_ = ::setitimer(ITIMER_REAL, &spec, nullptr) == 0;
}

Ticks::~Ticks() {
  if (timer_made_) ::timer_delete(timer_);
  if (interval_timer_) {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
  }
  if (handler_) ::sigaction(SIGALRM, &previous_, nullptr);
}

// If the signal is blocked, raise() leaves it pending and the unblock below delivers it. If it is
// not blocked, it is delivered at raise().
void end_by_signal(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::raise(sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void ignore_broken_pipe() {
  struct sigaction previous {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Remembers whether SIGPIPE was already ignored, so children started later can be given the
  // action jov started with.
  if (::sigaction(SIGPIPE, &ignore, &previous) == 0)
    g_pipe_ignored_at_start.store((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN);
}

bool broken_pipe_ignored_at_start() { return g_pipe_ignored_at_start.load(); }

void broken_pipe() { record_signal(SIGPIPE); }

void write_failed(int errnum) {
  if (errnum == EPIPE) broken_pipe();
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGPIPE: return "SIGPIPE";
    default: return "a signal";
  }
}

}  // namespace jov::core::interrupt

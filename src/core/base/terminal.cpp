#include "core/base/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

namespace jov::core {

namespace {

// What a signal handler needs to put the terminal back. Only one prompt runs at a time.
volatile sig_atomic_t g_tty_fd = -1;
struct termios g_saved_termios {};

constexpr std::array kRestoringSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
std::array<struct sigaction, kRestoringSignals.size()> g_previous_actions{};

// Puts the terminal back, then lets the signal do what it did before (by default: end the process).
extern "C" void restore_and_reraise(int sig) {
  int fd = g_tty_fd;
  if (fd >= 0) ::tcsetattr(fd, TCSAFLUSH, &g_saved_termios);
  for (size_t i = 0; i < kRestoringSignals.size(); ++i)
    if (kRestoringSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
  ::raise(sig);
}

// Echo off for the lifetime of the object; the destructor and the signal handlers put the settings back.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {}
  Result<void> engage() {
    if (::tcgetattr(fd_, &g_saved_termios) != 0)
      return fail(io_error_from_errno(errno, "failed to read the terminal settings"));
    g_tty_fd = fd_;
    struct sigaction action {};
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kRestoringSignals.size(); ++i)
      ::sigaction(kRestoringSignals[i], &action, &g_previous_actions[i]);
    installed_ = true;
    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0)
      return fail(io_error_from_errno(errno, "failed to turn terminal echo off"));
    return {};
  }
  ~EchoOff() {
    if (!installed_) return;
    ::tcsetattr(fd_, TCSAFLUSH, &g_saved_termios);
    g_tty_fd = -1;
    for (size_t i = 0; i < kRestoringSignals.size(); ++i)
      ::sigaction(kRestoringSignals[i], &g_previous_actions[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  bool installed_ = false;
};

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno, "failed to write to the terminal"));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads up to a line feed or the end of input; the line feed and a carriage return before it are dropped.
Result<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno, "failed to read from the terminal"));
    }
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

Result<std::string> prompt_hidden(std::string_view prompt) {
  Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) return fail(io_error_from_errno(errno, "failed to open /dev/tty"));
  Result<std::string> line;
  {
    // Echo goes off before the prompt shows, so that nothing typed after it is ever echoed.
    EchoOff echo_off(tty.get());
    JOV_TRY_VOID(echo_off.engage());
    JOV_TRY_VOID(write_all(tty.get(), prompt));
    line = read_line(tty.get());
  }
  // The line feed the user typed was not echoed: end the prompt's line.
  (void)write_all(tty.get(), "\n");
  return line;
}

}  // namespace jov::core

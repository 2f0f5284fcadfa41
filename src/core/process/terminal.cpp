#include "core/process/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/process/interrupt.hpp"

namespace jov::core {

namespace {

// Echo off for the lifetime of the object; the destructor puts the settings back, and so does a signal that ends
// the process meanwhile.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {}
  Result<void> engage() {
    if (::tcgetattr(fd_, &saved_) != 0) return fail(io_error_from_errno(errno, "failed to read the terminal settings"));
    restore_.emplace(fd_, saved_);
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0)
      return fail(io_error_from_errno(errno, "failed to turn terminal echo off"));
    return {};
  }
  ~EchoOff() {
    if (restore_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  struct termios saved_ {};
  std::optional<interrupt::TerminalRestore> restore_;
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

// Reads up to a line feed or the end of input; the line feed and a carriage return before it are dropped. Where
// an ending signal is recorded rather than ending the process, one that arrives meanwhile ends the wait with
// `Interrupted`.
Result<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    const int wake = interrupt::wake_fd();
    JOV_TRY_VOID(interrupt::check());
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR)
      return fail(io_error_from_errno(errno, "failed to read from the terminal"));
    if (fds[0].revents == 0) continue;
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

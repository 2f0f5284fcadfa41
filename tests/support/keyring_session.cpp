/*
 * Starts dbus-daemon, waits for it to print its address, starts gnome-keyring-daemon with its
 * password on stdin, then polls the bus until the Secret Service name is owned. Each step runs
 * only while failure_ is empty, and both daemons append their stderr to one log that a failure
 * message quotes. PtyChild runs a program on a pseudo-terminal, gathers what it writes into
 * output_ and reaps it in finish, or kills it in the destructor.
 */
#include "support/keyring_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace jov::test {

namespace {

constexpr std::string_view kKeyringPassword = "test-keyring-password";

// Returns pointers into the strings' own buffers plus the terminating null that exec wants, so
// `items` must outlive the result and not change size.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string inherited_path() {
  const char* path = std::getenv("PATH");
  return path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
}

// Starts a daemon with stdin from `in_fd` (or /dev/null), stdout to `out_fd` (or /dev/null) and stderr to `log`.
pid_t spawn_daemon(std::vector<std::string> argv_s, std::vector<std::string> env_s, int in_fd, int out_fd,
                   const fs::path& log, std::string& failure) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env_s);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv_s[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    failure = "cannot start " + argv_s[0] + ": " + std::strerror(rc) + " (scripts/install-deps installs it)";
    return -1;
  }
  return pid;
}

// Sends SIGTERM, then checks for exit every 20 ms up to 100 times (about two seconds) before
// SIGKILL and a blocking wait. The pid <= 0 guard keeps kill from signalling a whole process
// group, and the reset to -1 makes a second call do nothing.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

KeyringSession::KeyringSession() {
  fs::create_directories(keyring_home());
  fs::create_directories(dir_ / "run");
  // Mode 0700, owner only, as the XDG base directory rules require of the directory given as
  // XDG_RUNTIME_DIR.
  fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  if (start_bus() && start_keyring()) wait_for_secret_service();
  if (!failure_.empty()) failure_ += "\n" + slurp(dir_ / "daemons.log");
}

KeyringSession::~KeyringSession() {
  stop(keyring_pid_);
  stop(bus_pid_);
}

bool KeyringSession::start_bus() {
  int out[2];
  // The child's stdout is a dup2 copy, which does not keep O_CLOEXEC; the parent closes its write
  // end right after spawning so that the daemon closing stdout shows here as end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  bus_pid_ = spawn_daemon({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_address(),
                           "--print-address=1"},
                          {"PATH=" + inherited_path()}, -1, out[1], dir_ / "daemons.log", failure_);
  ::close(out[1]);
  // The bus prints its address once it listens.
  std::string printed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads until a newline arrives, the 20 s deadline passes or the spawn failed (bus_pid_ is -1);
  // a 200 ms poll with nothing to read just goes round to check the deadline again.
  while (bus_pid_ > 0 && printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    printed.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // A failed spawn has already set failure_, so this message covers only a daemon that started but
  // printed no full line.
  if (bus_pid_ > 0 && printed.find('\n') == std::string::npos) failure_ = "the session bus did not start";
  return failure_.empty();
}

bool KeyringSession::start_keyring() {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The pipe's read end becomes the daemon's stdin and the parent keeps only the write end; the
  // daemon reaches the bus started before through DBUS_SESSION_BUS_ADDRESS.
  keyring_pid_ = spawn_daemon(
      {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
      {"PATH=" + inherited_path(), "HOME=" + keyring_home().string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
       "DBUS_SESSION_BUS_ADDRESS=" + bus_address()},
      in[0], -1, dir_ / "daemons.log", failure_);
  ::close(in[0]);
  // The password that creates and unlocks the login keyring, then the end of input.
  if (keyring_pid_ > 0) (void)!::write(in[1], kKeyringPassword.data(), kKeyringPassword.size());
  ::close(in[1]);
  return failure_.empty();
}

bool KeyringSession::wait_for_secret_service() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Asks the bus daemon itself whether any connection owns org.freedesktop.secrets; each query
    // is a separate dbus-send run limited to 10 s, retried every 50 ms for up to 20 s.
    ProcessResult r = run_process(ProcessSpec{
        .program = "/usr/bin/dbus-send",
        .args = {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
        .env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_address()},
        .timeout = std::chrono::seconds(10)});
    // A zero exit alone is not enough: while the name is still free the call succeeds too, but the
    // reply says boolean false.
    if (r.status == 0 && r.out.find("boolean true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  failure_ = "the keyring daemon did not take the Secret Service name on the session bus";
  return false;
}

PtyChild::PtyChild(const fs::path& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const fs::path& cwd) {
  std::vector<std::string> argv_s = {program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = env;
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env_s);
  std::string dir = cwd.string();
  // Only async-signal-safe calls between fork and exec: everything is prepared above.
  pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error(std::string("forkpty failed: ") + std::strerror(errno));
  // In the child, exit 126 means the working directory could not be entered and 127 that execve
  // failed; execve does no PATH lookup, so `program` must be a path. The parent then marks the
  // master close-on-exec so that children spawned later do not hold the terminal open.
  if (pid_ == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyChild::~PtyChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

bool PtyChild::read_some(std::chrono::milliseconds timeout) {
  pollfd p{master_, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (n <= 0) return false;
  char buf[4096];
  ssize_t r = ::read(master_, buf, sizeof buf);
  if (r <= 0) return false;  // EIO once the child has closed the terminal
  output_.append(buf, static_cast<size_t>(r));
  return true;
}

bool PtyChild::read_until(std::string_view text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // output_ is cumulative, so text seen during an earlier call matches at once; a second
  // read_until for the same prompt does not wait for a new one.
  while (output_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0) return false;
    if ((p.revents & POLLIN) && !read_some(std::chrono::milliseconds(0))) return false;
    // A hang-up with no data left means the child closed the terminal before printing `text`.
    if (p.revents & (POLLHUP | POLLERR) && !(p.revents & POLLIN)) return false;
  }
  return true;
}

void PtyChild::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(master_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to the terminal failed: ") + std::strerror(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

ProcessResult PtyChild::finish(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ProcessResult result;
  int status = 0;
  for (;;) {
    // Drains until a 50 ms read finds nothing, then checks for exit without blocking, so output
    // keeps being read while the child runs.
    while (read_some(std::chrono::milliseconds(50))) {
    }
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
  }
  pid_ = -1;
  // Collects output still buffered in the terminal after the child ended.
  while (read_some(std::chrono::milliseconds(50))) {
  }
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    // SIGKILL, signal 9, gives 137; a status neither exited nor signalled leaves the default -1.
    result.status = 128 + WTERMSIG(status);
  }
  result.out = output_;
  return result;
}

}  // namespace jov::test

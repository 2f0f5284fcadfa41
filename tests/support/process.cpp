/*
 * Starts the child with posix_spawn, stdout and stderr on pipes and stdin on a pipe or /dev/null;
 * one poll loop then feeds stdin without blocking, collects both streams and applies the kill
 * conditions and the deadline, and a final wait yields the status. JovSandbox builds a per-test
 * environment over a temporary root and sends each of its runs through run_process. can_trace and
 * idle_peak_kib run their probe once and cache the answer.
 */
#include "support/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace jov::test {

namespace {

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

ProcessResult run_process(const ProcessSpec& spec) {
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  if (spec.stdin_text && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.stdin_text) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());

  std::vector<std::string> argv_s = {spec.program.string()};
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  fs::path program = spec.program;
  std::string peak_report;
  // The peak tool takes the report file and then the command: for program /b/jov with args
  // {--version}, argv becomes {peak_rss, /tmp/jov-peak-abc123, /b/jov, --version} and posix_spawn
  // starts the peak tool. mkstemp only reserves the name; the number is read back after the wait.
  if (spec.measure_peak) {
    char name[] = "/tmp/jov-peak-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("cannot make a peak report file");
    ::close(fd);
    peak_report = name;
    program = peak_rss_binary();
    argv_s.insert(argv_s.begin(), {program.string(), peak_report});
  }
  std::vector<std::string> env_s = spec.env;
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env_s);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent drops its copies of the child's pipe ends, so each read end reaches end of file
  // once the child and its own children close theirs.
  if (spec.stdin_text) ::close(in_pipe[0]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (spec.stdin_text) ::close(in_pipe[1]);
    throw std::runtime_error("cannot start " + spec.program.string() + ": " + std::strerror(rc));
  }

  ProcessResult result;
  std::string_view pending = spec.stdin_text ? std::string_view(*spec.stdin_text) : std::string_view();
  int in_fd = spec.stdin_text ? in_pipe[1] : -1;
  if (in_fd >= 0) {
    // A non-blocking write end makes a full pipe return EAGAIN instead of stalling the loop while
    // the child is not reading.
    set_nonblocking(in_fd);
    // Empty stdin text closes the pipe at once, so the child reads end of file instead of waiting.
    if (pending.empty()) {
      ::close(in_fd);
      in_fd = -1;
    }
  }
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + spec.timeout;
  // When the child is to be killed; the clock's end when it is not (or no longer).
  constexpr auto kNever = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point kill_at = spec.kill_after ? started + *spec.kill_after : kNever;
  std::function<bool()> kill_when = spec.kill_when;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  // The loop ends when stdout and stderr both reach end of file, not when the child exits or stdin
  // is written out.
  while (out_fd >= 0 || err_fd >= 0) {
    std::vector<pollfd> fds;
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    // The poll wait is at most 1 s, cut to the time left until kill_at and to 5 ms while kill_when
    // is set; with kill_after 2500 ms the waits run 1000, 1000 and 500 ms.
    int wait_ms = 1000;
    if (kill_at != kNever) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
    }
    if (kill_when) wait_ms = std::min(wait_ms, 5);
    const int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) break;
    const auto now = std::chrono::steady_clock::now();
    // The kill happens once: clearing kill_at and kill_when stops repeats, and the loop goes on
    // reading until the pipes close, so output up to the kill is kept.
    if ((kill_at != kNever && now >= kill_at) || (kill_when && kill_when())) {
      ::kill(pid, SIGKILL);
      kill_at = kNever;
      kill_when = nullptr;
    }
    // The overall deadline instead stops reading at once; it is checked after poll, so it can be
    // passed by up to one wait.
    if (now > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in_fd) {
        ssize_t w = ::write(in_fd, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[8192];
      ssize_t r = ::read(p.fd, buf, sizeof buf);
      std::string& sink = p.fd == out_fd ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(p.fd);
        (p.fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);

  int status = 0;
  // Every path out of the loop reaches this blocking wait, so the child is reaped even after a
  // kill.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!peak_report.empty()) {
    // A missing or unreadable report leaves peak_kib at 0.
    std::ifstream(peak_report) >> result.peak_kib;
    ::unlink(peak_report.c_str());
  }
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

// An empty JOV_TEST_JOV_BINARY counts as unset; otherwise the build's JOV_BINARY_PATH is used.
fs::path jov_binary() {
  // Another build's jov, to run the tests against (the code before a change, say).
  if (const char* other = std::getenv("JOV_TEST_JOV_BINARY"); other != nullptr && *other != '\0') return other;
  return fs::path(JOV_BINARY_PATH);
}

fs::path peak_rss_binary() { return fs::path(JOV_PEAK_RSS_PATH); }

long idle_peak_kib() {
  // Initialised once per process, on the first call, by running `jov --version` in a fresh
  // sandbox.
  static const long peak = [] {
    JovSandbox sandbox;
    return sandbox.run_measured(sandbox.project(), {"--version"}).peak_kib;
  }();
  return peak;
}

JovSandbox::JovSandbox() {
  for (const auto& d : {home(), config_home(), cache_home(), tmp(), project()}) fs::create_directories(d);
}

// Built in a map, so later assignments replace earlier ones and the output is sorted by name. The
// order is inherited variables, fixed defaults, proxy settings, then env_, so set_env overrides
// any default and unset_env erases it: unset_env("NO_COLOR") drops NO_COLOR=1.
std::vector<std::string> JovSandbox::environment() const {
  std::map<std::string, std::string> env;
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  if (!env.count("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = home().string();
  env["XDG_CONFIG_HOME"] = config_home().string();
  env["XDG_CACHE_HOME"] = cache_home().string();
  env["XDG_STATE_HOME"] = state_home().string();
  env["TMPDIR"] = tmp().string();
  env["NO_COLOR"] = "1";
  env["JOV_VESTREL_BIN"] = (root() / "bin" / "vestrel-not-installed").string();
  // Nothing but loopback: any request a source rule does not send to a fake server goes to a proxy that is not
  // there, and fails.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    env[name] = "http://127.0.0.1:9";
  env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost,::1";
  for (const auto& [name, value] : env_) {
    if (value) env[name] = *value;
    else env.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

ProcessResult JovSandbox::run_in(const fs::path& cwd, const std::vector<std::string>& args) const {
  return run_process(ProcessSpec{.program = jov_binary(), .args = args, .env = environment(), .cwd = cwd});
}

ProcessResult JovSandbox::run_measured(const fs::path& cwd, const std::vector<std::string>& args) const {
  return run_process(
      ProcessSpec{.program = jov_binary(), .args = args, .env = environment(), .cwd = cwd, .measure_peak = true});
}

ProcessResult JovSandbox::run_with_stdin(const std::vector<std::string>& args, std::string stdin_text) const {
  return run_process(ProcessSpec{
      .program = jov_binary(), .args = args, .env = environment(), .cwd = project(), .stdin_text = std::move(stdin_text)});
}

fs::path JovSandbox::write_file(const fs::path& relative, std::string_view content) const {
  return spill(project() / relative, content);
}

std::string JovSandbox::read_file(const fs::path& relative) const { return slurp(project() / relative); }

// Keeps each line with its newline, and a last line without one as it is; for "a\n1 jov-progress
// 2\nb" the result is "a\nb".
std::string without_progress(const std::string& err) {
  std::string out;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    std::string line = err.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
    if (line.find(" jov-progress ") == std::string::npos) out += line;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

bool can_trace() {
  // Runs strace on /bin/true once and caches whether it exited 0; a missing strace gives false
  // without a run.
  static const bool able = [] {
    const char* strace = "/usr/bin/strace";
    if (!fs::exists(strace)) return false;
    return run_process(ProcessSpec{.program = strace,
                                   .args = {"-f", "-qq", "-o", "/dev/null", "/bin/true"},
                                   .timeout = std::chrono::seconds(30)})
               .status == 0;
  }();
  return able;
}

}  // namespace jov::test

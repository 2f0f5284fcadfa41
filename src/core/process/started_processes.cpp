#include "core/process/started_processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/process/interrupt.hpp"
#include "core/process/process.hpp"
#include "core/process/process_family.hpp"
#include "core/base/state_dir.hpp"

namespace jov::core {

namespace {

constexpr std::string_view kDirName = "children";
constexpr std::string_view kFreshPrefix = "new-";
constexpr std::string_view kSuffix = ".pids";
constexpr std::string_view kFirstLine = "jov started processes 1";
// A file past this is not one of jov's.
constexpr size_t kMaxFileBytes = 4 << 20;
// How long a process that was killed has to go (the kernel takes it down a moment after the signal).
constexpr std::chrono::seconds kKilledGoBound{5};

// What a pid means here: the system's boot and the pid namespace, as the file's second and third lines hold them.
std::string look_at_this_system() {
  std::string boot = "-";
  {
    UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    char text[64];
    const ssize_t n = fd ? ::read(fd.get(), text, sizeof text) : -1;
    if (n > 0) {
      boot.assign(text, static_cast<size_t>(n));
      while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
    }
  }
  std::string pidns = "-";
  struct stat st {};
  if (::stat("/proc/self/ns/pid", &st) == 0)
    pidns = fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  return fmt::format("boot {}\npidns {}\n", encode_record_field(boot), pidns);
}

const std::string& this_system() {
  static const std::string here = look_at_this_system();
  return here;
}

// This run's file, made when its first process is written down.
struct Ledger {
  bool wanted = false;
  bool failed = false;  // it could not be made or written: nothing more is tried
  UniqueFd dir;
  UniqueFd fd;
  std::string name;
  std::set<std::pair<pid_t, unsigned long long>> noted;
};

Ledger& ledger() {
  static Ledger the;
  return the;
}

// The ledger is written from whichever thread starts a child.
std::mutex& ledger_mutex() {
  static std::mutex the;
  return the;
}

bool write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Makes the run's file with its first lines: locked before it has its name, so that a file found under its name
// is either locked by its run or stopped.
bool make_ledger(Ledger& l, std::string_view first) {
  auto opened = open_state_subdir(kDirName, true);
  if (!opened || !*opened) return false;
  auto& [dir, dir_path] = **opened;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto token = random_token();
    if (!token) return false;
    const std::string fresh = std::string(kFreshPrefix) + *token;
    UniqueFd fd(::openat(dir.get(), fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return false;
    }
    struct stat st {};
    // Taken for a stopped run's leftover and removed by another run between the two steps: another name.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;
    const std::string named = *token + std::string(kSuffix);
    if (!write_whole(fd.get(), std::string(kFirstLine) + "\n" + this_system() + std::string(first)) ||
        ::renameat(dir.get(), fresh.c_str(), dir.get(), named.c_str()) != 0) {
      ::unlinkat(dir.get(), fresh.c_str(), 0);
      return false;
    }
    l.dir = std::move(dir);
    l.fd = std::move(fd);
    l.name = named;
    return true;
  }
  return false;
}

// A process a stopped run wrote down that still runs as it was: held by a pidfd where the system has them.
struct Target {
  pid_t pid = 0;
  unsigned long long start = 0;
  UniqueFd pidfd;
  bool leads_group = false;

  bool alive() const {
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      return ::poll(&p, 1, 0) == 0;
    }
    const auto now = read_process(pid);
    return now && now->start == start && !now->ended;
  }
  // Whether the group it leads (led, once it has ended) still has members, ended ones that wait to be reaped too.
  bool group_left() const { return leads_group && (::kill(-pid, 0) == 0 || errno == EPERM); }
  void send(int sig) const {
    // Found leading its group as it ran: what it started there goes with it. The group's id can't go to another
    // group while a member of it lives.
    if (group_left()) ::kill(-pid, sig);
    if (!alive()) return;
    if (pidfd) ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0);
    else signal_exactly(pid, start, sig);
  }
};

// The process written down as (pid, start), when it still runs as this user with that start time.
std::optional<Target> still_running(pid_t pid, unsigned long long start) {
  Target t{pid, start, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), false};
  if (!t.pidfd && errno != ENOSYS) return std::nullopt;
  const auto now = read_process(pid);
  if (!now || now->start != start || now->ended) return std::nullopt;
  const auto user = process_user(pid);
  if (!user || *user != ::geteuid()) return std::nullopt;
  t.leads_group = now->group == pid;
  return t;
}

// Waits until none of `targets` runs, at most until `deadline`; fails when a signal that ends this run arrives.
Result<void> await_ends(const std::vector<Target>& targets, std::chrono::steady_clock::time_point deadline) {
  const bool groups = std::any_of(targets.begin(), targets.end(), [](const Target& t) { return t.leads_group; });
  for (;;) {
    // The groups that have a member that runs (one that has ended and waits for its parent runs no more).
    std::unordered_set<pid_t> running_groups;
    if (groups)
      for (const ProcessEntry& p : all_processes())
        if (!p.ended) running_groups.insert(p.group);
    std::vector<pollfd> fds;
    bool any = false;
    bool unheld = false;  // one that no pidfd stands for, looked at every 20 ms
    for (const Target& t : targets) {
      const bool alive = t.alive();
      if (!alive && !(t.leads_group && running_groups.contains(t.pid))) continue;
      any = true;
      // A group is looked at as a process without a pidfd is.
      if (t.pidfd && alive && !t.leads_group) fds.push_back({t.pidfd.get(), POLLIN, 0});
      else unheld = true;
    }
    if (!any) return {};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {};
    const int wake = interrupt::wake_fd();
    JOV_TRY_VOID(interrupt::check());
    fds.push_back({wake, POLLIN, 0});
    int timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    if (unheld) timeout = std::min(timeout, 20);
    ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
  }
}

// What a stopped run's file says. A file of another pid namespace is kept for a run there (its pids mean nothing
// here); one of another boot, or that is not one of jov's, goes: what it names can't run any more.
struct Listed {
  bool keep = false;
  std::vector<std::pair<pid_t, unsigned long long>> processes;
};

// Reads the file's lines, complete ones only: a line cut short by the kill is left out.
Listed read_listed(std::string_view text, std::string_view here) {
  Listed out;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  const size_t boot_end = here.find('\n');
  if (lines.size() < 3 || lines[0] != kFirstLine || lines[1] != here.substr(0, boot_end)) return out;
  if (lines[2] != here.substr(boot_end + 1, here.size() - boot_end - 2)) {
    out.keep = true;
    return out;
  }
  for (size_t i = 3; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    long long pid = 0;
    unsigned long long start = 0;
    const auto a = std::from_chars(line.data(), line.data() + space, pid);
    const auto b = std::from_chars(line.data() + space + 1, line.data() + line.size(), start);
    if (a.ec != std::errc() || a.ptr != line.data() + space || b.ec != std::errc() ||
        b.ptr != line.data() + line.size() || pid <= 1 || pid > 0x7fffffff || start == 0)
      continue;
    out.processes.emplace_back(static_cast<pid_t>(pid), start);
  }
  return out;
}

}  // namespace

void write_down_started_processes() {
  // A pid namespace's first process takes every process of the namespace with it when it ends, however it ends:
  // nothing it started outlives it.
  if (::getpid() == 1) return;
  const std::lock_guard<std::mutex> hold(ledger_mutex());
  ledger().wanted = true;
}

void note_started_process(pid_t pid, unsigned long long start) {
  const std::lock_guard<std::mutex> hold(ledger_mutex());
  Ledger& l = ledger();
  if (!l.wanted || l.failed || pid <= 0 || start == 0) return;
  if (!l.noted.emplace(pid, start).second) return;
  const std::string line = fmt::format("{} {}\n", pid, start);
  if (!l.fd) l.failed = !make_ledger(l, line);
  else l.failed = !write_whole(l.fd.get(), line);
}

void forget_started_processes() {
  const std::lock_guard<std::mutex> hold(ledger_mutex());
  Ledger& l = ledger();
  if (l.fd) ::unlinkat(l.dir.get(), l.name.c_str(), 0);
  l = Ledger();
}

Result<void> end_what_stopped_runs_started() {
  // Where /proc shows another pid namespace, no pid written down can be checked against the process it names.
  if (!proc_is_ours()) return {};
  JOV_TRY(auto opened, open_state_subdir(kDirName, false));
  if (!opened) return {};
  auto& [dir, dir_path] = *opened;
  JOV_TRY(const std::vector<ListedEntry> entries, list_open_dir(dir.get(), dir_path));
  const std::string& here = this_system();
  std::string own;
  {
    const std::lock_guard<std::mutex> hold(ledger_mutex());
    own = ledger().name;
  }
  // The stopped runs' files, held locked until what they name has ended.
  std::vector<std::pair<UniqueFd, std::string>> stopped;
  std::vector<Target> targets;
  std::set<std::pair<pid_t, unsigned long long>> seen;
  for (const ListedEntry& entry : entries) {
    const std::string& name = entry.name;
    if (name == own || (!name.starts_with(kFreshPrefix) && !name.ends_with(kSuffix))) continue;
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Locked: its run is alive (or another run is ending what it started).
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Removed by another run that settled it meanwhile.
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;
    std::string text;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > kMaxFileBytes) {
        text.clear();
        break;
      }
    }
    const Listed found = read_listed(text, here);
    if (found.keep) continue;
    for (const auto& [pid, start] : found.processes)
      if (seen.emplace(pid, start).second)
        if (auto t = still_running(pid, start)) targets.push_back(std::move(*t));
    stopped.emplace_back(std::move(fd), name);
  }
  if (!targets.empty()) {
    for (const Target& t : targets) {
      t.send(SIGTERM);
      // A stopped process acts on the signal once it runs again.
      t.send(SIGCONT);
    }
    JOV_TRY_VOID(await_ends(targets, std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildStopGraceMs)));
    for (const Target& t : targets) t.send(SIGKILL);
    JOV_TRY_VOID(await_ends(targets, std::chrono::steady_clock::now() + kKilledGoBound));
  }
  for (const auto& [fd, name] : stopped) ::unlinkat(dir.get(), name.c_str(), 0);
  return {};
}

}  // namespace jov::core

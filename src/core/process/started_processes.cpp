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
#include "core/process/held_locks.hpp"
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

// This run's file, made before its first child starts.
struct Ledger {
  bool wanted = false;
  bool failed = false;  // it could not be made or written: nothing more is tried
  UniqueFd dir;
  UniqueFd fd;
  std::string name;
  std::set<std::pair<pid_t, unsigned long long>> noted;
  std::vector<FileId> locks;  // the locks written down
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

bool write_whole(int fd, std::string_view text) { return write_all(fd, text, std::filesystem::path()).has_value(); }

// Makes the run's file with its first lines: locked before it has its name, so that a file found under its name
// is either locked by its run or stopped.
bool make_ledger(Ledger& l) {
  // The run itself, which took the locks its children inherit: the kernel names it as their taker.
  const auto self = read_process(::getpid());
  if (!self) return false;
  const std::string first = fmt::format("run {} {}\n", self->pid, self->start);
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
    if (!write_whole(fd.get(), std::string(kFirstLine) + "\n" + this_system() + first) ||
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

// Makes the run's file when it is not there yet, and writes down the locks a child started now inherits that it
// does not hold yet.
bool ledger_ready(Ledger& l) {
  if (!l.fd && !make_ledger(l)) return false;
  std::string lines;
  for (const int fd : descriptors_children_inherit()) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) continue;
    const FileId id = file_id(st);
    if (std::find(l.locks.begin(), l.locks.end(), id) != l.locks.end()) continue;
    l.locks.push_back(id);
    lines += fmt::format("lock {} {}\n", static_cast<unsigned long long>(id.dev),
                         static_cast<unsigned long long>(id.ino));
  }
  return lines.empty() || write_whole(l.fd.get(), lines);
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

// The process written down as (pid, start), when it still runs as this user with that start time and is none of
// those jov never signals; its group goes with it when it leads one that holds none of them.
std::optional<Target> still_running(pid_t pid, unsigned long long start, const NeverSignalled& spared) {
  Target t{pid, start, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), false};
  if (!t.pidfd && errno != ENOSYS) return std::nullopt;
  const auto now = read_process(pid);
  if (!now || now->start != start || now->ended || spared.process(pid)) return std::nullopt;
  const auto user = process_user(pid);
  if (!user || *user != ::geteuid()) return std::nullopt;
  t.leads_group = now->group == pid && !spared.group(pid);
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
  // The run itself (pid and start time) and the locks it let its children inherit, in a file that names them.
  std::optional<std::pair<pid_t, unsigned long long>> run;
  std::vector<FileId> locks;
  std::vector<std::pair<pid_t, unsigned long long>> processes;
};

// Two numbers after `word` and a space ("run 123 456"): none when the line is not of that form.
template <typename A, typename B>
std::optional<std::pair<A, B>> two_numbers(std::string_view line, std::string_view word) {
  if (!line.starts_with(word) || line.size() <= word.size() || line[word.size()] != ' ') return std::nullopt;
  line.remove_prefix(word.size() + 1);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  A a{};
  B b{};
  const auto pa = std::from_chars(line.data(), line.data() + space, a);
  const auto pb = std::from_chars(line.data() + space + 1, line.data() + line.size(), b);
  if (pa.ec != std::errc() || pa.ptr != line.data() + space || pb.ec != std::errc() ||
      pb.ptr != line.data() + line.size())
    return std::nullopt;
  return std::pair<A, B>(a, b);
}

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
    if (const auto run = two_numbers<long long, unsigned long long>(line, "run")) {
      if (run->first > 1 && run->first <= 0x7fffffff && run->second != 0)
        out.run.emplace(static_cast<pid_t>(run->first), run->second);
      continue;
    }
    if (const auto lock = two_numbers<unsigned long long, unsigned long long>(line, "lock")) {
      out.locks.push_back(FileId{static_cast<dev_t>(lock->first), static_cast<ino_t>(lock->second)});
      continue;
    }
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

// A stopped run's file, whole: nothing when it is too big to be one of jov's.
std::string read_stopped_file(int fd) {
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxFileBytes) return {};
  }
  return text;
}

// Whether the process is stopped by a signal: its state in /proc/PID/stat, after the name in brackets, is T.
bool stopped_by_signal(pid_t pid) {
  UniqueFd fd(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

// The processes that hold a lock a stopped run took, that run's whenever they started: the kernel names the run as
// the lock's taker for every process that inherited it (held_locks.hpp). A lock is the run's when the run wrote it
// down and the kernel names the run's pid as its taker, or no pid (the taker has ended and its pid is free), and the
// taker does not hold it itself (a pid that went to another process, which took the lock anew, would). The holder
// started after the run did, runs as this user, and is none of those jov never signals.
std::vector<Target> holders_of_stopped_runs_locks(const std::vector<Listed>& runs, const NeverSignalled& spared) {
  std::vector<Target> out;
  std::vector<FileId> files;
  for (const Listed& run : runs)
    for (const FileId& id : run.locks)
      if (std::find(files.begin(), files.end(), id) == files.end()) files.push_back(id);
  const std::vector<HeldLock> held = held_flocks(files);
  for (const HeldLock& h : held) {
    const bool taker_holds = std::any_of(held.begin(), held.end(), [&](const HeldLock& other) {
      return h.taker != 0 && other.holder == h.taker && other.file == h.file;
    });
    if (taker_holds) continue;
    const auto holder = read_process(h.holder);
    if (!holder) continue;
    const bool theirs = std::any_of(runs.begin(), runs.end(), [&](const Listed& run) {
      return (h.taker == 0 || h.taker == run.run->first) && holder->start >= run.run->second &&
             std::find(run.locks.begin(), run.locks.end(), h.file) != run.locks.end();
    });
    if (!theirs) continue;
    if (auto t = still_running(h.holder, holder->start, spared)) out.push_back(std::move(*t));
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
  l.failed = !ledger_ready(l) || !write_whole(l.fd.get(), fmt::format("{} {}\n", pid, start));
}

void note_child_to_start() {
  const std::lock_guard<std::mutex> hold(ledger_mutex());
  Ledger& l = ledger();
  if (!l.wanted || l.failed) return;
  l.failed = !ledger_ready(l);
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
  const NeverSignalled spared;
  // The stopped runs' files, held locked until what they name has ended.
  std::vector<std::pair<UniqueFd, std::string>> stopped;
  std::vector<Target> targets;
  std::set<std::pair<pid_t, unsigned long long>> seen;
  // The stopped runs that name themselves, with the locks they let their children inherit.
  std::vector<Listed> runs;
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
    const Listed found = read_listed(read_stopped_file(fd.get()), here);
    if (found.keep) continue;
    for (const auto& [pid, start] : found.processes)
      if (seen.emplace(pid, start).second)
        if (auto t = still_running(pid, start, spared)) targets.push_back(std::move(*t));
    if (found.run && !found.locks.empty()) runs.push_back(found);
    stopped.emplace_back(std::move(fd), name);
  }
  for (auto& t : holders_of_stopped_runs_locks(runs, spared))
    if (seen.emplace(t.pid, t.start).second) targets.push_back(std::move(t));
  if (!targets.empty()) {
    for (const Target& t : targets) {
      t.send(SIGTERM);
      // A stopped process acts on the signal once it runs again.
      t.send(SIGCONT);
    }
    JOV_TRY_VOID(await_ends(targets, std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildStopGraceMs)));
    for (const Target& t : targets) t.send(SIGKILL);
    JOV_TRY_VOID(await_ends(targets, std::chrono::steady_clock::now() + kKilledGoBound));
    // One that even a kill has not taken down yet (it waits in the kernel) is still the stopped run's: the files
    // stay, so that the next look ends it and knows whose it is.
    if (std::any_of(targets.begin(), targets.end(), [](const Target& t) { return t.alive(); }))
      return {};
  }
  for (const auto& [fd, name] : stopped) ::unlinkat(dir.get(), name.c_str(), 0);
  return {};
}

Result<std::vector<LeftProcess>> processes_stopped_runs_left() {
  std::vector<LeftProcess> out;
  if (!proc_is_ours()) return out;
  JOV_TRY(auto opened, open_state_subdir(kDirName, false));
  if (!opened) return out;
  auto& [dir, dir_path] = *opened;
  JOV_TRY(const std::vector<ListedEntry> entries, list_open_dir(dir.get(), dir_path));
  // The files as end_what_stopped_runs_started() takes them, but never locked here: a lock taken only to look would
  // make a changing run that meets it meanwhile take the stopped run for one that is alive.
  std::vector<std::pair<UniqueFd, FileId>> files;
  for (const ListedEntry& entry : entries) {
    const std::string& name = entry.name;
    if (!name.starts_with(kFreshPrefix) && !name.ends_with(kSuffix)) continue;
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink == 0)
      continue;
    files.emplace_back(std::move(fd), file_id(st));
  }
  if (files.empty()) return out;
  std::vector<FileId> ids;
  for (const auto& [fd, id] : files) ids.push_back(id);
  // Locked: its run is alive, or another run is ending what it started.
  const std::vector<HeldLock> held = held_flocks(ids);
  const std::string& here = this_system();
  const NeverSignalled spared;
  std::vector<Target> targets;
  std::set<std::pair<pid_t, unsigned long long>> seen;
  std::vector<Listed> runs;
  for (const auto& [fd, id] : files) {
    if (std::any_of(held.begin(), held.end(), [&](const HeldLock& h) { return h.file == id; })) continue;
    const Listed found = read_listed(read_stopped_file(fd.get()), here);
    if (found.keep) continue;
    for (const auto& [pid, start] : found.processes)
      if (seen.emplace(pid, start).second)
        if (auto t = still_running(pid, start, spared)) targets.push_back(std::move(*t));
    if (found.run && !found.locks.empty()) runs.push_back(found);
  }
  for (auto& t : holders_of_stopped_runs_locks(runs, spared))
    if (seen.emplace(t.pid, t.start).second) targets.push_back(std::move(t));
  for (const Target& t : targets) {
    LeftProcess p{t.pid, stopped_by_signal(t.pid), process_command(t.pid)};
    // Gone while it was looked at.
    if (!t.alive()) continue;
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const LeftProcess& a, const LeftProcess& b) { return a.pid < b.pid; });
  return out;
}

}  // namespace jov::core

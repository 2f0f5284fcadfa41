#include "core/process/process_family.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/process/started_processes.hpp"

namespace jov::core {

namespace {

// What the children of earlier runs left running (a host CLI's background helper): still what jov started.
Known g_left_running;

// The whole of a small file of /proc, at most `limit` bytes; empty when it can't be read.
std::string read_small(const char* path, size_t limit) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<ProcessEntry> read_process(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // "pid (name) state ppid pgrp session ...": the name may hold anything, so the fields are read after its last ')'.
  const char* close = std::strrchr(text, ')');
  char state = 0;
  int parent = 0, group = 0, session = 0;
  unsigned long long start = 0;
  if (close == nullptr ||
      std::sscanf(close + 1, " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                  &parent, &group, &session, &start) != 5)
    return std::nullopt;
  return ProcessEntry{pid, parent, group, session, start, state == 'Z' || state == 'X'};
}

std::vector<ProcessEntry> all_processes() {
  std::vector<ProcessEntry> all;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      if (auto process = read_process(static_cast<pid_t>(std::atol(entry->d_name)))) all.push_back(*process);
    }
    ::closedir(proc);
  }
  return all;
}

bool proc_is_ours() {
  char link[32] = {};
  const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
  return n > 0 && std::atol(link) == ::getpid();
}

std::optional<uid_t> process_user(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::string process_command(pid_t pid, size_t limit) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
  std::string text = read_small(path, limit + 1);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (text.empty()) {
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    std::string name = read_small(path, 64);
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return "[" + name + "]";
  }
  const bool cut = text.size() > limit;
  if (cut) text.resize(limit);
  std::replace(text.begin(), text.end(), '\0', ' ');
  if (cut) text += "…";
  return text;
}

bool runs_jov(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
  struct stat theirs {};
  struct stat ours {};
  if (::stat(path, &theirs) == 0 && ::stat("/proc/self/exe", &ours) == 0 && theirs.st_dev == ours.st_dev &&
      theirs.st_ino == ours.st_ino)
    return true;
  // Another build or version of jov (the file may have been replaced since it started).
  char target[4096];
  const ssize_t n = ::readlink(path, target, sizeof target - 1);
  if (n <= 0) return false;
  std::string_view file(target, static_cast<size_t>(n));
  if (file.ends_with(" (deleted)")) file.remove_suffix(10);
  const size_t slash = file.rfind('/');
  return file.substr(slash == std::string_view::npos ? 0 : slash + 1) == "jov";
}

void signal_exactly(pid_t pid, unsigned long long start, int sig) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    if (errno != ENOSYS) return;
    if (const auto now = read_process(pid); now && now->start == start) ::kill(pid, sig);
    return;
  }
  if (const auto now = read_process(pid); now && now->start == start)
    ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
  ::close(pidfd);
}

NeverSignalled::NeverSignalled() {
  groups_.insert(::getpgrp());
  pid_t at = ::getpid();
  for (int depth = 0; depth < 4096 && at > 0 && lineage_.insert(at).second; ++depth) {
    const auto p = read_process(at);
    if (!p) break;
    groups_.insert(p->group);
    at = p->parent;
  }
}

AdoptOrphans::AdoptOrphans() {
  int already = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &already) == 0 && already == 0) set_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

AdoptOrphans::~AdoptOrphans() {
  if (set_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

void Family::before_start() {
  note_child_to_start();
  const pid_t self = ::getpid();
  for (const ProcessEntry& p : all_processes())
    if (p.parent == self && !g_left_running.contains(p.pid)) before_.emplace(p.pid, p.start);
}

bool Family::know(pid_t pid, unsigned long long start) {
  if (!known_.emplace(pid, start).second) return false;
  note_started_process(pid, start);
  return true;
}

void Family::started(pid_t child, bool own_group) {
  child_ = child;
  own_group_ = own_group;
  if (auto entry = read_process(child)) {
    child_start_ = entry->start;
    child_session_ = entry->session;
  }
  known_ = g_left_running;
  know(child, child_start_);
  refresh(false);
}

void Family::refresh(bool child_reaped) {
  const pid_t self = ::getpid();
  const std::vector<ProcessEntry> all = all_processes();
  std::unordered_map<pid_t, const ProcessEntry*> by_pid;
  std::unordered_multimap<pid_t, const ProcessEntry*> children;
  for (const ProcessEntry& p : all) {
    by_pid.emplace(p.pid, &p);
    children.emplace(p.parent, &p);
  }
  std::erase_if(known_, [&](const auto& k) {
    const auto it = by_pid.find(k.first);
    return it == by_pid.end() || it->second->start != k.second;
  });
  auto [first, last] = children.equal_range(self);
  for (auto it = first; it != last; ++it) {
    const ProcessEntry& p = *it->second;
    if (known_.contains(p.pid) || p.start < child_start_) continue;
    if (const auto b = before_.find(p.pid); b != before_.end() && b->second == p.start) continue;
    if (self != 1 || p.session == child_session_) know(p.pid, p.start);
  }
  std::vector<pid_t> parents;
  for (const auto& [pid, start] : known_) parents.push_back(pid);
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    auto [cf, cl] = children.equal_range(parent);
    for (auto it = cf; it != cl; ++it)
      if (know(it->second->pid, it->second->start)) parents.push_back(it->second->pid);
  }
  running_ = false;
  for (const auto& [pid, start] : known_) {
    if (pid == child_ && !child_reaped) continue;
    const ProcessEntry& p = *by_pid.at(pid);
    if (!p.ended) {
      running_ = true;
    } else if (p.parent == self && pid != child_) {
      // Ended, and jov is its parent now: reaped, so that it does not stay a zombie for the rest of the run.
      ::waitpid(pid, nullptr, WNOHANG);
    }
  }
  // Orphans from elsewhere that came to jov and ended are reaped too; what jov had before the child is left to
  // whoever waits for it.
  for (auto it = first; it != last; ++it) {
    const ProcessEntry& p = *it->second;
    if (!p.ended || p.pid == child_ || known_.contains(p.pid)) continue;
    if (const auto b = before_.find(p.pid); b != before_.end() && b->second == p.start) continue;
    ::waitpid(p.pid, nullptr, WNOHANG);
  }
}

bool Family::group_has_members(bool child_reaped) const {
  if (!own_group_) return false;
  // The group's id can't go to another group while a member of it lives.
  if (!child_reaped) return true;
  for (const auto& [pid, start] : known_)
    if (const auto p = read_process(pid); p && p->group == child_ && !p->ended) return true;
  return false;
}

Family::Stopped Family::stop_all(bool again, bool child_reaped) {
  Stopped stopped;
  Known seen;
  for (int look = 0; look < kStopLooks; ++look) {
    std::vector<std::pair<pid_t, unsigned long long>> fresh;
    for (const auto& [pid, start] : known_)
      if ((again || !signalled_.contains(pid)) && seen.emplace(pid, start).second) fresh.emplace_back(pid, start);
    if (fresh.empty()) break;
    if (group_has_members(child_reaped)) {
      ::kill(-child_, SIGSTOP);
      stopped.group = true;
    }
    for (const auto& [pid, start] : fresh) signal_exactly(pid, start, SIGSTOP);
    stopped.processes.insert(stopped.processes.end(), fresh.begin(), fresh.end());
    // A stopped process starts nothing more; one that was starting a process as it stopped has started it now.
    refresh(child_reaped);
  }
  return stopped;
}

void Family::send(int sig, bool again, bool child_reaped) {
  refresh(child_reaped);
  // Each process is signalled on its own: one that waits for another (a shell for its command) would see it end
  // and go on (to write what it was to write after it) before its own signal came. So all of them are stopped
  // first, then signalled, then let go: a signal that ends a process ends it stopped, and one it catches is acted
  // on once it runs again.
  const Stopped stopped = stop_all(again, child_reaped);
  if (group_has_members(child_reaped)) ::kill(-child_, sig);
  if (!child_reaped) ::kill(child_, sig);
  for (const auto& [pid, start] : known_) {
    if (pid == child_ || (!again && signalled_.contains(pid))) continue;
    signal_exactly(pid, start, sig);
    signalled_.insert(pid);
  }
  if (sig == SIGKILL) return;
  if (stopped.group && group_has_members(child_reaped)) ::kill(-child_, SIGCONT);
  for (const auto& [pid, start] : stopped.processes) signal_exactly(pid, start, SIGCONT);
}

void Family::keep_running_ones() {
  known_.erase(child_);
  g_left_running = known_;
}

}  // namespace jov::core

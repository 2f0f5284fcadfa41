#include "core/base/signal_cleanup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace jov::core {

namespace {

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "the signal handler reads these atomics");

enum SlotState : int { kFree = 0, kLive = 1 };
enum SlotKind : int { kFile, kNumberedDirectory, kMoveBack };

// One registered name. The fields are written while the slot is free and published by the release store of
// `state`; the handler reads them only after it sees the slot live.
struct Slot {
  std::atomic<int> state{kFree};
  SlotKind kind = kFile;
  int parent_fd = -1;
  int dir_fd = -1;  // a numbered directory's own descriptor; for a move back, the directory it goes back to
  const std::atomic<uint64_t>* count = nullptr;
  char name[64] = {};
  char target[256] = {};  // a move back: the name it goes back to
};

std::array<Slot, SignalCleanup::kCapacity> g_slots;
// The process that registered the names: a child forked from it (before it runs another program) has a copy of the
// slots, and must not remove its parent's files.
std::atomic<pid_t> g_owner{0};

constexpr std::array kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The action each signal had before the handler was installed; written before the handler is.
std::array<struct sigaction, kEndingSignals.size()> g_previous{};

// Registration and the install and restore of the actions; never taken by the handler.
std::mutex g_mutex;
int g_live = 0;
std::array<bool, kEndingSignals.size()> g_installed{};

void clean_up_registered(SlotKind kind) {
  for (Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) != kLive || slot.kind != kind) continue;
    switch (kind) {
      case kMoveBack:
        ::renameat(slot.parent_fd, slot.name, slot.dir_fd, slot.target);
        break;
      case kNumberedDirectory:
        remove_numbered_entries(slot.dir_fd, slot.count->load(std::memory_order_relaxed));
        ::unlinkat(slot.parent_fd, slot.name, AT_REMOVEDIR);
        break;
      case kFile:
        ::unlinkat(slot.parent_fd, slot.name, 0);
        break;
    }
  }
}

extern "C" void clean_up_and_reraise(int sig) {
  const int saved_errno = errno;
  if (::getpid() == g_owner.load(std::memory_order_relaxed)) {
    // What was set aside goes back first, out of the staging directories, which go next: the lock files keep
    // another jov out of them until the process is gone.
    clean_up_registered(kMoveBack);
    clean_up_registered(kNumberedDirectory);
    clean_up_registered(kFile);
  }
  for (size_t i = 0; i < kEndingSignals.size(); ++i)
    if (kEndingSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  // Blocked while this handler runs: delivered with the previous action as it returns.
  ::raise(sig);
  errno = saved_errno;
}

bool is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == clean_up_and_reraise;
}

// With g_mutex held, when the first name is registered.
void install_handler() {
  g_owner.store(::getpid(), std::memory_order_relaxed);
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    struct sigaction current {};
    ::sigaction(kEndingSignals[i], nullptr, &current);
    g_installed[i] = false;
    // A signal the process was told to ignore (nohup) stays ignored.
    if (current.sa_handler == SIG_IGN && (current.sa_flags & SA_SIGINFO) == 0) continue;
    g_installed[i] = true;
    // Still ours from an earlier time: a handler installed over it later gave it back. What ours passes the signal
    // on to is still what came before it.
    if (is_ours(current)) continue;
    g_previous[i] = current;
    struct sigaction action {};
    action.sa_handler = clean_up_and_reraise;
    sigemptyset(&action.sa_mask);
    ::sigaction(kEndingSignals[i], &action, nullptr);
  }
}

// With g_mutex held, when the last name goes.
void restore_handler() {
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (!g_installed[i]) continue;
    g_installed[i] = false;
    struct sigaction current {};
    ::sigaction(kEndingSignals[i], nullptr, &current);
    // A handler installed over ours since keeps its place: it hands the signal back to ours when it goes, and ours,
    // with nothing registered, only passes the signal on.
    if (is_ours(current)) ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
  }
}

int register_slot(SlotKind kind, int parent_fd, std::string_view name, int dir_fd, const std::atomic<uint64_t>* count,
                  std::string_view target = {}) {
  if (parent_fd < 0 || name.empty() || name.size() >= sizeof(Slot::name) || target.size() >= sizeof(Slot::target))
    return -1;
  std::lock_guard lock(g_mutex);
  for (size_t i = 0; i < g_slots.size(); ++i) {
    Slot& slot = g_slots[i];
    if (slot.state.load(std::memory_order_relaxed) != kFree) continue;
    slot.kind = kind;
    slot.parent_fd = parent_fd;
    slot.dir_fd = dir_fd;
    slot.count = count;
    std::memcpy(slot.name, name.data(), name.size());
    slot.name[name.size()] = '\0';
    if (!target.empty()) std::memcpy(slot.target, target.data(), target.size());
    slot.target[target.size()] = '\0';
    slot.state.store(kLive, std::memory_order_release);
    if (g_live++ == 0) install_handler();
    return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

void remove_numbered_entries(int dir_fd, uint64_t count) {
  // The decimal form of each number, written by hand from the end of a buffer.
  char buffer[24];
  for (uint64_t n = 0; n < count; ++n) {
    char* at = buffer + sizeof buffer;
    *--at = '\0';
    uint64_t rest = n;
    do {
      *--at = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest != 0);
    ::unlinkat(dir_fd, at, 0);
  }
}

SignalCleanup& SignalCleanup::operator=(SignalCleanup&& other) noexcept {
  if (this != &other) {
    reset();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

SignalCleanup SignalCleanup::file(int dir_fd, std::string_view name) {
  return SignalCleanup(register_slot(kFile, dir_fd, name, -1, nullptr));
}

SignalCleanup SignalCleanup::numbered_directory(int parent_fd, std::string_view name, int dir_fd,
                                                const std::atomic<uint64_t>& count) {
  if (dir_fd < 0) return SignalCleanup();
  return SignalCleanup(register_slot(kNumberedDirectory, parent_fd, name, dir_fd, &count));
}

SignalCleanup SignalCleanup::move_back(int from_dir_fd, std::string_view from_name, int to_dir_fd,
                                       std::string_view to_name) {
  if (to_dir_fd < 0 || to_name.empty()) return SignalCleanup();
  return SignalCleanup(register_slot(kMoveBack, from_dir_fd, from_name, to_dir_fd, nullptr, to_name));
}

void SignalCleanup::reset() {
  if (slot_ < 0) return;
  std::lock_guard lock(g_mutex);
  g_slots[static_cast<size_t>(slot_)].state.store(kFree, std::memory_order_release);
  slot_ = -1;
  if (--g_live == 0) restore_handler();
}

}  // namespace jov::core

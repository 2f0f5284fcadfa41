/*
 * Records the signal that ends a run in an atomic and writes a byte to a pipe so a poll() wait
 * ends early; the command's thread then reads it back through pending(), stopping() and check(). A
 * Shield count, kept only on the command's thread, hides the recorded signal while any Shield is
 * alive.
 */
#include "core/base/signal_record.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace jov::core::interrupt {

namespace {

std::atomic<int> g_signal{0};
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};
// Shields up on the command's thread.
int g_shields = 0;

// Only a lock-free atomic can be touched from a signal handler without risk of deadlock.
static_assert(std::atomic<int>::is_always_lock_free, "the handler writes these atomics");

}  // namespace

void record(int sig) noexcept {
  // The write below may change errno, which the interrupted code could still be about to read.
  const int saved_errno = errno;
  int expected = 0;
  // The first signal is the one the run ends by.
  g_signal.compare_exchange_strong(expected, sig, std::memory_order_relaxed);
  // Before set_wake_pipe() this is -1 and only the atomic records the signal.
  const int fd = g_wake_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

void set_wake_pipe(int read_fd, int write_fd) {
  g_wake_read.store(read_fd);
  g_wake_write.store(write_fd);
}

int pending() { return g_signal.load(std::memory_order_relaxed); }

int wake_fd() { return pending() != 0 ? -1 : g_wake_read.load(std::memory_order_relaxed); }

bool stopping() { return g_shields == 0 && pending() != 0; }

Result<void> check() {
  if (!stopping()) return {};
  return fail(err::Interrupted{pending()});
}

Shield::Shield() { ++g_shields; }
Shield::~Shield() { --g_shields; }

}  // namespace jov::core::interrupt

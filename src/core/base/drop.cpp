#include "core/base/drop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/base/fs.hpp"

namespace jov::core {

namespace {

std::atomic<bool> g_ignores_lease_breaks{false};

// Someone who opens a leased file breaks the lease, and the kernel tells the holder with SIGIO, whose default action
// ends the process. jov holds a lease only for the moment of a drop and never waits for the signal, so SIGIO is
// ignored from the first drop on, unless someone set it to something else.
void ignore_lease_breaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGIO, &ignore, nullptr) == 0) g_ignores_lease_breaks.store(true);
  });
}

bool still_judged(const struct stat& st, const JudgedIdentity& judged) { return JudgedIdentity::of(st) == judged; }

DropOutcome unlink_entry(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return {DropFound::Failed, errno};
}

// The drop where no descriptor can be had (the file may not be read): the entry as it stands against the judge's
// look, then the unlink.
DropOutcome drop_unopened(int dir, const std::string& name, const std::optional<JudgedIdentity>& judged) {
  if (judged) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return {DropFound::Failed, errno};
    }
    if (S_ISREG(st.st_mode) && !still_judged(st, *judged)) return {DropFound::Changed, 0};
  }
  return unlink_entry(dir, name);
}

}  // namespace

std::string drop_refused_why(const DropOutcome& dropped) {
  switch (dropped.found) {
    case DropFound::Held: return "another program held it open for writing";
    case DropFound::Changed: return "it changed after jov judged it";
    case DropFound::Failed: return fmt::format("jov could not delete it: {}", std::strerror(dropped.error));
    case DropFound::Dropped: break;
  }
  return {};
}

bool drop_ignores_lease_breaks() { return g_ignores_lease_breaks.load(); }

DropOutcome drop_unheld(int dir, const std::string& name, const std::optional<JudgedIdentity>& judged) {
  const UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    switch (errno) {
      case ENOENT: return {};
      // Another process holds a lease on it: it has it open, and asked to hear of anyone else.
      case EAGAIN: return {DropFound::Held, 0};
      // A symbolic link (O_NOFOLLOW), a socket: nobody writes through the name.
      case ELOOP:
      case ENXIO: return unlink_entry(dir, name);
      // A file jov may not read: no descriptor, so no lease either.
      case EACCES:
      case EPERM: return drop_unopened(dir, name, judged);
      default: return {DropFound::Failed, errno};
    }
  }
  ignore_lease_breaks();
  if (::fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0 && errno == EAGAIN) {
    // Some other descriptor is open on it: a reader only lets a read lease be taken, a writer doesn't. (Any other
    // refusal of the read lease, after the write lease was refused for another descriptor, can't tell which.)
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0) return {DropFound::Held, 0};
  }
  // Otherwise no lease: EINVAL (a file system without leases, or an entry that is not a regular file, which nobody
  // writes through its name), EACCES (not the owner and no CAP_LEASE). Then only the check against the judge's look
  // below guards the drop: a writer that opened the file before it was set aside and writes after that check loses
  // what it writes.

  DropOutcome outcome;
  struct stat st {};
  if (judged && ::fstat(fd.get(), &st) != 0) outcome = {DropFound::Failed, errno};
  else if (judged && !still_judged(st, *judged)) outcome = {DropFound::Changed, 0};
  else outcome = unlink_entry(dir, name);
  // The lease, if any, ends when the descriptor closes: no unlock of its own.
  return outcome;
}

}  // namespace jov::core

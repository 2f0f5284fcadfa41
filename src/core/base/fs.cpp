/*
 * Writes a document through a temporary sibling that is flushed and then renamed over the target.
 * Also reads a file whole, telling a missing file apart from other failures. write_file_atomic
 * first follows any chain of symbolic links at the path, so the rename replaces the link's
 * destination and not the link.
 */
#include "core/base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "core/base/log.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {
// Shared by every write in the process; together with the pid in the name, it keeps concurrent
// writes of one target from picking the same temporary.
std::atomic<unsigned> g_counter{0};

// Follows a chain of symbolic links at the target so the write lands on the link's destination.
fs::path resolve_link_target(const fs::path& path) {
  fs::path current = path;
  // At most 40 links are followed, so a cycle of links ends, and the path reached is then used as
  // it stands. An error while looking at a link also gives back the path reached so far.
  for (int depth = 0; depth < 40; ++depth) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    fs::path dest = fs::read_symlink(current, ec);
    if (ec) return current;
    current = dest.is_absolute() ? dest : current.parent_path() / dest;
  }
  return current;
}
}  // namespace

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
  fs::path target = resolve_link_target(path);
  // A bare name such as jov.lock has an empty parent, so nothing is created and the temporary
  // lands in the working directory.
  fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(io_error(fmt::format("failed to create {}: {}", parent.string(), ec.message())));
  }
  // Example: target jov.lock in process 123 with counter 0 gives .jov.lock.123.0.tmp. O_EXCL makes
  // an existing file of that name an error instead of writing into it.
  fs::path tmp = parent / fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), g_counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(io_error_from_errno(errno, fmt::format("failed to create {}", tmp.string())));
  // Keep the mode of an existing target.
  struct stat st {};
  // A new target gets 0666 less the umask from open, while an existing one's permission, setuid,
  // setgid and sticky bits are copied.
  if (::stat(target.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(io_error_from_errno(e, fmt::format("failed to write {}", tmp.string())));
    }
    off += static_cast<size_t>(n);
  }
  // Close the descriptor whether or not the flush worked; the first failure is the one reported.
  int e = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    return fail(io_error_from_errno(e, fmt::format("failed to write {}", tmp.string())));
  }
  // The temporary sits in the target's directory, so the rename replaces the target in one step,
  // and a reader sees either the old document or the new one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    e = errno;
    ::unlink(tmp.c_str());
    return fail(io_error_from_errno(e, fmt::format("failed to write {}", target.string())));
  }
  JOV_LOG_DEBUG("jov_core::fetcher", "wrote {} bytes to {}", bytes.size(), path.string());
  return {};
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as absent; any other failure to open is an Io error.
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(io_error_from_errno(errno, fmt::format("failed to read {}", path.string())));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(io_error_from_errno(e, fmt::format("failed to read {}", path.string())));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // An empty file gives an engaged optional holding an empty string, unlike a missing one.
  return std::optional<std::string>(std::move(out));
}

Result<std::string> read_file(const fs::path& path) {
  JOV_TRY(auto content, read_file_if_exists(path));
  // Absence becomes an ENOENT Io error, for example "failed to read x: No such file or directory".
  if (!content) return fail(io_error_from_errno(ENOENT, fmt::format("failed to read {}", path.string())));
  return std::move(*content);
}

}  // namespace jov::core

#include "core/process/held_locks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/process/process_family.hpp"

namespace jov::core {

namespace {

// The next word of `text` (runs of spaces and tabs between words), taken off its front.
std::string_view next_word(std::string_view& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(begin);
  const size_t end = std::min(text.find_first_of(" \t"), text.size());
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

// The fdinfo of an open file, whole (a few lines, and a line per lock).
std::string read_fdinfo(int info_dir, const char* fd) {
  std::string text;
  UniqueFd info(::openat(info_dir, fd, O_RDONLY | O_CLOEXEC));
  if (!info) return text;
  char buf[4096];
  while (text.size() < 65536) {
    const ssize_t n = ::read(info.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

std::optional<pid_t> flock_taker(std::string_view fdinfo) {
  // "lock:\t1: FLOCK  ADVISORY  WRITE 9054 fe:00:10954105 0 EOF": its number, the kind, the mode, the access, then
  // the pid of the process that took it.
  while (!fdinfo.empty()) {
    const size_t end = std::min(fdinfo.find('\n'), fdinfo.size());
    std::string_view line = fdinfo.substr(0, end);
    fdinfo.remove_prefix(std::min(end + 1, fdinfo.size()));
    if (!line.starts_with("lock:")) continue;
    line.remove_prefix(5);
    next_word(line);
    if (next_word(line) != "FLOCK") continue;
    next_word(line);
    next_word(line);
    const std::string_view pid = next_word(line);
    long long value = 0;
    const auto parsed = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != pid.data() + pid.size() || value < 0 || value > 0x7fffffff)
      continue;
    return static_cast<pid_t>(value);
  }
  return std::nullopt;
}

std::vector<HeldLock> held_flocks(const std::vector<FileId>& files) {
  std::vector<HeldLock> out;
  if (files.empty() || !proc_is_ours()) return out;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid == self) continue;
    // Only the processes whose open files this one may see show them.
    const UniqueFd fd_dir(::openat(::dirfd(proc), fmt::format("{}/fd", entry->d_name).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd info_dir(::openat(::dirfd(proc), fmt::format("{}/fdinfo", entry->d_name).c_str(),
                                     O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_dir || !info_dir) continue;
    DIR* fds = ::fdopendir(::dup(fd_dir.get()));
    if (fds == nullptr) continue;
    std::vector<FileId> found;
    while (const dirent* f = ::readdir(fds)) {
      if (f->d_name[0] < '0' || f->d_name[0] > '9') continue;
      struct stat st {};
      if (::fstatat(fd_dir.get(), f->d_name, &st, 0) != 0) continue;
      const FileId id = file_id(st);
      if (std::find(files.begin(), files.end(), id) == files.end() ||
          std::find(found.begin(), found.end(), id) != found.end())
        continue;
      // The fdinfo shows a "lock:" line only for a lock this open file holds, not for one it waits for.
      if (const auto taker = flock_taker(read_fdinfo(info_dir.get(), f->d_name))) {
        out.push_back({pid, id, *taker});
        found.push_back(id);
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return out;
}

}  // namespace jov::core

// The file door's openers: documents and recorded files opened without blocking and read whole under their
// ceilings, open directories listed.
#include "core/base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace jov::core {

namespace fs = std::filesystem;

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}


namespace {

// Asks for huge pages behind a large buffer: filling and hashing hundreds of megabytes through 4 KiB pages spends
// most of its time in page faults and TLB misses. Only a hint; nothing changes when the system declines.
void advise_huge_pages(char* data, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr size_t kHugePage = size_t{2} << 20;
  if (size < 2 * kHugePage) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

CoreError too_large_error(const fs::path& path) {
  return io_error(fmt::format("failed to read {}: it is larger than {} MiB", path.string(), kMaxDocumentBytes >> 20));
}

// Reads an open file to its end, of at most kMaxDocumentBytes: a larger regular file is refused by its length before
// any byte is read, and one that grows past the ceiling meanwhile as soon as it does. A regular file's length sizes
// the buffer, and the bytes are read straight into it; a file that grows meanwhile is read on to its new end.
Result<std::string> read_whole(int fd, const fs::path& path) {
  auto read_error = [&](int e) { return fail(io_error_from_errno(e, fmt::format("failed to read {}", path.string()))); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return read_error(errno);
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxDocumentBytes) return fail(too_large_error(path));
  std::string out;
  size_t expected = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  int error = 0;
  if (expected > 0) {
    out.resize_and_overwrite(expected, [&](char* data, size_t size) {
      advise_huge_pages(data, size);
      size_t got = 0;
      while (got < size) {
        ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0) {
          if (errno == EINTR) continue;
          error = errno;
          break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      return got;
    });
    if (error != 0) return read_error(error);
    if (out.size() < expected) return out;  // the file shrank while it was read
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxDocumentBytes) return fail(too_large_error(path));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

namespace {

// Opens a document for reading without ever blocking: O_NONBLOCK, so that a FIFO does not hang the open, then
// checked on the descriptor to be a regular file (whose reads never wait, O_NONBLOCK or not); read_whole holds it
// to the ceiling. Nullopt when nothing is there.
Result<std::optional<UniqueFd>> open_document(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<UniqueFd>{};
    return fail(io_error_from_errno(errno, fmt::format("failed to read {}", path.string())));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to read {}", path.string())));
  if (!S_ISREG(st.st_mode))
    return fail(io_error(fmt::format("failed to read {}: it is not a regular file", path.string())));
  return std::optional<UniqueFd>{std::move(fd)};
}

}  // namespace

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  JOV_TRY(std::optional<UniqueFd> fd, open_document(path));
  if (!fd) return std::optional<std::string>{};
  JOV_TRY(std::string text, read_whole(fd->get(), path));
  return std::optional<std::string>(std::move(text));
}

Result<std::string> read_open_file(int fd, const fs::path& shown) { return read_whole(fd, shown); }

Result<std::vector<ListedEntry>> list_open_dir(int dir, const fs::path& shown) {
  auto failed = [&](int e) {
    return fail(io_error_from_errno(e, fmt::format("failed to read directory {}", shown.string())));
  };
  // The stream gets a descriptor of its own, so that closing it leaves the caller's open.
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return failed(errno);
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    int e = errno;
    ::close(copy);
    return failed(e);
  }
  // A duplicate shares the offset of the original, which an earlier listing may have moved.
  ::rewinddir(stream);
  std::vector<ListedEntry> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      int e = errno;
      ::closedir(stream);
      if (e != 0) return failed(e);
      return out;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.push_back(ListedEntry{std::string(name), entry->d_type});
  }
}

Result<std::string> read_file(const fs::path& path) {
  JOV_TRY(std::optional<UniqueFd> fd, open_document(path));
  if (!fd) return fail(io_error_from_errno(ENOENT, fmt::format("failed to read {}", path.string())));
  return read_whole(fd->get(), path);
}

Result<std::optional<std::string>> read_document_text(const fs::path& path) {
  JOV_TRY(std::optional<std::string> text, read_file_if_exists(path));
  if (text && !is_valid_utf8(*text))
    return fail(io_error(fmt::format("failed to read {}: stream did not contain valid UTF-8", path.string())));
  return text;
}

Result<AnchoredRead> open_regular_file(const fs::path& path) {
  AnchoredRead out;
  auto refuse = [&] {
    out.state = AnchoredRead::State::Refused;
    out.reason = fmt::format("{} is not a regular file", path.string());
    out.fd = UniqueFd();
    return std::move(out);
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return out;
    return fail(io_error_from_errno(e, fmt::format("failed to read metadata of {}", path.string())));
  }
  // Only a regular file is opened at all: opening some devices has effects of its own.
  if (!S_ISREG(st.st_mode)) return refuse();
  // O_NONBLOCK: should the path be swapped for a FIFO after the look above, opening it must not hang.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return out;
    return fail(io_error_from_errno(e, fmt::format("failed to open {}", path.string())));
  }
  if (::fstat(fd.get(), &st) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to read metadata of {}", path.string())));
  if (!S_ISREG(st.st_mode)) return refuse();
  out.state = AnchoredRead::State::Opened;
  out.fd = std::move(fd);
  return out;
}

}  // namespace jov::core

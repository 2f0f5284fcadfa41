#include "core/base/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/log.hpp"
#include "core/base/run_names.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingPrefix = ".jov-staging-";
// Bytes gathered before one write to the staged file.
constexpr size_t kWriteBuffer = size_t{256} << 10;

// The process id of a staging directory's name ".jov-staging-<pid>-<n>" as jov writes it; none for any other name.
std::optional<pid_t> staging_owner(std::string_view name) { return run_dir_owner(name, kStagingPrefix); }

// A directory as jov makes its staging directories: mode 0700 exactly, this user's own.
bool made_as_staging(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 && st.st_uid == ::geteuid();
}

// Empties an open staging directory of a run that is gone, when it holds nothing but what jov puts there: entries
// named as next_name() names them, each a regular file or a symbolic link. Anything else there: nothing is removed,
// and false.
bool empty_stale_staging_dir(int dir, const fs::path& shown) {
  auto listed = list_open_dir(dir, shown);
  if (!listed) return false;
  for (const ListedEntry& entry : *listed) {
    struct stat st {};
    if (!jov_number(entry.name) || ::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
      return false;
  }
  bool removed_all = true;
  for (const ListedEntry& entry : *listed)
    if (::unlinkat(dir, entry.name.c_str(), 0) != 0 && errno != ENOENT) removed_all = false;
  return removed_all;
}

}  // namespace

Result<std::shared_ptr<StagingDir>> StagingDir::create(const fs::path& parent) {
  JOV_TRY(std::optional<UniqueFd> anchor, open_anchor_dir(parent, MissingDir::Create));
  if (!anchor) return fail(io_error(fmt::format("failed to create {}", parent.string())));
  static std::atomic<uint64_t> counter{0};
  for (;;) {
    std::string name = fmt::format("{}{}-{}", kStagingPrefix, ::getpid(), counter++);
    if (::mkdirat(anchor->get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(io_error_from_errno(errno, fmt::format("failed to create {}", (parent / name).string())));
    }
    const fs::path path = parent / name;
    UniqueFd fd(::openat(anchor->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int e = errno;
      ::unlinkat(anchor->get(), name.c_str(), AT_REMOVEDIR);
      return fail(io_error_from_errno(e, fmt::format("failed to open {}", path.string())));
    }
    JOV_LOG_DEBUG("jov_core::fetcher", "staging fetched files in {}", path.string());
    return std::shared_ptr<StagingDir>(new StagingDir(std::move(*anchor), std::move(fd), std::move(name), path));
  }
}

StagingDir::StagingDir(UniqueFd parent, UniqueFd fd, std::string name, fs::path path)
    : parent_(std::move(parent)), fd_(std::move(fd)), name_(std::move(name)), path_(std::move(path)) {}

StagingDir::~StagingDir() {
  // The entries still there are listed rather than every name tried, since most have usually been moved into place
  // by now.
  const uint64_t given = names_.load();
  if (auto listed = list_open_dir(fd_.get(), path_)) {
    for (const ListedEntry& entry : *listed)
      if (const std::optional<uint64_t> n = jov_number(entry.name); n && *n < given)
        ::unlinkat(fd_.get(), entry.name.c_str(), 0);
  } else {
    for (uint64_t n = 0; n < given; ++n) ::unlinkat(fd_.get(), std::to_string(n).c_str(), 0);
  }
  ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
}

std::string StagingDir::next_name() { return std::to_string(names_.fetch_add(1)); }

std::string staged_name(const LocalFileOrigin& origin) { return origin.path.filename().string(); }

StagedFilesGuard::~StagedFilesGuard() {
  if (kept_) return;
  for (const AssetFile& file : files_)
    if (file.local && file.local->staging) ::unlinkat(file.local->staging->fd(), staged_name(*file.local).c_str(), 0);
}

StagedWrite::StagedWrite(std::shared_ptr<StagingDir> dir, std::string name, std::string shown, UniqueFd fd)
    : dir_(std::move(dir)), name_(std::move(name)), shown_(std::move(shown)), fd_(std::move(fd)),
      sha_(std::make_unique<Sha256>()) {
  buffer_.reserve(kWriteBuffer);
}

StagedWrite::StagedWrite(StagedWrite&& other) noexcept
    : dir_(std::move(other.dir_)),
      name_(std::exchange(other.name_, {})),
      shown_(std::move(other.shown_)),
      fd_(std::move(other.fd_)),
      sha_(std::move(other.sha_)),
      buffer_(std::move(other.buffer_)),
      size_(other.size_) {}

StagedWrite::~StagedWrite() { discard(); }

Result<StagedWrite> StagedWrite::open(std::shared_ptr<StagingDir> dir, std::string shown) {
  std::string name = dir->next_name();
  UniqueFd fd(::openat(dir->fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(io_error_from_errno(errno, fmt::format("failed to write {}", (dir->path() / name).string())));
  return StagedWrite(std::move(dir), std::move(name), std::move(shown), std::move(fd));
}

void StagedWrite::discard() {
  fd_ = UniqueFd();
  if (!name_.empty() && dir_) ::unlinkat(dir_->fd(), name_.c_str(), 0);
  name_.clear();
}

Result<void> StagedWrite::write_out(std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd_.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      discard();
      return fail(io_error_from_errno(e, fmt::format("failed to write the bytes of {}", shown_)));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Result<void> StagedWrite::write(std::string_view chunk) {
  if (!fd_) return fail(io_error_from_errno(EBADF, fmt::format("failed to write the bytes of {}", shown_)));
  sha_->update(chunk);
  size_ += chunk.size();
  if (buffer_.size() + chunk.size() <= kWriteBuffer) {
    buffer_.append(chunk);
    return {};
  }
  JOV_TRY_VOID(write_out(buffer_));
  buffer_.clear();
  if (chunk.size() >= kWriteBuffer) return write_out(chunk);
  buffer_.append(chunk);
  return {};
}

Result<LocalFileOrigin> StagedWrite::finish() {
  if (!fd_) return fail(io_error_from_errno(EBADF, fmt::format("failed to write the bytes of {}", shown_)));
  JOV_TRY_VOID(write_out(buffer_));
  buffer_.clear();
  // The descriptor is closed by hand so that a failing close is reported too.
  if (::close(fd_.release()) != 0) {
    const int e = errno;
    discard();
    return fail(io_error_from_errno(e, fmt::format("failed to write the bytes of {}", shown_)));
  }
  LocalFileOrigin origin{dir_->path() / name_, size_, sha_->finish().bytes, dir_};
  // Finished: the file now belongs to its origin, and goes with its directory.
  name_.clear();
  dir_.reset();
  return origin;
}

Result<size_t> remove_stale_staging(const fs::path& dir, bool anchor) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | (anchor ? 0 : O_NOFOLLOW) | O_CLOEXEC));
  if (!fd) return size_t{0};
  JOV_TRY(std::vector<ListedEntry> names, list_open_dir(fd.get(), dir));
  size_t removed = 0;
  for (const ListedEntry& entry : names) {
    // Under the locks, before this run stages anything: a staging directory of jov's is a stopped run's, whatever
    // process id its name holds (that number may be any live process's by now, this one's included).
    if (!staging_owner(entry.name)) continue;
    struct stat st {};
    if (::fstatat(fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !made_as_staging(st)) continue;
    UniqueFd staging(::openat(fd.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // What was opened is what was looked at.
    struct stat opened {};
    if (!staging || ::fstat(staging.get(), &opened) != 0 || !same_file(st, opened) || !made_as_staging(opened))
      continue;
    if (!empty_stale_staging_dir(staging.get(), dir / entry.name)) continue;
    staging = UniqueFd();
    if (::unlinkat(fd.get(), entry.name.c_str(), AT_REMOVEDIR) == 0) {
      ++removed;
      JOV_LOG_DEBUG("jov_core::fetcher", "removed the staging directory {} of a stopped run",
                    (dir / entry.name).string());
    }
  }
  return removed;
}

}  // namespace jov::core

#include "core/base/staging.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/log.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingPrefix = ".jov-staging-";
// Bytes gathered before one write to the staged file.
constexpr size_t kWriteBuffer = size_t{256} << 10;

bool all_digits(std::string_view text) {
  return !text.empty() && text.size() < 20 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The process id of a staging directory's name ".jov-staging-<pid>-<n>"; none for any other name.
std::optional<pid_t> staging_owner(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return std::nullopt;
  name.remove_prefix(kStagingPrefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || !all_digits(name.substr(0, dash)) || !all_digits(name.substr(dash + 1)))
    return std::nullopt;
  long pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || pid <= 0 || pid > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Removes the staged files of an open staging directory, and only them. False when anything else is there; with
// `all_or_nothing` nothing is removed then (a directory of another run is emptied only when it holds nothing but
// what jov stages).
bool empty_staging_dir(int dir, const fs::path& shown, bool all_or_nothing) {
  auto listed = list_open_dir(dir, shown);
  if (!listed) return false;
  std::vector<const std::string*> staged;
  staged.reserve(listed->size());
  for (const ListedEntry& entry : *listed) {
    struct stat st {};
    if (all_digits(entry.name) && ::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      staged.push_back(&entry.name);
  }
  const bool only_staged = staged.size() == listed->size();
  if (!only_staged && all_or_nothing) return false;
  bool removed_all = only_staged;
  for (const std::string* name : staged)
    if (::unlinkat(dir, name->c_str(), 0) != 0 && errno != ENOENT) removed_all = false;
  return removed_all;
}

}  // namespace

Result<std::shared_ptr<StagingDir>> StagingDir::create(const fs::path& parent) {
  JOV_TRY(std::optional<UniqueFd> anchor, open_anchor_dir(parent, MissingDir::Create));
  if (!anchor) return fail(io_error(fmt::format("failed to create {}", parent.string())));
  static std::atomic<unsigned> counter{0};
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

StagingDir::~StagingDir() {
  empty_staging_dir(fd_.get(), path_, false);
  fd_ = UniqueFd();
  ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
}

std::string StagingDir::next_name() { return std::to_string(files_++); }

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
    const std::optional<pid_t> pid = staging_owner(entry.name);
    // Only a directory whose process is gone: a live one's files are still to be moved into place.
    if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    UniqueFd staging(::openat(fd.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging || !empty_staging_dir(staging.get(), dir / entry.name, true)) continue;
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

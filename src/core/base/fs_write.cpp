// The file door's writes: documents written atomically (a project's documents confined to the project), the sweep
// of their stale temporaries, and files staged and put in place once complete. The door of an install path that
// puts a staged file in place is fs_place.cpp.
#include "core/base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base/fs_names.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/run_names.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {
std::atomic<unsigned> g_counter{0};

constexpr std::string_view kSwapSuffix = ".jov-swap";

}  // namespace

std::string fs_names::swap_name(std::string_view leaf) {
  return fmt::format(".{}.{}.{}{}", leaf.substr(0, 200), ::getpid(), g_counter++, kSwapSuffix);
}

CoreError fs_names::write_error(int errnum, const fs::path& shown) {
  return io_error_from_errno(errnum, fmt::format("failed to write {}", shown.string()));
}

namespace {

using fs_names::write_error;

// A unique temporary sibling's name: the leaf, the process id and a counter. Long names are cut so that the
// temporary name stays within the length a name may have.
std::string temporary_name(std::string_view leaf) {
  return fmt::format(".{}.{}.{}.tmp", leaf.substr(0, 200), ::getpid(), g_counter++);
}

// The pid and the leaf in a name ".<leaf>.<pid>.<n><suffix>" whose numbers are as jov writes them.
std::optional<std::pair<pid_t, std::string_view>> temporary_parts(std::string_view name, std::string_view suffix) {
  if (!name.starts_with('.') || !name.ends_with(suffix)) return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(suffix.size());
  const size_t counter_dot = name.rfind('.');
  if (counter_dot == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> counter = jov_number(name.substr(counter_dot + 1));
  if (!counter || *counter > std::numeric_limits<unsigned>::max()) return std::nullopt;
  name = name.substr(0, counter_dot);
  const size_t pid_dot = name.rfind('.');
  if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
  const std::optional<pid_t> pid = jov_pid(name.substr(pid_dot + 1));
  if (!pid) return std::nullopt;
  return std::pair<pid_t, std::string_view>{*pid, name.substr(0, pid_dot)};
}

// Follows a chain of symbolic links at the target so the write lands on the link's destination.
fs::path resolve_link_target(const fs::path& path) {
  fs::path current = path;
  for (int depth = 0; depth < 40; ++depth) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    fs::path dest = fs::read_symlink(current, ec);
    if (ec) return current;
    current = dest.is_absolute() ? dest : current.parent_path() / dest;
  }
  return current;
}

// Whether an unnamed file can be given a name through /proc (linkat with AT_EMPTY_PATH needs a privilege).
bool can_name_unnamed_files() {
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

// Writes at `target`, a path whose links are already followed; messages name `shown`.
Result<void> write_document_at(const fs::path& target, std::string_view bytes, const fs::path& shown) {
  JOV_TRY_VOID(check_document_size(bytes, shown));
  fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(io_error(fmt::format("failed to create {}: {}", parent.string(), ec.message())));
  }
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(write_error(errno, shown));
  std::string leaf = target.filename().string();
  // A document that is rewritten keeps its permission bits (a configuration file the user made private stays so).
  std::optional<mode_t> keep;
  struct stat st {};
  if (::fstatat(dir.get(), leaf.c_str(), &st, 0) == 0) {
    // A device, a FIFO or a directory at the destination is never replaced by a document.
    if (!S_ISREG(st.st_mode))
      return fail(io_error(fmt::format("failed to write {}: it is not a regular file", shown.string())));
    keep = st.st_mode & 07777;
  }
  // Staged as an installed file is: an unnamed file that a killed process leaves nowhere, named only once complete.
  JOV_TRY(StagedFile staged, StagedFile::create(dir.get(), leaf, 0, shown));
  if (keep) JOV_TRY_VOID(staged.set_mode(*keep));
  JOV_TRY_VOID(staged.write(bytes));
  JOV_TRY_VOID(staged.commit());
  JOV_LOG_DEBUG("jov_core::fetcher", "wrote {} bytes to {}", bytes.size(), shown.string());
  return {};
}

// Resolving a project document's path. The walk is done by hand rather than by realpath because the destination
// may not exist yet (a link to a file still to be created is exactly the case to catch), and because each link of
// the project has to be judged by where it leads.
class DocumentWalk {
 public:
  DocumentWalk(fs::path root, fs::path shown_root) : root_(std::move(root)), shown_root_(std::move(shown_root)) {}

  // Resolves `parts` from `at`, a link-free absolute path. With `own` the parts are the project's own (the
  // document's relative path): each link met there must lead inside the project. Parts that come from a link's
  // target are only followed: where they lead is judged at the project's link they belong to.
  Result<fs::path> resolve(fs::path at, const fs::path& parts, bool own) {
    bool missing = false;  // below a missing directory nothing is a link: the rest is taken as named
    for (const auto& part : parts) {
      const std::string piece = part.string();
      if (part.has_root_directory() || piece.empty() || piece == ".") continue;
      if (piece == "..") {
        at = at.parent_path();
        continue;
      }
      fs::path next = at / piece;
      struct stat st {};
      if (missing || looped_ || ::lstat(next.c_str(), &st) != 0) {
        if (!missing && errno != ENOENT && errno != ENOTDIR)
          return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", shown(next).string())));
        missing = true;
        at = std::move(next);
        continue;
      }
      if (!S_ISLNK(st.st_mode)) {
        at = std::move(next);
        continue;
      }
      if (++links_ > kMaxLinks) {
        // A loop leads nowhere: the path is kept as named, and reading or writing it meets the loop itself.
        looped_ = true;
        at = std::move(next);
        continue;
      }
      std::error_code ec;
      fs::path target = fs::read_symlink(next, ec);
      if (ec) return fail(io_error(fmt::format("failed to read the link {}: {}", shown(next).string(), ec.message())));
      JOV_TRY(fs::path landed, resolve(target.is_absolute() ? fs::path("/") : at, target, false));
      if (own && !inside(landed))
        return fail(io_error(
            fmt::format("refusing to use {}: it is a symbolic link that leads outside the project directory (to {})",
                        shown(next).string(), landed.string())));
      at = std::move(landed);
    }
    return at;
  }

 private:
  static constexpr int kMaxLinks = 40;

  // Whether `path` (absolute, without links) is the project directory or below it.
  bool inside(const fs::path& path) const {
    auto p = path.begin();
    for (auto r = root_.begin(); r != root_.end(); ++r, ++p) {
      if (r->empty()) continue;  // a trailing separator
      if (p == path.end() || *p != *r) return false;
    }
    return true;
  }

  // A path of the project as the user names it: relative to the project directory as it was given.
  fs::path shown(const fs::path& path) const {
    if (!inside(path)) return path;
    fs::path rel = path.lexically_relative(root_);
    return shown_root_.empty() || shown_root_ == "." ? rel : shown_root_ / rel;
  }

  fs::path root_;
  fs::path shown_root_;
  int links_ = 0;
  bool looped_ = false;
};

}  // namespace

Result<void> check_document_size(std::string_view bytes, const fs::path& shown) {
  if (bytes.size() <= kMaxDocumentBytes) return {};
  return fail(io_error(fmt::format("refusing to write {}: it would be larger than {} MiB", shown.string(),
                                   kMaxDocumentBytes >> 20)));
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
  return write_document_at(resolve_link_target(path), bytes, path);
}

fs::path document_link_destination(const fs::path& path) { return resolve_link_target(path); }

Result<fs::path> project_document_destination(const fs::path& project_root, const fs::path& relative) {
  const fs::path root_name = project_root.empty() ? fs::path(".") : project_root;
  // A project directory still to be created has no links of its own: what exists of it is resolved.
  std::error_code ec;
  fs::path root = fs::absolute(root_name, ec);
  if (!ec) root = fs::weakly_canonical(root, ec);
  if (ec) return fail(io_error(fmt::format("failed to open {}: {}", root_name.string(), ec.message())));
  if (relative.empty() || relative.is_absolute() || !is_confined_relative_path(relative.native()))
    return fail(io_error(fmt::format("refusing to use {}: it is not a path inside the project directory",
                                     relative.string())));
  DocumentWalk walk(root, project_root);
  return walk.resolve(root, relative, true);
}

Result<fs::path> project_document_destination(const fs::path& document) {
  return project_document_destination(document.parent_path(), document.filename());
}

Result<void> write_project_document(const fs::path& project_root, const fs::path& relative, std::string_view bytes) {
  JOV_TRY(fs::path destination, project_document_destination(project_root, relative));
  return write_document_at(destination, bytes, project_root / relative);
}

Result<size_t> remove_stale_temporaries(const fs::path& dir, bool anchor, std::span<const std::string_view> documents) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | (anchor ? 0 : O_NOFOLLOW) | O_CLOEXEC));
  if (!fd) return size_t{0};
  JOV_TRY(std::vector<ListedEntry> names, list_open_dir(fd.get(), dir));
  size_t removed = 0;
  for (const ListedEntry& entry : names) {
    // ".<document>.<pid>.<counter>.tmp", as temporary_name makes them for one of the documents written here, with
    // both numbers as jov writes them and a process id the system can give; any other name is not jov's, however
    // much it looks like one.
    std::string_view name = entry.name;
    if (!name.starts_with('.') || !name.ends_with(".tmp")) continue;
    name.remove_prefix(1);
    name.remove_suffix(4);
    const auto document = std::find_if(documents.begin(), documents.end(), [&](std::string_view leaf) {
      return name.size() > leaf.size() + 1 && name.starts_with(leaf) && name[leaf.size()] == '.';
    });
    if (document == documents.end()) continue;
    name.remove_prefix(document->size() + 1);
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) continue;
    const std::optional<pid_t> pid = jov_pid(name.substr(0, dot));
    const std::optional<uint64_t> counter = jov_number(name.substr(dot + 1));
    if (!pid || !counter || *counter > std::numeric_limits<unsigned>::max()) continue;
    struct stat st {};
    if (::fstatat(fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(fd.get(), entry.name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

std::vector<std::pair<std::string, std::string>> stale_document_swaps(const fs::path& dir, bool anchor,
                                                                      std::span<const std::string_view> documents,
                                                                      std::span<const pid_t> pids) {
  std::vector<std::pair<std::string, std::string>> out;
  if (pids.empty()) return out;
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | (anchor ? 0 : O_NOFOLLOW) | O_CLOEXEC));
  if (!fd) return out;
  auto names = list_open_dir(fd.get(), dir);
  if (!names) return out;
  for (const ListedEntry& entry : *names) {
    const auto swapped = swap_name_parts(entry.name);
    if (!swapped || !std::binary_search(pids.begin(), pids.end(), swapped->first) ||
        std::find(documents.begin(), documents.end(), swapped->second) == documents.end())
      continue;
    struct stat st {};
    if (::fstatat(fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    out.emplace_back(entry.name, std::string(swapped->second));
  }
  return out;
}

namespace {

bool stopped(std::span<const pid_t> pids, pid_t pid) { return std::binary_search(pids.begin(), pids.end(), pid); }

// `below`: the directory's path below the swept one ("" for it, else "s/refs/a/"), for the install paths handed to
// `swapped_out`.
size_t sweep_install_dir(int dir, const std::string& below, int depth, std::span<const pid_t> pids,
                         const SwappedOut& swapped_out) {
  auto listed = list_open_dir(dir, fs::path(below));
  if (!listed) return 0;
  size_t removed = 0;
  for (const ListedEntry& entry : *listed) {
    struct stat st {};
    if (::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth >= 64) continue;
      UniqueFd sub(::openat(dir, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) removed += sweep_install_dir(sub.get(), below + entry.name + "/", depth + 1, pids, swapped_out);
      continue;
    }
    // What a stopped run swapped out of an install path and never judged: maybe a user's edit, so never deleted.
    if (const auto swapped = swap_name_parts(entry.name); swapped && stopped(pids, swapped->first)) {
      if (swapped_out) swapped_out(dir, entry.name, below + std::string(swapped->second));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // A stopped run's own temporary, by the pid in its name: whatever else stands here is not known to be jov's.
    const auto staged = temporary_parts(entry.name, ".tmp");
    if (!staged || !stopped(pids, staged->first)) continue;
    if (::unlinkat(dir, entry.name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace

std::optional<std::pair<pid_t, std::string_view>> swap_name_parts(std::string_view name) {
  return temporary_parts(name, kSwapSuffix);
}

size_t remove_stale_install_temporaries(const fs::path& anchor, std::span<const std::string_view> dir,
                                        std::span<const pid_t> pids, const SwappedOut& swapped_out) {
  if (pids.empty() || dir.empty()) return 0;
  UniqueFd at(::open(anchor.empty() ? "." : anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const std::string_view piece : dir) {
    if (!at) return 0;
    at = UniqueFd(::openat(at.get(), std::string(piece).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!at) return 0;
  return sweep_install_dir(at.get(), std::string(), 0, pids, swapped_out);
}

Result<void> flush_file_system(int fd, const fs::path& shown) {
  if (::syncfs(fd) != 0) return fail(write_error(errno, shown));
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Files put in place once complete

Result<StagedFile> StagedFile::create(int dir, std::string_view leaf, mode_t extra_mode_bits, const fs::path& shown) {
  UniqueFd own_dir(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!own_dir) return fail(write_error(errno, shown));
  return create(SharedDir(std::move(own_dir)), leaf, extra_mode_bits, shown);
}

Result<StagedFile> StagedFile::create(SharedDir dir, std::string_view leaf, mode_t extra_mode_bits,
                                      const fs::path& shown) {
  StagedFile out(std::move(dir), std::string(leaf), shown);
  if (can_name_unnamed_files()) {
    out.fd_ = UniqueFd(::openat(out.dir_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!out.fd_ && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(write_error(errno, shown));
  }
  if (!out.fd_) {
    out.named_ = temporary_name(leaf);
    out.fd_ = UniqueFd(::openat(out.dir_.get(), out.named_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.fd_) {
      out.named_.clear();
      return fail(write_error(errno, shown));
    }
  }
  if (extra_mode_bits != 0) {
    struct stat st {};
    if (::fstat(out.fd_.get(), &st) != 0) return fail(write_error(errno, shown));
    if (::fchmod(out.fd_.get(), (st.st_mode & 07777) | extra_mode_bits) != 0) return fail(write_error(errno, shown));
  }
  return out;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      leaf_(std::move(other.leaf_)),
      shown_(std::move(other.shown_)),
      fd_(std::move(other.fd_)),
      named_(std::exchange(other.named_, {})) {}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  fd_ = UniqueFd();
  if (!named_.empty()) ::unlinkat(dir_.get(), named_.c_str(), 0);
  named_.clear();
}

Result<void> StagedFile::fail_with(int errnum) {
  discard();
  return fail(write_error(errnum, shown_));
}

Result<void> StagedFile::set_mode(mode_t mode) {
  if (!fd_) return fail(write_error(EBADF, shown_));
  if (::fchmod(fd_.get(), mode) != 0) return fail_with(errno);
  return {};
}

Result<void> StagedFile::write(std::string_view bytes) {
  if (!fd_) return fail(write_error(EBADF, shown_));
  auto written = write_all(fd_.get(), bytes, shown_);
  if (!written) discard();
  return written;
}

Result<struct stat> StagedFile::flush() {
  if (!fd_) return fail(write_error(EBADF, shown_));
  struct stat st {};
  if (::fsync(fd_.get()) != 0 || ::fstat(fd_.get(), &st) != 0) {
    const int e = errno;
    discard();
    return fail(write_error(e, shown_));
  }
  return st;
}

Result<void> StagedFile::commit(bool flush) {
  if (!fd_) return fail(write_error(EBADF, shown_));
  if (flush && ::fsync(fd_.get()) != 0) return fail_with(errno);
  if (named_.empty()) {
    // The unnamed file gets its name only now: straight at the leaf when nothing stands there, else under a
    // temporary name renamed over what is there.
    const std::string proc = fmt::format("/proc/self/fd/{}", fd_.get());
    if (::linkat(AT_FDCWD, proc.c_str(), dir_.get(), leaf_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      discard();
      return {};
    }
    if (errno != EEXIST) return fail_with(errno);
    for (;;) {
      std::string name = temporary_name(leaf_);
      if (::linkat(AT_FDCWD, proc.c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        named_ = std::move(name);
        break;
      }
      if (errno != EEXIST) return fail_with(errno);
    }
  }
  // The descriptor is closed by hand so that a failing close is reported too.
  if (::close(fd_.release()) != 0) return fail_with(errno);
  if (::renameat(dir_.get(), named_.c_str(), dir_.get(), leaf_.c_str()) != 0) return fail_with(errno);
  named_.clear();
  return {};
}

Result<void> write_all(int fd, std::string_view bytes, const fs::path& shown) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(write_error(errno, shown));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace jov::core

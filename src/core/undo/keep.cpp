#include "core/undo/keep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/base/state_dir.hpp"
#include "core/base/text.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "jov_core::keep";

// "<UTC time>-<8 hex digits>": sorts by when it was kept, and two keeps in one second don't meet.
Result<std::string> kept_dir_name() {
  unsigned char bytes[4];
  JOV_TRY_VOID(random_bytes(bytes, "a directory for a kept file"));
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z-{:02x}{:02x}{:02x}{:02x}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, bytes[0], bytes[1], bytes[2], bytes[3]);
}

struct KeptDir {
  UniqueFd base;  // the kept place
  std::string name;
  UniqueFd fd;
  fs::path path;
  // Takes away what a failed keep left here (the origin is untouched then).
  void discard(const std::string& leaf) const {
    ::unlinkat(fd.get(), leaf.c_str(), 0);
    ::unlinkat(base.get(), name.c_str(), AT_REMOVEDIR);
  }
};

// A new directory of its own in the kept place, made without following links and closed to others.
Result<KeptDir> make_kept_dir(const fs::path& origin) {
  JOV_TRY(auto kept, open_state_subdir("kept", true));
  if (!kept) return fail(io_error(fmt::format("failed to keep {}: no state directory", origin.string())));
  auto& [base, base_path] = *kept;
  for (int attempt = 0; attempt < 8; ++attempt) {
    JOV_TRY(std::string name, kept_dir_name());
    if (::mkdirat(base.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(io_error_from_errno(errno, fmt::format("failed to create {}", (base_path / name).string())));
    }
    UniqueFd fd(::openat(base.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(io_error_from_errno(errno, fmt::format("failed to open {}", (base_path / name).string())));
    // mkdirat's mode is cut by the umask only, never widened; still, the directory must be closed to others.
    if (::fchmod(fd.get(), 0700) != 0)
      return fail(io_error_from_errno(errno, fmt::format("failed to create {}", (base_path / name).string())));
    ::fsync(base.get());
    return KeptDir{std::move(base), name, std::move(fd), base_path / name};
  }
  return fail(io_error(fmt::format("failed to keep {}: no free name in {}", origin.string(), base_path.string())));
}

Result<void> copy_bytes(int from, int to, const fs::path& origin, const fs::path& kept) {
  std::vector<char> buffer(size_t{1} << 16);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno, fmt::format("failed to read {}", origin.string())));
    }
    if (n == 0) return {};
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      const ssize_t w = ::write(to, buffer.data() + off, static_cast<size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(io_error_from_errno(errno, fmt::format("failed to write {}", kept.string())));
      }
      off += static_cast<size_t>(w);
    }
  }
}

// Makes a copy of the origin in the kept directory, on the disk before this returns. The origin is not touched.
Result<void> copy_across(int dir, const std::string& leaf, const struct stat& seen, int kept_dir,
                         const std::string& name, const fs::path& origin, const fs::path& kept) {
  if (S_ISLNK(seen.st_mode)) {
    std::string target(static_cast<size_t>(seen.st_size) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlinkat(dir, leaf.c_str(), target.data(), target.size());
      if (n < 0) return fail(io_error_from_errno(errno, fmt::format("failed to read the link {}", origin.string())));
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (::symlinkat(target.c_str(), kept_dir, name.c_str()) != 0)
      return fail(io_error_from_errno(errno, fmt::format("failed to create {}", kept.string())));
  } else if (S_ISREG(seen.st_mode)) {
    UniqueFd in(::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return fail(io_error_from_errno(errno, fmt::format("failed to open {}", origin.string())));
    struct stat opened {};
    if (::fstat(in.get(), &opened) != 0)
      return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", origin.string())));
    if (!same_file(opened, seen))
      return fail(io_error(fmt::format("failed to keep {}: it changed while it was being kept", origin.string())));
    UniqueFd out(::openat(kept_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail(io_error_from_errno(errno, fmt::format("failed to create {}", kept.string())));
    JOV_TRY_VOID(copy_bytes(in.get(), out.get(), origin, kept));
    const struct timespec times[2] = {opened.st_atim, opened.st_mtim};
    if (::fchmod(out.get(), opened.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0 ||
        ::fsync(out.get()) != 0)
      return fail(io_error_from_errno(errno, fmt::format("failed to write {}", kept.string())));
  } else {
    return fail(io_error(fmt::format(
        "failed to keep {}: it is not a regular file or a symbolic link, and it can't be moved to {}: it is on "
        "another file system",
        origin.string(), kept.parent_path().string())));
  }
  if (::fsync(kept_dir) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to write {}", kept.parent_path().string())));
  return {};
}

// The name a kept file has in its directory: the one it had where the user put it (`origin`), which `leaf` may not
// be (an entry of an aside directory is a number).
std::string kept_name(const fs::path& origin, const std::string& leaf) {
  const std::string name = origin.filename().string();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return leaf;
  return name;
}

}  // namespace

Result<fs::path> keep_user_file(int dir, const std::string& leaf, const fs::path& origin) {
  struct stat seen {};
  if (::fstatat(dir, leaf.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to keep {}", origin.string())));
  if (S_ISDIR(seen.st_mode))
    return fail(io_error(fmt::format("failed to keep {}: it is a directory", origin.string())));
  JOV_TRY(KeptDir made, make_kept_dir(origin));
  const std::string name = kept_name(origin, leaf);
  const fs::path kept = made.path / name;
  if (::renameat(dir, leaf.c_str(), made.fd.get(), name.c_str()) == 0) {
    ::fsync(made.fd.get());
    ::fsync(dir);
    JOV_LOG_DEBUG(kLogTarget, "kept {} at {}", origin.string(), kept.string());
    return kept;
  }
  const int moved = errno;
  if (moved != EXDEV) {
    made.discard(name);
    return fail(io_error_from_errno(moved, fmt::format("failed to keep {} at {}", origin.string(), kept.string())));
  }
  if (auto copied = copy_across(dir, leaf, seen, made.fd.get(), name, origin, kept); !copied) {
    made.discard(name);
    return fail(copied.error());
  }
  // The copy is on the disk; the origin goes only when it is still the file that was copied.
  struct stat now {};
  if (::fstatat(dir, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, seen) ||
      now.st_size != seen.st_size || now.st_mtim.tv_sec != seen.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != seen.st_mtim.tv_nsec)
    return fail(io_error(fmt::format("failed to keep {}: it changed while it was being kept (a copy is at {})",
                                     origin.string(), kept.string())));
  if (::unlinkat(dir, leaf.c_str(), 0) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to remove {} once it was kept at {}", origin.string(),
                                                       kept.string())));
  ::fsync(dir);
  JOV_LOG_DEBUG(kLogTarget, "kept {} at {} (copied across file systems)", origin.string(), kept.string());
  return kept;
}

Result<fs::path> keep_text(const std::string& name, std::string_view text) {
  JOV_TRY(KeptDir made, make_kept_dir(name));
  const fs::path kept = made.path / name;
  UniqueFd out(::openat(made.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) {
    const int e = errno;
    made.discard(name);
    return fail(io_error_from_errno(e, fmt::format("failed to create {}", kept.string())));
  }
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t w = ::write(out.get(), text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const int e = errno;
      made.discard(name);
      return fail(io_error_from_errno(e, fmt::format("failed to write {}", kept.string())));
    }
    off += static_cast<size_t>(w);
  }
  if (::fsync(out.get()) != 0 || ::fsync(made.fd.get()) != 0) {
    const int e = errno;
    made.discard(name);
    return fail(io_error_from_errno(e, fmt::format("failed to write {}", kept.string())));
  }
  return kept;
}

namespace {

void (*kept_file_reporter)(std::string_view) = nullptr;

}  // namespace

std::string kept_file_warning(const fs::path& origin, const std::optional<fs::path>& kept, KeptWhy why) {
  const std::string_view what = why == KeptWhy::UsersOwn ? "a file of yours where jov installs"
                                                         : "changed since jov recorded it";
  const std::string shown = escape_control_chars(origin.string());
  if (!kept) return fmt::format("left {} in place, {}", shown, what);
  return fmt::format("kept {}, {}, at {}", shown, what, escape_control_chars(kept->string()));
}

void report_kept_file(const fs::path& origin, const std::optional<fs::path>& kept, KeptWhy why) {
  const std::string warning = kept_file_warning(origin, kept, why);
  if (kept_file_reporter != nullptr) kept_file_reporter(warning);
  else JOV_LOG_WARN(kLogTarget, "{}", warning);
}

void set_kept_file_reporter(void (*reporter)(std::string_view warning)) { kept_file_reporter = reporter; }

}  // namespace jov::core

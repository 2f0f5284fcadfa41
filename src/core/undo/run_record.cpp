#include "core/undo/run_record.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>


namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordSuffix = ".run";
constexpr std::string_view kNewPrefix = ".new-";
constexpr size_t kIdHexChars = 32;

bool is_id(std::string_view text) {
  return text.size() == kIdHexChars && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<void> write_all_fd(int fd, std::string_view text, const fs::path& shown) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno, fmt::format("failed to write {}", shown.string())));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// The state directory's `runs` directory, opened; none when it is not there and not to be made.
Result<std::optional<std::pair<UniqueFd, fs::path>>> open_runs_dir(bool create) {
  return open_state_subdir("runs", create);
}

}  // namespace

void RunRecord::add(std::string line) {
  pending_ += line;
  pending_.push_back('\n');
  // The lines of many files go to the record as they come (on the disk at the next flush), not held until then.
  constexpr size_t kHeldBytes = 256 * 1024;
  if (fd_ && pending_.size() >= kHeldBytes && write_all_fd(fd_.get(), pending_, path_)) pending_.clear();
}

std::string RunRecord::text() const {
  std::string text;
  if (fd_) {
    // What is on the disk, read back: a record of many files is not held in memory a second time.
    char buffer[1 << 16];
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(fd_.get(), buffer, sizeof buffer, at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
      at += got;
    }
  }
  return text + pending_;
}

Result<void> RunRecord::flush() {
  if (!fd_) {
    JOV_TRY(auto runs, open_runs_dir(true));
    if (!runs) return fail(io_error("failed to create jov's state directory"));
    auto& [dir, dir_path] = *runs;
    for (;;) {
      JOV_TRY(const std::string id, random_token());
      const std::string fresh = std::string(kNewPrefix) + id;
      UniqueFd fd(::openat(dir.get(), fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) {
        if (errno == EEXIST) continue;
        return fail(io_error_from_errno(errno, fmt::format("failed to create a run record in {}", dir_path.string())));
      }
      const fs::path shown = dir_path / fresh;
      // Locked before it has its name: a record found under its name is either locked by its run or stopped.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::unlinkat(dir.get(), fresh.c_str(), 0);
        return fail(io_error_from_errno(e, fmt::format("failed to lock {}", shown.string())));
      }
      // Taken for a stopped run's leftover and removed by a settling run between the two steps: another name.
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;
      const std::string named = id + std::string(kRecordSuffix);
      bool renamed = false;
      auto made = [&]() -> Result<void> {
        JOV_TRY_VOID(write_all_fd(fd.get(), pending_, shown));
        if (::fdatasync(fd.get()) != 0) return fail(io_error_from_errno(errno, fmt::format("failed to write {}", shown.string())));
        renamed = ::renameat(dir.get(), fresh.c_str(), dir.get(), named.c_str()) == 0;
        if (!renamed || ::fsync(dir.get()) != 0)
          return fail(io_error_from_errno(errno, fmt::format("failed to write {}", (dir_path / named).string())));
        return {};
      }();
      if (!made) {
        // A record that failed to be made holds nothing the run did: it goes under whichever name it has.
        ::unlinkat(dir.get(), renamed ? named.c_str() : fresh.c_str(), 0);
        return made;
      }
      dir_ = std::move(dir);
      fd_ = std::move(fd);
      name_ = named;
      path_ = dir_path / named;
      pending_.clear();
      return {};
    }
  }
  if (pending_.empty()) return {};
  JOV_TRY_VOID(write_all_fd(fd_.get(), pending_, path_));
  pending_.clear();
  if (::fdatasync(fd_.get()) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to write {}", path_.string())));
  return {};
}

void RunRecord::remove() {
  pending_.clear();
  if (!fd_) return;
  ::unlinkat(dir_.get(), name_.c_str(), 0);
  fd_ = UniqueFd();
  dir_ = UniqueFd();
}

void StoppedRecord::remove() {
  if (!fd) return;
  ::unlinkat(dir, name.c_str(), 0);
  fd = UniqueFd();
}

Result<void> StoppedRecord::append(std::string_view line) {
  if (!fd) return fail(io_error(fmt::format("failed to write {}", path.string())));
  UniqueFd out(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat held {}, opened {};
  if (!out || ::fstat(fd.get(), &held) != 0 || ::fstat(out.get(), &opened) != 0 || !same_file(held, opened))
    return fail(io_error(fmt::format("failed to write {}", path.string())));
  const size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  text.resize(whole);
  std::string added(line);
  added.push_back('\n');
  if (::ftruncate(out.get(), static_cast<off_t>(whole)) != 0 ||
      ::pwrite(out.get(), added.data(), added.size(), static_cast<off_t>(whole)) != static_cast<ssize_t>(added.size()) ||
      ::fdatasync(out.get()) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to write {}", path.string())));
  text += added;
  return {};
}

namespace {

bool is_record_name(std::string_view name) {
  return name.ends_with(kRecordSuffix) && is_id(name.substr(0, name.size() - kRecordSuffix.size()));
}

// An error's text without the "io: " its report begins with.
std::string reason(const CoreError& error) {
  std::string text = error.message();
  if (text.starts_with("io: ")) text.erase(0, 4);
  return text;
}

}  // namespace

Result<void> visit_stopped_records(bool tidy, const std::function<Result<void>(StoppedRecord&)>& visit) {
  JOV_TRY(auto runs, open_runs_dir(false));
  if (!runs) return {};
  auto& [dir, dir_path] = *runs;
  // Names only: each record is opened when its turn comes, and closed before the next.
  JOV_TRY(std::vector<ListedEntry> names, list_open_dir(dir.get(), dir_path));
  for (const ListedEntry& entry : names) {
    std::string_view name = entry.name;
    const bool fresh = name.starts_with(kNewPrefix) && is_id(name.substr(kNewPrefix.size()));
    if (!fresh && !is_record_name(name)) continue;
    StoppedRecord record;
    record.path = dir_path / entry.name;
    record.dir = dir.get();
    record.name = entry.name;
    UniqueFd fd(::openat(dir.get(), entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ENOENT) continue;  // settled and removed by another run meanwhile
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      record.unread = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      record.unread = "it is not a file of this user's";
    } else if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // A run that lives holds its record's lock.
      if (errno == EWOULDBLOCK) continue;
      record.unread = std::strerror(errno);
    } else {
      // Settled and removed by another run meanwhile.
      if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;
      if (fresh) {
        // Its lines never reached the disk under a record's name: nothing it would have named moved.
        if (tidy) ::unlinkat(dir.get(), entry.name.c_str(), 0);
        continue;
      }
      record.fd = std::move(fd);
      if (auto text = read_open_file(record.fd.get(), record.path)) record.text = std::move(*text);
      else record.unread = reason(text.error());
    }
    // A leftover of a record being made that can't be opened named nothing yet.
    if (fresh) continue;
    JOV_TRY_VOID(visit(record));
  }
  return {};
}

Result<std::vector<std::string>> all_record_texts() {
  std::vector<std::string> out;
  JOV_TRY(auto runs, open_runs_dir(false));
  if (!runs) return out;
  auto& [dir, dir_path] = *runs;
  JOV_TRY(std::vector<ListedEntry> names, list_open_dir(dir.get(), dir_path));
  for (const ListedEntry& entry : names) {
    if (!is_record_name(entry.name)) continue;
    const fs::path shown = dir_path / entry.name;
    UniqueFd fd(::openat(dir.get(), entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ENOENT) continue;
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0)
      return fail(io_error_from_errno(errno, fmt::format("failed to open {}", shown.string())));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      return fail(io_error(fmt::format("failed to read {}: it is not a file of this user's", shown.string())));
    JOV_TRY(std::string text, read_open_file(fd.get(), shown));
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace jov::core

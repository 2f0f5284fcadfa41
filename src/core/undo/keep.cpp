#include "core/undo/keep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/state_dir.hpp"
#include "core/base/text.hpp"
#include "core/undo/put_back.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "jov_core::keep";

// When a file is kept: the UTC time as its directory's name begins ("20250301T120000Z") and as its note says it
// ("2025-03-01T12:00:00Z").
struct KeptTime {
  std::string compact;
  std::string shown;
};

KeptTime kept_time() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return {fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                      utc.tm_hour, utc.tm_min, utc.tm_sec),
          fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                      utc.tm_hour, utc.tm_min, utc.tm_sec)};
}

// "<UTC time>-<8 hex digits>": sorts by when it was kept, and two keeps in one second don't meet.
Result<std::string> kept_dir_name(const KeptTime& time) {
  unsigned char bytes[4];
  JOV_TRY_VOID(random_bytes(bytes, "a directory for a kept file"));
  return fmt::format("{}-{:02x}{:02x}{:02x}{:02x}", time.compact, bytes[0], bytes[1], bytes[2], bytes[3]);
}

// The name a kept file has in its directory: the one it had where the user put it (`origin`), which `leaf` may not
// be (an entry of an aside directory is a number).
std::string kept_name(const fs::path& origin, const std::string& leaf) {
  const std::string name = origin.filename().string();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return leaf;
  return name;
}

// Where a kept file came from: the directory it stood below (the project, or the host directory) and its path there;
// without one, its name alone.
struct Provenance {
  std::optional<fs::path> root;
  bool host = false;
  fs::path relative;
};

// An absolute directory without "." or ".." and without a trailing separator.
fs::path normal_dir(const fs::path& dir) {
  fs::path out = dir.lexically_normal();
  if (out.filename().empty() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// The path of `path` below `root`, when it is there: not the root itself, no step out of it.
std::optional<fs::path> below(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  for (const fs::path& part : relative)
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  return relative;
}

// The project is the working directory, as the kernel knows it (the physical path); the host directory is named as
// jov names it, or as its links lead. Of the two, the one nearest the file names it.
Provenance provenance_of(const fs::path& origin, const std::string& name) {
  Provenance out{std::nullopt, false, fs::path(name)};
  if (origin.filename() != name) return out;
  std::error_code ec;
  std::optional<fs::path> project;
  if (fs::path cwd = fs::current_path(ec); !ec && cwd.is_absolute()) project = normal_dir(cwd);
  if (!origin.is_absolute() && !project) return out;
  const fs::path path = (origin.is_absolute() ? origin : *project / origin).lexically_normal();
  std::vector<std::pair<fs::path, bool>> roots;
  if (project) roots.emplace_back(*project, false);
  if (auto host = host_config_dir()) {
    roots.emplace_back(normal_dir(*host), true);
    if (fs::path real = fs::canonical(*host, ec); !ec && normal_dir(real) != normal_dir(*host))
      roots.emplace_back(normal_dir(real), true);
  }
  size_t depth = 0;
  for (const auto& [root, host] : roots) {
    const std::optional<fs::path> relative = below(path, root);
    if (!relative) continue;
    const size_t steps = static_cast<size_t>(std::distance(root.begin(), root.end()));
    if (out.root && steps <= depth) continue;
    out = {root, host, *relative};
    depth = steps;
  }
  return out;
}

// The note beside a kept file, plain text a user reads: what it is, where it came from, when and why it was kept.
std::string kept_note(const std::string& name, const Provenance& from, const fs::path& origin, const KeptTime& time,
                      std::string_view why) {
  std::string note = fmt::format("{} was kept by jov.\n", escape_control_chars(name));
  if (from.root) {
    note += fmt::format("{}: {}\n", from.host ? "host directory" : "project",
                        escape_control_chars(from.root->string()));
    note += fmt::format("path: {}\n", escape_control_chars(from.relative.string()));
  } else {
    note += fmt::format("path: {}\n", escape_control_chars(origin.string()));
  }
  note += fmt::format("time: {}\n", time.shown);
  note += fmt::format("why: {}\n", escape_control_chars(why));
  return note;
}

constexpr std::string_view kNoteSuffix = ".jov-kept";

struct KeptDir {
  UniqueFd base;  // the kept place
  std::vector<std::pair<std::string, UniqueFd>> made;  // the directories made, from the kept place down
  fs::path path;  // the deepest of them, where the file goes
  fs::path below;  // the same below the kept place
  std::string note;  // what the note beside the file says
  int fd() const { return made.back().second.get(); }
  // Takes away what a failed keep left here (the origin is untouched then).
  void discard(const std::string& leaf) const {
    ::unlinkat(fd(), leaf.c_str(), 0);
    ::unlinkat(fd(), (leaf + std::string(kNoteSuffix)).c_str(), 0);
    for (size_t i = made.size(); i-- > 0;)
      ::unlinkat(i == 0 ? base.get() : made[i - 1].second.get(), made[i].first.c_str(), AT_REMOVEDIR);
  }
};

// Opens the directory `name` just made below `parent`, without following links, closes it to others and puts its
// entry on the disk.
Result<UniqueFd> open_made_dir(int parent, const std::string& name, const fs::path& path) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(io_error_from_errno(errno, fmt::format("failed to open {}", path.string())));
  // mkdirat's mode is cut by the umask only, never widened; still, the directory must be closed to others.
  if (::fchmod(fd.get(), 0700) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to create {}", path.string())));
  ::fsync(parent);
  return fd;
}

// Writes the note `note` beside `leaf` of the open directory `dir` (at `dir_path`), on the disk.
Result<void> write_note_in(int dir, const fs::path& dir_path, const std::string& leaf, std::string_view note) {
  const std::string name = leaf + std::string(kNoteSuffix);
  const fs::path path = dir_path / name;
  UniqueFd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(io_error_from_errno(errno, fmt::format("failed to create {}", path.string())));
  JOV_TRY_VOID(write_all(out.get(), note, path));
  if (::fsync(out.get()) != 0 || ::fsync(dir) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to write {}", path.string())));
  return {};
}

Result<void> write_note(const KeptDir& made, const std::string& leaf) {
  return write_note_in(made.fd(), made.path, leaf, made.note);
}

// The note comes once the file stands in the kept place, so that a note never speaks of a file that is not there. A
// note that can't be written (a full disk) takes nothing from the kept file: it is said, and the keep stands.
void note_beside(const KeptDir& made, const std::string& leaf) {
  if (auto noted = write_note(made, leaf); !noted)
    JOV_LOG_WARN(kLogTarget, "kept {} without a note of where it came from: {}", (made.path / leaf).string(),
                 noted.error().message());
}

// A new directory of its own in the kept place, and below it the directories of the path the file had, made without
// following links and closed to others; the note it will hold says `why`. What a failure made is taken away.
Result<KeptDir> make_kept_dir(const fs::path& origin, const Provenance& from, std::string_view why) {
  JOV_TRY(auto kept, open_state_subdir("kept", true));
  if (!kept) return fail(io_error(fmt::format("failed to keep {}: no state directory", origin.string())));
  auto& [base, base_path] = *kept;
  const KeptTime time = kept_time();
  const std::string leaf = from.relative.filename().string();
  for (int attempt = 0; attempt < 8; ++attempt) {
    JOV_TRY(std::string name, kept_dir_name(time));
    if (::mkdirat(base.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(io_error_from_errno(errno, fmt::format("failed to create {}", (base_path / name).string())));
    }
    KeptDir out{std::move(base), {}, base_path / name, fs::path(name), kept_note(leaf, from, origin, time, why)};
    out.made.emplace_back(name, UniqueFd());
    auto made = [&]() -> Result<void> {
      JOV_TRY(out.made.back().second, open_made_dir(out.base.get(), name, out.path));
      for (const fs::path& part : from.relative.parent_path()) {
        const std::string level = part.string();
        out.path /= level;
        out.below /= level;
        const int parent = out.fd();
        if (::mkdirat(parent, level.c_str(), 0700) != 0)
          return fail(io_error_from_errno(errno, fmt::format("failed to create {}", out.path.string())));
        out.made.emplace_back(level, UniqueFd());
        JOV_TRY(out.made.back().second, open_made_dir(parent, level, out.path));
      }
      return {};
    }();
    if (!made) {
      out.discard(leaf);
      return fail(made.error());
    }
    return out;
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

// The target of the link `leaf` of `dir` (`seen` by lstat, at `shown`).
Result<std::string> read_link_at(int dir, const std::string& leaf, const struct stat& seen, const fs::path& shown) {
  std::string target(static_cast<size_t>(seen.st_size) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, leaf.c_str(), target.data(), target.size());
    if (n < 0) return fail(io_error_from_errno(errno, fmt::format("failed to read the link {}", shown.string())));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Makes a copy of the origin in the kept directory, on the disk before this returns. The origin is not touched.
Result<void> copy_across(int dir, const std::string& leaf, const struct stat& seen, int kept_dir,
                         const std::string& name, const fs::path& origin, const fs::path& kept) {
  if (S_ISLNK(seen.st_mode)) {
    JOV_TRY(const std::string target, read_link_at(dir, leaf, seen, origin));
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

}  // namespace

std::string_view kept_why_text(KeptWhy why) {
  switch (why) {
    case KeptWhy::UsersOwn:
      return "a file of yours where jov installs";
    case KeptWhy::RecordDamaged:
      return "jov's record of what it installed here is damaged and can't vouch for it";
    case KeptWhy::WrittenMeanwhile:
      return kWrittenWhileJovWorked;
    case KeptWhy::ChangedSince:
      break;
  }
  return "changed since jov recorded it";
}

Result<fs::path> keep_user_file(int dir, const std::string& leaf, const fs::path& origin, std::string_view why,
                                const BeforeKeep& before) {
  struct stat seen {};
  if (::fstatat(dir, leaf.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to keep {}", origin.string())));
  if (S_ISDIR(seen.st_mode))
    return fail(io_error(fmt::format("failed to keep {}: it is a directory", origin.string())));
  const std::string name = kept_name(origin, leaf);
  JOV_TRY(KeptDir made, make_kept_dir(origin, provenance_of(origin, name), why));
  const fs::path kept = made.path / name;
  // Where it goes is written down before it moves, as everything a run's record holds.
  if (before)
    if (auto noted = before(made.below / name); !noted) {
      made.discard(name);
      return fail(noted.error());
    }
  if (::renameat(dir, leaf.c_str(), made.fd(), name.c_str()) == 0) {
    ::fsync(made.fd());
    ::fsync(dir);
    note_beside(made, name);
    JOV_LOG_DEBUG(kLogTarget, "kept {} at {}", origin.string(), kept.string());
    return kept;
  }
  const int moved = errno;
  if (moved != EXDEV) {
    made.discard(name);
    return fail(io_error_from_errno(moved, fmt::format("failed to keep {} at {}", origin.string(), kept.string())));
  }
  if (auto copied = copy_across(dir, leaf, seen, made.fd(), name, origin, kept); !copied) {
    made.discard(name);
    return fail(copied.error());
  }
  note_beside(made, name);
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

Result<fs::path> keep_user_file(int dir, const std::string& leaf, const fs::path& origin, KeptWhy why,
                                const BeforeKeep& before) {
  return keep_user_file(dir, leaf, origin, kept_why_text(why), before);
}

namespace {

// The directories of `below` in the kept place, opened one by one without following links, from the kept place
// down: as many as are there. Empty when `below` is not a path a keep makes.
struct KeptChain {
  UniqueFd base;
  fs::path base_path;
  std::vector<std::pair<std::string, UniqueFd>> dirs;  // from the kept place down
  std::string leaf;
  bool whole = false;  // every directory of `below` is there
};

KeptChain open_kept_chain(const fs::path& below) {
  KeptChain out;
  const std::string text = below.native();
  if (!is_confined_relative_path(text) || !below.has_parent_path()) return out;
  auto kept = open_state_subdir("kept", false);
  if (!kept || !*kept) return out;
  out.base = std::move((*kept)->first);
  out.base_path = std::move((*kept)->second);
  out.leaf = below.filename().string();
  for (const fs::path& part : below.parent_path()) {
    const int parent = out.dirs.empty() ? out.base.get() : out.dirs.back().second.get();
    UniqueFd fd(::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return out;
    out.dirs.emplace_back(part.string(), std::move(fd));
  }
  out.whole = true;
  return out;
}

}  // namespace

Result<std::optional<fs::path>> kept_file_at(const fs::path& below, const fs::path& origin, std::string_view why,
                                             bool note) {
  KeptChain chain = open_kept_chain(below);
  if (!chain.whole) return std::optional<fs::path>();
  const int dir = chain.dirs.back().second.get();
  struct stat st {};
  if (::fstatat(dir, chain.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
    return std::optional<fs::path>();
  const fs::path kept = chain.base_path / below;
  const std::string note_name = chain.leaf + std::string(kNoteSuffix);
  if (note && ::fstatat(dir, note_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    const std::string name = kept_name(origin, chain.leaf);
    if (auto noted = write_note_in(dir, kept.parent_path(), chain.leaf,
                                   kept_note(name, provenance_of(origin, name), origin, kept_time(), why));
        !noted)
      JOV_LOG_WARN(kLogTarget, "kept {} without a note of where it came from: {}", kept.string(),
                   noted.error().message());
  }
  return std::optional<fs::path>(kept);
}

void forget_unfinished_keep(const fs::path& below, bool copy) {
  KeptChain chain = open_kept_chain(below);
  if (chain.whole && copy) {
    const int dir = chain.dirs.back().second.get();
    ::unlinkat(dir, chain.leaf.c_str(), 0);
    ::unlinkat(dir, (chain.leaf + std::string(kNoteSuffix)).c_str(), 0);
  }
  // Deepest first; a directory that holds anything stays, and so does every one above it.
  for (size_t i = chain.dirs.size(); i-- > 0;) {
    chain.dirs[i].second = UniqueFd();
    const int parent = i == 0 ? chain.base.get() : chain.dirs[i - 1].second.get();
    if (::unlinkat(parent, chain.dirs[i].first.c_str(), AT_REMOVEDIR) != 0) break;
  }
}

Result<fs::path> keep_text(const fs::path& origin, std::string_view text, std::string_view why) {
  const std::string name = kept_name(origin, "document");
  JOV_TRY(KeptDir made, make_kept_dir(origin, provenance_of(origin, name), why));
  const fs::path kept = made.path / name;
  UniqueFd out(::openat(made.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  auto written = [&]() -> Result<void> {
    if (!out) return fail(io_error_from_errno(errno, fmt::format("failed to create {}", kept.string())));
    JOV_TRY_VOID(write_all(out.get(), text, kept));
    if (::fsync(out.get()) != 0 || ::fsync(made.fd()) != 0)
      return fail(io_error_from_errno(errno, fmt::format("failed to write {}", kept.string())));
    return {};
  }();
  if (!written) {
    made.discard(name);
    return fail(written.error());
  }
  note_beside(made, name);
  return kept;
}

namespace {

void (*kept_file_reporter)(std::string_view) = nullptr;

}  // namespace

std::string kept_file_warning(const fs::path& origin, const std::optional<fs::path>& kept, KeptWhy why) {
  const std::string_view what = kept_why_text(why);
  if (!kept) return fmt::format("left {} in place, {}", escape_control_chars(origin.string()), what);
  return kept_file_warning(origin, *kept, what);
}

std::string kept_file_warning(const fs::path& origin, const fs::path& kept, std::string_view why) {
  return fmt::format("kept {}, {}, at {}", escape_control_chars(origin.string()), escape_control_chars(why),
                     escape_control_chars(kept.string()));
}

void report_kept_file(const fs::path& origin, const std::optional<fs::path>& kept, KeptWhy why) {
  report_keep_warning(kept_file_warning(origin, kept, why));
}

void report_keep_warning(std::string_view warning) {
  if (kept_file_reporter != nullptr) kept_file_reporter(warning);
  else JOV_LOG_WARN(kLogTarget, "{}", warning);
}

void set_kept_file_reporter(void (*reporter)(std::string_view warning)) { kept_file_reporter = reporter; }

namespace {

// The path of `kept` (as keep_user_file gives it) below the kept place; none when it is not there.
std::optional<fs::path> below_kept_place(const fs::path& kept) {
  auto base = open_state_subdir("kept", false);
  if (!base || !*base) return std::nullopt;
  const fs::path below = kept.lexically_relative((*base)->second);
  if (below.empty() || !is_confined_relative_path(below.native())) return std::nullopt;
  return below;
}

// Copies the kept file `name` of `from` (`seen` by lstat, at `kept`) to `leaf` of `dir` (at `origin`), never over
// anything: a link is made again there; a regular file is written unnamed (its bytes, permission bits and times),
// flushed, and only then named at the leaf. False when something stands at the leaf, or where the file system can't
// make an unnamed file.
Result<bool> copy_back(int from, const std::string& name, const struct stat& seen, int dir, const std::string& leaf,
                       const fs::path& kept, const fs::path& origin) {
  auto failed = [&](int e) { return fail(io_error_from_errno(e, fmt::format("failed to write {}", origin.string()))); };
  if (S_ISLNK(seen.st_mode)) {
    JOV_TRY(const std::string target, read_link_at(from, name, seen, kept));
    if (::symlinkat(target.c_str(), dir, leaf.c_str()) == 0) return true;
    return errno == EEXIST ? Result<bool>(false) : failed(errno);
  }
  UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return fail(io_error_from_errno(errno, fmt::format("failed to open {}", kept.string())));
  struct stat opened {};
  if (::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
  UniqueFd out(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!out) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? Result<bool>(false) : failed(errno);
  JOV_TRY_VOID(copy_bytes(in.get(), out.get(), kept, origin));
  const struct timespec times[2] = {opened.st_atim, opened.st_mtim};
  if (::fchmod(out.get(), opened.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0 ||
      ::fsync(out.get()) != 0)
    return failed(errno);
  // A link never replaces what stands at its name.
  const std::string proc = fmt::format("/proc/self/fd/{}", out.get());
  if (::linkat(AT_FDCWD, proc.c_str(), dir, leaf.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  return errno == EEXIST ? Result<bool>(false) : failed(errno);
}

}  // namespace

Result<bool> put_back_kept_file(int dir, const std::string& leaf, const fs::path& origin, const fs::path& kept) {
  const std::optional<fs::path> below = below_kept_place(kept);
  KeptChain chain;
  if (below) chain = open_kept_chain(*below);
  struct stat seen {};
  if (!chain.whole || ::fstatat(chain.dirs.back().second.get(), chain.leaf.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISDIR(seen.st_mode))
    return fail(io_error(fmt::format("failed to put {} back: {} is no longer there", origin.string(), kept.string())));
  const int from = chain.dirs.back().second.get();
  const BackOutcome moved = put_back_entry(from, chain.leaf, dir, leaf);
  if (moved.how == BackHow::Stands || moved.how == BackHow::CantPromise) return false;
  if (moved.how == BackHow::Failed) {
    if (moved.error != EXDEV)
      return fail(io_error_from_errno(moved.error, fmt::format("failed to put {} back from {}", origin.string(),
                                                               kept.string())));
    JOV_TRY(const bool copied, copy_back(from, chain.leaf, seen, dir, leaf, kept, origin));
    if (!copied) return false;
  }
  ::fsync(dir);
  // The file stands where it stood: what the keep made goes, the note last but one, its directories last.
  forget_unfinished_keep(*below, true);
  JOV_LOG_DEBUG(kLogTarget, "put {} back from {}", origin.string(), kept.string());
  return true;
}

void KeptToMakeRoom::add(int dir, const std::string& leaf, const fs::path& origin, const fs::path& kept) {
  struct stat st {};
  const bool known = ::fstat(dir, &st) == 0;
  if (known && !entries_.empty() && last_dir_ == std::pair(st.st_dev, st.st_ino)) {
    entries_.push_back(Entry{entries_.back().dir, leaf, origin, kept});
    return;
  }
  UniqueFd own(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!known || !own) {
    // It stays kept whatever ends the install, named as every keep.
    JOV_LOG_WARN(kLogTarget, "{} stays kept at {} even if jov's file does not take its place: {}", origin.string(),
                 kept.string(), std::strerror(errno));
    return;
  }
  entries_.push_back(Entry{SharedDir(std::move(own)), leaf, origin, kept});
  last_dir_ = std::pair(st.st_dev, st.st_ino);
}

void KeptToMakeRoom::put_back() {
  const std::vector<Entry> entries = std::exchange(entries_, {});
  last_dir_.reset();
  for (const Entry& entry : entries) {
    auto back = put_back_kept_file(entry.dir.get(), entry.leaf, entry.origin, entry.kept);
    if (!back) {
      JOV_LOG_WARN(kLogTarget, "{}", back.error().message());
      continue;
    }
    if (!*back) continue;  // something stands there: the keep stands, as its warning said
    report_keep_warning(fmt::format("put {} back from {}: the run ended before jov's file took its place",
                    escape_control_chars(entry.origin.string()), escape_control_chars(entry.kept.string())));
  }
}

}  // namespace jov::core

#include "core/sources/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/paths.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> pieces(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& piece : path)
    if (!piece.empty()) out.push_back(piece.native());
  return out;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  const std::vector<std::string> in = pieces(inner);
  const std::vector<std::string> out = pieces(outer);
  return out.size() <= in.size() && std::equal(out.begin(), out.end(), in.begin());
}

// The path with its links resolved where it exists, else made absolute and normalised.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (!ec) return out;
  return fs::absolute(path, ec).lexically_normal();
}

}  // namespace

std::optional<std::string> cache_dir_refusal(const fs::path& dir, const std::optional<fs::path>& home,
                                             const fs::path& current) {
  if (dir == dir.root_path()) return "it is the root directory";
  if (home && !home->empty()) {
    if (within(dir, *home) && within(*home, dir)) return "it is the home directory";
    if (within(*home, dir)) return "it holds the home directory";
  }
  if (!current.empty() && within(current, dir))
    return within(dir, current) ? "it is the current directory" : "it holds the current directory";
  return std::nullopt;
}

Result<void> remove_tree_at(int parent, const char* name, const fs::path& shown) {
  // A directory is entered without following a link; a link, a file or anything else is unlinked as it is.
  int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    int e = errno;
    if (e == ENOTDIR || e == ELOOP) {
      if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT)
        return fail(io_error_from_errno(errno, fmt::format("failed to remove {}", shown.string())));
      return {};
    }
    if (e == ENOENT) return {};
    return fail(io_error_from_errno(e, fmt::format("failed to open directory {}", shown.string())));
  }
  auto names = list_open_dir(dir, shown);
  Result<void> result;
  if (!names) {
    result = fail(names.error());
  } else {
    for (const ListedEntry& child : *names) {
      result = remove_tree_at(dir, child.name.c_str(), shown / child.name);
      if (!result) break;
    }
  }
  ::close(dir);
  if (!result) return result;
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(io_error_from_errno(errno, fmt::format("failed to remove directory {}", shown.string())));
  return {};
}

Result<CleanOutcome> clean_cache(const fs::path& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0) return CleanOutcome::AlreadyEmpty;
  // "cache/" names the same directory as "cache", and with the slash a link would be looked through.
  std::string text = dir.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path target(text);
  struct stat own {};
  if (::lstat(target.c_str(), &own) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", dir.string())));
  if (S_ISLNK(own.st_mode)) {
    // The link is what the cache directory names; its target belongs to someone else.
    if (::unlink(target.c_str()) != 0)
      return fail(io_error_from_errno(errno, fmt::format("failed to remove {}", dir.string())));
    return CleanOutcome::Removed;
  }
  if (!S_ISDIR(own.st_mode))
    return fail(io_error_from_errno(ENOTDIR, fmt::format("failed to remove {}", dir.string())));
  // A cache directory set by hand can name far more than a cache ("~", "/", "build/.."): removing the root, the
  // home or a directory the user stands in is never what cleaning a cache means.
  {
    std::error_code ec;
    const fs::path real = fs::canonical(target, ec);
    if (ec) return fail(io_error(fmt::format("failed to inspect {}: {}", dir.string(), ec.message())));
    std::optional<fs::path> home = home_dir();
    if (home) home = resolved(*home);
    // A current directory that is gone holds nothing.
    const fs::path current = fs::current_path(ec);
    if (auto why = cache_dir_refusal(real, home, ec ? fs::path() : current)) {
      const std::string shown =
          real == fs::path(text) ? dir.string() : fmt::format("{} ({})", dir.string(), real.string());
      return fail(io_error(fmt::format("refusing to remove the cache directory {}: {}", shown, *why)));
    }
  }
  fs::path leaf = target.filename();
  fs::path parent = target.parent_path();
  if (leaf == "." || leaf == ".." || text == "/") {
    std::error_code ec;
    fs::path resolved = fs::canonical(target, ec);
    if (ec || !resolved.has_filename())
      return fail(io_error(fmt::format("failed to remove {}: not a removable directory", dir.string())));
    leaf = resolved.filename();
    parent = resolved.parent_path();
  }
  if (parent.empty()) parent = ".";
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to open directory {}", parent.string())));
  auto removed = remove_tree_at(parent_fd, leaf.c_str(), dir);
  ::close(parent_fd);
  if (!removed) return fail(removed.error());
  return CleanOutcome::Removed;
}

}  // namespace jov::core

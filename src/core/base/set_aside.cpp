#include "core/base/set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/staging.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "jov_core::installer";

}  // namespace

Result<std::shared_ptr<StagingDir>> SetAside::staging_in(const fs::path& root) {
  for (const auto& [at, dir] : staging_)
    if (at == root) return dir;
  JOV_TRY(std::shared_ptr<StagingDir> dir, StagingDir::create(root));
  staging_.emplace_back(root, dir);
  return dir;
}

Result<bool> SetAside::take(int dir, const std::string& leaf, const AnchoredPath& origin) {
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", origin.location().string())));
  }
  if (S_ISDIR(st.st_mode)) return false;
  JOV_TRY(std::shared_ptr<StagingDir> staging, staging_in(origin.anchor));
  std::string name = staging->next_name();
  if (::renameat(dir, leaf.c_str(), staging->fd(), name.c_str()) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to set aside {}", origin.location().string())));
  JOV_LOG_DEBUG(kLogTarget, "set aside {} as {}", origin.location().string(), (staging->path() / name).string());
  entries_.push_back(Entry{origin, std::move(staging), std::move(name)});
  return true;
}

Result<bool> SetAside::take(const AnchoredPath& origin) {
  JOV_TRY(std::optional<UniqueFd> parent, open_anchored_parent(origin, MissingDir::Absent, "set aside"));
  if (!parent) return false;
  return take(parent->get(), origin.leaf, origin);
}

void SetAside::prune_on_drop(const fs::path& anchor, std::vector<std::string> dirs) {
  prune_.push_back(AnchoredDir{anchor, std::move(dirs)});
}

void SetAside::settle() {}

std::vector<CoreError> SetAside::put_back() {
  std::vector<CoreError> errors;
  settle();
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    auto parent = open_anchored_parent(entry->origin, MissingDir::Create, "restore");
    if (!parent) {
      errors.push_back(std::move(parent.error()));
      continue;
    }
    if (!*parent ||
        ::renameat(entry->staging->fd(), entry->name.c_str(), (*parent)->get(), entry->origin.leaf.c_str()) != 0) {
      errors.push_back(
          io_error_from_errno(*parent ? errno : ENOENT,
                              fmt::format("failed to put back {}", entry->origin.location().string())));
      continue;
    }
    JOV_LOG_DEBUG(kLogTarget, "put back {}", entry->origin.location().string());
  }
  entries_.clear();
  staging_.clear();
  prune_.clear();
  return errors;
}

void SetAside::drop() {
  settle();
  entries_.clear();
  staging_.clear();
  for (const CoreError& error : remove_empty_dirs(std::exchange(prune_, {})))
    JOV_LOG_WARN(kLogTarget, "{}", error.message());
}

std::vector<CoreError> remove_empty_dirs(std::vector<AnchoredDir> dirs) {
  std::sort(dirs.begin(), dirs.end(), [](const AnchoredDir& a, const AnchoredDir& b) {
    if (a.dirs.size() != b.dirs.size()) return a.dirs.size() > b.dirs.size();
    if (a.anchor != b.anchor) return a.anchor < b.anchor;
    return a.dirs < b.dirs;
  });
  dirs.erase(std::unique(dirs.begin(), dirs.end(),
                         [](const AnchoredDir& a, const AnchoredDir& b) {
                           return a.anchor == b.anchor && a.dirs == b.dirs;
                         }),
             dirs.end());
  std::vector<CoreError> errors;
  for (const AnchoredDir& dir : dirs) {
    if (dir.dirs.empty()) continue;  // the anchor itself is never removed here
    const AnchoredPath as_leaf{dir.anchor, {dir.dirs.begin(), dir.dirs.end() - 1}, dir.dirs.back()};
    auto parent = open_anchored_parent(as_leaf, MissingDir::Absent, "remove");
    if (!parent) {
      errors.push_back(std::move(parent.error()));
      continue;
    }
    if (!*parent) continue;
    if (::unlinkat((*parent)->get(), as_leaf.leaf.c_str(), AT_REMOVEDIR) == 0) {
      JOV_LOG_INFO(kLogTarget, "removed directory {}", dir.path().string());
      continue;
    }
    const int e = errno;
    if (e == ENOTEMPTY || e == EEXIST || e == ENOENT || e == ENOTDIR) continue;
    errors.push_back(io_error_from_errno(e, fmt::format("failed to remove directory {}", dir.path().string())));
  }
  return errors;
}

}  // namespace jov::core

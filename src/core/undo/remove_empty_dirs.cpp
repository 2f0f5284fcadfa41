// The removal of the directories a change emptied: each one that is empty goes, deepest first, entered below its
// anchor without following links.
#include "core/undo/set_aside.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/undo/set_aside_internal.hpp"

namespace jov::core {

namespace fs = std::filesystem;
using namespace aside_detail;

std::vector<CoreError> remove_empty_dirs(std::vector<AnchoredDir> dirs) {
  // Every directory before the directories that hold it, as the disk has them (a directory named below one anchor
  // may hold one named below another), and the directories of one tree side by side: the whole paths in reverse
  // order, component by component. One walk per anchor then opens each directory once.
  std::vector<std::pair<fs::path, AnchoredDir>> order;
  order.reserve(dirs.size());
  for (AnchoredDir& dir : dirs) {
    fs::path whole = dir.path();
    order.emplace_back(std::move(whole), std::move(dir));
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (const int c = a.first.compare(b.first); c != 0) return c > 0;
    if (a.second.dirs.size() != b.second.dirs.size()) return a.second.dirs.size() > b.second.dirs.size();
    if (a.second.anchor != b.second.anchor) return a.second.anchor < b.second.anchor;
    return a.second.dirs < b.second.dirs;
  });
  dirs.clear();
  for (auto& [whole, dir] : order)
    if (dirs.empty() || dirs.back().anchor != dir.anchor || dirs.back().dirs != dir.dirs) dirs.push_back(std::move(dir));
  std::vector<CoreError> errors;
  // One walk per anchor, deepest first: each directory of a deep tree is opened once, not once per directory below it.
  struct Walk {
    UniqueFd anchor;
    std::optional<DirCursor> cursor;
  };
  std::map<fs::path, Walk> walks;
  std::vector<std::string_view> pieces;
  for (const AnchoredDir& dir : dirs) {
    if (dir.dirs.empty()) continue;  // the anchor itself is never removed here
    auto [at, fresh] = walks.try_emplace(dir.anchor);
    Walk& walk = at->second;
    if (fresh) {
      auto anchor = open_anchor_dir(dir.anchor, MissingDir::Absent);
      if (!anchor) {
        errors.push_back(std::move(anchor.error()));
        continue;
      }
      if (*anchor) {
        walk.anchor = std::move(**anchor);
        walk.cursor.emplace(walk.anchor.get(), dir.anchor, MissingDir::Absent);
      }
    }
    if (!walk.cursor) continue;
    pieces.assign(dir.dirs.begin(), dir.dirs.end() - 1);
    auto parent = walk.cursor->enter(pieces, "remove", dir.path());
    if (!parent) {
      errors.push_back(std::move(parent.error()));
      continue;
    }
    if (parent->state == AnchoredRead::State::Refused)
      errors.push_back(io_error(fmt::format("refusing to remove {}: {}", dir.path().string(), parent->reason)));
    if (parent->state != AnchoredRead::State::Opened) continue;
    // As every pruning: a mount point stays silently, a directory in use with a warning.
    auto pruned = prune_empty_dir_at(parent->fd, dir.dirs.back(), dir.path());
    if (!pruned) errors.push_back(std::move(pruned.error()));
    else if (*pruned == PrunedDir::Removed) JOV_LOG_INFO(kLogTarget, "removed directory {}", dir.path().string());
  }
  return errors;
}

}  // namespace jov::core

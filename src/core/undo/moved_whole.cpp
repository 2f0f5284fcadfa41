// What is left of a directory that an older build moved into an aside directory whole (its record's "whole" line).
// This build moves each file on its own: a directory moved whole is still reached by every process working inside
// it, so nothing in it is judged or dropped there. A stopped run of an older build is still settled from its record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/undo/put_back.hpp"
#include "core/undo/set_aside_internal.hpp"

namespace jov::core::aside_detail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWhy = "it was in a directory a jov run had set aside, and something stands where it was";

struct PutBack {
  std::vector<std::string>& warnings;
  const std::function<BeforeKeep(const std::string& entry, const std::string& why)>& before;

  // Keeps one entry where the user finds it, named. `noted`: its entry in the record, when the record's lines can
  // name it (a file right in the moved directory); else it is named by its note alone.
  bool keep(int from, const std::string& name, const fs::path& here, const std::string& noted, const fs::path& was) {
    auto kept = keep_user_file(from, name, was, kWhy, noted.empty() ? BeforeKeep{} : before(noted, std::string(kWhy)));
    if (!kept) {
      warnings.push_back(fmt::format("{}; it is kept at {}", plain(kept.error()), here.string()));
      return false;
    }
    warnings.push_back(kept_file_warning(was, *kept, kWhy));
    return true;
  }

  // Puts each entry of the open directory `from` (shown as `here`) back into the open directory `into` (`was`; -1
  // when it can't be entered): as it is where nothing stands; a directory where a directory stands, entry by entry;
  // anything else to the kept place, named. What can't go back never keeps a run waiting. False when something
  // stays in `from` (named).
  bool entries(int from, const fs::path& here, const std::string& noted, int into, const fs::path& was) {
    auto listed = list_open_dir(from, here);
    if (!listed) {
      warnings.push_back(fmt::format("{}; it is kept at {}", plain(listed.error()), here.string()));
      return false;
    }
    bool all = true;
    struct stat st {};
    for (const ListedEntry& each : *listed) {
      if (into >= 0 && put_back_entry(from, each.name, into, each.name).how == BackHow::Back) continue;
      const std::string each_noted = noted.empty() ? std::string() : noted + "/" + each.name;
      if (::fstatat(from, each.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        UniqueFd sub(::openat(from, each.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        UniqueFd sub_into(into >= 0 ? ::openat(into, each.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                    : -1);
        if (!sub) {
          warnings.push_back(fmt::format("failed to open {}: {}; it is kept there", (here / each.name).string(),
                                         std::strerror(errno)));
          all = false;
          continue;
        }
        // Only the files right in the moved directory have names the record can hold.
        if (!entries(sub.get(), here / each.name, {}, sub_into ? sub_into.get() : -1, was / each.name) ||
            (::unlinkat(from, each.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT))
          all = false;
        continue;
      }
      if (!keep(from, each.name, here / each.name, each_noted, was / each.name)) all = false;
    }
    return all;
  }
};

}  // namespace

bool settle_rest_of_whole(int aside, const std::string& entry, const fs::path& aside_path, const fs::path& anchor,
                          const std::string& origin, std::vector<std::string>& warnings,
                          const std::function<BeforeKeep(const std::string& entry, const std::string& why)>& before) {
  const fs::path origin_path = anchor / origin;
  const fs::path here = aside_path / entry;
  PutBack put{warnings, before};
  UniqueFd dir(::openat(aside, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return true;
    // Not a directory any more (something took its place as it moved): kept as it is.
    return put.keep(aside, entry, here, entry, origin_path);
  }
  // Where it stood, made again when gone; when it can't be entered, what it holds goes to the kept place.
  std::optional<UniqueFd> parent;
  if (auto root = open_anchor_dir(anchor, MissingDir::Absent); root && *root) {
    auto opened = open_dirs_nofollow((*root)->get(), anchor, directory_pieces(origin), MissingDir::Create, "restore",
                                     origin_path);
    if (opened && *opened) parent = std::move(**opened);
  }
  const std::string leaf = fs::path(origin).filename().string();
  // Back whole where nothing stands.
  if (parent && put_back_entry(aside, entry, parent->get(), leaf).how == BackHow::Back) return true;
  // Else entry by entry into the directory that stands there, what can't go back to the kept place.
  UniqueFd into(parent ? ::openat(parent->get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
  if (!put.entries(dir.get(), here, entry, into ? into.get() : -1, origin_path)) return false;
  return ::unlinkat(aside, entry.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace jov::core::aside_detail

// What the set-aside's moves and the settling of a stopped run's record share: the record's words, the names of
// aside directories, the moves back to an origin. Only set_aside.cpp and set_aside_settle.cpp include it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "core/base/run_record.hpp"

namespace jov::core::aside_detail {

inline constexpr const char* kLogTarget = "jov_core::installer";
inline constexpr std::string_view kAsidePrefix = ".jov-aside-";
inline constexpr std::string_view kRecordHead = "jov-run 1";

inline std::string enc(std::string_view text) { return encode_record_field(text); }

inline std::string digest_or_none(const std::optional<std::string>& text) { return text ? sha256_hex(*text) : "none"; }

// The origin below its anchor.
inline std::string relative_origin(const std::vector<std::string>& dirs, std::string_view leaf) {
  std::string out;
  for (const std::string& dir : dirs) out.append(dir).push_back('/');
  out.append(leaf);
  return out;
}

inline std::string relative_dir(const std::vector<std::string>& dirs) {
  std::string out;
  for (const std::string& dir : dirs) {
    if (!out.empty()) out.push_back('/');
    out.append(dir);
  }
  return out;
}

// The directories of a relative path, without its leaf.
inline std::vector<std::string> directory_pieces(const std::string& relative) {
  std::vector<std::string> pieces;
  for (const auto& piece : std::filesystem::path(relative).parent_path()) pieces.push_back(piece.string());
  return pieces;
}

inline std::vector<std::string> all_pieces(const std::string& relative) {
  std::vector<std::string> pieces;
  for (const auto& piece : std::filesystem::path(relative)) pieces.push_back(piece.string());
  return pieces;
}

inline std::filesystem::path absolute_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return out.lexically_normal();
}

// Renames `from` of `from_dir` to the place `relative` below the open directory `base`, making the directories on
// the way without following links. Errors name the place.
inline Result<void> rename_below(int from_dir, const std::string& from, int base,
                                 const std::filesystem::path& base_path, const std::string& relative) {
  const std::string leaf = std::filesystem::path(relative).filename().string();
  const std::vector<std::string> pieces = directory_pieces(relative);
  const std::filesystem::path target = base_path / relative;
  JOV_TRY(std::optional<UniqueFd> parent,
          open_dirs_nofollow(base, base_path, pieces, MissingDir::Create, "restore", target));
  if (!parent) return fail(io_error(fmt::format("failed to put back {}: its directory is gone", target.string())));
  if (::renameat(from_dir, from.c_str(), parent->get(), leaf.c_str()) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to put back {}", target.string())));
  return {};
}

// Removes an empty aside directory. False when anything is left in it.
inline bool remove_aside_dir(int parent, const std::string& name) {
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace jov::core::aside_detail

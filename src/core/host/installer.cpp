#include "core/host/installer.hpp"

#include "core/undo/change_note.hpp"
#include "core/base/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/digest.hpp"
#include "core/base/drop.hpp"
#include "core/base/fs.hpp"
#include "core/undo/keep.hpp"
#include "core/host/installed_by_jov.hpp"
#include "core/host/mcp_config.hpp"
#include "core/host/mcp_entry.hpp"
#include "core/host/unmanaged_scan.hpp"
#include "core/base/paths.hpp"
#include "core/base/project_paths.hpp"
#include "core/undo/installed_here.hpp"
#include "core/undo/set_aside.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "jov_core::installer";

// A path as the list of its pieces, compared and rebuilt component by component.
std::vector<std::string> path_pieces(const fs::path& path) {
  std::vector<std::string> pieces;
  for (std::string_view piece : path_components(path.native())) pieces.emplace_back(piece);
  return pieces;
}

// The pieces of a recorded relative path below its install directory: no "." or empty pieces.
std::vector<std::string> relative_pieces(const fs::path& relative) {
  std::vector<std::string> pieces;
  for (auto& piece : path_pieces(relative))
    if (piece != ".") pieces.push_back(std::move(piece));
  return pieces;
}

// Where a recorded file is looked up: from the project root (local scope: `.tarnel` comes with the project's
// files and is entered without following links too) or from the host directory (global scope) down.
// The file at `relative` below the install directory `dirs` of `anchor` (shared by every file of a record). With
// `last`, the directories of the file before: the same list is shared, not made again, and `last` becomes this one's.
Result<AnchoredPath> confined_target(const SharedPath& anchor, const std::vector<std::string>& dirs,
                                     const fs::path& relative, SharedDirs* last = nullptr) {
  std::vector<std::string> pieces = relative_pieces(relative);
  if (!is_confined_relative_path(relative.native()) || pieces.empty())
    return fail(io_error(fmt::format("refusing to remove `{}`: not a relative path inside {}", relative.string(),
                                     AnchoredDir{anchor, dirs}.path().string())));
  std::string leaf = std::move(pieces.back());
  pieces.pop_back();
  if (last != nullptr && last->size() == dirs.size() + pieces.size() &&
      std::equal(dirs.begin(), dirs.end(), last->begin()) &&
      std::equal(pieces.begin(), pieces.end(), last->begin() + static_cast<std::ptrdiff_t>(dirs.size())))
    return AnchoredPath{anchor, *last, std::move(leaf)};
  std::vector<std::string> full;
  full.reserve(dirs.size() + pieces.size());
  full.insert(full.end(), dirs.begin(), dirs.end());
  full.insert(full.end(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
  SharedDirs made(std::move(full));
  if (last != nullptr) *last = made;
  return AnchoredPath{anchor, std::move(made), std::move(leaf)};
}

Result<AnchoredPath> confined_target(AssetKind kind, Scope scope, const fs::path& project_root,
                                     const fs::path& relative) {
  JOV_TRY(AnchoredDir install_dir, asset_target_anchor(kind, scope, project_root));
  return confined_target(SharedPath(std::move(install_dir.anchor)), install_dir.dirs, relative);
}

// The directories that hold a record's files, entered from their anchor without following a symbolic link and
// kept open while files of one directory follow one another, so that a record of many files opens each directory
// once instead of its whole chain per file.
class TargetDirs {
 public:
  // The open directory that holds the target's leaf (borrowed, valid until the next call), or nullopt when it is
  // not there (or something other than a directory stands on the way). A symbolic link on the way is refused
  // ("refusing to <action> <target>: <walked path> is a symbolic link").
  Result<std::optional<int>> parent(const AnchoredPath& target, std::string_view action) {
    if (!anchor_path_ || *anchor_path_ != target.anchor) {
      last_.reset();
      cursor_.reset();
      anchor_.reset();
      anchor_path_ = target.anchor;
      JOV_TRY(anchor_, open_anchor_dir(target.anchor, MissingDir::Absent));
      if (anchor_) cursor_.emplace(anchor_->get(), target.anchor, MissingDir::Absent);
    }
    if (!cursor_) return std::optional<int>{};
    // Files of one directory follow one another: its descriptor is still the one entered for the last file.
    if (last_ && std::ranges::equal(pieces_, target.dirs)) return *last_;
    last_.reset();
    pieces_.assign(target.dirs.begin(), target.dirs.end());
    // The target's path is built only for a refusal's message.
    JOV_TRY(DirCursor::Step step, cursor_->enter(pieces_, action, target.anchor));
    if (step.state == AnchoredRead::State::Refused)
      return fail(io_error(fmt::format("refusing to {} {}: {}", action, target.location().string(), step.reason)));
    last_ = step.state == AnchoredRead::State::Opened ? std::optional<int>{step.fd} : std::optional<int>{};
    return *last_;
  }

 private:
  std::optional<std::optional<int>> last_;  // what the last call gave, for the directory in pieces_
  std::optional<fs::path> anchor_path_;
  std::optional<UniqueFd> anchor_;
  std::optional<DirCursor> cursor_;
  std::vector<std::string_view> pieces_;
};

}  // namespace

namespace {

fs::path shown_path(const JudgedPlace& place) {
  if (const auto* path = std::get_if<const fs::path*>(&place.shown)) return **path;
  return std::get<const AnchoredPath*>(place.shown)->location();
}

}  // namespace

Result<Judged> judge_file(const JudgedPlace& place, const InstalledByJov& judge, FileHasher& hasher,
                          const std::optional<Sha256Digest>& vouched, std::optional<Sha256Digest> held) {
  using What = Judged::What;
  struct stat st {};
  {
    if (place.now != nullptr) {
      st = *place.now;
    } else if (::fstatat(place.dir, place.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Judged{};
      return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", shown_path(place).string())));
    }
    if (S_ISDIR(st.st_mode)) return Judged{What::Directory};
    if (!S_ISREG(st.st_mode)) return Judged{What::NotJovs, KeptWhy::UsersOwn};
    // A file that moved: what was known of it where it stood holds only for that very file, unchanged on the way
    // (a write changes its modification time; its change time is the move's now).
    const struct stat* looked = &st;
    if (place.before != nullptr) {
      const struct stat& b = *place.before;
      const bool unchanged = S_ISREG(b.st_mode) && b.st_dev == st.st_dev && b.st_ino == st.st_ino &&
                             b.st_size == st.st_size && b.st_mtim.tv_sec == st.st_mtim.tv_sec &&
                             b.st_mtim.tv_nsec == st.st_mtim.tv_nsec;
      if (!unchanged) held.reset();
      looked = unchanged ? &b : nullptr;
    }
    // The bytes are known without reading them when this machine's record saw the file as it stands right after jov
    // wrote it (local scope).
    if (!held && looked != nullptr && place.scope == Scope::Local)
      held = InstalledHere::of(place.project_root).known(place.kind, place.path, *looked);
  }
  if (!held) {
    UniqueFd fd(::openat(place.dir, place.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fail(io_error_from_errno(errno, fmt::format("failed to read {}", shown_path(place).string())));
    // Swapped for something else since the look above: it is not the recorded file, and it is not read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Judged{What::NotJovs, KeptWhy::UsersOwn};
    // The look a drop checks is the one before the read: a write while it reads is a change the drop sees.
    JOV_TRY(const FileHash hashed, hasher.hash_fd(fd.get(), shown_path(place)));
    held = hashed.digest;
  }
  if (place.saw != nullptr) *place.saw = st;
  if (vouched && *vouched == *held) return Judged{What::Jovs};
  if (const std::optional<KeptWhy> why = judge.judge(place.kind, place.scope, place.path, *held))
    return Judged{What::NotJovs, *why};
  return Judged{What::Jovs};
}

Result<std::vector<AnchoredPath>> uninstall_targets(const LockfileRecord& record, const fs::path& project_root) {
  std::vector<AnchoredPath> targets;
  targets.reserve(record.files.size());
  TargetDirs dirs;
  JOV_TRY(AnchoredDir install_dir, asset_target_anchor(record.kind, record.scope, project_root));
  const SharedPath anchor(std::move(install_dir.anchor));
  SharedDirs last;
  for (const LockfileFileEntry& file : record.files) {
    JOV_TRY(AnchoredPath target, confined_target(anchor, install_dir.dirs, file.path, &last));
    JOV_TRY_VOID(dirs.parent(target, "remove"));
    targets.push_back(std::move(target));
  }
  return targets;
}

namespace {

// The one judge at the door, for the file at `target` that a removal is about to take (judge_file): `dir` and `leaf`
// are where the set-aside moved it; `before`, the look at it where it stood, just before the move.
Result<Judged> judge_target(int dir, const std::string& leaf, const AnchoredPath& target, const LockfileRecord& record,
                            const LockfileFileEntry& file, const InstalledByJov& judge, const fs::path& project_root,
                            FileHasher& hasher, const struct stat* before = nullptr, struct stat* saw = nullptr) {
  const std::string path = file.path.generic_string();
  // Of an asset the user owns (ownership = user), a file without a recorded digest is the user's too.
  if (record.ownership == AssetOwnership::User && !file.sha256) {
    struct stat st {};
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Judged{};
      return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", target.location().string())));
    }
    if (S_ISDIR(st.st_mode)) return Judged{Judged::What::Directory};
    return Judged{Judged::What::NotJovs, S_ISREG(st.st_mode) ? KeptWhy::ChangedSince : KeptWhy::UsersOwn};
  }
  // In local scope the record itself is one of jov.lock's, which the judge trusts there: a file that holds what it
  // records is jov's without asking the judge (which then reads no document at all).
  std::optional<Sha256Digest> vouched;
  if (record.scope == Scope::Local && file.sha256) vouched = Sha256Digest::from_hex(*file.sha256);
  return judge_file(JudgedPlace{dir, leaf, &target, record.kind, record.scope, path, project_root, before, saw}, judge,
                    hasher, vouched);
}

// The directories between a file's anchor and the file, each as a directory below the anchor, to be removed when
// the set-aside is dropped if they are empty by then. `seen` (the directories already given, as texts) spares the
// repeats of a record's many files.
void prune_dirs_on_drop(const AnchoredPath& target, SetAside& aside, std::unordered_set<std::string>& seen) {
  for (size_t depth = target.dirs.size(); depth > 0; --depth) {
    std::vector<std::string> dirs(target.dirs.begin(), target.dirs.begin() + static_cast<std::ptrdiff_t>(depth));
    std::string key;
    for (const std::string& piece : dirs) key.append(piece).push_back('/');
    if (!seen.insert(std::move(key)).second) break;
    aside.prune_on_drop(target.anchor, std::move(dirs));
  }
}

}  // namespace

Result<void> check_mcp_config(Scope scope, const fs::path& project_root, McpConfigUse use) {
  // Both uses end in a write: a local file reached through a link out of the project is refused here.
  JOV_TRY(const fs::path path, mcp_config_path(scope, project_root));
  JOV_TRY(auto doc, read_mcp_config(path, mcp_servers_key(scope)));
  if (use == McpConfigUse::Remove) return {};
  const auto& [root, key] = doc;
  if (!root.is_object())
    return fail(io_error(fmt::format("MCP config root is not a JSON object in {}", path.string())));
  if (auto it = root.find(key); it != root.end() && !it->is_object())
    return fail(io_error(fmt::format("`{}` field is not a JSON object in {}", key, path.string())));
  return {};
}

Result<void> check_uninstall(const LockfileRecord& record, const fs::path& project_root) {
  if (record.kind == AssetKind::Mcp) {
    JOV_TRY_VOID(confined_target(AssetKind::Mcp, record.scope, project_root,
                                 fs::path(fmt::format("{}.mcp.json", record.name))));
    return check_mcp_config(record.scope, project_root, McpConfigUse::Remove);
  }
  JOV_TRY_VOID(uninstall_targets(record, project_root));
  return {};
}

Result<fs::path> asset_target_dir(AssetKind kind, Scope scope, const fs::path& project_root) {
  std::string_view dir = kind_install_dir_name(kind);
  if (scope == Scope::Global) {
    JOV_TRY(fs::path host_dir, host_config_dir());
    return host_dir / dir;
  }
  return project_root / ".tarnel" / dir;
}

Result<AnchoredDir> asset_target_anchor(AssetKind kind, Scope scope, const fs::path& project_root) {
  std::string dir(kind_install_dir_name(kind));
  if (scope == Scope::Global) {
    JOV_TRY(fs::path host_dir, host_config_dir());
    return AnchoredDir{std::move(host_dir), {std::move(dir)}};
  }
  return AnchoredDir{project_root, {".tarnel", std::move(dir)}};
}

Result<AnchoredPath> legacy_mcp_file(std::string_view name, Scope scope, const fs::path& project_root) {
  return confined_target(AssetKind::Mcp, scope, project_root, fs::path(fmt::format("{}.mcp.json", name)));
}

Result<bool> keep_legacy_mcp_file(std::string_view name, Scope scope, const fs::path& project_root) {
  JOV_TRY(const AnchoredPath legacy, legacy_mcp_file(name, scope, project_root));
  const fs::path location = legacy.location();
  {
    JOV_TRY(std::optional<UniqueFd> dir, open_anchored_parent(legacy, MissingDir::Absent, "keep"));
    if (!dir) return false;
    struct stat st {};
    if (::fstatat(dir->get(), legacy.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", location.string())));
    }
    if (S_ISDIR(st.st_mode)) return false;
    JOV_TRY_VOID(before_change());
    JOV_TRY(const fs::path kept, keep_user_file(dir->get(), legacy.leaf, location, KeptWhy::UsersOwn));
    // jov writes no per-server file: no record vouches for what stands there by its bytes.
    report_kept_file(location, kept, KeptWhy::UsersOwn);
  }
  // The directories it leaves empty go, up to the install directory's anchor (the project or the host directory).
  // The file is kept already: a directory that can't go is named, and the command goes on.
  for (const CoreError& error : prune_empty_dirs({AnchoredDir{legacy.anchor, legacy.dirs}}, PruneUp::ToAnchor))
    JOV_LOG_WARN(kLogTarget, "{}", error.message());
  return true;
}

Result<bool> set_aside_legacy_mcp_file(std::string_view name, Scope scope, const fs::path& project_root,
                                       SetAside& aside, std::optional<KeptWhy> keep) {
  JOV_TRY(const AnchoredPath legacy, legacy_mcp_file(name, scope, project_root));
  JOV_TRY(const bool taken, aside.take(legacy, keep));
  if (!taken) return false;
  std::unordered_set<std::string> seen;
  prune_dirs_on_drop(legacy, aside, seen);
  return true;
}

Result<void> install_asset(const LockfileRecord& record, const fs::path& project_root) {
  if (record.kind != AssetKind::Mcp) {
    JOV_TRY(AnchoredDir dir, asset_target_anchor(record.kind, record.scope, project_root));
    JOV_TRY_VOID(create_anchored_dir(dir, "create"));
    return {};
  }
  if (auto entry = render_mcp_server_entry(record))
    JOV_TRY_VOID(upsert_mcp_server(record.name, std::move(*entry), record.scope, project_root));
  JOV_LOG_DEBUG(kLogTarget, "installed mcp '{}' into Vestrel config", record.name);
  return {};
}

namespace {

// The compiled companions of a workflow record (`<name>.lock.yml`, the compiler's output beside each of its files,
// and the compiled path it records) as a record of their own whose files have no recorded digest: only this machine's
// record of what the compiler wrote for jov vouches for their bytes (InstalledByJov::judge). None for another kind.
std::optional<LockfileRecord> compiled_companions(const LockfileRecord& record) {
  if (record.kind != AssetKind::Workflow) return std::nullopt;
  LockfileRecord compiled = record;
  compiled.files.clear();
  std::unordered_set<std::string> seen;
  for (const LockfileFileEntry& file : record.files) seen.insert(install_path_key(file.path.generic_string()));
  auto add = [&](const fs::path& path) {
    if (seen.insert(install_path_key(path.generic_string())).second)
      compiled.files.push_back(LockfileFileEntry{path, std::nullopt, false});
  };
  if (record.compiled_path) add(*record.compiled_path);
  for (const LockfileFileEntry& file : record.files)
    if (const std::optional<fs::path> companion = workflow_lock_path(file.path)) add(*companion);
  if (compiled.files.empty()) return std::nullopt;
  return compiled;
}

}  // namespace

Result<Uninstalled> uninstall_mcp_server(const LockfileRecord& record, const fs::path& project_root,
                                         const InstalledByJov& judge) {
  if (record.kind != AssetKind::Mcp)
    return fail(io_error(
        fmt::format("refusing to take out the {} `{}` as an MCP server", fmt_asset_kind(record.kind), record.name)));
  // A server that no record of jov's names is not jov's to take out, nor its legacy file.
  if (!judge.has_record(AssetKind::Mcp, record.scope, record.name)) return Uninstalled{.server_left = true};
  // jov writes no legacy per-server file, so none is ever vouched for by its bytes: it goes to the kept place.
  JOV_TRY_VOID(keep_legacy_mcp_file(record.name, record.scope, project_root));
  JOV_TRY_VOID(remove_mcp_server(record.name, record.scope, project_root));
  return Uninstalled{};
}

Result<std::optional<TakenAndJudged>> take_and_judge(SetAside& aside, int dir, const std::string& leaf,
                                                     const AnchoredPath& origin, const struct stat* before,
                                                     const JudgeAt& judge_at) {
  struct stat looked {};
  if (before == nullptr) {
    if (::fstatat(dir, leaf.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::optional<TakenAndJudged>();
      return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", origin.location().string())));
    }
    before = &looked;
  }
  if (S_ISDIR(before->st_mode)) return std::optional<TakenAndJudged>(TakenAndJudged{Judged{Judged::What::Directory}});
  JOV_TRY(const bool taken, aside.take(dir, leaf, origin, std::nullopt, before));
  if (!taken) return std::optional<TakenAndJudged>();
  const SetAside::Held held = aside.last_taken();
  struct stat saw {};
  JOV_TRY(const Judged judged, judge_at(held.dir, held.name, before, &saw));
  if (saw.st_mode != 0) aside.judged(saw);
  return std::optional<TakenAndJudged>(TakenAndJudged{judged, true});
}

Result<std::optional<fs::path>> settle_swapped_out(const JudgedPlace& place, const InstalledByJov& judge,
                                                   FileHasher& hasher, const std::optional<Sha256Digest>& vouched,
                                                   std::optional<Sha256Digest> held, const fs::path& origin,
                                                   bool written_meanwhile) {
  struct stat saw {};
  JudgedPlace looked = place;
  looked.saw = &saw;
  JOV_TRY(const Judged judged, judge_file(looked, judge, hasher, vouched, held));
  switch (judged.what) {
    case Judged::What::Nothing:
    case Judged::What::Directory:  // the door never leaves one out of its place
      return std::optional<fs::path>();
    case Judged::What::Jovs: {
      std::optional<JudgedIdentity> identity;
      if (saw.st_mode != 0) identity = JudgedIdentity::of(saw);
      const DropOutcome dropped = drop_unheld(place.dir, place.leaf, identity);
      if (dropped.found == DropFound::Dropped) return std::optional<fs::path>();
      // Still written by someone, or no longer what the judge saw: kept, never deleted.
      const std::string why = drop_refused_why(dropped);
      JOV_TRY(const fs::path kept, keep_user_file(place.dir, place.leaf, origin, why));
      report_keep_warning(kept_file_warning(origin, kept, why));
      return std::optional<fs::path>(kept);
    }
    case Judged::What::NotJovs: {
      const KeptWhy why = written_meanwhile ? KeptWhy::WrittenMeanwhile : judged.why;
      JOV_TRY(const fs::path kept, keep_user_file(place.dir, place.leaf, origin, why));
      report_kept_file(origin, kept, why);
      return std::optional<fs::path>(kept);
    }
  }
  return std::optional<fs::path>();
}

Result<void> set_aside_install(const LockfileRecord& record, const fs::path& project_root, SetAside& aside,
                               const InstalledByJov& judge) {
  if (record.kind == AssetKind::Mcp) {
    // jov writes no legacy per-server file, so none is ever vouched for by its bytes: once the change stands it goes
    // to the kept place, named (and back where it stood if the change fails).
    JOV_TRY_VOID(set_aside_legacy_mcp_file(record.name, record.scope, project_root, aside, KeptWhy::UsersOwn));
    return remove_mcp_server(record.name, record.scope, project_root);
  }
  // Every recorded path is checked before anything is moved, and written down, with one flush, before the first
  // one moves.
  JOV_TRY(const std::vector<AnchoredPath> targets, uninstall_targets(record, project_root));
  const std::optional<LockfileRecord> compiled = compiled_companions(record);
  std::vector<AnchoredPath> compiled_targets;
  if (compiled) {
    JOV_TRY(compiled_targets, uninstall_targets(*compiled, project_root));
  }
  if (compiled_targets.empty()) {
    JOV_TRY_VOID(aside.plan(targets));
  } else {
    std::vector<AnchoredPath> planned = targets;
    planned.insert(planned.end(), compiled_targets.begin(), compiled_targets.end());
    JOV_TRY_VOID(aside.plan(planned));
  }
  TargetDirs open_dirs;
  FileHasher hasher;
  // Each file moves into the aside directory first and is judged there, where nothing but this run reaches it: what
  // a process working in its directory writes after the move is a file of its own where the file stood, never one
  // the drop takes. None when nothing stands at the target.
  using Looked = TakenAndJudged;
  auto take = [&](const LockfileRecord& of, const AnchoredPath& target,
                  const LockfileFileEntry& file) -> Result<std::optional<Looked>> {
    JOV_TRY(std::optional<int> parent, open_dirs.parent(target, "set aside"));
    if (!parent) return std::optional<Looked>();
    return take_and_judge(aside, *parent, target.leaf, target, nullptr,
                          [&](int dir, const std::string& leaf, const struct stat* before, struct stat* saw) {
                            return judge_target(dir, leaf, target, of, file, judge, project_root, hasher, before, saw);
                          });
  };
  for (size_t i = 0; i < targets.size(); ++i) {
    const AnchoredPath& target = targets[i];
    JOV_TRY(const std::optional<Looked> looked, take(record, target, record.files[i]));
    if (!looked) continue;
    const Judged& judged = looked->judged;
    if (judged.what == Judged::What::Jovs || judged.what == Judged::What::Nothing) continue;
    // What is not jov's goes back where it stood, named (a directory where a file was, which moved only when it
    // took the file's place as the move came, too); when something stands there since, it is kept instead.
    const KeptWhy why = judged.what == Judged::What::Directory ? KeptWhy::UsersOwn : judged.why;
    bool back = true;
    if (looked->moved) {
      JOV_TRY(back, aside.return_or_keep(why, true));
    }
    if (back) report_kept_file(target.location(), std::nullopt, why);
  }
  // A workflow's compiled companions, which the host may run while they stand: what the judge does not vouch for
  // goes to the kept place, named, once the change stands (back where it stood if the change fails).
  for (size_t i = 0; i < compiled_targets.size(); ++i) {
    JOV_TRY(const std::optional<Looked> looked, take(*compiled, compiled_targets[i], compiled->files[i]));
    if (!looked || !looked->moved) continue;
    if (looked->judged.what == Judged::What::NotJovs) {
      JOV_TRY_VOID(aside.return_or_keep(looked->judged.why, false));
    } else if (looked->judged.what == Judged::What::Directory) {
      JOV_TRY_VOID(aside.return_or_keep(KeptWhy::UsersOwn, true));
    }
  }
  // The directories of the files, and the install directory's own below the anchor, go once they are empty.
  std::unordered_set<std::string> seen;
  for (const AnchoredPath& target : targets) prune_dirs_on_drop(target, aside, seen);
  for (const AnchoredPath& target : compiled_targets) prune_dirs_on_drop(target, aside, seen);
  return {};
}

}  // namespace jov::core

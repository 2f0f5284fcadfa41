#include "core/resolve/materialize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <numeric>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "core/undo/change_note.hpp"
#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "core/process/interrupt.hpp"
#include "core/undo/keep.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/process/process.hpp"
#include "core/base/project_paths.hpp"
#include "core/undo/set_aside.hpp"
#include "core/base/staging.hpp"
#include "core/base/text.hpp"
#include "core/host/installed_by_jov.hpp"
#include "core/host/installer.hpp"
#include "core/undo/installed_here.hpp"
#include "core/resolve/materialize_parts.hpp"

namespace jov::core {

namespace fs = std::filesystem;

using materialize_parts::below;
using materialize_parts::judging;
using materialize_parts::keep_what_is_not_jovs;

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The last "/"-separated component and what precedes it (without the separator).
std::pair<std::string_view, std::string_view> split_parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string join_text(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  if (parent.back() == '/') return fmt::format("{}{}", parent, name);
  return fmt::format("{}/{}", parent, name);
}

// `leaf` in the open directory, opened for reading when it is a regular file (not a link) of `size` bytes with
// execute bits when and only when `executable` asks for them; nothing otherwise (nothing there, a link, or a file
// that can't be read: it is written anew). It is opened without blocking and looked at on the open descriptor, so
// a FIFO or a device standing there is never read.
std::optional<UniqueFd> open_if_shaped(int dir, const std::string& leaf, uint64_t size, bool executable,
                                       struct stat& st) {
  UniqueFd fd(::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) != size) return std::nullopt;
  if (executable ? (st.st_mode & 0111) != 0111 : (st.st_mode & 0111) != 0) return std::nullopt;
  return fd;
}

// True when `leaf` in the open directory already holds exactly `bytes` with the asked execute bits
// (open_if_shaped), `st` then what it is. `buffer` is reused from file to file.
Result<bool> holds_bytes(int dir, const std::string& leaf, std::string_view bytes, bool executable,
                         const fs::path& shown, std::vector<char>& buffer, struct stat& st) {
  std::optional<UniqueFd> fd = open_if_shaped(dir, leaf, bytes.size(), executable, st);
  if (!fd) return false;
  size_t seen = 0;
  for (;;) {
    ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error_from_errno(errno, fmt::format("failed to read {}", shown.string())));
    if (n == 0) break;
    auto got = static_cast<size_t>(n);
    if (got > bytes.size() - seen || bytes.substr(seen, got) != std::string_view(buffer.data(), got)) return false;
    seen += got;
  }
  return seen == bytes.size();
}

// True when `leaf` in the open directory already holds the local file (its size and digest) with the asked
// execute bits (open_if_shaped).
// `seen` gets the digest of what stands when it was read, so that no file is hashed twice.
Result<bool> holds_local_file(FileHasher& hasher, int dir, const std::string& leaf, const LocalFileOrigin& origin,
                              bool executable, const fs::path& shown, std::optional<Sha256Digest>& seen,
                              struct stat& st) {
  std::optional<UniqueFd> fd = open_if_shaped(dir, leaf, origin.size, executable, st);
  if (!fd) return false;
  JOV_TRY(FileHash held, hasher.hash_fd(fd->get(), shown, origin.size));
  seen = held.digest;
  return held.size == origin.size && held.digest.bytes == origin.sha256;
}

// Copies a local source's file, streamed through the hasher, into a staged file: the bytes are checked against the
// digest taken when the source was read, so a file that changed in between is refused and never installed under
// the recorded hash.
Result<StagedFile> stage_local_file(FileHasher& hasher, const SharedDir& dir, const std::string& leaf,
                                    const LocalFileOrigin& origin, bool executable, const fs::path& destination) {
  UniqueFd src(::open(origin.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!src) return fail(io_error_from_errno(errno, fmt::format("failed to read {}", origin.path.string())));
  struct stat st {};
  if (::fstat(src.get(), &st) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", origin.path.string())));
  auto changed = [&] {
    return fail(err::InvalidSource{origin.path.string(), "the file changed while the asset was being installed"});
  };
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != origin.size) return changed();
  JOV_TRY(StagedFile staged, StagedFile::create(dir, leaf, executable ? 0111 : 0, destination));
  JOV_TRY(FileHash copied, hasher.hash_fd(src.get(), origin.path, origin.size,
                                          [&](std::string_view chunk) { return staged.write(chunk); }));
  if (copied.size != origin.size || copied.digest.bytes != origin.sha256) return changed();
  return staged;
}

// Moves a fetched file from its staging directory into place through the door of an install path (place_file):
// execute bits as the record asks, then put at the leaf without replacing anything blind (a symbolic link standing
// there comes out as the link, never written through); what stood there goes to `came_out`. False when the staging
// directory is on another file system than the destination: the file is then copied like a local source's.
// `in_place` is told once the file stands at the leaf, even when what came out of it could not be taken.
Result<bool> move_staged_file(const LocalFileOrigin& origin, int dir, const std::string& leaf, bool executable,
                              const fs::path& destination, PlaceHolds holds, const TakeCameOut& came_out,
                              bool* in_place) {
  const std::string name = staged_name(origin);
  const int from = origin.staging->fd();
  if (executable) {
    struct stat st {};
    auto failed = [&] { return fail(io_error_from_errno(errno, fmt::format("failed to write {}", destination.string()))); };
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed();
    if (::fchmodat(from, name.c_str(), (st.st_mode & 07777) | 0111, 0) != 0) return failed();
  }
  return place_file(from, name, dir, leaf, holds, destination, came_out, in_place);
}

// What the door brings out of an install path where a set-aside took what stood there (nothing should stand): what a
// process wrote there meanwhile. It goes into the set-aside too and is judged where it went: kept and named once the
// change stands (unless it holds jov's bytes), as written there while jov worked when the door says so, put back
// where it stood if the change fails.
TakeCameOut into_aside(SetAside& aside, const LockfileRecord& record, const std::string& path,
                       const AnchoredPath& origin, const fs::path& shown, const InstalledByJov& judge,
                       FileHasher& hasher, const Sha256Digest& vouched) {
  return [&aside, origin,
          judge_at = judging(record.kind, record.scope, path, origin.anchor, shown, judge, hasher, vouched,
                             std::nullopt)](int dir, const CameOut& out) -> Result<void> {
    JOV_TRY(const std::optional<TakenAndJudged> looked, take_and_judge(aside, dir, out.name, origin, &out.st, judge_at));
    if (!looked || !looked->moved) return {};
    Judged judged = looked->judged;
    if (out.written_meanwhile && judged.what == Judged::What::NotJovs) judged.why = KeptWhy::WrittenMeanwhile;
    return keep_what_is_not_jovs(aside, judged);
  };
}

// What the door brings out of an install path on a road without a set-aside (sync, update): judged where the swap
// put it, then dropped when it is jov's, kept and named otherwise (settle_swapped_out). `stood`: the look at what stood
// there before (whose bytes `seen` gives when it was read), which spares a read of a file that did not change since.
TakeCameOut swapped_out(const LockfileRecord& record, const std::string& path, const SharedPath& anchor,
                        const fs::path& shown, const InstalledByJov& judge, FileHasher& hasher,
                        const Sha256Digest& vouched, std::optional<struct stat> stood,
                        std::optional<Sha256Digest> seen) {
  return [kind = record.kind, scope = record.scope, path, anchor, shown, &judge, &hasher, vouched, stood,
          seen](int dir, const CameOut& out) -> Result<void> {
    const JudgedPlace place{dir,    out.name, &shown, kind, scope, path,
                            anchor, stood ? &*stood : &out.st, nullptr, &out.st};
    JOV_TRY_VOID(
        settle_swapped_out(place, judge, hasher, vouched, stood ? seen : std::nullopt, shown, out.written_meanwhile));
    return {};
  };
}

// Writes into this machine's record of what jov installed (local scope) what the install of `record` puts at each of
// its paths. An asset the user owns is the user's: its files are not jov's to vouch for.
void note_installed_here(const LockfileRecord& record, const fs::path& project_root) {
  if (record.scope != Scope::Local || record.ownership == AssetOwnership::User) return;
  std::vector<std::pair<std::string, std::string>> files;
  files.reserve(record.files.size());
  for (const LockfileFileEntry& file : record.files)
    if (file.sha256) files.emplace_back(file.path.generic_string(), *file.sha256);
  InstalledHere::of(project_root).writing(record.kind, files);
}

}  // namespace

namespace materialize_parts {

AnchoredPath below(const AnchoredDir& target, std::span<const std::string_view> dirs, std::string_view leaf) {
  AnchoredPath path{target.anchor, target.dirs, std::string(leaf)};
  path.dirs.own().insert(path.dirs.own().end(), dirs.begin(), dirs.end());
  return path;
}

JudgeAt judging(AssetKind kind, Scope scope, std::string path, SharedPath anchor, fs::path shown,
                const InstalledByJov& judge, FileHasher& hasher, std::optional<Sha256Digest> vouched,
                std::optional<Sha256Digest> held) {
  return [kind, scope, path = std::move(path), anchor = std::move(anchor), shown = std::move(shown), &judge, &hasher,
          vouched, held](int dir, const std::string& leaf, const struct stat* before, struct stat* saw) {
    return judge_file(JudgedPlace{dir, leaf, &shown, kind, scope, path, anchor, before, saw}, judge, hasher, vouched,
                      held);
  };
}

Result<void> keep_what_is_not_jovs(SetAside& aside, const Judged& judged) {
  if (judged.what == Judged::What::NotJovs) JOV_TRY_VOID(aside.return_or_keep(judged.why, false));
  if (judged.what == Judged::What::Directory) JOV_TRY_VOID(aside.return_or_keep(KeptWhy::UsersOwn, true));
  return {};
}

}  // namespace materialize_parts

HashedFiles hash_resolved_files(AssetKind kind, const std::vector<AssetFile>& files) {
  std::vector<const AssetFile*> sorted;
  sorted.reserve(files.size());
  for (const auto& f : files) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const AssetFile* a, const AssetFile* b) { return a->path < b->path; });
  Sha256 combined;
  FileHasher hasher;
  HashedFiles out;
  out.entries.reserve(sorted.size());
  for (const AssetFile* f : sorted) {
    // A local file was hashed as the walk read it; fetched bytes are hashed here.
    Sha256Digest digest;
    if (f->local) digest.bytes = f->local->sha256;
    else digest = hasher.hash_bytes(f->contents);
    auto text = digest.prefixed_chars();
    combined.update(std::string_view(text.data(), text.size()));
    LockfileFileEntry entry;
    entry.path = f->path;
    entry.sha256 = digest.hex();
    entry.executable = kind == AssetKind::Hook && ends_with(f->path, ".sh");
    out.entries.push_back(std::move(entry));
  }
  out.hash = "sha256:" + combined.hex();
  return out;
}

Result<std::string> hash_file_set(std::vector<fs::path> paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  Sha256 combined;
  for (const auto& p : paths) {
    JOV_TRY(std::string bytes, read_file(p));
    combined.update(sha256_digest(bytes));
  }
  return "sha256:" + combined.hex();
}

Result<void> set_executable(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to read permissions of {}", path.string())));
  mode_t mode = (st.st_mode & 07777) | 0111;
  while (::chmod(path.c_str(), mode) != 0) {
    if (errno == EINTR) continue;
    return fail(io_error_from_errno(errno, fmt::format("failed to set permissions of {}", path.string())));
  }
  JOV_LOG_DEBUG("jov_core::fetcher", "chmod +x {}", path.string());
  return {};
}

std::string asset_target_path(AssetKind kind, std::string_view name, std::string_view path) {
  switch (kind) {
    case AssetKind::Plugin:
    case AssetKind::Skill:
    case AssetKind::Hook:
      return join_text(name, path);
    case AssetKind::Agent:
    case AssetKind::Mcp:
    case AssetKind::Workflow:
      return std::string(path);
    case AssetKind::Instruction: {
      auto [parent, file] = split_parent(path);
      std::string_view stem;
      if (file.empty() || file == "." || file == "..") {
        stem = name;
      } else if (ends_with(file, ".instructions.md")) {
        stem = file.substr(0, file.size() - std::string_view(".instructions.md").size());
      } else if (ends_with(file, ".md")) {
        stem = file.substr(0, file.size() - 3);
      } else {
        stem = file;
      }
      return join_text(parent, fmt::format("{}.instructions.md", stem));
    }
  }
  return std::string(path);
}

std::optional<fs::path> compiled_workflow_path(AssetKind kind, const std::vector<AssetFile>& files) {
  if (kind != AssetKind::Workflow || files.empty()) return std::nullopt;
  auto [parent, file] = split_parent(files.front().path);
  if (file.empty() || file == "." || file == "..") return std::nullopt;
  std::string_view stem = file;
  auto dot = file.rfind('.');
  if (dot != std::string_view::npos && dot != 0) stem = file.substr(0, dot);
  return fs::path(join_text(parent, fmt::format("{}.lock.yml", stem)));
}

Result<void> reject_global_workflow(AssetKind kind, Scope scope) {
  if (kind == AssetKind::Workflow && scope == Scope::Global)
    return fail(err::InvalidConfig{"scope", "workflow assets are local-only and cannot be installed in global scope"});
  return {};
}

void remove_lock_records(LockfileDocument& document, AssetKind kind, std::string_view name,
                         std::optional<Scope> scope) {
  auto& list = document.of(kind);
  std::erase_if(list, [&](const LockfileRecord& r) { return r.name == name && (!scope || r.scope == *scope); });
}

Result<void> write_asset_files(const LockfileRecord& record, const std::vector<AssetFile>& files,
                               const AnchoredDir& target, bool compile_workflows, SetAside* aside,
                               const InstalledByJov& judge, InstallBatch* shared_batch) {
  // Install paths come from listings, archives and local trees: never write outside the install directory. Every
  // one is checked before the first file is written.
  for (const auto& file : files)
    if (!is_confined_relative_path(file.path))
      return fail(err::InvalidSource{file.path, "install path must be relative and stay inside the install directory"});

  // The install directory and everything below it is created and entered without following symbolic links: a
  // `.tarnel` tree comes with a project's files, and a link planted in it must not send the asset elsewhere.
  const fs::path target_dir = target.path();
  // The files staged here are put in place with the caller's batch, else with this install's own before it returns;
  // what this install staged and did not finish is dropped from the batch whatever ends it early, and the batch ends
  // short. The directories it makes are told to the batch.
  InstallBatch own_batch;
  InstallBatch& batch = shared_batch != nullptr ? *shared_batch : own_batch;
  struct Unfinished {
    InstallBatch& batch;
    uint64_t mark;
    bool done = false;
    ~Unfinished() {
      if (!done) batch.discard_since(mark);
    }
  } unfinished{batch, batch.added()};
  JOV_TRY(UniqueFd root, create_anchored_dir(target, "write", batch.made_dirs()));
  FileHasher hasher;

  // Files in path order: the files of one directory come one after another, and each directory is opened once.
  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return files[a].path < files[b].path; });

  // The record's execute bits, looked up once per file (the first entry of a path counts). A record resolved with
  // these files lists the same paths in the same order, so each file finds its entry at its own position; any
  // other record is looked up in a table of its paths.
  const bool aligned = record.files.size() == files.size() && [&] {
    for (size_t i = 0; i < order.size(); ++i)
      if (record.files[i].path.native() != files[order[i]].path) return false;
    return true;
  }();
  std::unordered_map<std::string, bool> executable_by_path;
  if (!aligned) {
    executable_by_path.reserve(record.files.size());
    for (const LockfileFileEntry& entry : record.files)
      executable_by_path.emplace(install_path_key(entry.path.native()), entry.executable);
  }
  auto executable_at = [&](size_t position, const AssetFile& file) {
    if (aligned) return record.files[position].executable;
    auto entry = executable_by_path.find(install_path_key(file.path));
    return entry != executable_by_path.end() && entry->second;
  };

  // What stands at the paths about to be written goes into the set-aside's record at once, with one flush, before
  // the first of it moves.
  if (aside != nullptr && record.ownership != AssetOwnership::User) {
    std::vector<AnchoredPath> present;
    DirCursor probe(root.get(), target_dir, MissingDir::Absent);
    for (const size_t index : order) {
      std::vector<std::string_view> dirs = install_path_pieces(files[index].path);
      const std::string leaf(dirs.back());
      dirs.pop_back();
      JOV_TRY(DirCursor::Step parent, probe.enter(dirs, "write", join_portable_path(target_dir, files[index].path)));
      struct stat st {};
      if (parent.state == AnchoredRead::State::Opened &&
          ::fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        present.push_back(below(target, dirs, leaf));
    }
    JOV_TRY_VOID(aside->plan(present));
  }

  DirCursor cursor(root.get(), target_dir, MissingDir::Create);
  cursor.tell_made(target, batch.made_dirs());
  const SharedPath anchor(target.anchor);
  bool recorded_here = false;
  std::vector<char> buffer(64 * 1024);
  // This machine's record of what jov installed (local scope, an asset of jov's): its first answer spares reading a
  // file jov wrote. What is written is recorded as standing (its identity proved as the command ends); what is found
  // holding the bytes to install is recorded with the identity the look that read it proved.
  InstalledHere* here = record.scope == Scope::Local && record.ownership != AssetOwnership::User
                            ? &InstalledHere::of(target.anchor)
                            : nullptr;
  // The digest of what the file at `index` installs.
  auto installing = [&](size_t index) {
    const AssetFile& file = files[index];
    if (file.local) return Sha256Digest{file.local->sha256};
    return hasher.hash_bytes(file.contents);
  };
  // What tells the record that the file at `index` (whose bytes have `digest`) stands: it may be told after this
  // install returned (a batch).
  auto placed = [&](size_t index, const Sha256Digest& digest) {
    return [here, kind = record.kind, path = files[index].path, digest] {
      change_placed();
      if (here != nullptr) here->stands(kind, path, digest);
    };
  };
  // The directory that the files staged in it share, entered once for a run of files in it.
  std::optional<SharedDir> shared_dir;
  std::vector<std::string_view> shared_dirs;
  for (size_t position = 0; position < order.size(); ++position) {
    JOV_TRY_VOID(interrupt::check());
    const AssetFile& file = files[order[position]];
    std::vector<std::string_view> dirs = install_path_pieces(file.path);
    const std::string leaf(dirs.back());
    dirs.pop_back();
    const fs::path destination = join_portable_path(target_dir, file.path);
    JOV_TRY(DirCursor::Step parent, cursor.enter(dirs, "write", destination));
    if (record.ownership == AssetOwnership::User) {
      struct stat st {};
      if (::fstatat(parent.fd, leaf.c_str(), &st, 0) == 0) {  // the user's own file stays as it is
        JOV_LOG_DEBUG("jov_core::project", "skipping user-owned file {} (ownership = user)", destination.string());
        continue;
      }
    }
    // A file gets the default mode, and execute bits only when its record asks for them, whatever the file it
    // replaces had. A link standing where the file goes comes out of its place as the link, never written through.
    const bool executable = executable_at(position, file);
    bool unchanged = false;
    std::optional<Sha256Digest> seen;
    // One look at what stands there: nothing (the file is new, with nothing to compare or judge), or what the
    // record may know without reading it. The clock is read before the look: what the look and the read after it
    // find is proved from then.
    struct stat standing {};
    const int64_t looked = here != nullptr ? file_clock_now_ns() : 0;
    const bool absent = ::fstatat(parent.fd, leaf.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    if (!absent && here != nullptr && S_ISREG(standing.st_mode) &&
        static_cast<uint64_t>(standing.st_size) == (file.local ? file.local->size : file.contents.size()) &&
        (executable ? (standing.st_mode & 0111) == 0111 : (standing.st_mode & 0111) == 0)) {
      // Shaped as the file to install, and as jov left it: its bytes are known without reading it.
      seen = here->known(record.kind, file.path, standing);
      unchanged = seen && *seen == installing(order[position]);
    }
    if (!absent && !unchanged && !seen) {
      if (file.local) {
        JOV_TRY(unchanged,
                holds_local_file(hasher, parent.fd, leaf, *file.local, executable, destination, seen, standing));
      } else {
        JOV_TRY(unchanged, holds_bytes(parent.fd, leaf, file.contents, executable, destination, buffer, standing));
      }
      // Holding what the record installs, which a record of jov's vouches for: recorded as it stands, so that the
      // next run needn't read it (a moved project, or one an older build installed).
      if (unchanged && here != nullptr)
        here->found_holding(record.kind, file.path, installing(order[position]), standing, looked);
    }
    if (unchanged) {  // left alone, so that its time stamps stay as they were
      JOV_LOG_DEBUG("jov_core::project", "unchanged {}", destination.string());
      continue;
    }
    JOV_TRY_VOID(before_change(ChangeKind::Staged));
    const Sha256Digest digest = installing(order[position]);
    // One judge on every road, where nothing but this run reaches the file: what is not jov's is kept, named, never
    // written over. With a set-aside, what stands there moves into it first and is judged where it went; it is taken
    // back from there if the change fails. Without one, the new file is swapped in and what stood there is judged
    // where the swap put it.
    std::optional<AnchoredPath> origin;
    if (aside != nullptr) origin = below(target, dirs, leaf);
    bool taken = false;
    if (!absent && aside != nullptr && !S_ISDIR(standing.st_mode)) {
      JOV_TRY(const std::optional<TakenAndJudged> took,
              take_and_judge(*aside, parent.fd, leaf, *origin, &standing,
                             judging(record.kind, record.scope, file.path, anchor, destination, judge, hasher, digest,
                                     seen)));
      taken = took && took->moved;
      if (taken) JOV_TRY_VOID(keep_what_is_not_jovs(*aside, took->judged));
    }
    // What jov is about to write here goes into this machine's record of what it installed first, on the disk
    // before the first file is written (asked after the judge, which still finds what jov wrote before).
    if (!recorded_here) {
      recorded_here = true;
      note_installed_here(record, target.anchor);
    }
    const PlaceHolds holds = absent || taken ? PlaceHolds::Nothing : PlaceHolds::Maybe;
    TakeCameOut came_out =
        aside != nullptr
            ? into_aside(*aside, record, file.path, *origin, destination, judge, batch.hasher(), digest)
            : swapped_out(record, file.path, anchor, destination, judge, batch.hasher(), digest,
                          absent ? std::nullopt : std::optional<struct stat>(standing), seen);
    if (file.local && file.local->staging) {
      // Fetched files are on the disk before the first of them is moved into place.
      JOV_TRY_VOID(batch.staging_on_disk(file.local->staging->fd(), file.local->staging->path()));
      bool in_place = false;
      Result<bool> moved = move_staged_file(*file.local, parent.fd, leaf, executable, destination, holds, came_out,
                                            &in_place);
      if (in_place) placed(order[position], digest)();
      if (!moved) return fail(moved.error());
      if (*moved) {
        if (executable) JOV_LOG_DEBUG("jov_core::fetcher", "chmod +x {}", destination.string());
        JOV_LOG_INFO("jov_core::project", "wrote {}", destination.string());
        continue;
      }
    }
    if (!shared_dir || shared_dirs != dirs) {
      shared_dir.reset();
      JOV_TRY(shared_dir, batch.share_dir(parent.fd, destination.parent_path()));
      shared_dirs = dirs;
    }
    if (file.local) {
      JOV_TRY(StagedFile staged, stage_local_file(hasher, *shared_dir, leaf, *file.local, executable, destination));
      JOV_TRY_VOID(batch.add(std::move(staged), holds, std::move(came_out), placed(order[position], digest)));
    } else {
      JOV_TRY(StagedFile staged, StagedFile::create(*shared_dir, leaf, executable ? 0111 : 0, destination));
      JOV_TRY_VOID(staged.write(file.contents));
      JOV_TRY_VOID(batch.add(std::move(staged), holds, std::move(came_out), placed(order[position], digest)));
    }
    if (executable) JOV_LOG_DEBUG("jov_core::fetcher", "chmod +x {}", destination.string());
    JOV_LOG_INFO("jov_core::project", "wrote {}", destination.string());
  }
  // A workflow is compiled from its files in place.
  const bool compiles = compile_workflows && record.kind == AssetKind::Workflow && !record.files.empty();
  if (shared_batch == nullptr || compiles) JOV_TRY_VOID(batch.put_in_place());
  unfinished.done = true;

  if (!compiles) return {};
  return compile_installed_workflow(record, target, root.get(), aside, judge, hasher, batch);
}

Result<InstallAdditions> scan_asset_files_target(const std::vector<std::string>& paths, const AnchoredDir& target) {
  const fs::path target_dir = target.path();
  InstallAdditions additions;
  // The directories from the anchor down that the write would create: the install directory's own first.
  auto missing_from = [&](const std::vector<std::string>& dirs, size_t first) {
    for (size_t depth = first + 1; depth <= dirs.size(); ++depth)
      additions.dirs.push_back(AnchoredDir{target.anchor, {dirs.begin(), dirs.begin() + static_cast<long>(depth)}});
  };
  JOV_TRY(std::optional<UniqueFd> anchor, open_anchor_dir(target.anchor, MissingDir::Absent));
  // An anchor that is not there (the host directory of a first global install) is made too: named below its
  // parent, so that a change taken back takes it away again.
  if (!anchor && target.anchor.has_parent_path() && target.anchor.has_filename() &&
      target.anchor.parent_path() != target.anchor)
    additions.dirs.push_back(AnchoredDir{target.anchor.parent_path(), {target.anchor.filename().string()}});
  std::optional<UniqueFd> root;
  size_t present = 0;  // how many of the install directory's own directories stand
  if (anchor) {
    UniqueFd current(::fcntl(anchor->get(), F_DUPFD_CLOEXEC, 0));
    if (!current) return fail(io_error_from_errno(errno, fmt::format("failed to open {}", target.anchor.string())));
    fs::path walked = target.anchor;
    for (; present < target.dirs.size(); ++present) {
      walked /= target.dirs[present];
      JOV_TRY(AnchoredRead next, open_subdir_nofollow(current.get(), target.dirs[present], walked));
      if (next.state == AnchoredRead::State::Refused)
        return fail(io_error(fmt::format("refusing to write {}: {}", target_dir.string(), next.reason)));
      if (next.state == AnchoredRead::State::Missing) break;
      current = std::move(next.fd);
    }
    if (present == target.dirs.size()) root = std::move(current);
  }
  missing_from(target.dirs, present);

  // In path order, as the write goes: each directory is entered once.
  std::vector<const std::string*> sorted;
  sorted.reserve(paths.size());
  for (const std::string& path : paths) sorted.push_back(&path);
  std::stable_sort(sorted.begin(), sorted.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  // Whether a directory below the install directory stands, looked at once per directory ("a/b" for a/b).
  std::unordered_map<std::string, bool> stands;
  std::optional<DirCursor> cursor;
  if (root) cursor.emplace(root->get(), target_dir, MissingDir::Absent);
  for (const std::string* path : sorted) {
    std::vector<std::string_view> dirs = install_path_pieces(*path);
    if (dirs.empty()) continue;
    const std::string leaf(dirs.back());
    dirs.pop_back();
    const fs::path destination = join_portable_path(target_dir, *path);
    AnchoredRead::State state = AnchoredRead::State::Missing;
    int parent_fd = -1;
    if (cursor) {
      JOV_TRY(DirCursor::Step parent, cursor->enter(dirs, "write", destination));
      if (parent.state == AnchoredRead::State::Refused)
        return fail(io_error(fmt::format("refusing to write {}: {}", destination.string(), parent.reason)));
      state = parent.state;
      parent_fd = parent.fd;
    }
    // A name the file system refuses (too long, say) can't be written either: it is not counted.
    struct stat st {};
    if (state == AnchoredRead::State::Missing ||
        (::fstatat(parent_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT))
      additions.files.push_back(below(target, dirs, leaf));
    if (state != AnchoredRead::State::Missing) continue;
    // The first directory of the path that is not there, and every one below it, would be created.
    std::string key;
    bool missing = !root;
    for (size_t i = 0; i < dirs.size(); ++i) {
      if (!key.empty()) key += '/';
      key += dirs[i];
      auto [known, inserted] = stands.try_emplace(key, false);
      if (!inserted) {
        missing = !known->second;
        continue;
      }
      if (!missing)
        missing = ::fstatat(root->get(), key.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode);
      known->second = !missing;
      if (missing) {
        AnchoredDir dir{target.anchor, target.dirs};
        dir.dirs.insert(dir.dirs.end(), dirs.begin(), dirs.begin() + static_cast<long>(i) + 1);
        additions.dirs.push_back(std::move(dir));
      }
    }
  }
  return additions;
}

}  // namespace jov::core

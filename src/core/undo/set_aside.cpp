// A change's set-aside as the change runs: the lines of its record, its aside directories, and the moves of what the
// change replaces into them.
#include "core/undo/set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/process/process_lock.hpp"
#include "core/base/run_names.hpp"
#include "core/undo/put_back.hpp"
#include "core/undo/set_aside_internal.hpp"

namespace jov::core {

namespace fs = std::filesystem;
using namespace aside_detail;

namespace {

// The key of an origin's directory: its anchor as given and the directories below it.
std::string source_key(const AnchoredPath& origin) {
  std::string key = origin.anchor.native();
  key.push_back('\0');
  for (const std::string& dir : origin.dirs) key.append(dir).push_back('/');
  return key;
}


bool below_dir(const fs::path& path, const fs::path& dir, fs::path& relative) {
  if (dir.empty()) return false;
  const fs::path rel = path.lexically_relative(dir);
  if (rel.empty() || *rel.begin() == "..") return false;
  relative = rel == "." ? fs::path() : rel;
  return true;
}

}  // namespace

SetAside::SetAside(const fs::path& record, const std::optional<std::string>& record_before)
    : SetAside(record, record_before, std::string(), digest_or_none(record_before)) {}

SetAside::SetAside(const fs::path& record, const std::optional<std::string>& record_before, std::string key,
                   std::string key_before) {
  std::error_code ec;
  project_ = fs::current_path(ec);
  if (ec) project_ = absolute_or_same(".");
  if (auto host = host_config_dir()) host_ = absolute_or_same(*host);
  if (auto token = random_token()) token_ = std::move(*token);
  if (auto secret = random_token()) secret_ = std::move(*secret);
  if (secret_.empty()) token_.clear();
  lockfile_ = absolute_or_same(record);
  fs::path relative;
  const std::string judged = below_dir(lockfile_, project_, relative) && !relative.empty() ? relative.native()
                                                                                          : lockfile_.native();
  record_.add(std::string(kRecordHead));
  record_.add(fmt::format("token {} {}", token_.empty() ? "%" : token_, secret_.empty() ? "%" : secret_));
  record_.add(fmt::format("project {}", enc(project_.native())));
  record_.add(fmt::format("host {}", enc(host_.native())));
  // The run's pid, which its install temporaries' names carry: the next run removes those it left, and no others.
  record_.add(fmt::format("pid {}", ::getpid()));
  record_.add(fmt::format("judge {} {}", enc(judged), enc(key)));
  record_.add(fmt::format("before {} {}", enc(key_before), digest_or_none(record_before)));
}

SetAside::~SetAside() = default;

std::string SetAside::anchor_code(const fs::path& anchor) const {
  // A run names a few anchors for many files: the last one's code is kept.
  if (!coded_anchor_.empty() && anchor.native() == coded_anchor_) return anchor_code_;
  // A relative anchor is below the working directory, which the run never leaves: read once, not once per file.
  std::string text = (anchor.is_relative() ? project_ / anchor : anchor).lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path absolute = std::move(text);
  std::string code;
  if (absolute == project_) code = "P";
  else if (!host_.empty() && absolute == host_) code = "H";
  else code = enc(absolute.native());
  coded_anchor_ = anchor.native();
  anchor_code_ = code;
  return code;
}

std::string SetAside::place(const AnchoredPath& origin) const {
  return anchor_code(origin.anchor) + " " + enc(relative_origin(origin.dirs, origin.leaf));
}

std::string SetAside::put_digest(const AnchoredPath& origin) const {
  if (expected_.empty()) return "none";  // a removal puts nothing anywhere
  auto found = expected_.find(place(origin));
  return found == expected_.end() ? "none" : found->second;
}

void SetAside::expect(const AnchoredDir& target, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [relative, digest] : files) {
    std::vector<std::string> pieces = target.dirs;
    for (const auto& piece : fs::path(relative).lexically_normal()) pieces.push_back(piece.string());
    if (pieces.empty()) continue;
    const std::string leaf = pieces.back();
    pieces.pop_back();
    expected_[place(AnchoredPath{target.anchor, std::move(pieces), leaf})] = digest;
  }
}

std::string SetAside::take_line(size_t aside, const std::string& name, const AnchoredPath& origin,
                                std::optional<KeptWhy> kept) const {
  return fmt::format("take {} {} {} {}{}{}", aside, name, place(origin), put_digest(origin), kept ? " " : "",
                     kept ? kept_word(*kept) : "");
}

void SetAside::wrote(const AnchoredPath& origin, const std::string& digest) {
  const std::string at = place(origin);
  expected_[at] = digest;
  record_.add(fmt::format("wrote {} {}", at, digest));
}

void SetAside::created(const std::vector<AnchoredPath>& files) {
  for (const AnchoredPath& file : files) {
    auto found = expected_.find(place(file));
    record_.add(fmt::format("new {} {}", place(file), found == expected_.end() ? kUnknownBytes : found->second));
  }
}

void SetAside::made_dirs(const std::vector<AnchoredDir>& dirs) {
  for (const AnchoredDir& dir : dirs) {
    if (dir.dirs.empty()) continue;
    // The host directory itself, made by a first global install, is named from above it ("h"): the one place a
    // record names outside its project and host directories, and only as that very directory.
    std::string anchor = anchor_code(dir.anchor);
    if (!host_.empty() && dir.dirs.size() == 1 && dir.dirs.front() == host_.filename().native() &&
        absolute_or_same(dir.anchor) == host_.parent_path())
      anchor = "h";
    record_.add(fmt::format("made {} {}", anchor, enc(relative_dir(dir.dirs))));
  }
}

void SetAside::document(const fs::path& path, const std::optional<std::string>& before, bool dir_stood,
                        std::string written_digest) {
  const fs::path absolute = absolute_or_same(path);
  std::string anchor;
  fs::path relative;
  if (below_dir(absolute, project_, relative) && !relative.empty()) {
    anchor = "P";
  } else if (below_dir(absolute, host_, relative) && !relative.empty()) {
    anchor = "H";
  } else {
    anchor = enc(absolute.parent_path().native());
    relative = absolute.filename();
  }
  record_.add(fmt::format("doc {} {} {} {} {} {}", anchor, enc(relative.native()), before ? 1 : 0,
                          enc(before.value_or("")), dir_stood ? 1 : 0, written_digest));
}

Result<void> SetAside::intend_host_uninstall(std::string_view name, std::string_view reference,
                                             const std::vector<AnchoredPath>& keep) {
  record_.add(fmt::format("uninstall {} {}", enc(name), enc(reference)));
  keep_files_.insert(keep_files_.end(), keep.begin(), keep.end());
  return {};
}

void SetAside::host_installs(std::string_view name) { record_.add(fmt::format("host-installs {}", enc(name))); }

void SetAside::names_change(std::string_view command) { record_.add(fmt::format("change {}", enc(command))); }

void SetAside::finished_by(const std::vector<std::string>& command) {
  std::string line = "finish";
  for (const std::string& arg : command) line += " " + enc(arg);
  record_.add(std::move(line));
}

Result<void> SetAside::begin() {
  if (begun_) return {};
  if (token_.empty()) return fail(io_error("failed to name this run's aside directory"));
  // The aside directory that marks the project, named in the record before it is made: the record is found from
  // the project wherever it goes, and every line of the log before it is on the disk before the first change.
  JOV_TRY(std::optional<UniqueFd> project, open_anchor_dir(".", MissingDir::Absent));
  if (!project) return fail(io_error("failed to open the project directory"));
  JOV_TRY(const size_t mark, make_aside(project->get(), ".", ".", {}));
  (void)mark;
  begun_ = true;
  // The host's uninstall keeps the bundle's files: their entries are named now, before the first change, so that
  // the run that settles a kill keeps them as this one does.
  if (!keep_files_.empty()) {
    for (const AnchoredPath& file : keep_files_) {
      JOV_TRY(const size_t index, aside_in_anchor(file.anchor));
      AsideDir& aside = *dirs_[index];
      std::string name = std::to_string(aside.next++);
      record_.add(fmt::format("keep {} {} {}", aside.id, name, place(file)));
      planned_keeps_.push_back(Entry{file, index, std::move(name)});
    }
    JOV_TRY_VOID(record_.flush());
  }
  return {};
}

size_t SetAside::name_aside(const fs::path& parent_path, const fs::path& anchor,
                            const std::vector<std::string>& below_anchor) {
  const size_t id = next_aside_++;
  const std::string name = aside_name(token_, id);
  std::vector<std::string> pieces = below_anchor;
  pieces.push_back(name);
  // Named in the record, on the disk, before it is made: a kill right after leaves a record whose directory is not
  // there, which holds nothing.
  record_.add(fmt::format("aside {} {} {}", id, anchor_code(anchor), enc(relative_dir(pieces))));
  auto named = std::make_unique<AsideDir>();
  named->path = absolute_or_same(parent_path) / name;
  named->shown = parent_path / name;
  named->anchor = anchor;
  named->anchor_text = anchor_code(anchor);
  named->name = name;
  named->id = id;
  dirs_.push_back(std::move(named));
  return dirs_.size() - 1;
}

Result<void> SetAside::make_named(size_t index, int parent) {
  AsideDir& made = *dirs_[index];
  const std::string& name = made.name;
  const fs::path& path = made.path;
  struct stat parent_st {};
  if (::fstat(parent, &parent_st) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", path.parent_path().string())));
  if (::mkdirat(parent, name.c_str(), 0700) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to create {}", path.string())));
  made.parent_dev = parent_st.st_dev;
  made.parent_ino = parent_st.st_ino;
  made.parent = UniqueFd(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  made.fd = UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made.parent || !made.fd) {
    const int e = errno;
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    return fail(io_error_from_errno(e, fmt::format("failed to create {}", path.string())));
  }
  // The umask may have taken bits the settling checks for: the directory is this user's alone. It holds the
  // record's secret, which a directory made in its place by anything else lacks.
  ::fchmod(made.fd.get(), 0700);
  UniqueFd secret(::openat(made.fd.get(), secret_name(secret_).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!secret) {
    const int e = errno;
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    return fail(io_error_from_errno(e, fmt::format("failed to create {}", path.string())));
  }
  JOV_LOG_DEBUG(kLogTarget, "setting aside what the change replaces in {}", path.string());
  return {};
}

Result<size_t> SetAside::make_aside(int parent, const fs::path& parent_path, const fs::path& anchor,
                                    const std::vector<std::string>& below_anchor) {
  const size_t index = name_aside(parent_path, anchor, below_anchor);
  auto made = [&]() -> Result<void> {
    JOV_TRY_VOID(record_.flush());
    return make_named(index, parent);
  }();
  if (!made) {
    // Named in the record, never made: the record's line names a directory that is not there, which holds nothing.
    dirs_.erase(dirs_.begin() + static_cast<std::ptrdiff_t>(index));
    return fail(made.error());
  }
  return index;
}

Result<size_t> SetAside::aside_in_anchor(const fs::path& anchor) {
  const std::string code = anchor_code(anchor);
  for (size_t i = 0; i < dirs_.size(); ++i)
    if (!dirs_[i]->beside && dirs_[i]->anchor_text == code) return i;
  JOV_TRY(std::optional<UniqueFd> opened, open_anchor_dir(anchor, MissingDir::Create));
  if (!opened) return fail(io_error(fmt::format("failed to create {}", anchor.string())));
  return make_aside(opened->get(), anchor, anchor, {});
}

Result<size_t> SetAside::aside_for(const AnchoredPath& origin, std::vector<size_t>* named) {
  // Files of one directory follow one another.
  if (last_aside_for_ && last_aside_for_->first.anchor == origin.anchor && last_aside_for_->first.dirs == origin.dirs)
    return last_aside_for_->second;
  std::string key = source_key(origin);
  if (auto found = by_source_.find(key); found != by_source_.end()) {
    last_aside_for_.emplace(AnchoredDir{origin.anchor, origin.dirs}, found->second);
    return found->second;
  }
  const std::string code = anchor_code(origin.anchor);
  // The anchor's aside directory that holds no directory's entries yet (the one that marks the project), else a
  // new one in the anchor.
  std::optional<size_t> index;
  for (size_t i = 0; i < dirs_.size() && !index; ++i)
    if (!dirs_[i]->beside && !dirs_[i]->holds_source && dirs_[i]->anchor_text == code) index = i;
  if (!index && named != nullptr) {
    index = name_aside(origin.anchor, origin.anchor, {});
    named->push_back(*index);
  } else if (!index) {
    JOV_TRY(std::optional<UniqueFd> opened, open_anchor_dir(origin.anchor, MissingDir::Create));
    if (!opened) return fail(io_error(fmt::format("failed to create {}", origin.anchor.string())));
    JOV_TRY(index, make_aside(opened->get(), origin.anchor, origin.anchor, {}));
  }
  dirs_[*index]->holds_source = true;
  by_source_.emplace(std::move(key), *index);
  last_aside_for_.emplace(AnchoredDir{origin.anchor, origin.dirs}, *index);
  return *index;
}

Result<size_t> SetAside::aside_beside(int dir, const AnchoredPath& origin) {
  struct stat st {};
  if (::fstat(dir, &st) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", origin.location().string())));
  for (size_t i = 0; i < dirs_.size(); ++i)
    if (dirs_[i]->beside && dirs_[i]->parent_dev == st.st_dev && dirs_[i]->parent_ino == st.st_ino) return i;
  fs::path parent_path = origin.anchor;
  for (const std::string& piece : origin.dirs) parent_path /= piece;
  JOV_TRY(const size_t made, make_aside(dir, parent_path, origin.anchor, origin.dirs));
  dirs_[made]->beside = true;
  return made;
}

Result<bool> SetAside::take(int dir, const std::string& leaf, const AnchoredPath& origin, std::optional<KeptWhy> kept,
                            const struct stat* seen) {
  struct stat st {};
  if (seen == nullptr) {
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", origin.location().string())));
    }
    seen = &st;
  }
  if (S_ISDIR(seen->st_mode)) return false;
  JOV_TRY(std::optional<Entry> entry, move_aside(dir, leaf, origin, Move::Rename, kept));
  if (!entry) return false;
  JOV_LOG_DEBUG(kLogTarget, "set aside {} as {}", origin.location().string(),
                (dirs_[entry->dir]->shown / entry->name).string());
  // Files of one directory follow one another: its index is looked up only when the directory changes.
  size_t source = sources_.size();
  if (!sources_.empty() && sources_[last_source_].anchor == origin.anchor && sources_[last_source_].dirs == origin.dirs) {
    source = last_source_;
  } else {
    auto [found, fresh] = source_index_.try_emplace(source_key(origin), sources_.size());
    if (fresh) sources_.push_back(AnchoredDir{origin.anchor, origin.dirs});
    source = found->second;
  }
  last_source_ = source;
  entries_.push_back(Taken{static_cast<uint32_t>(source), static_cast<uint32_t>(entry->dir), origin.leaf,
                           std::move(entry->name), entry->kept});
  return true;
}

Result<std::optional<SetAside::Entry>> SetAside::move_aside(int dir, const std::string& leaf,
                                                            const AnchoredPath& origin, Move how,
                                                            std::optional<KeptWhy> kept) {
  JOV_TRY_VOID(begin());
  JOV_TRY(size_t index, how == Move::Rename ? aside_for(origin) : aside_in_anchor(origin.anchor));
  // The takes come in the order plan() wrote their lines, less what was not there: the next planned line of this
  // origin is a few lines ahead at most.
  std::optional<std::pair<size_t, uint64_t>> planned;
  if (how == Move::Rename) {
    constexpr size_t kAhead = 64;
    for (size_t at = planned_next_; at < planned_.size() && at < planned_next_ + kAhead; ++at)
      if (planned_[at].aside == index && planned_[at].leaf == origin.leaf) {
        planned.emplace(planned_[at].aside, planned_[at].number);
        planned_next_ = at + 1;
        // Every planned line was met: what they held goes before the change's documents are rendered.
        if (planned_next_ == planned_.size()) {
          std::vector<Planned>().swap(planned_);
          planned_next_ = 0;
        }
        break;
      }
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string name;
    if (planned && attempt == 0) {
      // Its line is on the disk already; what the judge found is, before it moves.
      index = planned->first;
      name = std::to_string(planned->second);
      if (kept) {
        record_.add(fmt::format("whose {} {} {}", dirs_[index]->id, name, kept_word(*kept)));
        JOV_TRY_VOID(record_.flush());
      }
    } else {
      AsideDir& aside = *dirs_[index];
      name = std::to_string(aside.next++);
      // On the disk before it moves: a kill or a power loss between the two leaves a line without its entry, never
      // an entry without its origin.
      if (how == Move::Rename)
        record_.add(take_line(aside.id, name, origin, kept));
      else
        record_.add(fmt::format("keep {} {} {}", aside.id, name, place(origin)));
      JOV_TRY_VOID(record_.flush());
    }
    AsideDir& aside = *dirs_[index];
    const int moved = how == Move::Rename ? ::renameat(dir, leaf.c_str(), aside.fd.get(), name.c_str())
                                          : ::linkat(dir, leaf.c_str(), aside.fd.get(), name.c_str(), 0);
    if (moved == 0)
      return std::optional<Entry>(Entry{origin, index, std::move(name), how == Move::Rename ? kept : std::nullopt});
    if (errno == ENOENT) return std::optional<Entry>();
    // An origin on a file system of its own: its entry goes to an aside directory beside it.
    if (errno == EXDEV && !aside.beside) {
      JOV_TRY(index, aside_beside(dir, origin));
      continue;
    }
    break;
  }
  return fail(io_error_from_errno(errno, fmt::format("failed to {} {}",
                                                     how == Move::Rename ? "set aside" : "keep a copy of",
                                                     origin.location().string())));
}

Result<void> SetAside::plan(const std::vector<AnchoredPath>& origins) {
  if (origins.empty()) return {};
  JOV_TRY_VOID(begin());
  // The aside directories of the origins' directories are named in the record with their lines, and made once
  // the record is on the disk: one flush for them all.
  std::vector<size_t> named;
  for (const AnchoredPath& origin : origins) {
    JOV_TRY(const size_t index, aside_for(origin, &named));
    AsideDir& aside = *dirs_[index];
    const uint64_t number = aside.next++;
    record_.add(take_line(aside.id, std::to_string(number), origin, std::nullopt));
    planned_.push_back(Planned{index, number, origin.leaf});
  }
  entries_.reserve(entries_.size() + origins.size());
  JOV_TRY_VOID(record_.flush());
  std::optional<UniqueFd> anchor;
  fs::path opened;
  std::vector<size_t> unmade;
  for (size_t i = 0; i < named.size(); ++i) {
    AsideDir& aside = *dirs_[named[i]];
    auto made = [&]() -> Result<void> {
      if (!anchor || opened != aside.anchor) {
        JOV_TRY(anchor, open_anchor_dir(aside.anchor, MissingDir::Create));
        if (!anchor) return fail(io_error(fmt::format("failed to create {}", aside.anchor.string())));
        opened = aside.anchor;
      }
      return make_named(named[i], anchor->get());
    }();
    if (!made) {
      // The ones not made are named in the record only, and hold nothing: this run lets go of them.
      unmade.assign(named.begin() + static_cast<std::ptrdiff_t>(i), named.end());
      std::sort(unmade.rbegin(), unmade.rend());
      for (const size_t index : unmade) dirs_.erase(dirs_.begin() + static_cast<std::ptrdiff_t>(index));
      let_go_of_asides();
      return fail(made.error());
    }
  }
  return {};
}

SetAside::Held SetAside::last_taken() const {
  if (entries_.empty()) return Held{};
  const Taken& entry = entries_.back();
  return Held{dirs_[entry.dir]->fd.get(), entry.name};
}

void SetAside::judged(const struct stat& seen) {
  if (entries_.empty()) return;
  Taken& entry = entries_.back();
  entry.judged = true;
  entry.seen = JudgedIdentity::of(seen);
}

Result<bool> SetAside::return_or_keep(KeptWhy why, bool back) {
  if (entries_.empty()) return false;
  Taken& entry = entries_.back();
  const AsideDir& aside = *dirs_[entry.dir];
  if (back) {
    const AnchoredPath origin = origin_of(entry);
    JOV_TRY(std::optional<UniqueFd> parent, open_anchored_parent(origin, MissingDir::Absent, "put back"));
    // Never over what stands there now: a process working in that directory may have written it since the move.
    if (parent && put_back_entry(aside.fd.get(), entry.name, parent->get(), origin.leaf).how == BackHow::Back) {
      JOV_LOG_DEBUG(kLogTarget, "put back {}", origin.location().string());
      entries_.pop_back();
      return true;
    }
    // Something stands there since, or the file system can't promise not to replace it: kept instead.
  }
  // Written down before anything else happens to it: a run stopped from here keeps it.
  record_.add(fmt::format("whose {} {} {}", aside.id, entry.name, kept_word(why)));
  JOV_TRY_VOID(record_.flush());
  entry.kept = why;
  return false;
}

Result<bool> SetAside::take(const AnchoredPath& origin, std::optional<KeptWhy> kept) {
  JOV_TRY(std::optional<UniqueFd> parent, open_anchored_parent(origin, MissingDir::Absent, "set aside"));
  if (!parent) return false;
  return take(parent->get(), origin.leaf, origin, kept);
}

void SetAside::prune_on_drop(const fs::path& anchor, std::vector<std::string> dirs) {
  record_.add(fmt::format("prune {} {}", anchor_code(anchor), enc(relative_dir(dirs))));
  prune_.push_back(AnchoredDir{anchor, std::move(dirs)});
}

AnchoredPath SetAside::origin_of(const Taken& taken) const {
  const AnchoredDir& source = sources_[taken.source];
  return AnchoredPath{source.anchor, source.dirs, taken.leaf};
}

bool names_recorded_aside(std::string_view name) {
  if (!name.starts_with(kAsidePrefix)) return false;
  auto texts = all_record_texts();
  if (!texts) return true;  // can't tell: left alone
  for (const std::string& text : *texts) {
    const size_t at = text.find("\ntoken ");
    if (at == std::string::npos) continue;
    const size_t end = text.find('\n', at + 1);
    std::string_view token = std::string_view(text).substr(at + 7, end == std::string::npos ? end : end - at - 7);
    token = token.substr(0, token.find(' '));
    if (token.empty() || token == "%") continue;
    const std::string prefix = fmt::format("{}{}-", kAsidePrefix, token);
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace jov::core

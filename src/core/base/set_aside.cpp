#include "core/base/set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/run_names.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "jov_core::installer";
constexpr std::string_view kAsidePrefix = ".jov-aside-";
constexpr const char* kJournal = "journal";
constexpr std::string_view kJournalHead = "jov-aside 1";
// A journal larger than this is not one jov wrote: its directory is left alone.
constexpr size_t kMaxJournalBytes = size_t{64} << 20;

// Journal fields are written with every byte outside a plain set as %XX, so that a line holds no space or newline
// of a path.
std::string encode(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("._/-~+@:,=", c) != nullptr) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out.empty() ? "%" : out;  // a lone "%" is the empty text
}

std::optional<std::string> decode(std::string_view text) {
  if (text == "%") return std::string();
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(text[i + 1]);
    const int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string digest_or_none(const std::optional<std::string>& text) { return text ? sha256_hex(*text) : "none"; }

// The origin below the directory that holds the aside directory.
std::string relative_origin(const std::vector<std::string>& dirs, std::string_view leaf) {
  std::string out;
  for (const std::string& dir : dirs) out.append(dir).push_back('/');
  out.append(leaf);
  return out;
}

Result<void> append_line(int journal, const fs::path& shown, const std::string& line) {
  const std::string text = line + "\n";
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(journal, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno, fmt::format("failed to write {}", shown.string())));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// The directories of a relative path, without its leaf.
std::vector<std::string> directory_pieces(const std::string& relative) {
  std::vector<std::string> pieces;
  for (const auto& piece : fs::path(relative).parent_path()) pieces.push_back(piece.string());
  return pieces;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool made_as_aside(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 && st.st_uid == ::geteuid();
}

std::optional<pid_t> aside_owner(std::string_view name) { return run_dir_owner(name, kAsidePrefix); }

// Renames `from` of `from_dir` to the place `relative` below the open directory `base`, making the directories on
// the way without following links. Errors name the place.
Result<void> rename_below(int from_dir, const std::string& from, int base, const fs::path& base_path,
                          const std::string& relative) {
  const std::string leaf = fs::path(relative).filename().string();
  const std::vector<std::string> pieces = directory_pieces(relative);
  const fs::path target = base_path / relative;
  JOV_TRY(std::optional<UniqueFd> parent,
          open_dirs_nofollow(base, base_path, pieces, MissingDir::Create, "restore", target));
  if (!parent) return fail(io_error(fmt::format("failed to put back {}: its directory is gone", target.string())));
  if (::renameat(from_dir, from.c_str(), parent->get(), leaf.c_str()) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to put back {}", target.string())));
  return {};
}

}  // namespace

struct SetAside::AsideDir {
  fs::path path;         // for messages
  fs::path anchor;       // the anchor whose entries it takes; for one made beside an origin, that origin's anchor
  UniqueFd parent;
  UniqueFd fd;
  UniqueFd journal;
  std::string name;
  uint64_t next = 0;
  bool beside = false;  // made beside an origin on a file system of its own
  dev_t parent_dev = 0;
  ino_t parent_ino = 0;
  std::vector<size_t> besides;  // the aside directories made beside origins, which its journal names
};

SetAside::SetAside(const fs::path& record, const std::optional<std::string>& record_before) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(record, ec);
  record_line_ = fmt::format("{}\nrecord {}\nbefore {}", kJournalHead, encode((ec ? record : absolute).native()),
                             digest_or_none(record_before));
}

SetAside::~SetAside() = default;

Result<size_t> SetAside::make_aside(int parent, const fs::path& parent_path, const fs::path& anchor) {
  static std::atomic<uint64_t> counter{0};
  struct stat parent_st {};
  if (::fstat(parent, &parent_st) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", parent_path.string())));
  for (;;) {
    std::string name = fmt::format("{}{}-{}", kAsidePrefix, ::getpid(), counter++);
    const fs::path path = parent_path / name;
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(io_error_from_errno(errno, fmt::format("failed to create {}", path.string())));
    }
    auto made = std::make_unique<AsideDir>();
    made->path = path;
    made->anchor = anchor;
    made->name = name;
    made->parent_dev = parent_st.st_dev;
    made->parent_ino = parent_st.st_ino;
    made->parent = UniqueFd(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
    made->fd = UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made->fd)
      made->journal = UniqueFd(::openat(made->fd.get(), kJournal,
                                        O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    std::string head = record_line_;
    if (after_) head += "\nafter " + *after_;
    if (!made->parent || !made->fd || !made->journal || !append_line(made->journal.get(), path / kJournal, head)) {
      const int e = errno;
      if (made->fd) ::unlinkat(made->fd.get(), kJournal, 0);
      ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
      return fail(io_error_from_errno(e, fmt::format("failed to create {}", path.string())));
    }
    JOV_LOG_DEBUG(kLogTarget, "setting aside what the change replaces in {}", path.string());
    dirs_.push_back(std::move(made));
    return dirs_.size() - 1;
  }
}

Result<size_t> SetAside::aside_in_anchor(const fs::path& anchor) {
  for (size_t i = 0; i < dirs_.size(); ++i)
    if (!dirs_[i]->beside && dirs_[i]->anchor == anchor) return i;
  JOV_TRY(std::optional<UniqueFd> opened, open_anchor_dir(anchor, MissingDir::Create));
  if (!opened) return fail(io_error(fmt::format("failed to create {}", anchor.string())));
  return make_aside(opened->get(), anchor, anchor);
}

Result<size_t> SetAside::aside_beside(int dir, const AnchoredPath& origin) {
  struct stat st {};
  if (::fstat(dir, &st) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", origin.location().string())));
  for (size_t i = 0; i < dirs_.size(); ++i)
    if (dirs_[i]->beside && dirs_[i]->parent_dev == st.st_dev && dirs_[i]->parent_ino == st.st_ino) return i;
  JOV_TRY(const size_t owner, aside_in_anchor(origin.anchor));
  fs::path parent_path = origin.anchor;
  for (const std::string& piece : origin.dirs) parent_path /= piece;
  JOV_TRY(const size_t made, make_aside(dir, parent_path, origin.anchor));
  dirs_[made]->beside = true;
  // Named in the anchor's journal, where the next run looks, before anything moves into it.
  AsideDir& anchor_dir = *dirs_[owner];
  auto noted = append_line(anchor_dir.journal.get(), anchor_dir.path / kJournal,
                           fmt::format("beside {} {}", encode(relative_origin(origin.dirs, dirs_[made]->name)),
                                       dirs_[made]->name));
  if (!noted) {
    ::unlinkat(dirs_[made]->fd.get(), kJournal, 0);
    ::unlinkat(dir, dirs_[made]->name.c_str(), AT_REMOVEDIR);
    dirs_.pop_back();
    return std::unexpected(std::move(noted.error()));
  }
  anchor_dir.besides.push_back(made);
  return made;
}

Result<bool> SetAside::take(int dir, const std::string& leaf, const AnchoredPath& origin) {
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", origin.location().string())));
  }
  if (S_ISDIR(st.st_mode)) return false;
  JOV_TRY(std::optional<Entry> entry, move_aside(dir, leaf, origin, Move::Rename));
  if (!entry) return false;
  JOV_LOG_DEBUG(kLogTarget, "set aside {} as {}", origin.location().string(),
                (dirs_[entry->dir]->path / entry->name).string());
  entries_.push_back(std::move(*entry));
  return true;
}

Result<std::optional<SetAside::Entry>> SetAside::move_aside(int dir, const std::string& leaf,
                                                            const AnchoredPath& origin, Move how) {
  const char* line = how == Move::Rename ? "take" : "keep";
  JOV_TRY(size_t index, aside_in_anchor(origin.anchor));
  for (int attempt = 0; attempt < 2; ++attempt) {
    AsideDir& aside = *dirs_[index];
    std::string name = std::to_string(aside.next++);
    const std::string relative = aside.beside ? leaf : relative_origin(origin.dirs, leaf);
    // Written down before it moves: a kill between the two leaves a line without its entry, never an entry
    // without its origin.
    JOV_TRY_VOID(append_line(aside.journal.get(), aside.path / kJournal,
                             fmt::format("{} {} {}", line, name, encode(relative))));
    const int moved = how == Move::Rename ? ::renameat(dir, leaf.c_str(), aside.fd.get(), name.c_str())
                                          : ::linkat(dir, leaf.c_str(), aside.fd.get(), name.c_str(), 0);
    if (moved == 0) return std::optional<Entry>(Entry{origin, index, std::move(name)});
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

Result<bool> SetAside::take(const AnchoredPath& origin) {
  JOV_TRY(std::optional<UniqueFd> parent, open_anchored_parent(origin, MissingDir::Absent, "set aside"));
  if (!parent) return false;
  return take(parent->get(), origin.leaf, origin);
}

void SetAside::prune_on_drop(const fs::path& anchor, std::vector<std::string> dirs) {
  prune_.push_back(AnchoredDir{anchor, std::move(dirs)});
}

Result<void> SetAside::intend_host_uninstall(const fs::path& host_dir, std::string_view name,
                                             std::string_view reference) {
  JOV_TRY(const size_t index, aside_in_anchor(host_dir));
  AsideDir& aside = *dirs_[index];
  return append_line(aside.journal.get(), aside.path / kJournal,
                     fmt::format("uninstall {} {}", encode(name), encode(reference)));
}

Result<void> SetAside::keep_copies(const std::vector<AnchoredPath>& files) {
  for (const AnchoredPath& file : files) {
    JOV_TRY(std::optional<UniqueFd> parent, open_anchored_parent(file, MissingDir::Absent, "keep"));
    if (!parent) continue;
    JOV_TRY(std::optional<Entry> entry, move_aside(parent->get(), file.leaf, file, Move::Link));
    if (entry) kept_.push_back(std::move(*entry));
  }
  return {};
}

Result<void> SetAside::restore_kept() {
  std::optional<CoreError> first;
  for (const Entry& entry : kept_) {
    AsideDir& aside = *dirs_[entry.dir];
    auto parent = open_anchored_parent(entry.origin, MissingDir::Create, "restore");
    struct stat st {};
    if (parent && *parent && ::fstatat((*parent)->get(), entry.origin.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      if (::renameat(aside.fd.get(), entry.name.c_str(), (*parent)->get(), entry.origin.leaf.c_str()) != 0 && !first)
        first = io_error_from_errno(errno, fmt::format("failed to put back {}", entry.origin.location().string()));
      continue;
    }
    if (!parent && !first) first = parent.error();
    ::unlinkat(aside.fd.get(), entry.name.c_str(), 0);
  }
  kept_.clear();
  if (first) return fail(*first);
  return {};
}

Result<void> SetAside::commit(std::string_view record_after) {
  after_ = sha256_hex(record_after);
  for (const auto& aside : dirs_)
    JOV_TRY_VOID(append_line(aside->journal.get(), aside->path / kJournal, "after " + *after_));
  return {};
}

namespace {

// Removes an aside directory that holds only its journal. False when anything else is left in it.
bool remove_aside_dir(int parent, const std::string& name, int fd, const fs::path& shown) {
  auto listed = list_open_dir(fd, shown);
  if (!listed) return false;
  for (const ListedEntry& entry : *listed)
    if (entry.name != kJournal) return false;
  ::unlinkat(fd, kJournal, 0);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return false;
  return true;
}

}  // namespace

std::vector<CoreError> SetAside::put_back() {
  std::vector<CoreError> errors;
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    AsideDir& aside = *dirs_[entry->dir];
    const fs::path kept_at = aside.path / entry->name;
    auto parent = open_anchored_parent(entry->origin, MissingDir::Create, "restore");
    if (!parent) {
      errors.push_back(io_error(fmt::format("{}; it is kept at {}", parent.error().message(), kept_at.string())));
      continue;
    }
    if (!*parent ||
        ::renameat(aside.fd.get(), entry->name.c_str(), (*parent)->get(), entry->origin.leaf.c_str()) != 0) {
      const int e = *parent ? errno : ENOENT;
      errors.push_back(io_error(fmt::format("failed to put back {}: {}; it is kept at {}",
                                            entry->origin.location().string(), std::strerror(e),
                                            kept_at.string())));
      continue;
    }
    JOV_LOG_DEBUG(kLogTarget, "put back {}", entry->origin.location().string());
  }
  entries_.clear();
  for (const Entry& entry : kept_) ::unlinkat(dirs_[entry.dir]->fd.get(), entry.name.c_str(), 0);
  kept_.clear();
  // The directories beside origins first: the anchor's journal names them, and goes only after all of them, so
  // that the next run finds what is kept there.
  for (const bool beside : {true, false})
    for (const auto& aside : dirs_) {
      if (aside->beside != beside) continue;
      const bool besides_gone = std::ranges::all_of(aside->besides, [&](size_t i) { return !dirs_[i]->fd; });
      if (besides_gone && remove_aside_dir(aside->parent.get(), aside->name, aside->fd.get(), aside->path))
        aside->fd = UniqueFd();
    }
  dirs_.clear();
  prune_.clear();
  return errors;
}

void SetAside::drop() {
  for (const bool beside : {true, false})
    for (const auto& aside : dirs_) {
      if (aside->beside != beside) continue;
      if (auto listed = list_open_dir(aside->fd.get(), aside->path))
        for (const ListedEntry& entry : *listed)
          if (jov_number(entry.name)) ::unlinkat(aside->fd.get(), entry.name.c_str(), 0);
      if (!remove_aside_dir(aside->parent.get(), aside->name, aside->fd.get(), aside->path))
        JOV_LOG_WARN(kLogTarget, "could not remove {}", aside->path.string());
    }
  entries_.clear();
  kept_.clear();
  dirs_.clear();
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
    // As every pruning: a mount point stays silently, a directory in use with a warning.
    auto pruned = prune_empty_dir_at((*parent)->get(), as_leaf.leaf, dir.path());
    if (!pruned) errors.push_back(std::move(pruned.error()));
    else if (*pruned == PrunedDir::Removed) JOV_LOG_INFO(kLogTarget, "removed directory {}", dir.path().string());
  }
  return errors;
}

// ---------------------------------------------------------------------------------------------------------------
// What a stopped run left

namespace {

struct Journal {
  std::string record;
  std::string before;
  std::optional<std::string> after;
  struct Line {
    std::string name;
    std::string relative;
  };
  std::vector<Line> taken;
  std::vector<Line> kept;
  std::vector<Line> beside;  // relative: the directory beside an origin and its name; name: that name
  std::vector<std::pair<std::string, std::string>> uninstalls;
};

std::optional<Journal> read_journal(int dir, const fs::path& shown) {
  UniqueFd fd(::openat(dir, kJournal, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxJournalBytes)
    return std::nullopt;
  auto text = read_open_file(fd.get(), shown / kJournal);
  if (!text) return std::nullopt;
  Journal journal;
  bool head = false;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) break;  // a line cut short by a kill: never acted on
    const std::string_view line(text->data() + start, end - start);
    start = end + 1;
    if (!head) {
      if (line != kJournalHead) return std::nullopt;
      head = true;
      continue;
    }
    std::vector<std::string_view> fields;
    for (size_t at = 0; at <= line.size();) {
      size_t space = line.find(' ', at);
      if (space == std::string_view::npos) space = line.size();
      fields.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    auto field = [&](size_t i) { return i < fields.size() ? decode(fields[i]) : std::nullopt; };
    const std::string_view kind = fields[0];
    if (kind == "record" && fields.size() == 2) {
      if (auto v = field(1)) journal.record = *v;
    } else if (kind == "before" && fields.size() == 2) {
      journal.before = std::string(fields[1]);
    } else if (kind == "after" && fields.size() == 2) {
      journal.after = std::string(fields[1]);
    } else if ((kind == "take" || kind == "keep") && fields.size() == 3) {
      auto relative = field(2);
      if (!relative || !jov_number(fields[1])) return std::nullopt;
      (kind == "take" ? journal.taken : journal.kept).push_back(Journal::Line{std::string(fields[1]), *relative});
    } else if (kind == "beside" && fields.size() == 3) {
      // The aside directory's place below the directory that holds this one, and its name.
      auto relative = field(1);
      if (!relative || !aside_owner(fields[2])) return std::nullopt;
      journal.beside.push_back(Journal::Line{std::string(fields[2]), *relative});
    } else if (kind == "uninstall" && fields.size() == 3) {
      auto name = field(1);
      auto reference = field(2);
      if (!name || !reference) return std::nullopt;
      journal.uninstalls.emplace_back(std::move(*name), std::move(*reference));
    } else {
      return std::nullopt;
    }
  }
  if (!head || journal.record.empty() || journal.before.empty()) return std::nullopt;
  return journal;
}

enum class Outcome { DidNotHappen, Stands, Unknown };

Outcome outcome_of(const Journal& journal) {
  auto now = read_file_if_exists(journal.record);
  if (!now) return Outcome::Unknown;
  const std::string digest = digest_or_none(*now);
  if (journal.after && digest == *journal.after) return Outcome::Stands;
  if (digest == journal.before) return Outcome::DidNotHappen;
  return Outcome::Unknown;
}

// Opens a directory that jov made as an aside directory of a run that is gone, as it was looked at.
std::optional<UniqueFd> open_stale_aside(int parent, const std::string& name) {
  const std::optional<pid_t> pid = aside_owner(name);
  if (!pid || !process_gone(*pid)) return std::nullopt;
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !made_as_aside(st)) return std::nullopt;
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !same_file(st, opened) || !made_as_aside(opened)) return std::nullopt;
  return fd;
}

bool holds_entry(int dir, const std::string& name) {
  struct stat st {};
  return jov_number(name) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

// Settles the entries of one aside directory (in the directory `parent`, found at `parent_path`) as its change
// turned out. Gives whether every entry is settled; warnings name what stays.
bool settle_entries(int parent, const fs::path& parent_path, int fd, const fs::path& shown, const Journal& journal,
                    Outcome outcome, bool restore_kept, std::vector<std::string>& warnings) {
  bool settled = true;
  for (auto line = journal.taken.rbegin(); line != journal.taken.rend(); ++line) {
    if (!holds_entry(fd, line->name)) continue;
    const fs::path at = shown / line->name;
    const fs::path origin = parent_path / line->relative;
    if (outcome == Outcome::Stands) {
      ::unlinkat(fd, line->name.c_str(), 0);
      continue;
    }
    if (!is_confined_relative_path(line->relative)) {
      warnings.push_back(fmt::format("kept {}: the place it was set aside from ({}) is not below {}", at.string(),
                                     line->relative, parent_path.string()));
    } else if (outcome == Outcome::DidNotHappen) {
      auto put = rename_below(fd, line->name, parent, parent_path, line->relative);
      if (put) {
        JOV_LOG_INFO(kLogTarget, "put back {}, which a stopped jov run had set aside", origin.string());
        continue;
      }
      warnings.push_back(fmt::format("{}; it is kept at {}", put.error().message(), at.string()));
    } else {
      warnings.push_back(fmt::format(
          "kept {}, which a stopped jov run set aside from {}: {} has changed since, so it is not put back", at.string(),
          origin.string(), journal.record));
    }
    settled = false;
  }
  for (const Journal::Line& line : journal.kept) {
    if (!holds_entry(fd, line.name)) continue;
    if (restore_kept && outcome == Outcome::Stands && is_confined_relative_path(line.relative)) {
      const fs::path origin = parent_path / line.relative;
      struct stat st {};
      if (::lstat(origin.c_str(), &st) != 0 && errno == ENOENT &&
          rename_below(fd, line.name, parent, parent_path, line.relative))
        continue;
    }
    if (restore_kept || outcome != Outcome::Stands) ::unlinkat(fd, line.name.c_str(), 0);
    else settled = false;
  }
  return settled;
}

// Settles the aside directories beside origins that a journal names. Gives whether all of them went.
bool settle_besides(int parent, const fs::path& parent_path, const Journal& journal, Outcome outcome,
                    bool restore_kept, std::vector<std::string>& warnings) {
  bool settled = true;
  for (const Journal::Line& beside : journal.beside) {
    if (!is_confined_relative_path(beside.relative)) continue;
    const fs::path dir_path = parent_path / fs::path(beside.relative).parent_path();
    auto dir = open_dirs_nofollow(parent, parent_path, directory_pieces(beside.relative), MissingDir::Absent,
                                  "restore", dir_path);
    if (!dir || !*dir) continue;
    std::optional<UniqueFd> beside_fd = open_stale_aside((*dir)->get(), beside.name);
    if (!beside_fd) continue;
    const fs::path shown = dir_path / beside.name;
    const std::optional<Journal> own = read_journal(beside_fd->get(), shown);
    if (!own) {
      warnings.push_back(fmt::format("kept {}: a stopped jov run left it, and its journal can't be read", shown.string()));
      settled = false;
      continue;
    }
    if (!settle_entries((*dir)->get(), dir_path, beside_fd->get(), shown, *own, outcome, restore_kept, warnings) ||
        !restore_kept || !remove_aside_dir((*dir)->get(), beside.name, beside_fd->get(), shown))
      settled = false;
  }
  return settled;
}

// Settles one aside directory and those beside origins that its journal names, as its change turned out, or as
// `known` says (a host step done: the change stands). Gives whether it went.
bool recover_one(int parent, const fs::path& parent_path, const std::string& name, bool host_steps,
                 AsideRecovery& recovery, std::optional<Outcome> known = std::nullopt) {
  std::optional<UniqueFd> fd = open_stale_aside(parent, name);
  if (!fd) return false;
  const fs::path shown = parent_path / name;
  const std::optional<Journal> journal = read_journal(fd->get(), shown);
  if (!journal) {
    recovery.warnings.push_back(
        fmt::format("kept {}: a stopped jov run left it, and its journal can't be read", shown.string()));
    return false;
  }
  const Outcome outcome = known ? *known : outcome_of(*journal);
  // A step for the host written down, whose change stands: the files kept from it stay until it is done.
  const bool pending_steps = host_steps && outcome == Outcome::Stands && !journal->uninstalls.empty();
  bool settled = settle_besides(parent, parent_path, *journal, outcome, !pending_steps, recovery.warnings);
  if (!settle_entries(parent, parent_path, fd->get(), shown, *journal, outcome, !pending_steps, recovery.warnings))
    settled = false;
  if (pending_steps) {
    for (const auto& [plugin, reference] : journal->uninstalls)
      recovery.uninstalls.push_back(RecoveredHostUninstall{plugin, reference, shown});
    return false;
  }
  return settled && remove_aside_dir(parent, name, fd->get(), shown);
}

}  // namespace

Result<AsideRecovery> recover_set_aside(const fs::path& dir, bool anchor, bool host_steps) {
  AsideRecovery recovery;
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | (anchor ? 0 : O_NOFOLLOW) | O_CLOEXEC));
  if (!fd) return recovery;
  JOV_TRY(std::vector<ListedEntry> names, list_open_dir(fd.get(), dir));
  for (const ListedEntry& entry : names)
    if (aside_owner(entry.name)) recover_one(fd.get(), dir, entry.name, host_steps, recovery);
  return recovery;
}

Result<void> finish_recovered_aside(const RecoveredHostUninstall& step) {
  const fs::path parent_path = step.dir.parent_path();
  UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return fail(io_error_from_errno(errno, fmt::format("failed to open {}", parent_path.string())));
  AsideRecovery done;
  recover_one(parent.get(), parent_path, step.dir.filename().string(), false, done, Outcome::Stands);
  for (const std::string& warning : done.warnings) JOV_LOG_WARN(kLogTarget, "{}", warning);
  return {};
}

}  // namespace jov::core

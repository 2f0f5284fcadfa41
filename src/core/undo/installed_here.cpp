// The record of what jov installed in a project: read, appended to, written anew, and asked. The proof behind an
// identity is in installed_here_prove.cpp, the rules of file times in file_times.cpp.
#include "core/undo/installed_here.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/state_dir.hpp"
#include "core/base/text.hpp"
#include "core/undo/keep.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "jov_core::installed_here";
constexpr std::string_view kHead = "jov-installed 3";
// The log as it was before identities were proved after the look: the same lines, but an identity there is the one
// seen right after the write, which may stand for bytes jov did not write. Its digests are read, its identities not.
constexpr std::string_view kUnprovedHead = "jov-installed 2";
// The form before the log: one "<digest> <path>" line per file, the whole record written anew each time.
constexpr std::string_view kOldHead = "jov-installed 1";

bool known_head(std::string_view head) { return head == kHead || head == kUnprovedHead || head == kOldHead; }
constexpr std::string_view kSuffix = ".installed";
// A record larger than this is not one jov wrote: it vouches for nothing.
constexpr size_t kMaxBytes = size_t{1} << 30;
// Nor is one with a line longer than this: jov's longest is a path plus about 130 bytes.
constexpr size_t kMaxLine = 64 * 1024;
// The log is written anew, whole, once it is larger than this and more than twice what it holds.
constexpr uint64_t kCompactFloor = 64 * 1024;
// Lines held back for the next flush, at most: beyond, they are written at once. While none of them waits for its
// proof (files that went, identities already proved), they go sooner: a removal of many files holds few at a time.
constexpr size_t kHeldLimit = 8192;
constexpr size_t kHeldLimitNoProof = 1024;

std::optional<Sha256Digest> from_hex(std::string_view text) { return Sha256Digest::from_hex(text); }

// The next space-separated field of `rest`, taken off it.
std::string_view next_field(std::string_view& rest) {
  const size_t space = rest.find(' ');
  std::string_view field = rest.substr(0, space);
  rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
  return field;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// A file that stands holding `digest`; with `proved` zero, without an identity.
std::string stand_line(std::string_view key, const Sha256Digest& digest, const FileIdentity& id, int64_t proved) {
  if (proved == 0) return fmt::format("s {} 0 0 0 0 0 0 {}\n", digest.hex(), encode_record_field(key));
  return fmt::format("s {} {} {} {} {} {} {} {}\n", digest.hex(), id.device, id.inode, id.size, id.mtime_ns,
                     id.ctime_ns, proved, encode_record_field(key));
}

std::string write_line(std::string_view key, const Sha256Digest& digest) {
  return fmt::format("w {} {}\n", digest.hex(), encode_record_field(key));
}

std::string head_text(const fs::path& project) {
  return fmt::format("{}\nproject {}\n", kHead, encode_record_field(project.native()));
}

bool write_all(int fd, std::string_view text) { return core::write_all(fd, text, fs::path()).has_value(); }

// The records of projects whose directory is gone: each names its project on its second line. Such a record can
// only send the judge back to jov.lock, so it goes.
void remove_records_of_gone_projects(int dir, std::string_view own) {
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::string> gone;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == own || !name.ends_with(kSuffix)) continue;
    UniqueFd fd(::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    char buffer[8192];
    const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    std::string_view text(buffer, static_cast<size_t>(n));
    const size_t first = text.find('\n');
    if (first == std::string_view::npos) continue;
    const std::string_view head = text.substr(0, first);
    if (!known_head(head)) continue;
    text.remove_prefix(first + 1);
    const size_t second = text.find('\n');
    if (second == std::string_view::npos || !text.starts_with("project ")) continue;
    const auto project = decode_record_field(text.substr(8, second - 8));
    if (!project || project->empty() || project->front() != '/') continue;
    struct stat there {};
    if (::lstat(project->c_str(), &there) != 0 && errno == ENOENT) gone.emplace_back(name);
  }
  ::closedir(stream);
  for (const std::string& name : gone) {
    ::unlinkat(dir, name.c_str(), 0);
    JOV_LOG_DEBUG(kLogTarget, "removed the record {} of a project that is gone", name);
  }
}

struct Registry {
  // By the root's text as given, then by the project's physical path: a run asks about one project, many times.
  std::unordered_map<std::string, InstalledHere*> by_text;
  std::unordered_map<std::string, std::unique_ptr<InstalledHere>> by_project;
};

Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

}  // namespace

InstalledHere& InstalledHere::of(const fs::path& project_root) {
  Registry& known = registry();
  const std::string text = project_root.empty() ? std::string(".") : project_root.native();
  if (auto found = known.by_text.find(text); found != known.by_text.end()) return *found->second;
  std::string physical;
  if (char* real = ::realpath(text.c_str(), nullptr)) {
    physical = real;
    std::free(real);
  }
  std::unique_ptr<InstalledHere>& record = known.by_project[physical];
  if (!record) record = std::make_unique<InstalledHere>(fs::path(physical));
  known.by_text[text] = record.get();
  return *record;
}

void InstalledHere::flush_all() {
  for (auto& [path, record] : registry().by_project) record->flush();
}

void InstalledHere::forget_all() {
  registry().by_text.clear();
  registry().by_project.clear();
}

InstalledHere::InstalledHere(fs::path project) : project_(std::move(project)) {
  if (project_.empty()) return;
  Sha256 digest;
  digest.update(project_.native());
  name_ = digest.hex().substr(0, 32) + std::string(kSuffix);
}

InstalledHere::~InstalledHere() {
  if (fd_ >= 0) ::close(fd_);
}

std::string InstalledHere::key(AssetKind kind, std::string_view path) {
  std::string out(kind_install_dir_name(kind));
  out += '/';
  out += install_path_key(path);
  return out;
}

InstalledHere::Entry* InstalledHere::find(AssetKind kind, std::string_view path) {
  load();
  const auto found = files_.find(key(kind, path));
  return found == files_.end() ? nullptr : &found->second;
}

void InstalledHere::load() {
  if (loaded_) return;
  loaded_ = true;
  if (project_.empty()) return;
  auto dir = open_state_subdir("installed", false);
  if (!dir || !*dir) {
    readable_ = true;  // none yet
    return;
  }
  UniqueFd fd(::openat((*dir)->first.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    readable_ = errno == ENOENT;
    return;
  }
  // A damaged record vouches for nothing, and the run says so, once, naming it: what it no longer vouches for is
  // kept for that reason, not for an edit of the user's.
  auto found_damaged = [&] {
    damaged_ = true;
    files_.clear();
    report_keep_warning(fmt::format("the record of what jov installed here, {}, is damaged and vouches for nothing",
                                    escape_control_chars(((*dir)->second / name_).string())));
  };
  struct stat st {};
  // A record that is not the user's own, or larger than any jov writes, vouches for nothing.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  if (static_cast<uint64_t>(st.st_size) > kMaxBytes) return found_damaged();
  // Read a piece at a time, whole lines taken as they come: the record is never held whole. The head, the project
  // it is of, then the lines. A record of another project (two paths of one name) vouches for nothing; a line cut
  // short by a kill is not read.
  std::string buffer;
  size_t taken = 0;     // of the buffer, the bytes already given as lines
  size_t scanned = 0;   // of the buffer, the bytes already searched for a line's end
  bool at_end = false;  // the file was read to its end
  bool damaged = false;  // a line longer than any jov writes
  size_t whole = 0;     // the bytes up to the end of the last line read
  std::string line_text;
  auto next_line = [&]() -> std::optional<std::string_view> {
    for (;;) {
      const size_t end = buffer.find('\n', std::max(taken, scanned));
      if (end != std::string::npos && end - taken <= kMaxLine) {
        line_text.assign(buffer, taken, end - taken);
        whole += end + 1 - taken;
        taken = end + 1;
        scanned = taken;
        return std::string_view(line_text);
      }
      if (buffer.size() - taken > kMaxLine) {
        damaged = true;
        return std::nullopt;
      }
      if (at_end) return std::nullopt;  // a line without its end is not read
      buffer.erase(0, taken);
      taken = 0;
      scanned = buffer.size();
      const size_t had = buffer.size();
      buffer.resize(had + (size_t{1} << 18));
      ssize_t n;
      do n = ::read(fd.get(), buffer.data() + had, buffer.size() - had);
      while (n < 0 && errno == EINTR);
      buffer.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) at_end = true;
    }
  };
  const auto head_line = next_line();
  const std::string head(head_line.value_or(""));
  const auto project = next_line();
  if (!head_line || !known_head(head) || !project || !project->starts_with("project ")) return;
  const auto named = decode_record_field(project->substr(8));
  if (!named || *named != project_.native()) return;
  const bool old_form = head == kOldHead;
  const bool proved_form = head == kHead;
  while (const auto line = next_line()) {
    std::string_view fields = *line;
    if (old_form) {
      const auto digest = from_hex(next_field(fields));
      const auto path = decode_record_field(fields);
      if (digest && path && !path->empty()) files_[*path] = Entry{.digests = {*digest}};
      continue;
    }
    const std::string_view tag = next_field(fields);
    if (tag == "-") {
      if (const auto path = decode_record_field(fields)) files_.erase(*path);
      continue;
    }
    const auto digest = from_hex(next_field(fields));
    if (!digest) continue;
    if (tag == "w") {
      const auto path = decode_record_field(fields);
      if (!path || path->empty()) continue;
      std::vector<Sha256Digest>& digests = files_[*path].digests;
      if (std::find(digests.begin(), digests.end(), *digest) == digests.end()) digests.push_back(*digest);
      continue;
    }
    if (tag != "s") continue;
    FileIdentity id;
    int64_t written = 0;
    if (!parse_number(next_field(fields), id.device) || !parse_number(next_field(fields), id.inode) ||
        !parse_number(next_field(fields), id.size) || !parse_number(next_field(fields), id.mtime_ns) ||
        !parse_number(next_field(fields), id.ctime_ns) || !parse_number(next_field(fields), written))
      continue;
    const auto path = decode_record_field(fields);
    if (!path || path->empty()) continue;
    if (proved_form) files_[*path] = Entry{.digests = {*digest}, .identity = id, .proved_ns = written};
    else files_[*path] = Entry{.digests = {*digest}};
  }
  if (damaged) return found_damaged();
  readable_ = true;
  // A record of an older form is written anew in this one at its first change, so that no line of today's form
  // follows the older head; a cut-short line is cut off then.
  rewrite_ = !proved_form;
  log_bytes_ = rewrite_ ? 0 : whole;
}

bool InstalledHere::open_log() {
  if (fd_ >= 0) return true;
  if (project_.empty()) return false;
  auto failed = [&](const std::string& why) {
    // The install goes on: a file the record does not name is judged by jov.lock alone.
    JOV_LOG_WARN(kLogTarget, "could not write jov's record of what it installed in {}: {}", project_.string(), why);
    return false;
  };
  auto dir = open_state_subdir("installed", true);
  if (!dir || !*dir) {
    // No state directory (no home, say): what needs one says so itself; the record is only left unwritten.
    JOV_LOG_DEBUG(kLogTarget, "no record of what jov installed in {}: {}", project_.string(),
                  dir ? std::string("no state directory") : dir.error().message());
    return false;
  }
  static bool swept = false;
  if (!swept) {
    swept = true;
    remove_records_of_gone_projects((*dir)->first.get(), name_);
  }
  UniqueFd fd(::openat((*dir)->first.get(), name_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return failed(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return failed("not a regular file");
  if (rewrite_) {
    // A record of an older form is left as it is until its new form has replaced it by a rename.
  } else if (!readable_ || log_bytes_ == 0) {
    // A record that is new, of another form or not this project's starts anew.
    std::string text = head_text(project_);
    if (::ftruncate(fd.get(), 0) != 0 || !write_all(fd.get(), text)) return failed(std::strerror(errno));
    log_bytes_ = text.size();
    readable_ = true;
  } else if (static_cast<uint64_t>(st.st_size) != log_bytes_) {
    // What a kill cut short is cut off, so that the next line starts a line of its own.
    if (::ftruncate(fd.get(), static_cast<off_t>(log_bytes_)) != 0) return failed(std::strerror(errno));
  }
  if (::lseek(fd.get(), 0, SEEK_END) < 0) return failed(std::strerror(errno));
  fd_ = fd.release();
  return true;
}

std::string InstalledHere::held_lines() {
  std::string lines;
  for (const HeldStand& held : held_stands_) {
    if (held.gone) {
      lines += "- ";
      lines += encode_record_field(held.key);
      lines += '\n';
    } else {
      lines += stand_line(held.key, held.digest, held.identity, held.proved_ns);
    }
  }
  held_stands_.clear();
  return lines;
}

void InstalledHere::append(std::string_view text, bool durable) {
  // What was held back comes first, in the order it was met: the log is read in order.
  prove_held();
  std::string lines = held_lines();
  lines += text;
  if (lines.empty() || !open_log()) return;
  if (rewrite_) {
    // A record of an older form is written anew in this one, whole, with what these lines say; until that rename
    // stands, nothing is appended to it.
    if (!compact()) {
      ::close(fd_);
      fd_ = -1;
      JOV_LOG_WARN(kLogTarget, "could not write jov's record of what it installed in {}: {}", project_.string(),
                   std::strerror(errno));
      return;
    }
    rewrite_ = false;
    return;
  }
  if (!write_all(fd_, lines)) {
    JOV_LOG_WARN(kLogTarget, "could not write jov's record of what it installed in {}: {}", project_.string(),
                 std::strerror(errno));
    ::ftruncate(fd_, static_cast<off_t>(log_bytes_));
    return;
  }
  log_bytes_ += lines.size();
  // On the disk before the first file it names is written.
  if (durable && ::fdatasync(fd_) != 0)
    JOV_LOG_WARN(kLogTarget, "could not write jov's record of what it installed in {}: {}", project_.string(),
                 std::strerror(errno));
}

size_t InstalledHere::live_bytes() const {
  size_t bytes = 0;
  for (const auto& [path, entry] : files_) {
    const size_t lines = (entry.has_identity() ? 1 : entry.digests.size()) + entry.announced.size();
    bytes += lines * (path.size() + 72) + (entry.has_identity() ? 80 : 0);
  }
  return bytes;
}

bool InstalledHere::compact() {
  if (project_.empty() || fd_ < 0) return false;
  auto dir = open_state_subdir("installed", true);
  if (!dir || !*dir) return false;
  const int dirfd = (*dir)->first.get();
  if (files_.empty()) {
    // Nothing is left to vouch for: the record goes.
    if (::unlinkat(dirfd, name_.c_str(), 0) == 0 || errno == ENOENT) {
      ::close(fd_);
      fd_ = -1;
      log_bytes_ = 0;
      return true;
    }
    return false;
  }
  std::string text = head_text(project_);
  text.reserve(live_bytes() + text.size());
  // Every digest a path may hold stays: the one its identity proved as its `s` line, any other (a killed run's
  // announcement after it) as a `w` line after that.
  for (const auto& [path, entry] : files_) {
    auto rest = entry.digests.begin();
    if (entry.has_identity() && rest != entry.digests.end())
      text += stand_line(path, *rest++, entry.identity, entry.proved_ns);
    for (; rest != entry.digests.end(); ++rest) text += write_line(path, *rest);
    for (const Sha256Digest& digest : entry.announced) text += write_line(path, digest);
  }
  const std::string temporary = name_ + ".new";
  UniqueFd fd(::openat(dirfd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  if (!write_all(fd.get(), text) || ::fdatasync(fd.get()) != 0 ||
      ::renameat(dirfd, temporary.c_str(), dirfd, name_.c_str()) != 0) {
    const int failed = errno;
    ::unlinkat(dirfd, temporary.c_str(), 0);
    errno = failed;
    return false;
  }
  ::close(fd_);
  fd_ = fd.release();
  log_bytes_ = text.size();
  return true;
}

void InstalledHere::write_held() { append({}, false); }

size_t InstalledHere::held_limit() const { return held_to_prove_ == 0 ? kHeldLimitNoProof : kHeldLimit; }

void InstalledHere::flush() {
  if (!loaded_) return;
  write_held();
  if (fd_ < 0) return;
  if (files_.empty() || (log_bytes_ > kCompactFloor && log_bytes_ > 2 * live_bytes())) compact();
}

// The questions are about what jov wrote: what the run is about to write answers none until it stands, and what it
// replaced was jov's all the same.
bool InstalledHere::wrote(AssetKind kind, std::string_view path, const Sha256Digest& digest) {
  const Entry* entry = find(kind, path);
  return entry != nullptr && std::find(entry->digests.begin(), entry->digests.end(), digest) != entry->digests.end();
}

bool InstalledHere::wrote(AssetKind kind, std::string_view path, std::string_view digest_hex) {
  const auto digest = from_hex(digest_hex);
  return digest && wrote(kind, path, *digest);
}

bool InstalledHere::names(AssetKind kind, std::string_view path) {
  const Entry* entry = find(kind, path);
  return entry != nullptr && !entry->digests.empty();
}

std::optional<Sha256Digest> InstalledHere::known(AssetKind kind, std::string_view path, const struct stat& st) {
  const Entry* entry = find(kind, path);
  if (entry == nullptr || !entry->has_identity() || entry->digests.empty() ||
      !S_ISREG(st.st_mode) || entry->identity != FileIdentity::of(st))
    return std::nullopt;
  // An identity within a step of its proof, or on a file system where none is trusted, answers nothing.
  if (racily_clean(st, entry->proved_ns, time_source(key(kind, path), st))) return std::nullopt;
  return entry->digests.front();
}

bool InstalledHere::announce(std::string entry_key, const Sha256Digest& digest, std::string& lines) {
  Entry& entry = files_[entry_key];
  // Already held there, or already on its way: nothing to add.
  if (std::find(entry.digests.begin(), entry.digests.end(), digest) != entry.digests.end() ||
      std::find(entry.announced.begin(), entry.announced.end(), digest) != entry.announced.end())
    return false;
  entry.announced.push_back(digest);
  lines += write_line(entry_key, digest);
  return true;
}

void InstalledHere::writing(AssetKind kind, const std::vector<std::pair<std::string, std::string>>& files) {
  load();
  if (project_.empty()) return;
  std::string lines;
  for (auto& [entry_key, digest] : std::exchange(expected_, {})) announce(std::move(entry_key), digest, lines);
  for (const auto& [path, hex] : files)
    if (const auto digest = from_hex(hex)) announce(key(kind, path), *digest, lines);
  if (!lines.empty()) append(lines, true);
}

void InstalledHere::will_write(const std::vector<const LockfileRecord*>& records) {
  load();
  if (project_.empty()) return;
  expected_.clear();
  for (const LockfileRecord* record : records) {
    if (record->scope != Scope::Local || record->ownership == AssetOwnership::User) continue;
    for (const LockfileFileEntry& file : record->files) {
      const auto digest = file.sha256 ? from_hex(*file.sha256) : std::nullopt;
      if (!digest) continue;
      std::string entry_key = key(record->kind, file.path.generic_string());
      // What the record holds there already needs no line.
      if (const auto found = files_.find(entry_key);
          found != files_.end() &&
          std::find(found->second.digests.begin(), found->second.digests.end(), *digest) != found->second.digests.end())
        continue;
      expected_.emplace_back(std::move(entry_key), *digest);
    }
  }
}

void InstalledHere::stands(AssetKind kind, std::string_view path, const Sha256Digest& digest) {
  load();
  if (project_.empty()) return;
  std::string entry_key = key(kind, path);
  Entry& entry = files_[entry_key];
  entry.stood_now = true;
  entry.announced.clear();
  entry.digests.assign(1, digest);
  entry.proved_ns = 0;  // no identity until it is proved
  held_stands_.push_back(HeldStand{.key = std::move(entry_key), .digest = digest, .to_prove = true});
  ++held_to_prove_;
  if (held_stands_.size() >= kHeldLimit) write_held();
}

void InstalledHere::found_holding(AssetKind kind, std::string_view path, const Sha256Digest& digest,
                                  const struct stat& st, int64_t looked_ns) {
  load();
  if (project_.empty() || !S_ISREG(st.st_mode)) return;
  std::string entry_key = key(kind, path);
  if (racily_clean(st, looked_ns, time_source(entry_key, st))) return;
  Entry& entry = files_[entry_key];
  const FileIdentity id = FileIdentity::of(st);
  entry.stood_now = true;
  entry.announced.clear();
  if (entry.has_identity() && entry.identity == id && entry.digests.size() == 1 && entry.digests.front() == digest)
    return;  // recorded as it stands
  entry.digests.assign(1, digest);
  entry.identity = id;
  entry.proved_ns = looked_ns;
  held_stands_.push_back(HeldStand{.key = std::move(entry_key), .digest = digest, .identity = id, .proved_ns = looked_ns});
  if (held_stands_.size() >= held_limit()) write_held();
}

void InstalledHere::gone_below_tarnel(std::string_view path, bool taken_back) {
  load();
  const std::string entry_key = install_path_key(path);
  const auto found = files_.find(entry_key);
  if (found == files_.end() || (found->second.stood_now && !taken_back)) return;
  files_.erase(found);
  held_stands_.push_back(HeldStand{.key = entry_key, .digest = {}, .identity = {}, .gone = true});
  if (held_stands_.size() >= held_limit()) write_held();
}

void InstalledHere::gone(AssetKind kind, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) gone_below_tarnel(key(kind, path));
}

}  // namespace jov::core

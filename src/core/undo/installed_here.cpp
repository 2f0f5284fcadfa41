#include "core/undo/installed_here.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/base/state_dir.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "jov_core::installed_here";
constexpr std::string_view kHead = "jov-installed 1";
constexpr std::string_view kSuffix = ".installed";
// A record larger than this is not one jov wrote: it vouches for nothing.
constexpr size_t kMaxBytes = size_t{1} << 30;

// An install path as the disk sees it: its pieces between "/" and "\\", empty and "." pieces left out.
void append_path_key(std::string& out, std::string_view path) {
  size_t start = 0;
  bool first = true;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    const std::string_view piece = path.substr(start, i - start);
    start = i + 1;
    if (piece.empty() || piece == ".") continue;
    if (!first) out += '/';
    out += piece;
    first = false;
  }
}

bool is_hex_digest(std::string_view text) {
  return text.size() == Sha256Digest::kHexSize && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The 32 bytes of a digest in its 64 lower-case hexadecimal digits; none for any other text.
std::optional<Sha256Digest> from_hex(std::string_view text) {
  if (!is_hex_digest(text)) return std::nullopt;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Sha256Digest out;
  for (size_t i = 0; i < out.bytes.size(); ++i)
    out.bytes[i] = static_cast<unsigned char>(nibble(text[2 * i]) * 16 + nibble(text[2 * i + 1]));
  return out;
}

}  // namespace

InstalledHere& InstalledHere::of(const fs::path& project_root) {
  // A run acts on one project (the working directory): the records are few, and found by the root's text.
  static std::unordered_map<std::string, std::unique_ptr<InstalledHere>> records;
  std::unique_ptr<InstalledHere>& record = records[project_root.native()];
  if (!record) record = std::make_unique<InstalledHere>(project_root);
  return *record;
}

std::string InstalledHere::key(AssetKind kind, std::string_view path) {
  std::string out(kind_install_dir_name(kind));
  out += '/';
  append_path_key(out, path);
  return out;
}

void InstalledHere::reset() {
  loaded_ = false;
  files_.clear();
  project_.clear();
  name_.clear();
}

void InstalledHere::load() {
  if (loaded_) return;
  loaded_ = true;
  {
    char* real = ::realpath(root_.empty() ? "." : root_.c_str(), nullptr);
    if (real == nullptr) return;
    project_ = real;
    std::free(real);
  }
  {
    Sha256 digest;
    digest.update(project_.native());
    name_ = digest.hex().substr(0, 32) + std::string(kSuffix);
  }
  auto dir = open_state_subdir("installed", false);
  if (!dir || !*dir) return;
  UniqueFd fd(::openat((*dir)->first.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxBytes) return;
  auto text = read_open_file(fd.get(), (*dir)->second / name_);
  if (!text) return;
  // The head, the project it is of, then one line per file: "<digest> <path>". A record of another project (two
  // paths of one name) or one cut short vouches for nothing it does not plainly say.
  std::string_view rest = *text;
  auto next_line = [&]() -> std::optional<std::string_view> {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a line without its end is not read
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
  };
  const auto head = next_line();
  const auto project = next_line();
  if (!head || *head != kHead || !project || !project->starts_with("project ")) return;
  const auto named = decode_record_field(project->substr(8));
  if (!named || *named != project_.native()) return;
  while (const auto line = next_line()) {
    const size_t space = line->find(' ');
    if (space == std::string_view::npos) continue;
    const auto digest = from_hex(line->substr(0, space));
    const auto path = decode_record_field(line->substr(space + 1));
    if (!digest || !path || path->empty()) continue;
    files_[*path] = Entry{*digest, *digest, true, true};
  }
}

void InstalledHere::save() {
  if (project_.empty()) return;
  std::string text;
  text.reserve(files_.size() * 100 + 256);
  text += kHead;
  text += '\n';
  text += fmt::format("project {}\n", encode_record_field(project_.native()));
  for (const auto& [path, entry] : files_) {
    if (!entry.now) continue;
    text += entry.digest.hex();
    text += ' ';
    text += encode_record_field(path);
    text += '\n';
  }
  auto failed = [&](const std::string& why) {
    // The install goes on: a file the record does not name is judged by jov.lock alone.
    JOV_LOG_WARN(kLogTarget, "could not write jov's record of what it installed in {}: {}", project_.string(), why);
  };
  auto dir = open_state_subdir("installed", true);
  if (!dir) return failed(dir.error().message());
  if (!*dir) return failed("no state directory");
  // Written in place: a write cut short by a kill leaves a record that names fewer files (a line without its end is
  // not read), which only sends the judge back to jov.lock, the safe side; and no rename of it crosses the renames
  // of the change itself.
  UniqueFd fd(::openat((*dir)->first.get(), name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return failed(std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  // On the disk before the first file it names is written.
  if (::fdatasync(fd.get()) != 0) return failed(std::strerror(errno));
}

// The questions are about what jov had written before this run: what the run is about to write is not yet on the
// disk, and what it replaced was jov's all the same.
bool InstalledHere::wrote(AssetKind kind, std::string_view path, std::string_view digest_hex) {
  load();
  const auto found = files_.find(key(kind, path));
  const auto digest = from_hex(digest_hex);
  return found != files_.end() && found->second.before_run && digest && found->second.before == *digest;
}

bool InstalledHere::names(AssetKind kind, std::string_view path) {
  load();
  const auto found = files_.find(key(kind, path));
  return found != files_.end() && found->second.before_run;
}

void InstalledHere::writing(AssetKind kind, const std::vector<std::pair<std::string, std::string>>& files) {
  load();
  bool changed = false;
  for (const auto& [path, hex] : files) {
    const auto digest = from_hex(hex);
    if (!digest) continue;
    Entry& entry = files_[key(kind, path)];
    if (entry.now && entry.digest == *digest) continue;
    entry.digest = *digest;
    entry.now = true;
    changed = true;
  }
  if (changed) save();
}

void InstalledHere::wrote_now(AssetKind kind, std::string_view path, std::string_view digest_hex) {
  writing(kind, {{std::string(path), std::string(digest_hex)}});
}

void InstalledHere::gone(AssetKind kind, const std::vector<std::string>& paths) {
  load();
  bool changed = false;
  for (const std::string& path : paths) {
    const auto found = files_.find(key(kind, path));
    if (found == files_.end() || !found->second.now) continue;
    found->second.now = false;
    changed = true;
  }
  if (changed) save();
}

}  // namespace jov::core

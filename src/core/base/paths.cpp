/*
 * Resolves the home, configuration and temporary directories from the environment and the account
 * database, and turns relative path texts into joined or keyed forms. home_dir feeds
 * host_config_dir and home_is_missing. When there is no home, host_config_dir falls back to
 * private_fallback_dir under temp_dir, which uses ensure_private_dir to create or vet each
 * candidate. The path-text helpers split on both '/' and '\' and share no state.
 */
#include "core/base/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace jov::core {

namespace {
// An empty value counts as unset, so no caller builds a path from "".
const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}
}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = env_nonempty("HOME")) return std::filesystem::path(h);
  if (const char* h = env_nonempty("USERPROFILE")) return std::filesystem::path(h);
  // sysconf returns -1 when the system sets no limit; the buffer then gets 16384 bytes.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // getpwuid_r can return 0 with result left null when the uid has no entry, so both are checked.
  // An empty pw_dir counts as no home.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr && result->pw_dir &&
      *result->pw_dir)
    return std::filesystem::path(result->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_base_dir(const char* variable) {
  const char* v = env_nonempty(variable);
  if (v == nullptr) return std::nullopt;
  std::filesystem::path dir(v);
  if (!dir.is_absolute()) return std::nullopt;
  return dir;
}

void drop_relative_xdg_dirs() {
  for (const char* variable : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(variable);
    // An empty value is not absolute either, so it is unset too, unlike in xdg_base_dir, which
    // only ignores it.
    if (v != nullptr && !std::filesystem::path(v).is_absolute()) ::unsetenv(variable);
  }
}

std::filesystem::path temp_dir() {
  if (const char* t = std::getenv("TMPDIR")) return std::filesystem::path(t);
  return "/tmp";
}

// Fallback directories under the shared temporary directory are private: created 0700, and refused when they
// are symbolic links or belong to another user.
Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat rather than stat, so a symbolic link at dir is reported as a link instead of being
  // followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", dir.string())));
    // EEXIST is tolerated so that a directory another process made meanwhile still goes through
    // the checks below. The second lstat reads what is really there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(io_error_from_errno(errno, fmt::format("failed to create {}", dir.string())));
    if (::lstat(dir.c_str(), &st) != 0)
      return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", dir.string())));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
    return fail(io_error(fmt::format("refusing to use {}: it is not a plain directory", dir.string())));
  // Compared with the effective uid, the owner that mkdir gives a new directory.
  if (st.st_uid != ::geteuid())
    return fail(io_error(fmt::format("refusing to use {}: it belongs to another user", dir.string())));
  return {};
}

Result<std::filesystem::path> private_fallback_dir(const std::filesystem::path& base, std::string_view name) {
  std::filesystem::path dir = base / std::string(name);
  // Only success matters here; the first refusal is dropped. Example: with base /tmp, name
  // ".vestrel" and euid 1000, another user's /tmp/.vestrel leads to /tmp/.vestrel-1000.
  if (ensure_private_dir(dir)) return dir;
  std::filesystem::path own = base / fmt::format("{}-{}", name, ::geteuid());
  JOV_TRY_VOID(ensure_private_dir(own));
  return own;
}

Result<std::filesystem::path> host_config_dir() {
  // The home path is returned as is; nothing is created or checked here.
  if (auto home = home_dir()) return *home / ".vestrel";
  return private_fallback_dir(temp_dir(), ".vestrel");
}

bool home_is_missing() {
  const std::optional<std::filesystem::path> home = home_dir();
  // Having no home at all does not count as missing: host_config_dir then takes the temporary
  // fallback.
  if (!home) return false;
  struct stat st {};
  // Any stat failure other than ENOENT or ENOTDIR, such as EACCES, counts as present.
  return ::stat(home->c_str(), &st) == 0 ? !S_ISDIR(st.st_mode) : errno == ENOENT || errno == ENOTDIR;
}

Result<void> check_home_for_host_dir(std::string_view what) {
  if (!home_is_missing()) return {};
  // home_is_missing is true only when home_dir gave a path, so the optional holds one here.
  const std::string shown = home_dir()->string();
  return fail(err::InvalidConfig{
      "HOME", fmt::format("the home directory {} is not there, and jov never makes it; {} goes in {}/.vestrel: set HOME "
                          "to an existing directory",
                          shown, what, shown)});
}

std::filesystem::path join_portable_path(const std::filesystem::path& base, std::string_view relative) {
  // The text that appending each piece with `/=` gives, built once: a separator goes before a piece unless the
  // text is empty or already ends with one.
  std::string out = base.native();
  out.reserve(out.size() + relative.size() + 1);
  size_t start = 0;
  // The loop runs to i == size so that the last piece is appended. Example: base "a" and relative
  // "b//c\d" give "a/b/c/d"; the empty piece is skipped by i > start.
  for (size_t i = 0; i <= relative.size(); ++i) {
    if (i < relative.size() && relative[i] != '/' && relative[i] != '\\') continue;
    if (i > start) {
      if (!out.empty() && out.back() != '/') out += '/';
      out.append(relative.substr(start, i - start));
    }
    start = i + 1;
  }
  return std::filesystem::path(std::move(out));
}

std::string to_portable_path_string(const std::filesystem::path& path) {
  std::string text = lossy_utf8(path.native());
  if (text.size() > 3 && text.starts_with("\\\\?\\")) text.erase(0, 4);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

std::vector<std::string_view> install_path_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    const std::string_view piece = path.substr(start, i - start);
    start = i + 1;
    // Example: "./a//b\." gives the pieces "a" and "b".
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
  }
  return pieces;
}

std::string install_path_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  for (const std::string_view piece : install_path_pieces(path)) {
    if (!key.empty()) key += '/';
    key += piece;
  }
  // "a\b" and "./a/b/" both give the key "a/b".
  return key;
}

bool is_confined_relative_path(std::string_view relative) {
  if (relative.empty()) return false;
  if (relative.front() == '/' || relative.front() == '\\') return false;
  // A Windows drive prefix is absolute too.
  if (relative.size() >= 2 && relative[1] == ':') return false;
  size_t start = 0;
  for (size_t i = 0; i <= relative.size(); ++i) {
    if (i == relative.size() || relative[i] == '/' || relative[i] == '\\') {
      // Only an exact ".." piece is refused; "...", "a..b" and "." pass.
      if (relative.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

bool is_single_path_component(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; without it the search set would end at the
  // NUL.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace jov::core

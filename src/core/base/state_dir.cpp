#include "core/base/state_dir.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/base/paths.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTokenBytes = 16;

// Enters (or, with `create`, makes) `name` below `parent` without following a link. With `own`, only a directory of
// this user's with no access for others is taken.
Result<std::optional<UniqueFd>> enter(int parent, const fs::path& path, const std::string& name, bool create,
                                      bool own) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT && create && attempt == 0) {
        if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
          return fail(io_error_from_errno(errno, fmt::format("failed to create {}", path.string())));
        // The new directory's name on the disk before anything named in it counts.
        ::fsync(parent);
        continue;
      }
      if (errno == ENOENT) return std::optional<UniqueFd>();
      if (errno == ELOOP || errno == ENOTDIR)
        return fail(io_error(fmt::format("refusing to use {}: it is not a plain directory", path.string())));
      return fail(io_error_from_errno(errno, fmt::format("failed to open {}", path.string())));
    }
    if (own) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0)
        return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", path.string())));
      if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return fail(io_error(fmt::format(
            "refusing to use {}: it is not this user's own directory closed to others (mode 0700)", path.string())));
    }
    return std::optional<UniqueFd>(std::move(fd));
  }
  return fail(io_error(fmt::format("failed to create {}", path.string())));
}

}  // namespace

Result<void> random_bytes(std::span<unsigned char> out, std::string_view what) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno, fmt::format("failed to name {}", what)));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> random_token() {
  unsigned char bytes[kTokenBytes];
  JOV_TRY_VOID(random_bytes(bytes, "a run record"));
  std::string out;
  for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

Result<std::optional<std::pair<UniqueFd, fs::path>>> open_state_subdir(std::string_view name, bool create) {
  using Out = std::optional<std::pair<UniqueFd, fs::path>>;
  fs::path base;
  if (auto xdg = xdg_base_dir("XDG_STATE_HOME")) {
    base = *xdg;
  } else if (auto home = home_dir()) {
    // ~/.local and ~/.local/state are the user's own, and may be links the user made (a dotfile manager, a bigger
    // disk): they are followed as $XDG_STATE_HOME is. The home directory itself is never made.
    struct stat st {};
    if (::stat(home->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (!create) return Out();
      return fail(err::InvalidConfig{
          "HOME", fmt::format("the home directory {} is not there, and jov never makes it; the records of jov's changes "
                              "go in {}/.local/state/jov: set XDG_STATE_HOME to a directory of yours (jov makes it "
                              "when it is missing), or HOME to an existing directory",
                              home->string(), home->string())});
    }
    base = *home / ".local" / "state";
  } else {
    if (!create) return Out();
    return fail(err::InvalidConfig{"HOME", "no home directory is known, and the records of jov's changes go below it: "
                                           "set XDG_STATE_HOME to a directory of yours (jov makes it when it is "
                                           "missing), or HOME to an existing directory"});
  }
  // The base directory is the user's choice, and is followed; below it nothing is.
  JOV_TRY(std::optional<UniqueFd> dir, open_anchor_dir(base, create ? MissingDir::Create : MissingDir::Absent));
  if (!dir) return Out();
  fs::path path = base;
  for (const std::string& piece : {std::string("jov"), std::string(name)}) {
    path /= piece;
    // jov's own directory and what it keeps there: the user's own, closed to others, never entered through a link.
    JOV_TRY(std::optional<UniqueFd> next, enter(dir->get(), path, piece, create, true));
    if (!next) return Out();
    dir = std::move(next);
  }
  return Out(std::pair<UniqueFd, fs::path>(std::move(*dir), path));
}

std::optional<fs::path> state_dir_path() {
  if (auto xdg = xdg_base_dir("XDG_STATE_HOME")) return *xdg / "jov";
  if (auto home = home_dir()) return *home / ".local" / "state" / "jov";
  return std::nullopt;
}

std::string encode_record_field(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("._/-~+@:,=", c) != nullptr) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out.empty() ? "%" : out;
}

std::optional<std::string> decode_record_field(std::string_view text) {
  if (text == "%") return std::string();
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex(text[i + 1]);
    const int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace jov::core

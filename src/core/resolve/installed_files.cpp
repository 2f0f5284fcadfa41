#include "core/resolve/installed_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <string_view>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "core/host/installer.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

InstalledFileLook look_of(const AnchoredRead& read) {
  switch (read.state) {
    case AnchoredRead::State::Opened:
      return {InstalledFileLook::State::Present, {}};
    case AnchoredRead::State::Missing:
      return {InstalledFileLook::State::Missing, {}};
    case AnchoredRead::State::Refused:
      break;
  }
  return {InstalledFileLook::State::Refused, read.reason};
}

}  // namespace

Result<RecordedBinary> look_at_recorded_binary(const fs::path& path) {
  RecordedBinary out;
  // What can't even be looked at counts as not there.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  JOV_TRY(AnchoredRead binary, open_regular_file(path));
  out.look = look_of(binary);
  if (binary.state != AnchoredRead::State::Opened) return out;
  FileHasher hasher;
  JOV_TRY(FileHash hash, hasher.hash_fd(binary.fd.get(), path));
  out.digest = hash.digest.prefixed();
  return out;
}

namespace {

// The pieces of a recorded path (relative and free of `..`: the lockfile reader refuses others), as views into it.
void recorded_pieces(std::string_view path, std::vector<std::string_view>& pieces) {
  pieces.clear();
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string_view piece = path.substr(start, i - start);
      if (!piece.empty() && piece != ".") pieces.push_back(piece);
      start = i + 1;
    }
  }
}

// A hash text without its "sha256:" prefix.
std::string_view bare_digest(std::string_view text) {
  return text.starts_with(Sha256Digest::kPrefix) ? text.substr(Sha256Digest::kPrefix.size()) : text;
}

// Opens a recorded file in its open directory for reading, without following a link and without blocking, and
// looks at what it is on the open descriptor: a regular file is Opened, a link or anything else Refused, nothing
// Missing.
Result<AnchoredRead> open_recorded_file(int dir, std::string_view leaf, const fs::path& shown) {
  AnchoredRead out;
  auto refuse = [&](std::string_view what) {
    out.state = AnchoredRead::State::Refused;
    out.reason = fmt::format("{} {}", shown.string(), what);
    out.fd = UniqueFd();
    return std::move(out);
  };
  const std::string name(leaf);
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return out;
    if (e == ELOOP) return refuse("is a symbolic link");
    // Some kinds of file can't be opened at all (a socket): they are refused like any other file that is not regular.
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
      return refuse(S_ISLNK(st.st_mode) ? "is a symbolic link" : "is not a regular file");
    return fail(io_error_from_errno(e, fmt::format("failed to open {}", shown.string())));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to read metadata of {}", shown.string())));
  if (!S_ISREG(st.st_mode)) return refuse("is not a regular file");
  out.state = AnchoredRead::State::Opened;
  out.fd = std::move(fd);
  return out;
}

}  // namespace

ExpectedFileHash expected_file_row(const LockfileRecord& record, size_t i, const fs::path& install_dir) {
  // The same rule as expected_file_hashes, for one file.
  ExpectedFileHash row;
  row.file = record.files[i];
  row.full_path = install_dir / row.file.path;
  if (row.file.sha256) {
    row.digest = std::string(bare_digest(*row.file.sha256));
    row.hash_text = fmt::format("{}{}", Sha256Digest::kPrefix, *row.digest);
  } else if (const std::string* value = record.file_hashes.get(row.file.path.string())) {
    row.hash_text = *value;
    row.digest = std::string(bare_digest(*value));
  }
  return row;
}

Result<InstalledFilesCheck> check_installed_files(const LockfileRecord& record, const fs::path& project_root) {
  InstalledFilesCheck out;
  JOV_TRY(AnchoredDir anchor, asset_target_anchor(record.kind, record.scope, project_root));
  JOV_TRY(out.install_dir, asset_target_dir(record.kind, record.scope, project_root));
  const std::vector<LockfileFileEntry>& files = record.files;
  if (files.empty()) return out;

  // The install directory itself, then each file's directory below it, entered once for all of its files.
  JOV_TRY(AnchoredRead base, open_anchored_dir_nofollow(anchor.anchor, anchor.dirs));
  std::optional<DirCursor> cursor;
  if (base.state == AnchoredRead::State::Opened) cursor.emplace(base.fd.get(), out.install_dir, MissingDir::Absent);

  // One hasher and one buffer for every file; the digests are kept as raw bytes.
  FileHasher hasher;
  std::vector<Sha256Digest> digests(files.size());
  std::vector<std::string_view> pieces;
  for (size_t i = 0; i < files.size(); ++i) {
    const fs::path full_path = out.install_dir / files[i].path;
    AnchoredRead read;
    recorded_pieces(files[i].path.native(), pieces);
    if (!cursor) {
      read.state = base.state;
      read.reason = base.reason;
    } else if (pieces.empty()) {
      read.state = AnchoredRead::State::Refused;
      read.reason = fmt::format("{} is not a regular file", full_path.string());
    } else {
      const std::string_view leaf = pieces.back();
      pieces.pop_back();
      JOV_TRY(DirCursor::Step dir, cursor->enter(pieces, "read", full_path));
      read.state = dir.state;
      read.reason = std::move(dir.reason);
      if (dir.state == AnchoredRead::State::Opened) {
        JOV_TRY(read, open_recorded_file(dir.fd, leaf, full_path));
      }
    }
    if (read.state != AnchoredRead::State::Opened) {
      out.unreachable.emplace(i, look_of(read));
      return out;
    }
    JOV_TRY(FileHash hash, hasher.hash_fd(read.fd.get(), full_path));
    digests[i] = hash.digest;
  }

  // Every file's expected digest, its own or a legacy one; the per-file comparison needs all of them.
  std::vector<std::string_view> expected(files.size());
  bool all_expected = true;
  for (size_t i = 0; i < files.size() && all_expected; ++i) {
    if (files[i].sha256) {
      expected[i] = bare_digest(*files[i].sha256);
    } else if (const std::string* value = record.file_hashes.get(files[i].path.string())) {
      expected[i] = bare_digest(*value);
    } else {
      all_expected = false;
    }
  }
  if (all_expected) {
    for (size_t i = 0; i < files.size(); ++i) {
      const auto text = digests[i].prefixed_chars();
      const std::string_view hex(text.data() + Sha256Digest::kPrefix.size(), Sha256Digest::kHexSize);
      if (hex != expected[i]) out.differing.emplace_back(i, std::string(text.data(), text.size()));
    }
    if (!out.differing.empty()) return out;
  }

  // Byte order of the full paths: they share the install directory, so the recorded paths give the order.
  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return files[a].path.native() < files[b].path.native(); });
  Sha256 combined;
  for (size_t i : order) {
    const auto text = digests[i].prefixed_chars();
    combined.update(std::string_view(text.data(), text.size()));
  }
  out.combined = combined.finish().prefixed();
  return out;
}

}  // namespace jov::core

#include "core/resolve/installed_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <numeric>
#include <string_view>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "core/host/installer.hpp"

namespace jov::core {

namespace fs = std::filesystem;

Result<std::string> sha256_digest_of_fd(int fd, const fs::path& shown) {
  Sha256 sha;
  std::array<char, 1 << 16> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno, fmt::format("failed to read {}", shown.string())));
    }
    sha.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  return "sha256:" + sha.hex();
}

Result<std::string> sha256_digest_of_path(const fs::path& path) {
  JOV_TRY(AnchoredRead opened, open_regular_file(path));
  if (opened.state == AnchoredRead::State::Missing)
    return fail(io_error_from_errno(ENOENT, fmt::format("failed to open {}", path.string())));
  if (opened.state == AnchoredRead::State::Refused)
    return fail(io_error(fmt::format("refusing to read {}", opened.reason)));
  return sha256_digest_of_fd(opened.fd.get(), path);
}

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

// The pieces of a recorded path (relative and free of `..`: the lockfile reader refuses others); views into it.
std::vector<std::string_view> recorded_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string_view piece = path.substr(start, i - start);
      if (!piece.empty() && piece != ".") pieces.push_back(piece);
      start = i + 1;
    }
  }
  return pieces;
}

}  // namespace

Result<InstalledFilesCheck> check_installed_files(const LockfileRecord& record, const fs::path& project_root) {
  InstalledFilesCheck out;
  JOV_TRY(AnchoredDir anchor, asset_target_anchor(record.kind, record.scope, project_root));
  JOV_TRY(out.install_dir, asset_target_dir(record.kind, record.scope, project_root));
  out.files = expected_file_hashes(record, out.install_dir);
  if (out.files.empty()) return out;

  // The install directory itself, then each file's directory below it, entered once for all of its files.
  JOV_TRY(AnchoredRead base, open_anchored_dir_nofollow(anchor.anchor, anchor.dirs));
  std::optional<DirCursor> cursor;
  if (base.state == AnchoredRead::State::Opened) cursor.emplace(base.fd.get(), out.install_dir, MissingDir::Absent);

  std::vector<std::string> digests(out.files.size());
  for (size_t i = 0; i < out.files.size(); ++i) {
    const ExpectedFileHash& f = out.files[i];
    AnchoredRead read;
    std::vector<std::string_view> pieces = recorded_pieces(f.file.path.native());
    if (!cursor) {
      read.state = base.state;
      read.reason = base.reason;
    } else if (pieces.empty()) {
      read.state = AnchoredRead::State::Refused;
      read.reason = fmt::format("{} is not a regular file", f.full_path.string());
    } else {
      const std::string_view leaf = pieces.back();
      pieces.pop_back();
      JOV_TRY(DirCursor::Step dir, cursor->enter(pieces, "read", f.full_path));
      read.state = dir.state;
      read.reason = std::move(dir.reason);
      if (dir.state == AnchoredRead::State::Opened) {
        JOV_TRY(read, open_leaf_nofollow(dir.fd, leaf, f.full_path, true));
      }
    }
    if (read.state != AnchoredRead::State::Opened) {
      out.unreachable.emplace(i, look_of(read));
      return out;
    }
    JOV_TRY(digests[i], sha256_digest_of_fd(read.fd.get(), f.full_path));
  }

  if (std::all_of(out.files.begin(), out.files.end(), [](const ExpectedFileHash& f) { return f.digest.has_value(); })) {
    for (size_t i = 0; i < out.files.size(); ++i)
      if (std::string_view(digests[i]).substr(7) != *out.files[i].digest) out.differing.emplace_back(i, digests[i]);
    if (!out.differing.empty()) return out;
  }

  std::vector<size_t> order(out.files.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return out.files[a].full_path.native() < out.files[b].full_path.native();
  });
  Sha256 combined;
  for (size_t i : order) combined.update(digests[i]);
  out.combined = "sha256:" + combined.hex();
  return out;
}

}  // namespace jov::core

#include "core/resolve/installed_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <numeric>

#include <fmt/format.h>

#include "core/base/digest.hpp"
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
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(io_error_from_errno(errno, fmt::format("failed to open {}", path.string())));
  return sha256_digest_of_fd(fd.get(), path);
}

Result<InstalledFiles> InstalledFiles::of(const LockfileRecord& record, const fs::path& project_root) {
  InstalledFiles out;
  JOV_TRY(out.dir_, asset_target_anchor(record.kind, record.scope, project_root));
  JOV_TRY(out.install_dir_, asset_target_dir(record.kind, record.scope, project_root));
  out.files_ = expected_file_hashes(record, out.install_dir_);
  out.digests_.resize(out.files_.size());
  return out;
}

bool InstalledFiles::all_have_expected_hash() const {
  return std::all_of(files_.begin(), files_.end(), [](const ExpectedFileHash& f) { return f.digest.has_value(); });
}

AnchoredPath InstalledFiles::anchored(size_t i) const {
  AnchoredPath p{dir_.anchor, dir_.dirs, {}};
  // Recorded paths are relative and free of `..` (the lockfile reader refuses others).
  std::vector<std::string> pieces;
  for (const auto& part : files_[i].file.path) pieces.push_back(part.string());
  if (!pieces.empty()) {
    p.leaf = pieces.back();
    pieces.pop_back();
  }
  p.dirs.insert(p.dirs.end(), pieces.begin(), pieces.end());
  return p;
}

namespace {
InstalledFiles::Look look_of(const AnchoredRead& read) {
  switch (read.state) {
    case AnchoredRead::State::Opened:
      return {InstalledFiles::State::Present, {}};
    case AnchoredRead::State::Missing:
      return {InstalledFiles::State::Missing, {}};
    case AnchoredRead::State::Refused:
      break;
  }
  return {InstalledFiles::State::Refused, read.reason};
}
}  // namespace

Result<const AnchoredRead*> InstalledFiles::directory_of(size_t i) const {
  AnchoredPath p = anchored(i);
  auto it = dirs_.find(p.dirs);
  if (it == dirs_.end()) {
    JOV_TRY(AnchoredRead dir, open_anchored_dir_nofollow(p.anchor, p.dirs));
    it = dirs_.emplace(std::move(p.dirs), std::make_unique<AnchoredRead>(std::move(dir))).first;
  }
  return it->second.get();
}

Result<AnchoredRead> InstalledFiles::open(size_t i, bool open_file) const {
  JOV_TRY(const AnchoredRead* dir, directory_of(i));
  if (dir->state == AnchoredRead::State::Missing) return AnchoredRead{AnchoredRead::State::Missing, UniqueFd(), {}};
  if (dir->state == AnchoredRead::State::Refused)
    return AnchoredRead{AnchoredRead::State::Refused, UniqueFd(), dir->reason};
  const AnchoredPath p = anchored(i);
  return open_leaf_nofollow(dir->fd.get(), p.leaf, p.location(), open_file);
}

Result<InstalledFiles::Look> InstalledFiles::look(size_t i) const {
  JOV_TRY(AnchoredRead read, open(i, false));
  return look_of(read);
}

Result<std::optional<std::string>> InstalledFiles::digest(size_t i, Look* look_out) {
  if (look_out) *look_out = Look{State::Present, {}};
  if (digests_[i]) return digests_[i];
  JOV_TRY(AnchoredRead read, open(i, true));
  if (read.state != AnchoredRead::State::Opened) {
    if (look_out) *look_out = look_of(read);
    return std::optional<std::string>{};
  }
  JOV_TRY(std::string text, sha256_digest_of_fd(read.fd.get(), files_[i].full_path));
  digests_[i] = std::move(text);
  return digests_[i];
}

Result<std::optional<std::string>> InstalledFiles::combined_hash(Look* look_out, size_t* which) {
  std::vector<size_t> order(files_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return files_[a].full_path.native() < files_[b].full_path.native();
  });
  Sha256 combined;
  for (size_t i : order) {
    JOV_TRY(std::optional<std::string> d, digest(i, look_out));
    if (!d) {
      if (which) *which = i;
      return std::optional<std::string>{};
    }
    combined.update(*d);
  }
  return std::optional<std::string>{"sha256:" + combined.hex()};
}

}  // namespace jov::core

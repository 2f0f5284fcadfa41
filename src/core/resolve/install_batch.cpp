// The batch that many installs of one command stage their files in (InstallBatch, materialize.hpp): the file systems
// that hold them flushed once, then each file put in place through the door of its install path, in the order it came.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/process/interrupt.hpp"
#include "core/resolve/materialize.hpp"

namespace jov::core {

namespace fs = std::filesystem;

// Each staged file holds a descriptor: a batch takes at most what the process may open, less a reserve for
// everything else, and no more than 1,024 files.
InstallBatch::InstallBatch() {
  static const size_t capacity = [] {
    struct rlimit limit {};
    rlim_t open_files = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) open_files = limit.rlim_cur;
    const rlim_t reserve = 256;
    return static_cast<size_t>(std::clamp<rlim_t>(open_files > reserve ? open_files - reserve : 1, 1, 1024));
  }();
  capacity_ = capacity;
}

// Whatever ends the batch, a user's file that an install kept to make room for a file that never came goes back. A
// batch that ends short takes away the directories its installs made where no file came, once what it never put in
// place is gone.
InstallBatch::~InstallBatch() {
  made_room_.put_back();
  if ((!ended_short_ && staged_.empty()) || made_dirs_.empty()) return;
  staged_.clear();
  for (const CoreError& error : prune_empty_dirs(std::move(made_dirs_)))
    JOV_LOG_WARN("jov_core::project", "{}", error.message());
}

Result<void> InstallBatch::put_in_place() {
  if (staged_.empty()) return {};
  Result<void> placed = place_staged();
  if (!placed) ended_short_ = true;
  return placed;
}

Result<void> InstallBatch::place_staged() {
  for (const FileSystem& held : file_systems_) JOV_TRY_VOID(flush_file_system(held.dir.get(), held.shown));
  // Whatever ends the loop, what is not in place yet is dropped with the batch's list: nothing is put in place twice.
  std::vector<Staged> staged = std::exchange(staged_, {});
  for (Staged& item : staged) {
    JOV_TRY_VOID(interrupt::check());
    // A file in its place stands, and is told so, even when what came out of the place could not be taken.
    bool in_place = false;
    Result<void> done = item.file.place(item.holds, item.came_out, &in_place);
    if (in_place) item.placed();
    if (!done) return fail(done.error());
  }
  return {};
}

Result<void> InstallBatch::add(StagedFile file, PlaceHolds holds, TakeCameOut came_out, std::function<void()> placed) {
  staged_.push_back(Staged{std::move(file), holds, std::move(came_out), std::move(placed)});
  ++added_;
  if (staged_.size() >= capacity_) return put_in_place();
  return {};
}

Result<SharedDir> InstallBatch::share_dir(int dir, const fs::path& shown) {
  UniqueFd own(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  struct stat st {};
  if (!own || ::fstat(own.get(), &st) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to write {}", shown.string())));
  SharedDir shared(std::move(own));
  if (std::none_of(file_systems_.begin(), file_systems_.end(),
                   [&](const FileSystem& known) { return known.device == st.st_dev; }))
    file_systems_.push_back(FileSystem{st.st_dev, shared, shown});
  return shared;
}

void InstallBatch::discard_since(uint64_t mark) {
  ended_short_ = true;
  // The files added since `mark` that are still staged are the last ones of the list.
  const uint64_t since = added_ - std::min<uint64_t>(mark, added_);
  for (uint64_t dropped = 0; dropped < since && !staged_.empty(); ++dropped) staged_.pop_back();
}

Result<void> InstallBatch::staging_on_disk(int dir, const fs::path& shown) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return fail(io_error_from_errno(errno, fmt::format("failed to read {}", shown.string())));
  const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
  if (std::find(staging_flushed_.begin(), staging_flushed_.end(), key) != staging_flushed_.end()) return {};
  JOV_TRY_VOID(flush_file_system(dir, shown));
  staging_flushed_.push_back(key);
  return {};
}

}  // namespace jov::core

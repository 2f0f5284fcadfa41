// The door of an install path (fs.hpp): a new file goes into its place never over anything. Where nothing should
// stand it is named there without replacing (RENAME_NOREPLACE, or a link); where something may stand it is swapped in
// (RENAME_EXCHANGE); on a file system without those flags what stands moves out first. Whatever came out of the place
// is handed to the caller's judge under a name of jov's own.
#include "core/base/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/fs_names.hpp"
#include "core/base/signal_record.hpp"

namespace jov::core {

namespace fs = std::filesystem;

using fs_names::swap_name;
using fs_names::write_error;

namespace {

// How often the door tries again when what stands at the place keeps changing under it.
constexpr int kPlaceAttempts = 8;

// The new file on its way into its place: unnamed (its descriptor, an O_TMPFILE file) or named `name` in `dir`.
struct Incoming {
  int fd = -1;
  int dir = -1;
  std::string name;
};

// Gives the new file the name `target` of `dir`, never over anything: 0, or the errno (EEXIST when something stands
// there). A file system without RENAME_NOREPLACE gets a link, which never replaces anything either, and the old name
// goes.
int name_without_replacing(Incoming& in, int dir, const std::string& target) {
  if (in.name.empty()) {
    const std::string proc = fmt::format("/proc/self/fd/{}", in.fd);
    if (::linkat(AT_FDCWD, proc.c_str(), dir, target.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
  } else if (::renameat2(in.dir, in.name.c_str(), dir, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL) return errno;
    if (::linkat(in.dir, in.name.c_str(), dir, target.c_str(), 0) != 0) return errno;
    ::unlinkat(in.dir, in.name.c_str(), 0);
  }
  in.dir = dir;
  in.name = target;
  return 0;
}

// One pass of the new file through the door of `leaf` of `dir`, road by road, collecting what came out of the place.
// `cross_device`, when given, is told that the new file is on another file system than the place (nothing moved
// then); without it that is an error.
class Door {
 public:
  Door(Incoming& in, int dir, const std::string& leaf, const fs::path& shown, bool* cross_device, bool* in_place)
      : in_(in), dir_(dir), leaf_(leaf), shown_(shown), cross_device_(cross_device), in_place_(in_place) {}

  // Puts the new file in place, trying each road again while what stands there keeps changing.
  Result<void> place(PlaceHolds holds) {
    bool stands = holds == PlaceHolds::Maybe;
    emptied_ = !stands;
    for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
      JOV_TRY(const Step step, stands ? swap_in() : name_in());
      if (step == Step::Done) return {};
      stands = step == Step::Stands;
    }
    return fail(io_error(fmt::format("failed to write {}: what stands there kept changing while jov put its file in "
                                     "place",
                                     shown_.string())));
  }

  // What came out of the place, in the order it came.
  std::vector<CameOut> out;

 private:
  // What a road found: the file is in place (or, across file systems, nothing moved), or the place holds something,
  // or nothing, for the next road.
  enum class Step : uint8_t { Done, Stands, Free };

  void told_in_place(bool placed) {
    if (in_place_ != nullptr) *in_place_ = placed;
  }

  // The road where nothing should stand: the file is named at the place, never over anything.
  Result<Step> name_in() {
    const int named = name_without_replacing(in_, dir_, leaf_);
    if (named == 0) {
      in_.name.clear();  // at its place: no name of jov's is left
      told_in_place(true);
      return Step::Done;
    }
    if (named == EEXIST) return Step::Stands;
    if (named == EXDEV && cross_device_ != nullptr) {
      *cross_device_ = true;
      return Step::Done;
    }
    return fail(write_error(named, shown_));
  }

  // The road where something may stand: the new file, named beside the place in the swap form, swaps with it. On a
  // file system that can't swap, what stands moves out first (the fallback).
  Result<Step> swap_in() {
    if (in_.name.empty() || in_.dir != dir_ || !swap_name_parts(in_.name)) {
      for (int named = EEXIST; named != 0;) {
        named = name_without_replacing(in_, dir_, swap_name(leaf_));
        if (named == EXDEV && cross_device_ != nullptr) {
          *cross_device_ = true;
          return Step::Done;
        }
        if (named != 0 && named != EEXIST) return fail(write_error(named, shown_));
      }
    }
    if (::renameat2(dir_, in_.name.c_str(), dir_, leaf_.c_str(), RENAME_EXCHANGE) == 0) {
      std::string came = std::exchange(in_.name, {});
      told_in_place(true);
      JOV_TRY_VOID(looked_out(std::move(came), true));
      return Step::Done;
    }
    if (errno == ENOENT) {  // nothing stands there (or it went meanwhile)
      emptied_ = true;
      return Step::Free;
    }
    if (errno != EINVAL) return fail(write_error(errno, shown_));
    JOV_TRY_VOID(move_out_first());
    return Step::Free;
  }

  // The fallback of a file system that can't swap: what stands moves out onto a fresh name of jov's own, never
  // replacing anything, and the new file is then named where nothing stands any more.
  Result<void> move_out_first() {
    std::string moved = swap_name(leaf_);
    if (::renameat(dir_, leaf_.c_str(), dir_, moved.c_str()) == 0) {
      JOV_TRY_VOID(looked_out(std::move(moved), false));
    } else if (errno != ENOENT) {
      return fail(write_error(errno, shown_));
    }
    emptied_ = true;
    return {};
  }

  // What came out under `name`: swapped with the new file (`exchanged`), or moved out before it.
  Result<void> looked_out(std::string name, bool exchanged) {
    CameOut came{std::move(name), {}, emptied_};
    const int looked = ::fstatat(dir_, came.name.c_str(), &came.st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    if (looked == 0 && S_ISDIR(came.st.st_mode)) {
      // A directory where the file goes: it goes back, and the write fails as a rename over it would.
      int back = 0;
      if (exchanged) {
        back = ::renameat2(dir_, came.name.c_str(), dir_, leaf_.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
        if (back == 0) {
          in_.name = came.name;  // the new file is beside the place again
          told_in_place(false);
        }
      } else {
        back = ::renameat2(dir_, came.name.c_str(), dir_, leaf_.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
        // Where the flag is missing, a directory renamed back never replaces a file either.
        if (back == EINVAL) back = ::renameat(dir_, came.name.c_str(), dir_, leaf_.c_str()) == 0 ? 0 : errno;
      }
      if (back == 0) return fail(write_error(EISDIR, shown_));
      return fail(io_error_from_errno(back, fmt::format("failed to write {}: a directory stood there, and it is at {} "
                                                        "now",
                                                        shown_.string(), came.name)));
    }
    out.push_back(std::move(came));
    if (looked != 0) return fail(io_error_from_errno(looked, fmt::format("failed to inspect {}", shown_.string())));
    return {};
  }

  Incoming& in_;
  int dir_;
  const std::string& leaf_;
  const fs::path& shown_;
  bool* cross_device_;
  bool* in_place_;
  // The place held nothing as far as jov knows: the caller said so, or the door found it empty, or moved what stood
  // there out of it. What comes out of it from then on was written there while jov worked.
  bool emptied_ = false;
};

// The door itself (fs.hpp): the new file goes in, then what came out is taken away from its name.
Result<void> place_incoming(Incoming& in, int dir, const std::string& leaf, PlaceHolds holds, const fs::path& shown,
                            const TakeCameOut& take, bool* cross_device, bool* in_place) {
  if (in_place != nullptr) *in_place = false;
  Door door(in, dir, leaf, shown, cross_device, in_place);
  Result<void> placed = door.place(holds);
  // What came out is taken away from its name whatever the outcome, and whatever signal arrives meanwhile (the swap
  // and its judge are one step); what can't be is named where it waits.
  std::optional<interrupt::Shield> whole;
  if (!door.out.empty()) whole.emplace();
  for (const CameOut& came : door.out) {
    Result<void> taken = take(dir, came);
    if (taken || !placed) continue;
    if (const err::Io* io = taken.error().get<err::Io>())
      placed = fail(io_error(fmt::format("{}; what stood at {} is at {}", io->cause, shown.string(),
                                         (shown.parent_path() / came.name).string())));
    else
      placed = std::move(taken);
  }
  return placed;
}

}  // namespace

Result<bool> place_file(int from_dir, const std::string& from, int dir, const std::string& leaf, PlaceHolds holds,
                        const fs::path& shown, const TakeCameOut& take, bool* in_place) {
  Incoming in{-1, from_dir, from};
  bool cross_device = false;
  Result<void> placed = place_incoming(in, dir, leaf, holds, shown, take, &cross_device, in_place);
  // Named beside the place and not put there (a failure): the new file is jov's own, and goes.
  if (!in.name.empty() && in.dir == dir && swap_name_parts(in.name)) ::unlinkat(dir, in.name.c_str(), 0);
  if (!placed) return fail(placed.error());
  return !cross_device;
}

Result<std::optional<CameOut>> take_out(int dir, const std::string& leaf, const fs::path& shown) {
  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    CameOut came{swap_name(leaf), {}};
    if (::fstatat(dir, leaf.c_str(), &came.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::optional<CameOut>();
      return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", shown.string())));
    }
    if (S_ISDIR(came.st.st_mode)) return std::optional<CameOut>();
    int moved = ::renameat2(dir, leaf.c_str(), dir, came.name.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    // The name is a fresh one of jov's own: where the flag is missing, a plain rename replaces nothing either.
    if (moved == EINVAL) moved = ::renameat(dir, leaf.c_str(), dir, came.name.c_str()) == 0 ? 0 : errno;
    if (moved == ENOENT) return std::optional<CameOut>();
    if (moved == EEXIST) continue;
    if (moved != 0) return fail(io_error_from_errno(moved, fmt::format("failed to move {}", shown.string())));
    if (::fstatat(dir, came.name.c_str(), &came.st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", shown.string())));
    if (S_ISDIR(came.st.st_mode)) {
      // A directory took the file's place as it moved: it goes back.
      if (::renameat2(dir, came.name.c_str(), dir, leaf.c_str(), RENAME_NOREPLACE) == 0) return std::optional<CameOut>();
      return fail(io_error_from_errno(errno, fmt::format("failed to move {} back from {}", shown.string(), came.name)));
    }
    return std::optional<CameOut>(std::move(came));
  }
  return fail(io_error(fmt::format("failed to move {}: what stands there kept changing", shown.string())));
}

Result<void> StagedFile::place(PlaceHolds holds, const TakeCameOut& take, bool* in_place) {
  if (in_place != nullptr) *in_place = false;
  if (!fd_) return fail(write_error(EBADF, shown_));
  Incoming in{fd_.get(), dir_.get(), named_};
  // A named file's descriptor is closed by hand first, so that a failing close is reported too.
  if (!named_.empty() && ::close(fd_.release()) != 0) return fail_with(errno);
  Result<void> placed = place_incoming(in, dir_.get(), leaf_, holds, shown_, take, nullptr, in_place);
  // Whatever name of jov's the file still has (not put in place: a failure) goes with it.
  named_ = in.name;
  discard();
  return placed;
}

}  // namespace jov::core

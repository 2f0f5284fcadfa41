// The proof behind an identity in the record of what jov installed: the files jov wrote, looked at again below the
// project's `.tarnel` and hashed once their change is older than a time step of their file system, and the rule by
// which the record asks what a file system's times are worth (file_times.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "core/base/paths.hpp"
#include "core/undo/installed_here.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;

// Whether a run already waited out a time step to prove a file it had just written: once per process run.
std::atomic<bool> waited_this_run{false};

}  // namespace

// The files below a project's `.tarnel`, opened one after another without following a link on the way or at the
// file: the directories of one file stay open for the next (files of one directory come together, so each
// directory is opened once).
class InstalledHere::TarnelFiles {
 public:
  explicit TarnelFiles(const fs::path& project) : tarnel_path_(project / ".tarnel") {
    UniqueFd top(::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return;
    auto tarnel = open_subdir_nofollow(top.get(), ".tarnel", tarnel_path_);
    if (!tarnel || tarnel->state != AnchoredRead::State::Opened) return;
    tarnel_ = std::move(tarnel->fd);
    cursor_.emplace(tarnel_.get(), tarnel_path_, MissingDir::Absent);
  }

  fs::path shown(std::string_view key) const { return tarnel_path_ / std::string(key); }

  // The directory that holds the file at `key` (its leaf in `leaf`), or -1.
  int parent_of(std::string_view key, std::string& leaf) {
    if (!cursor_) return -1;
    std::vector<std::string_view> dirs = install_path_pieces(key);
    if (dirs.empty()) return -1;
    leaf.assign(dirs.back());
    dirs.pop_back();
    auto parent = cursor_->enter(dirs, "read", shown(key));
    if (!parent || parent->state != AnchoredRead::State::Opened) return -1;
    return parent->fd;
  }

 private:
  fs::path tarnel_path_;
  UniqueFd tarnel_;
  std::optional<DirCursor> cursor_;
};

// Proves the identity of files jov wrote, one after another in the order met: the clock read, the file opened below
// the project's `.tarnel` without following a link (on the way or at the file) and looked at on its descriptor,
// then, unless it is racily clean, its bytes hashed. The identity stands only when they are the bytes jov wrote.
class InstalledHere::Prover {
 public:
  explicit Prover(InstalledHere& record) : record_(record), files_(record.project_) {}

  std::optional<std::pair<FileIdentity, int64_t>> prove(std::string_view key, const Sha256Digest& digest) {
    std::string leaf;
    const int parent = files_.parent_of(key, leaf);
    if (parent < 0) return std::nullopt;
    int64_t clock = file_clock_now_ns();
    UniqueFd fd(::openat(parent, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // The rule the record trusts identities by, so that no proof is made where no identity will be trusted.
    const FileTimeSource source = record_.time_source(key, st);
    if (racily_clean(st, clock, source)) {
      // Written moments ago: where the step is short, the run waits it out once (the files before this one are
      // older still), then looks again. Where there is no step, no wait helps.
      const std::optional<int64_t> step = file_time_step_ns(st, source);
      if (!step || *step > kLongestWait || waited_this_run.exchange(true)) return std::nullopt;
      const int64_t wait = time_ns(st.st_ctim) + *step + kMs - clock;
      if (wait > 0) {
        const struct timespec pause {static_cast<time_t>(wait / kSecond), static_cast<long>(wait % kSecond)};
        ::nanosleep(&pause, nullptr);
      }
      clock = file_clock_now_ns();
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || racily_clean(st, clock, source)) return std::nullopt;
    }
    const auto held = hasher_.hash_fd(fd.get(), files_.shown(key));
    if (!held || held->digest != digest) return std::nullopt;
    return std::pair{FileIdentity::of(st), clock};
  }

 private:
  InstalledHere& record_;
  TarnelFiles files_;
  FileHasher hasher_;
  // The longest time step a run waits out rather than leave its last files without an identity.
  static constexpr int64_t kLongestWait = 50 * kMs;
};

void InstalledHere::prove_held() {
  if (held_to_prove_ == 0) return;
  std::optional<Prover> prover;
  for (HeldStand& held : held_stands_) {
    if (!held.to_prove) continue;
    held.to_prove = false;
    if (!prover) prover.emplace(*this);
    const auto proof = prover->prove(held.key, held.digest);
    if (!proof) continue;
    held.identity = proof->first;
    held.proved_ns = proof->second;
    // The entry takes the identity while it still says the path holds these bytes.
    if (auto found = files_.find(held.key); found != files_.end() && !found->second.has_identity() &&
                                             !found->second.digests.empty() &&
                                             found->second.digests.front() == held.digest) {
      found->second.identity = held.identity;
      found->second.proved_ns = held.proved_ns;
    }
  }
  held_to_prove_ = 0;
}

FileTimeSource InstalledHere::time_source(std::string_view key, const struct stat& st) {
  if (const auto known = FileTimeSource::met(static_cast<uint64_t>(st.st_dev))) return *known;
  // The first file met on its device: the kernel is asked of a directory on that device, the project's own or the
  // one that holds the path (a file system mounted below `.tarnel`); the file itself may have moved aside since it
  // was looked at. A device neither is on (a file mounted by itself, or any file of an overlay whose layers are two
  // file systems: it carries its layer's device, never the one its directories show) is trusted no more than a
  // server's. On such an overlay no identity is trusted, then: that is safe, and costs a hash of each file judged.
  struct stat seen {};
  UniqueFd top(::open(project_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (top && ::fstat(top.get(), &seen) == 0 && seen.st_dev == st.st_dev) return FileTimeSource::of(top.get(), seen);
  TarnelFiles files(project_);
  std::string leaf;
  const int parent = files.parent_of(key, leaf);
  if (parent >= 0 && ::fstat(parent, &seen) == 0 && seen.st_dev == st.st_dev) return FileTimeSource::of(parent, seen);
  return FileTimeSource::unknown(static_cast<uint64_t>(st.st_dev));
}

}  // namespace jov::core

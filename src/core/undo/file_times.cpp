#include "core/undo/file_times.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace jov::core {

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;

// File system types that <linux/magic.h> does not name, as the kernel's own sources (or the file systems' makers)
// name them.
constexpr int64_t kHfsMagic = 0x4244;
constexpr int64_t kHfsPlusMagic = 0x482b;
constexpr int64_t kNtfsMagic = 0x5346544e;   // "NTFS": the old in-kernel driver
constexpr int64_t kNtfs3Magic = 0x7366746e;  // "ntfs": the in-kernel NTFS driver of today (ntfs3)
constexpr int64_t kGfs2Magic = 0x01161970;
constexpr int64_t kLustreMagic = 0x0BD00BD0;
constexpr int64_t kGpfsMagic = 0x47504653;
constexpr int64_t kOrangeFsMagic = 0x20030528;
constexpr int64_t kVboxSharedFolderMagic = 0x786f4256;

// File systems by their type (statfs's f_type) whose times are not kept to the nanosecond from this machine's clock.
//
// A stacked file system names its own type over the one below it: ecryptfs does so over any lower file system,
// NFS included, so its times are never trusted. Overlayfs (OVERLAYFS_SUPER_MAGIC) is not listed: where its layers
// share one file system, the times are that file system's, the upper layer's, which is this machine's own (a
// network file system can't be an upper layer). Where its layers are two file systems, it gives each file a device
// of its own that no directory shares, so the record of what jov installed finds no directory to ask on that device
// and trusts no identity there (FileTimeSource::unknown): that is safe, and costs only a hash of each file.
struct KnownType {
  int64_t magic;
  FileTimeSource source;
};
constexpr FileTimeSource kForeign{.unit_ns = 1, .foreign_clock = true};
constexpr KnownType kKnownTypes[] = {
    {MSDOS_SUPER_MAGIC, {.unit_ns = 2 * kSecond}},   // FAT (msdos, vfat): modification times in 2 s
    {EXFAT_SUPER_MAGIC, {.unit_ns = 10 * kMs}},      // exFAT
    {kHfsMagic, {.unit_ns = kSecond}},               // HFS
    {kHfsPlusMagic, {.unit_ns = kSecond}},           // HFS+
    {kNtfsMagic, kForeign},                          // NTFS, kept by Windows as well, in its own ways
    {kNtfs3Magic, kForeign},                         // NTFS through ntfs3, likewise
    {FUSE_SUPER_MAGIC, kForeign},                    // FUSE (fuseblk, ntfs-3g, sshfs, virtiofs and the like)
    {ECRYPTFS_SUPER_MAGIC, kForeign},                // ecryptfs, over whatever lies below it
    {NFS_SUPER_MAGIC, kForeign},                     // NFS
    {SMB_SUPER_MAGIC, kForeign},                     // SMB
    {CIFS_SUPER_MAGIC, kForeign},                    // CIFS
    {SMB2_SUPER_MAGIC, kForeign},                    // SMB2
    {V9FS_MAGIC, kForeign},                          // 9p
    {CEPH_SUPER_MAGIC, kForeign},                    // Ceph
    {AFS_SUPER_MAGIC, kForeign},                     // AFS
    {AFS_FS_MAGIC, kForeign},                        // kAFS
    {CODA_SUPER_MAGIC, kForeign},                    // Coda
    {NCP_SUPER_MAGIC, kForeign},                     // NCP
    {OCFS2_SUPER_MAGIC, kForeign},                   // OCFS2, stamped by any of its cluster's nodes
    {kGfs2Magic, kForeign},                          // GFS2, likewise
    {kLustreMagic, kForeign},                        // Lustre
    {kGpfsMagic, kForeign},                          // GPFS
    {kOrangeFsMagic, kForeign},                      // OrangeFS
    {kVboxSharedFolderMagic, kForeign},              // VirtualBox's shared folders, stamped by the host
};

// What the kernel said of each file system a process met, by device: asked once, not once per file.
struct TimeSources {
  std::mutex lock;
  std::unordered_map<uint64_t, FileTimeSource> by_device;
};

TimeSources& time_sources() {
  static TimeSources* instance = new TimeSources();
  return *instance;
}

FileTimeSource remember(uint64_t device, const FileTimeSource& source) {
  TimeSources& known = time_sources();
  const std::lock_guard hold(known.lock);
  return known.by_device.emplace(device, source).first->second;
}

}  // namespace

int64_t file_clock_now_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return time_ns(ts);
}

FileTimeSource FileTimeSource::of_type(int64_t magic) {
  for (const KnownType& type : kKnownTypes)
    if (type.magic == magic) return type.source;
  return {};
}

std::optional<FileTimeSource> FileTimeSource::met(uint64_t device) {
  TimeSources& known = time_sources();
  const std::lock_guard hold(known.lock);
  const auto found = known.by_device.find(device);
  if (found == known.by_device.end()) return std::nullopt;
  return found->second;
}

FileTimeSource FileTimeSource::unknown(uint64_t device) { return remember(device, kForeign); }

FileTimeSource FileTimeSource::of(int fd, const struct stat& st) {
  const uint64_t device = static_cast<uint64_t>(st.st_dev);
  if (const auto known = met(device)) return *known;
  struct statfs fs {};
  // A file system the kernel says nothing of is trusted no more than a server's.
  return remember(device, ::fstatfs(fd, &fs) == 0 ? of_type(static_cast<int64_t>(fs.f_type) & 0xFFFFFFFF) : kForeign);
}

std::optional<int64_t> file_time_step_ns(const struct stat& st, const FileTimeSource& source) {
  // Times without a fraction of a second are whole seconds (or two), whatever the file system's type says.
  const bool whole_seconds = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
  if (source.foreign_clock || source.unit_ns > 1'000 || whole_seconds) return std::nullopt;
  static const int64_t coarse = [] {
    struct timespec res {};
    int64_t tick = 10 * kMs;
    if (::clock_getres(CLOCK_REALTIME_COARSE, &res) == 0) tick = std::max<int64_t>(tick, 2 * time_ns(res));
    return tick;
  }();
  return coarse;
}

bool racily_clean(const struct stat& st, int64_t clock_ns, const FileTimeSource& source) {
  const std::optional<int64_t> step = file_time_step_ns(st, source);
  return !step || time_ns(st.st_ctim) >= clock_ns - *step;
}

}  // namespace jov::core

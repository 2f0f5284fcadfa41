// This machine's record of what jov installed in a project, read back as another run reads it: what is about to be
// written and what stands, kept until the new file stands; the identity that answers without reading, never for a
// racily clean file; what goes; a line cut short; the form before the log; a record of another project.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/undo/installed_here.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
namespace {

namespace fs = std::filesystem;

constexpr AssetKind kSkill = AssetKind::Skill;

struct Place {
  test::TempDir dir;
  test::EnvGuard env;
  Place() {
    env.set("XDG_STATE_HOME", (dir / "state").string());
    fs::create_directories(dir / "project/.tarnel/skills/s");
    InstalledHere::forget_all();
  }
  ~Place() { InstalledHere::forget_all(); }
  fs::path project() const { return dir / "project"; }
  fs::path file() const { return project() / ".tarnel/skills/s/SKILL.md"; }
  // The record as the next run reads it.
  InstalledHere& next_run() const {
    InstalledHere::flush_all();
    InstalledHere::forget_all();
    return InstalledHere::of(project());
  }
  fs::path record_file() const {
    for (const auto& entry : fs::directory_iterator(dir / "state/jov/installed"))
      if (entry.path().extension() == ".installed") return entry.path();
    return {};
  }
  // jov writes `bytes` at the file and records it as standing.
  void put(InstalledHere& here, const std::string& bytes, const char* path = "s/SKILL.md") const {
    test::spill(file(), bytes);
    here.stands(AssetKind::Skill, path, *Sha256Digest::from_hex(sha256_hex(bytes)));
  }
  struct stat look() const {
    struct stat st {};
    EXPECT_EQ(::lstat(file().c_str(), &st), 0);
    return st;
  }
};

std::string hex(const std::string& bytes) { return sha256_hex(bytes); }
Sha256Digest digest(const std::string& bytes) { return *Sha256Digest::from_hex(hex(bytes)); }

// What a path may hold stays until the new file stands: a run killed in between leaves both vouched for; once the
// new file stands, the old bytes are jov's no more. Two spellings of the project share one record.
TEST(InstalledHere, KeepsEveryDigestAPathMayHoldUntilTheNewFileStands) {
  Place p;
  EXPECT_EQ(&InstalledHere::of(p.project()), &InstalledHere::of(p.project() / "."));
  p.put(InstalledHere::of(p.project()), "one");
  p.next_run().writing(kSkill, {{"s/SKILL.md", hex("two")}});
  // Killed here: the new bytes may or may not be in place.
  InstalledHere::forget_all();
  InstalledHere& after_kill = InstalledHere::of(p.project());
  EXPECT_TRUE(after_kill.wrote(kSkill, "s/SKILL.md", hex("one")));
  EXPECT_TRUE(after_kill.wrote(kSkill, "./s//SKILL.md", hex("two")));
  EXPECT_FALSE(after_kill.wrote(kSkill, "s/SKILL.md", hex("three")));
  p.put(after_kill, "two");
  InstalledHere& next = p.next_run();
  EXPECT_FALSE(next.wrote(kSkill, "s/SKILL.md", hex("one")));
  EXPECT_TRUE(next.wrote(kSkill, "s/SKILL.md", hex("two")));
  // What this run is about to write answers nothing until it stands.
  next.writing(kSkill, {{"s/new.md", hex("new")}});
  EXPECT_FALSE(next.wrote(kSkill, "s/new.md", hex("new")));
}

// The one racy test: a file's identity stands for the bytes read after a clock reading only when its change time is
// older than that reading by more than the file system's time step (10 ms at least), and only where such a step
// exists: where times come in coarse units (whole seconds, 10 ms, 2 s) or from another machine's clock (a network or
// FUSE file system), no identity is trusted however old the change. Before, a 10 ms step served exFAT and every
// network file system, 2 s served FAT, and an identity there was trusted once its change was that far back.
TEST(InstalledHere, RacilyCleanMeasuresTheChangeTimeFromTheClockReading) {
  constexpr int64_t kSecond = 1'000'000'000;
  constexpr int64_t kMs = 1'000'000;
  const int64_t clock = 1'800'000'000 * kSecond + 500 * kMs;
  // Some file systems by their type (statfs's f_type); <linux/magic.h> does not name the in-kernel NTFS driver's.
  constexpr int64_t kExt4 = EXT4_SUPER_MAGIC, kTmpfs = TMPFS_MAGIC, kExfat = EXFAT_SUPER_MAGIC,
                    kVfat = MSDOS_SUPER_MAGIC, kNfs = NFS_SUPER_MAGIC, kFuse = FUSE_SUPER_MAGIC,
                    kSmb2 = SMB2_SUPER_MAGIC, kCeph = CEPH_SUPER_MAGIC, kEcryptfs = ECRYPTFS_SUPER_MAGIC,
                    kOverlay = OVERLAYFS_SUPER_MAGIC, kNtfs3 = 0x7366746e;
  // The change time is `steps` of the file system's time step and `extra` nanoseconds before the clock reading.
  const struct {
    const char* what;
    int64_t type;
    int64_t unit;  // of the file's times, as the file system keeps them
    int64_t steps;
    int64_t extra;
    bool racy;
  } cases[] = {
      {"changed after the reading", kExt4, 1, 0, -kMs, true},
      {"changed at the reading", kExt4, 1, 0, 0, true},
      {"changed within a step", kExt4, 1, 0, kMs, true},
      {"changed one step before", kExt4, 1, 1, 0, true},
      {"changed a step and a nanosecond before", kExt4, 1, 1, 1, false},
      {"changed a second before", kExt4, 1, 0, kSecond, false},
      {"tmpfs, a second before", kTmpfs, 1, 0, kSecond, false},
      // An overlay's times are its upper layer's, stamped by this machine. Where its layers are two file systems the
      // record trusts no identity there all the same: no directory there shows a file's device.
      {"overlayfs, a second before", kOverlay, 1, 0, kSecond, false},
      {"whole seconds, in the reading's second", kExt4, kSecond, 0, 500 * kMs, true},
      {"whole seconds, three seconds before", kExt4, kSecond, 0, 3500 * kMs, true},
      {"exFAT's 10 ms, a second before", kExfat, 10 * kMs, 0, kSecond + 30 * kMs, true},
      {"FAT's 2 s, a minute before", kVfat, 2 * kSecond, 0, 60 * kSecond + 500 * kMs, true},
      {"NFS, a minute before", kNfs, 1, 0, 60 * kSecond + 7, true},
      {"FUSE, a minute before", kFuse, 1, 0, 60 * kSecond + 7, true},
      {"SMB, a minute before", kSmb2, 100, 0, 60 * kSecond + 700, true},
      {"Ceph, a minute before", kCeph, 1, 0, 60 * kSecond + 7, true},
      {"NTFS through ntfs3, a minute before", kNtfs3, 100, 0, 60 * kSecond + 700, true},
      // ecryptfs names its own type over whatever lies below it, NFS included.
      {"ecryptfs, a minute before", kEcryptfs, 1, 0, 60 * kSecond + 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FileTimeSource source = FileTimeSource::of_type(c.type);
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_mtim.tv_nsec = c.unit >= kSecond ? 0 : 1;  // what tells whole seconds on a file system of any type
    st.st_ctim.tv_nsec = st.st_mtim.tv_nsec;
    const std::optional<int64_t> step = file_time_step_ns(st, source);
    EXPECT_EQ(step.has_value(), (c.type == kExt4 || c.type == kTmpfs || c.type == kOverlay) && c.unit < kSecond);
    if (step) {
      EXPECT_GE(*step, 10 * kMs);
    }
    const int64_t ctime = clock - c.steps * step.value_or(0) - c.extra;
    st.st_ctim = {static_cast<time_t>(ctime / kSecond), static_cast<long>(ctime % kSecond)};
    st.st_mtim = st.st_ctim;
    ASSERT_EQ(c.unit >= kSecond, st.st_ctim.tv_nsec == 0);
    ASSERT_EQ(st.st_ctim.tv_nsec % c.unit, 0);
    EXPECT_EQ(racily_clean(st, clock, source), c.racy);
  }
}

// The identity answers only for a file as jov proved it after it looked: one that changed in any field of its
// identity (device, inode, size, modification or change time) is read instead, and so is one that jov put in place
// and that was edited before the identity was proved, or that was still within a step of the proof.
TEST(InstalledHere, TheIdentityAnswersOnlyForBytesProvedAfterTheLook) {
  Place p;
  p.put(InstalledHere::of(p.project()), "one");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  InstalledHere& next = p.next_run();
  const struct stat now = p.look();
  EXPECT_EQ(next.known(kSkill, "s/SKILL.md", now), digest("one"));
  EXPECT_EQ(next.known(kSkill, "s/other.md", now), std::nullopt);
  const struct {
    const char* field;
    void (*change)(struct stat&);
  } fields[] = {
      {"device", [](struct stat& st) { st.st_dev += 1; }},
      {"inode", [](struct stat& st) { st.st_ino += 1; }},
      {"size", [](struct stat& st) { st.st_size += 1; }},
      {"modification time", [](struct stat& st) { st.st_mtim.tv_nsec ^= 1; }},
      {"change time", [](struct stat& st) { st.st_ctim.tv_nsec ^= 1; }},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.field);
    struct stat changed = now;
    f.change(changed);
    EXPECT_EQ(next.known(kSkill, "s/SKILL.md", changed), std::nullopt);
  }
  // The same size, its modification time put back: its change time tells.
  test::spill(p.file(), "ONE");
  const struct timespec times[2] = {now.st_atim, now.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.file().c_str(), times, 0), 0);
  EXPECT_EQ(next.known(kSkill, "s/SKILL.md", p.look()), std::nullopt);

  // Put in place, then edited before the command ended: the proof finds other bytes, and no identity is kept.
  InstalledHere::forget_all();
  p.put(InstalledHere::of(p.project()), "two");
  test::spill(p.file(), "two, edited");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  InstalledHere& edited = p.next_run();
  EXPECT_EQ(edited.known(kSkill, "s/SKILL.md", p.look()), std::nullopt);
  EXPECT_TRUE(edited.wrote(kSkill, "s/SKILL.md", hex("two")));
  EXPECT_FALSE(edited.wrote(kSkill, "s/SKILL.md", hex("two, edited")));
}

// What goes leaves the record, and a record that names nothing goes; a file this run wrote in place of one that went
// keeps its entry.
TEST(InstalledHere, ShrinksAsFilesGo) {
  Place p;
  InstalledHere& here = InstalledHere::of(p.project());
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 2000; ++i) files.emplace_back("s/f" + std::to_string(i), hex(std::to_string(i)));
  here.writing(kSkill, files);
  p.put(here, "one");
  const uintmax_t grown = (p.next_run(), fs::file_size(p.record_file()));
  std::vector<std::string> all;
  for (int i = 0; i < 2000; ++i) all.push_back("s/f" + std::to_string(i));
  InstalledHere& next = InstalledHere::of(p.project());
  next.gone(kSkill, all);
  InstalledHere& after = p.next_run();
  EXPECT_LT(fs::file_size(p.record_file()), grown / 10);
  EXPECT_FALSE(after.names(kSkill, "s/f7"));
  EXPECT_TRUE(after.wrote(kSkill, "s/SKILL.md", hex("one")));
  p.put(after, "two");
  after.gone(kSkill, {"s/SKILL.md"});
  EXPECT_TRUE(p.next_run().wrote(kSkill, "s/SKILL.md", hex("two")));
  InstalledHere::of(p.project()).gone(kSkill, {"s/SKILL.md"});
  p.next_run();
  EXPECT_FALSE(fs::exists(p.dir / "state/jov/installed") && !p.record_file().empty());
}

// A line cut short by a kill is not read, and the next line starts a line of its own; a record of the form before
// the log is read and written anew in this one; a record of another project, or with another head, vouches for
// nothing.
TEST(InstalledHere, ReadsWhatItCanAndNeverWhatItMustNot) {
  Place p;
  InstalledHere::of(p.project()).writing(kSkill, {{"s/SKILL.md", hex("one")}});
  p.next_run();
  const fs::path record = p.record_file();
  test::spill(record, test::slurp(record) + "w " + hex("cut"));
  InstalledHere& cut = p.next_run();
  EXPECT_TRUE(cut.wrote(kSkill, "s/SKILL.md", hex("one")));
  cut.writing(kSkill, {{"s/a.md", hex("a")}});
  InstalledHere& next = p.next_run();
  EXPECT_TRUE(next.wrote(kSkill, "s/a.md", hex("a")));
  EXPECT_TRUE(next.wrote(kSkill, "s/SKILL.md", hex("one")));

  const std::string real = fs::canonical(p.project()).string();
  const struct {
    const char* what;
    std::string text;
    bool vouches;
  } cases[] = {
      {"the form before the log", "jov-installed 1\nproject " + real + "\n" + hex("old") + " skills/s/SKILL.md\n", true},
      {"another project", "jov-installed 3\nproject /elsewhere\nw " + hex("old") + " skills/s/SKILL.md\n", false},
      {"another head", "jov-installed 9\nproject " + real + "\nw " + hex("old") + " skills/s/SKILL.md\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::spill(record, c.text);
    InstalledHere::forget_all();
    InstalledHere& here = InstalledHere::of(p.project());
    EXPECT_EQ(here.wrote(kSkill, "s/SKILL.md", hex("old")), c.vouches);
    here.writing(kSkill, {{"s/b.md", hex("b")}});
    EXPECT_TRUE(test::slurp(record).starts_with("jov-installed 3\nproject " + real + "\n"));
    EXPECT_EQ(p.next_run().wrote(kSkill, "s/SKILL.md", hex("old")), c.vouches);
  }
}

// A record written before identities were proved after the look has the lines of today's form, with identities that
// stand for nothing: they are dropped as it is read, so the judge reads those files, while the record's digests
// still vouch. Its first change writes it anew in today's form, still without them; an identity proved since stands.
// Before, the older build's identities were trusted, and such a file was never read again.
TEST(InstalledHere, ARecordOfTheFormBeforeTheProofKeepsItsDigestsAndDropsItsIdentities) {
  Place p;
  InstalledHere::of(p.project()).writing(kSkill, {{"s/x", hex("x")}});
  InstalledHere::flush_all();
  const fs::path record = p.record_file();
  ASSERT_FALSE(record.empty());
  test::spill(p.file(), "one");
  const struct stat st = p.look();
  const FileIdentity id = FileIdentity::of(st);
  // As that build wrote it: the identity it saw after the write, timed a minute after the file's change.
  const std::string real = fs::canonical(p.project()).string();
  test::spill(record, fmt::format("jov-installed 2\nproject {}\ns {} {} {} {} {} {} {} skills/s/SKILL.md\n", real,
                                  hex("one"), id.device, id.inode, id.size, id.mtime_ns, id.ctime_ns,
                                  id.ctime_ns + 60'000'000'000));
  InstalledHere::forget_all();
  InstalledHere& older = InstalledHere::of(p.project());
  EXPECT_EQ(older.known(kSkill, "s/SKILL.md", st), std::nullopt);
  EXPECT_TRUE(older.wrote(kSkill, "s/SKILL.md", hex("one")));

  older.writing(kSkill, {{"s/b.md", hex("b")}});
  InstalledHere& rewritten = p.next_run();
  EXPECT_TRUE(test::slurp(record).starts_with("jov-installed 3\n")) << test::slurp(record);
  EXPECT_EQ(rewritten.known(kSkill, "s/SKILL.md", st), std::nullopt);
  EXPECT_TRUE(rewritten.wrote(kSkill, "s/SKILL.md", hex("one")));
  EXPECT_TRUE(rewritten.wrote(kSkill, "s/b.md", hex("b")));

  p.put(rewritten, "two");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(p.next_run().known(kSkill, "s/SKILL.md", p.look()), digest("two"));
}

// Writing the log anew keeps every digest a path may hold: the one its identity proved and one a killed run
// announced after it (that run's new file may stand). Before, only the first survived, and jov's own file was
// later kept as an edit.
TEST(InstalledHere, WritingTheLogAnewKeepsEveryDigest) {
  Place p;
  p.put(InstalledHere::of(p.project()), "one");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  InstalledHere& proved = p.next_run();
  ASSERT_EQ(proved.known(kSkill, "s/SKILL.md", p.look()), digest("one"));
  proved.writing(kSkill, {{"s/SKILL.md", hex("two")}});
  InstalledHere::forget_all();  // killed before the new file's line
  // Enough churn that the next flush writes the log anew.
  InstalledHere& churn = InstalledHere::of(p.project());
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> paths;
  for (int i = 0; i < 2000; ++i) {
    files.emplace_back("t/f" + std::to_string(i), hex(std::to_string(i)));
    paths.push_back("t/f" + std::to_string(i));
  }
  churn.writing(kSkill, files);
  p.next_run().gone(kSkill, paths);
  const uintmax_t before = fs::file_size(p.record_file());
  InstalledHere& after = p.next_run();
  ASSERT_LT(fs::file_size(p.record_file()), before) << "the log was not written anew";
  EXPECT_TRUE(after.wrote(kSkill, "s/SKILL.md", hex("one")));
  EXPECT_TRUE(after.wrote(kSkill, "s/SKILL.md", hex("two")));
  EXPECT_EQ(after.known(kSkill, "s/SKILL.md", p.look()), digest("one"));
}

// A record of the form before the log is replaced by its new form only by a rename: a write that fails on the way
// (here past the size a process may write) leaves it whole. Before, it was cut to its head first.
TEST(InstalledHere, AnOldFormRecordSurvivesAFailedRewrite) {
  Place p;
  const std::string real = fs::canonical(p.project()).string();
  std::string text = "jov-installed 1\nproject " + real + "\n";
  for (int i = 0; i < 400; ++i) text += hex(std::to_string(i)) + " skills/s/f" + std::to_string(i) + "\n";
  InstalledHere::of(p.project()).writing(kSkill, {{"s/x", hex("x")}});
  InstalledHere::flush_all();
  const fs::path record = p.record_file();
  ASSERT_FALSE(record.empty());
  test::spill(record, text);
  InstalledHere::forget_all();

  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  InstalledHere::of(p.project()).writing(kSkill, {{"s/new.md", hex("new")}});
  InstalledHere::flush_all();
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::signal(SIGXFSZ, previous);

  EXPECT_EQ(test::slurp(record), text);
  InstalledHere& next = p.next_run();
  EXPECT_TRUE(next.wrote(kSkill, "s/f7", hex("7")));
  // Once it can be written, it is written anew whole.
  next.writing(kSkill, {{"s/new.md", hex("new")}});
  InstalledHere& later = p.next_run();
  EXPECT_TRUE(test::slurp(record).starts_with("jov-installed 3\n"));
  EXPECT_TRUE(later.wrote(kSkill, "s/f399", hex("399")));
  EXPECT_TRUE(later.wrote(kSkill, "s/new.md", hex("new")));
}

// A damaged record (a line far longer than any jov writes) or one that is not the user's own vouches for nothing;
// a damaged one is not read past the damage, and says it is damaged. Before, a line with no end was read whole,
// searched again from its start after every piece (time that grew with its square), and what came before it still
// vouched.
TEST(InstalledHere, ADamagedOrForeignRecordVouchesForNothing) {
  Place p;
  InstalledHere::of(p.project()).writing(kSkill, {{"s/SKILL.md", hex("one")}});
  ASSERT_TRUE(p.next_run().wrote(kSkill, "s/SKILL.md", hex("one")));
  const fs::path record = p.record_file();
  const std::string good = test::slurp(record);

  // The bytes this process reads, from the kernel's count.
  auto read_so_far = [] {
    const std::string io = test::slurp("/proc/self/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? 0ul : std::stoul(io.substr(at + 7));
  };
  {
    std::ofstream out(record, std::ios::app | std::ios::binary);
    const std::string junk(1 << 20, 'x');
    for (int i = 0; i < 32; ++i) out << junk;
  }
  InstalledHere::forget_all();
  const unsigned long before = read_so_far();
  EXPECT_FALSE(InstalledHere::of(p.project()).wrote(kSkill, "s/SKILL.md", hex("one")));
  EXPECT_LT(read_so_far() - before, 1ul << 20);
  EXPECT_TRUE(InstalledHere::of(p.project()).damaged());

  test::spill(record, good);
  InstalledHere::forget_all();
  ASSERT_TRUE(InstalledHere::of(p.project()).wrote(kSkill, "s/SKILL.md", hex("one")));
  if (::chown(record.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "can't give the record to another user here: " << std::strerror(errno);
  InstalledHere::forget_all();
  EXPECT_FALSE(InstalledHere::of(p.project()).wrote(kSkill, "s/SKILL.md", hex("one")));
  EXPECT_FALSE(InstalledHere::of(p.project()).damaged());
}

}  // namespace
}  // namespace jov::core

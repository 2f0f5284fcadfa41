// This machine's record of what jov installed in a project (in the state directory): a run costs it what the run
// changes, a kill between it and a file forgets nothing jov wrote, it shrinks as files go, an idle sync records what
// it finds holding jov.lock's bytes, and the identity it keeps of each file never hides an edit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "change_support.hpp"
#include "support/process.hpp"
#include "support/small_fs.hpp"
#include "support/temp_env.hpp"

namespace jov::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChanged = ", changed since jov recorded it";
constexpr const char* kYours = ", a file of yours where jov installs";
constexpr const char* kDamaged = ", jov's record of what it installed here is damaged and can't vouch for it, at ";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Every record of what jov installed on this machine.
std::vector<fs::path> record_files(const JovSandbox& sandbox) {
  std::vector<fs::path> out;
  const fs::path dir = sandbox.state_home() / "jov/installed";
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".installed") out.push_back(entry.path());
  return out;
}

// The text of every record of what jov installed on this machine, one after another.
std::string records(const JovSandbox& sandbox) {
  std::string out;
  for (const fs::path& record : record_files(sandbox)) out += slurp(record);
  return out;
}

struct Project {
  JovSandbox sandbox;
  Project() {
    sandbox.write_file("LICENSE", "MIT License\n");
    sandbox.write_file("jov.toml", "");
    sandbox.write_file("src/s/SKILL.md", "# s, first\n");
  }
  ProcessResult run(std::vector<std::string> args) const { return sandbox.run(std::move(args)); }
  fs::path installed(const std::string& leaf = "SKILL.md") const {
    return sandbox.project() / ".tarnel/skills/s" / leaf;
  }
  // `jov args` under strace with paths shown for descriptors, the calls `calls` written to the trace it gives.
  std::string strace(const std::vector<std::string>& args, const std::string& calls) const {
    const fs::path trace = sandbox.tmp() / "trace";
    const ProcessResult r = traced(sandbox, calls, args, "", trace, {"-y", "-s", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    return slurp(trace);
  }
};

// The bytes a trace shows written to the machine's record, and how often the record was flushed.
struct RecordWrites {
  size_t bytes = 0;
  size_t flushes = 0;
};
RecordWrites record_writes(const std::string& trace) {
  RecordWrites out;
  size_t start = 0;
  while (start < trace.size()) {
    size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(start, end - start);
    start = end + 1;
    if (line.find("/jov/installed/") == std::string::npos) continue;
    const size_t equals = line.rfind("= ");
    if (line.starts_with("fdatasync(") || line.starts_with("fsync(")) ++out.flushes;
    if ((line.starts_with("write(") || line.starts_with("pwrite64(")) && equals != std::string::npos)
      out.bytes += std::stoul(line.substr(equals + 2));
  }
  return out;
}

// A run costs the record what it changes: adding a small skill beside a large one appends the small one's lines
// (before, the whole record was written anew, and flushed, for every asset), and a fresh clone's sync of many
// assets writes down what it will install with one flush, not one per asset.
TEST(MachineRecordE2E, ARunCostsTheRecordWhatItChanges) {
  Project p;
  for (int i = 0; i < 300; ++i) p.sandbox.write_file(fmt::format("src/big/f{:03}.md", i), fmt::format("big {}\n", i));
  p.sandbox.write_file("src/big/SKILL.md", "# big\n");
  ASSERT_EQ(p.run({"add", "./src/big", "--skill"}).status, 0);
  const size_t whole = records(p.sandbox).size();
  ASSERT_GT(whole, 300u * 64);
  for (int i = 0; i < 3; ++i) p.sandbox.write_file(fmt::format("src/s/f{}.md", i), "small\n");
  const RecordWrites add = record_writes(p.strace({"add", "./src/s", "--skill"}, "write,pwrite64,fdatasync,fsync"));
  EXPECT_GT(add.bytes, 0u);
  EXPECT_LT(add.bytes, 4u * 400) << "the record was written whole, " << whole << " bytes";
  EXPECT_LE(add.flushes, 1u);

  // A fresh clone: twenty assets, one flush of the record.
  for (int i = 0; i < 20; ++i) {
    p.sandbox.write_file(fmt::format("src/many{}/SKILL.md", i), fmt::format("# many {}\n", i));
    ASSERT_EQ(p.run({"add", fmt::format("./src/many{}", i), "--skill"}).status, 0);
  }
  fs::remove_all(p.sandbox.project() / ".tarnel");
  fs::remove_all(p.sandbox.state_home() / "jov/installed");
  const RecordWrites frozen = record_writes(p.strace({"sync", "--frozen"}, "write,pwrite64,fdatasync,fsync"));
  EXPECT_EQ(frozen.flushes, 1u);
  EXPECT_LT(frozen.bytes, 3u * whole);
}

constexpr const char* kRenames = "rename,renameat,renameat2";

// The rename a sync makes to put the new SKILL.md in place once the source holds `second` (the swap that puts it
// in), found by a traced sync. The project is then brought back to the source's `first` bytes.
Moment rename_of_skill_md(const Project& p, const std::string& first, const std::string& second) {
  p.sandbox.write_file("src/s/SKILL.md", second);
  const fs::path log = p.sandbox.tmp() / "renames";
  EXPECT_EQ(traced(p.sandbox, kRenames, {"sync"}, "", log).status, 0);
  EXPECT_EQ(slurp(p.installed()), second);
  const Moment moment = moment_in(log, "", {"\"SKILL.md\""}, Pick::last);
  p.sandbox.write_file("src/s/SKILL.md", first);
  EXPECT_EQ(p.run({"sync"}).status, 0);
  EXPECT_EQ(slurp(p.installed()), first);
  return moment;
}

// A kill between the record's write and the rename of the new file leaves the old file in place: the record still
// vouches for it, so that after `jov lock` the next sync replaces it without calling it the user's. Before, the
// record held only the new digest, and the old file was kept as "changed since jov recorded it".
TEST(MachineRecordE2E, AKillBeforeTheRenameForgetsNothingJovWrote) {
  Project p;
  ASSERT_EQ(p.run({"add", "./src/s", "--skill"}).status, 0);
  const Moment moment = rename_of_skill_md(p, "# s, first\n", "# s, second\n");
  ASSERT_GT(moment.n, 0);

  // Killed at that rename.
  p.sandbox.write_file("src/s/SKILL.md", "# s, second\n");
  const ProcessResult killed =
      traced(p.sandbox, moment.syscall, {"sync"}, fmt::format("signal=KILL:when={}", moment.n));
  ASSERT_NE(killed.status, 0);
  ASSERT_EQ(slurp(p.installed()), "# s, first\n");

  ASSERT_EQ(p.run({"lock"}).status, 0);
  const ProcessResult r = p.run({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(p.installed()), "# s, second\n");
  EXPECT_EQ(count(r.err, kChanged), 0u) << r.err;
  EXPECT_TRUE(kept_texts(p.sandbox).empty());
}

// A damaged record (here one line of 20 MB, longer than any jov writes) vouches for nothing, so jov's own older
// install is kept when a sync after `jov lock` replaces it: the keep is right, and its reason is the damage, which
// the run names once with the record's path; nothing says the user changed the file. The sync writes the record
// anew, and the next run has nothing to say. Before, the file was kept as "changed since jov recorded it", and the
// damage went unsaid.
TEST(MachineRecordE2E, ADamagedRecordIsNamedNotBlamedOnTheUser) {
  Project p;
  ASSERT_EQ(p.run({"add", "./src/s", "--skill"}).status, 0);
  ASSERT_EQ(record_files(p.sandbox).size(), 1u);
  const fs::path record = record_files(p.sandbox).front();
  {
    std::ofstream out(record, std::ios::app | std::ios::binary);
    out << std::string(size_t{20} << 20, 'x') << '\n';
  }
  p.sandbox.write_file("src/s/SKILL.md", "# s, second\n");
  const ProcessResult lock = p.run({"lock"});
  ASSERT_EQ(lock.status, 0) << lock.err;
  const ProcessResult r = p.run({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(p.installed()), "# s, second\n");
  EXPECT_EQ(kept_texts(p.sandbox), std::vector<std::string>{"# s, first\n"});
  const std::string warning =
      fmt::format("the record of what jov installed here, {}, is damaged and vouches for nothing\n", record.string());
  EXPECT_EQ(count(r.err, warning), 1u) << r.err;
  EXPECT_EQ(count(r.err, kDamaged), 1u) << r.err;
  EXPECT_EQ(count(r.err, kChanged), 0u) << r.err;

  const ProcessResult again = p.run({"sync"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(count(again.err, "damaged"), 0u) << again.err;
  EXPECT_EQ(kept_texts(p.sandbox).size(), 1u);
}

// Every road that takes a file away takes its entry away: a file of the user's that later stands there, even with
// the very bytes jov once wrote, is the user's, kept and named as such by the next install. Before, the record named
// every file it had ever held, and the next add wrote over such a file without a word.
TEST(MachineRecordE2E, WhatGoesLeavesTheRecord) {
  const struct {
    const char* what;
    std::vector<std::vector<std::string>> road;
    std::string leaf;  // the file the road took away
  } cases[] = {
      {"remove", {{"remove", "s", "--skill"}}, "SKILL.md"},
      {"reset --force", {{"reset", "--force"}}, "SKILL.md"},
      {"an add that moves the install to the other scope", {{"add", "./src/s", "--skill", "--scope", "global"}},
       "SKILL.md"},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    Project p;
    p.sandbox.write_file("src/s/old.md", "old\n");
    ASSERT_EQ(p.run({"add", "./src/s", "--skill"}).status, 0);
    const std::string before = slurp(p.installed(c.leaf));
    fs::remove(p.sandbox.project() / "src/s/old.md");
    p.sandbox.write_file("src/s/SKILL.md", "# s, second\n");
    for (const auto& args : c.road) ASSERT_EQ(p.run(args).status, 0) << fmt::format("{}", fmt::join(args, " "));
    ASSERT_FALSE(fs::exists(p.installed(c.leaf)));
    EXPECT_EQ(count(records(p.sandbox), fmt::format("skills/s/{}", c.leaf)), 0u) << records(p.sandbox);

    // The user's own file, with the bytes jov once wrote there, then an install that brings that path back.
    spill(p.installed(c.leaf), before);
    p.sandbox.write_file(fmt::format("src/s/{}", c.leaf), "# jov's next\n");
    const ProcessResult r = p.run({"add", "./src/s", "--skill"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.err, kYours), 1u) << r.err;
    EXPECT_EQ(kept_texts(p.sandbox), std::vector<std::string>{before});
    EXPECT_EQ(slurp(p.installed(c.leaf)), "# jov's next\n");
  }();
}

// A change taken back takes its files' entries back: what a failed add wrote and removed again, and a file of the
// user's it had set aside and put back, are not named. Before, the record kept naming what the add had written.
TEST(MachineRecordE2E, AChangeTakenBackLeavesNoEntry) {
  Project p;
  p.sandbox.write_file("bin/tn", "#!/bin/sh\necho broken >&2\nexit 1\n");
  fs::permissions(p.sandbox.project() / "bin/tn", fs::perms::owner_all);
  p.sandbox.set_env("PATH", (p.sandbox.project() / "bin").string() + ":/usr/bin:/bin");
  p.sandbox.set_env("JOV_AUTO_COMPILE_WORKFLOWS", "1");
  p.sandbox.write_file("flows/release.md", "# release\n");
  p.sandbox.write_file(".tarnel/workflows/notes.md", "mine\n");
  p.sandbox.write_file("flows/notes.md", "# notes\n");
  for (const char* flow : {"flows/release.md", "flows/notes.md"}) {
    const ProcessResult r = p.run({"add", flow, "--workflow"});
    ASSERT_EQ(r.status, 1) << r.err;
  }
  EXPECT_FALSE(fs::exists(p.sandbox.project() / ".tarnel/workflows/release.md"));
  EXPECT_EQ(slurp(p.sandbox.project() / ".tarnel/workflows/notes.md"), "mine\n");
  const std::string text = records(p.sandbox);
  EXPECT_EQ(count(text, "workflows/release.md"), 0u) << text;
  EXPECT_EQ(count(text, "workflows/notes.md"), 0u) << text;
}

// The record of a project whose directory is gone goes with the next run that writes a record; one that names
// nothing any more goes too.
TEST(MachineRecordE2E, ARecordOfAGoneProjectGoes) {
  Project p;
  ASSERT_EQ(p.run({"add", "./src/s", "--skill"}).status, 0);
  const fs::path other = p.sandbox.root() / "other";
  fs::create_directories(other / "src/t");
  spill(other / "jov.toml", "");
  spill(other / "src/t/SKILL.md", "# t\n");
  ASSERT_EQ(p.sandbox.run_in(other, {"add", "./src/t", "--skill"}).status, 0);
  ASSERT_EQ(count(records(p.sandbox), "project "), 2u);
  fs::remove_all(other);
  ASSERT_EQ(p.run({"remove", "s", "--skill"}).status, 0);
  EXPECT_EQ(records(p.sandbox), "");
}

// A project that was moved (or installed by an older build) has no record of its files; an idle sync records those
// that hold what jov.lock says, so that its first `jov lock` and sync after a source changed warn of nothing.
TEST(MachineRecordE2E, AnIdleSyncRecordsWhatJovLockVouchesFor) {
  Project p;
  ASSERT_EQ(p.run({"add", "./src/s", "--skill"}).status, 0);
  const fs::path moved = p.sandbox.root() / "moved";
  fs::rename(p.sandbox.project(), moved);
  const ProcessResult idle = p.sandbox.run_in(moved, {"sync"});
  ASSERT_EQ(idle.status, 0) << idle.err;
  spill(moved / "src/s/SKILL.md", "# s, second\n");
  ASSERT_EQ(p.sandbox.run_in(moved, {"lock"}).status, 0);
  const ProcessResult r = p.sandbox.run_in(moved, {"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(moved / ".tarnel/skills/s/SKILL.md"), "# s, second\n");
  EXPECT_EQ(count(r.err, kChanged), 0u) << r.err;
  EXPECT_TRUE(kept_texts(p.sandbox).empty());
}

// The identity jov keeps of a file never hides an edit: one of the same size, made right after the install (or a
// moment later) with its modification time put back, is still an edit to `remove` and to `sync`.
TEST(MachineRecordE2E, ASameSizeEditWithItsTimePutBackIsStillAnEdit) {
  const struct {
    const char* what;
    std::vector<std::string> then;
    bool wait;
  } cases[] = {
      {"remove, at once", {"remove", "s", "--skill"}, false},
      {"sync, at once", {"sync"}, false},
      {"remove, a moment later", {"remove", "s", "--skill"}, true},
      {"sync, a moment later", {"sync"}, true},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    Project p;
    ASSERT_EQ(p.run({"add", "./src/s", "--skill"}).status, 0);
    if (c.wait) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    struct stat st {};
    ASSERT_EQ(::stat(p.installed().c_str(), &st), 0);
    spill(p.installed(), "# s, FIRST\n");
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.installed().c_str(), times, 0), 0);
    const ProcessResult r = p.run(c.then);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.err, kChanged), 1u) << r.err;
    const bool kept_elsewhere = c.then.front() == "sync";
    if (kept_elsewhere) EXPECT_EQ(kept_texts(p.sandbox), std::vector<std::string>{"# s, FIRST\n"});
    else EXPECT_EQ(slurp(p.installed()), "# s, FIRST\n");
  }();
}

// A sync held just after its rename onto SKILL.md, where the file holds `installed`: `edit` changes it then
// (another program writing it at that moment), and the sync stays held `then_held` more before it goes on. Gives the
// sync's outcome and whether the edit came within the second of jov's rename (the change times, in whole seconds).
struct EditedAtRename {
  ProcessResult sync;
  bool same_second = false;
};
EditedAtRename edit_at_rename(const Project& p, const Moment& moment, const std::string& installed,
                              std::chrono::seconds then_held, const std::function<void()>& edit) {
  EditedAtRename out;
  bool edited = false;
  out.sync = hold_at(p.sandbox, {"sync"}, moment, [&] {
    ASSERT_EQ(slurp(p.installed()), installed);
    struct stat jovs {};
    struct stat after {};
    ::lstat(p.installed().c_str(), &jovs);
    edit();
    ::lstat(p.installed().c_str(), &after);
    out.same_second = jovs.st_ctim.tv_sec == after.st_ctim.tv_sec;
    edited = true;
    std::this_thread::sleep_for(then_held);
  });
  EXPECT_TRUE(edited) << "SKILL.md never held " << installed;
  return out;
}

// The same bytes over a file's own, in place: the same inode and size.
void overwrite_in_place(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// An edit made just after jov put a file in place, while jov still runs, is never taken for jov's bytes: the identity
// jov records stands only for what it proved after it looked. `remove` leaves the edit where it is and names it;
// `sync` after `jov lock` of a changed source keeps it and names it. Before, the identity was taken after the
// rename, by name, and recorded with jov's digest: the edit was deleted, or written over, without a word.
TEST(MachineRecordE2E, AnEditJustAfterTheRenameIsNeverTakenForJovsBytes) {
  if (!can_trace()) GTEST_SKIP() << "strace can't trace here";
  const struct {
    const char* what;
    bool remove;
  } cases[] = {{"remove", true}, {"lock and sync", false}};
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    Project p;
    ASSERT_EQ(p.run({"add", "./src/s", "--skill"}).status, 0);
    const Moment moment = rename_of_skill_md(p, "# s, first\n", "# s, second\n");
    ASSERT_GT(moment.n, 0);
    p.sandbox.write_file("src/s/SKILL.md", "# s, second\n");
    const std::string edited = "# s, second\nmine\n";
    const EditedAtRename held =
        edit_at_rename(p, moment, "# s, second\n", std::chrono::seconds(1), [&] { spill(p.installed(), edited); });
    ASSERT_EQ(held.sync.status, 0) << held.sync.err;
    ASSERT_EQ(slurp(p.installed()), edited);
    if (c.remove) {
      const ProcessResult r = p.run({"remove", "s", "--skill"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(slurp(p.installed()), edited);
      EXPECT_EQ(count(r.err, kChanged), 1u) << r.err;
    } else {
      p.sandbox.write_file("src/s/SKILL.md", "# s, third\n");
      ASSERT_EQ(p.run({"lock"}).status, 0);
      const ProcessResult r = p.run({"sync"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(slurp(p.installed()), "# s, third\n");
      EXPECT_EQ(count(r.err, kChanged), 1u) << r.err;
      EXPECT_EQ(kept_texts(p.sandbox), std::vector<std::string>{edited});
    }
  }();
}

// On a file system that keeps whole seconds, an edit in place (the same size) within the second jov wrote the file,
// after jov looked at it, keeps the file's identity; the run goes on for seconds more. The identity is measured from
// the moment jov proved it, not from when its line was written, so `remove` still finds the edit. Before, the line's
// time (the end of the run) made the file look settled, and the edit was deleted without a word.
TEST(MachineRecordE2E, AnEditWithinTheSameWholeSecondIsStillAnEdit) {
  if (!can_trace()) GTEST_SKIP() << "strace can't trace here";
  for (int attempt = 0;; ++attempt) {
    Project p;
    WholeSecondFileSystem mounted(p.sandbox.project(), p.sandbox.root() / "ext2.img");
    if (!mounted.ok()) GTEST_SKIP() << "can't mount a file system with whole-second times here: " << mounted.why();
    p.sandbox.write_file("LICENSE", "MIT License\n");  // the project's files, again on the new file system
    p.sandbox.write_file("jov.toml", "");
    p.sandbox.write_file("src/s/SKILL.md", "# s, first\n");
    ASSERT_EQ(p.run({"add", "./src/s", "--skill"}).status, 0);
    const Moment moment = rename_of_skill_md(p, "# s, first\n", "# s, second\n");
    ASSERT_GT(moment.n, 0);
    p.sandbox.write_file("src/s/SKILL.md", "# s, second\n");
    const EditedAtRename held = edit_at_rename(p, moment, "# s, second\n", std::chrono::seconds(3),
                                               [&] { overwrite_in_place(p.installed(), "# s, SECOND\n"); });
    ASSERT_EQ(held.sync.status, 0) << held.sync.err;
    ASSERT_EQ(slurp(p.installed()), "# s, SECOND\n");
    if (!held.same_second) {
      // The edit fell into the next second, where its change time tells: the case this test is about did not come.
      if (attempt < 3) continue;
      GTEST_SKIP() << "the edit never came within the second of jov's write";
    }
    const ProcessResult r = p.run({"remove", "s", "--skill"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(p.installed()), "# s, SECOND\n");
    EXPECT_EQ(count(r.err, kChanged), 1u) << r.err;
    return;
  }
}

// The identities a run proves spare the next `remove` the reading of what jov installed: of a skill of many files,
// it reads under a twentieth of the bytes. The kernel is asked what each file system keeps of times once, not once
// per file, by the add that proves them and by the remove that trusts them. A record of the form before the proof
// (the same lines under an older head, as a build before it wrote them) keeps its digests and drops its identities:
// the `remove` reads every file, and its digests still vouch for them. Before, such a record's identities were
// trusted, and nothing was read.
TEST(MachineRecordE2E, ARemoveReadsLittleOfWhatJovProved) {
  if (!can_trace()) GTEST_SKIP() << "strace can't trace here";
  const struct {
    const char* what;
    bool older_form;
  } cases[] = {{"proved by this build", false}, {"written before the proof", true}};
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    Project p;
    const std::string body(1000, 'x');
    for (int i = 0; i < 1000; ++i) p.sandbox.write_file(fmt::format("src/s/f{:04}.md", i), body);
    EXPECT_LE(count(p.strace({"add", "./src/s", "--skill"}, "fstatfs"), "fstatfs("), 2u);
    if (c.older_form) {
      for (const fs::path& record : record_files(p.sandbox)) {
        const std::string text = slurp(record);
        spill(record, "jov-installed 2" + text.substr(text.find('\n')));
      }
    }
    const std::string trace = p.strace({"remove", "s", "--skill"}, "read,pread64,fstatfs");
    ASSERT_FALSE(fs::exists(p.installed()));
    EXPECT_TRUE(kept_texts(p.sandbox).empty());
    EXPECT_LE(count(trace, "fstatfs("), 2u);
    size_t read = 0;
    for (size_t start = 0; start < trace.size();) {
      size_t end = trace.find('\n', start);
      if (end == std::string::npos) end = trace.size();
      const std::string line = trace.substr(start, end - start);
      start = end + 1;
      const size_t equals = line.rfind("= ");
      // A read of one of the skill's files, where it stands or where the removal moved it (an aside directory's
      // numbered entry).
      if ((line.find(".md>") == std::string::npos && line.find("/.jov-aside-") == std::string::npos) ||
          equals == std::string::npos)
        continue;
      if (line.compare(equals + 2, 1, "-") != 0) read += std::stoul(line.substr(equals + 2));
    }
    if (c.older_form) EXPECT_GE(read, 1000u * body.size());
    else EXPECT_LT(read, 1000u * body.size() / 20);
  }();
}

}  // namespace
}  // namespace jov::test

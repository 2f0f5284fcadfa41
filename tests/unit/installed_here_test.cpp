// This machine's record of what jov installed in a project, read back as another run reads it: what is about to be
// written and what stands, kept until the new file stands; the identity that answers without reading, never for a
// racily clean file; what goes; a line cut short; the form before the log; a record of another project.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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
  struct stat written(const std::string& bytes) const {
    test::spill(file(), bytes);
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
  InstalledHere::of(p.project()).stands(kSkill, "s/SKILL.md", digest("one"), p.written("one"));
  p.next_run().writing(kSkill, {{"s/SKILL.md", hex("two")}});
  // Killed here: the new bytes may or may not be in place.
  InstalledHere::forget_all();
  InstalledHere& after_kill = InstalledHere::of(p.project());
  EXPECT_TRUE(after_kill.wrote(kSkill, "s/SKILL.md", hex("one")));
  EXPECT_TRUE(after_kill.wrote(kSkill, "./s//SKILL.md", hex("two")));
  EXPECT_FALSE(after_kill.wrote(kSkill, "s/SKILL.md", hex("three")));
  after_kill.stands(kSkill, "s/SKILL.md", digest("two"), p.written("two"));
  InstalledHere& next = p.next_run();
  EXPECT_FALSE(next.wrote(kSkill, "s/SKILL.md", hex("one")));
  EXPECT_TRUE(next.wrote(kSkill, "s/SKILL.md", hex("two")));
  // What this run is about to write answers nothing until it stands.
  next.writing(kSkill, {{"s/new.md", hex("new")}});
  EXPECT_FALSE(next.wrote(kSkill, "s/new.md", hex("new")));
}

// The identity answers for a file as jov left it, once the record was written a time step after the file changed;
// a racily clean file, a file changed since (its change time moves), or another file at the path is read instead.
TEST(InstalledHere, TheIdentityAnswersOnlyForAFileAsJovLeftItAndNotRacilyClean) {
  Place p;
  const struct stat racy = p.written("one");
  InstalledHere::of(p.project()).stands(kSkill, "s/SKILL.md", digest("one"), racy);
  struct stat now {};
  ASSERT_EQ(::lstat(p.file().c_str(), &now), 0);
  EXPECT_EQ(p.next_run().known(kSkill, "s/SKILL.md", now), std::nullopt) << "racily clean";

  const struct stat first = p.written("one");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  InstalledHere::of(p.project()).stands(kSkill, "s/SKILL.md", digest("one"), first);
  InstalledHere& next = p.next_run();
  ASSERT_EQ(::lstat(p.file().c_str(), &now), 0);
  EXPECT_EQ(next.known(kSkill, "s/SKILL.md", now), digest("one"));
  EXPECT_EQ(next.known(kSkill, "s/other.md", now), std::nullopt);
  // The same size, its modification time put back: its change time tells.
  const struct stat edited = p.written("ONE");
  const struct timespec times[2] = {first.st_atim, first.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.file().c_str(), times, 0), 0);
  ASSERT_EQ(::lstat(p.file().c_str(), &now), 0);
  ASSERT_EQ(now.st_size, edited.st_size);
  EXPECT_EQ(next.known(kSkill, "s/SKILL.md", now), std::nullopt);
}

// What goes leaves the record, and a record that names nothing goes; a file this run wrote in place of one that went
// keeps its entry.
TEST(InstalledHere, ShrinksAsFilesGo) {
  Place p;
  InstalledHere& here = InstalledHere::of(p.project());
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 2000; ++i) files.emplace_back("s/f" + std::to_string(i), hex(std::to_string(i)));
  here.writing(kSkill, files);
  here.stands(kSkill, "s/SKILL.md", digest("one"), p.written("one"));
  const uintmax_t grown = (p.next_run(), fs::file_size(p.record_file()));
  std::vector<std::string> all;
  for (int i = 0; i < 2000; ++i) all.push_back("s/f" + std::to_string(i));
  InstalledHere& next = InstalledHere::of(p.project());
  next.gone(kSkill, all);
  InstalledHere& after = p.next_run();
  EXPECT_LT(fs::file_size(p.record_file()), grown / 10);
  EXPECT_FALSE(after.names(kSkill, "s/f7"));
  EXPECT_TRUE(after.wrote(kSkill, "s/SKILL.md", hex("one")));
  after.stands(kSkill, "s/SKILL.md", digest("two"), p.written("two"));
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
      {"another project", "jov-installed 2\nproject /elsewhere\nw " + hex("old") + " skills/s/SKILL.md\n", false},
      {"another head", "jov-installed 9\nproject " + real + "\nw " + hex("old") + " skills/s/SKILL.md\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::spill(record, c.text);
    InstalledHere::forget_all();
    InstalledHere& here = InstalledHere::of(p.project());
    EXPECT_EQ(here.wrote(kSkill, "s/SKILL.md", hex("old")), c.vouches);
    here.writing(kSkill, {{"s/b.md", hex("b")}});
    EXPECT_TRUE(test::slurp(record).starts_with("jov-installed 2\nproject " + real + "\n"));
    EXPECT_EQ(p.next_run().wrote(kSkill, "s/SKILL.md", hex("old")), c.vouches);
  }
}

}  // namespace
}  // namespace jov::core

// What a removal deletes is what it judged where nothing but jov reaches it. A shell, an editor or the host may
// work inside the skill's directory while `remove` runs: what such a process writes after jov looked at a file is
// its own file where that file stood, never one the drop takes. A file jov can't delete is never reported removed,
// what can't go back where it stood never keeps a run waiting, and a run's record never chooses a place outside its
// own project and host directories. Each case holds a real run at one system call (strace), acts from a real
// process, and then lets the run go on, or kills it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/change_support.hpp"
#include "support/expect.hpp"
#include "support/immutable.hpp"
#include "support/process.hpp"
#include "support/temp_env.hpp"

namespace jov::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kRemove = {"remove", "s", "--skill"};

// A project with the skill `s` installed: SKILL.md, and refs/a holding nothing but two of its files.
struct Skill {
  JovSandbox sandbox;
  Skill() {
    sandbox.write_file("src/s/SKILL.md", "---\nname: s\n---\n");
    sandbox.write_file("src/s/refs/a/q.md", "old q\n");
    sandbox.write_file("src/s/refs/a/r.md", "old r\n");
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
    const ProcessResult added = sandbox.run({"add", "./src/s", "--skill"});
    EXPECT_EQ(added.status, 0) << added.err;
  }
  fs::path installed() const { return sandbox.project() / ".tarnel/skills/s"; }
  fs::path runs() const { return sandbox.state_home() / "jov/runs"; }
  // Every aside directory left anywhere in the project.
  std::vector<std::string> asides() const { return asides_in(sandbox.project()); }
};

// The moment of `remove` at the first `syscall` whose line holds `needles`, found in a trace of the same removal in
// a project of its own.
Moment moment_of(const std::string& syscall, const std::vector<std::string>& needles) {
  Skill twin;
  const fs::path trace = twin.sandbox.root() / "trace";
  const ProcessResult whole = traced(twin.sandbox, syscall, kRemove, "", trace, {"-y"});
  EXPECT_EQ(whole.status, 0) << whole.err;
  return moment_in(trace, syscall, needles);
}

// What becomes of a removal held after the judge: it goes on, or is killed there and the next run settles it. Each
// road is a test of its own: each holds a traced removal three times.
struct RemovalRoad {
  const char* what;
  bool before_commit;  // held as it writes the lines that make it stand (before jov.lock); else as it drops the
                       // first file it took (after jov.lock)
  bool kill;
  bool stands;
};

const RemovalRoad kRemovalRoads[] = {
    {"no kill", false, false, true},
    {"a kill before the commit", true, true, false},
    {"a kill after the commit", false, true, true},
};

class RemovalRoads : public testing::TestWithParam<RemovalRoad> {};

// A process working inside refs/a acts after jov judged r.md there: it appends to r.md, saves a new r.md over it as
// an editor does, or rewrites it with the same size and puts its time back. Whether the removal goes on, is killed
// before jov.lock records it, or is killed after, and the next run settles it, what the process wrote stays where
// it wrote it. Before, the directory moved aside whole with the process inside it, and the drop unlinked what it
// wrote without a word.
TEST_P(RemovalRoads, WhatAProcessWorkingInsideTheSkillWritesAfterTheJudgeStays) {
  REQUIRE_TRACE();
  const struct {
    const char* what;
    const char* script;
    const char* bytes;
  } actions[] = {
      {"an append", "echo EDIT >> r.md", "EDIT\n"},
      {"a save over it", "printf 'NEW\\n' > .r.swp && mv .r.swp r.md", "NEW\n"},
      {"a same-size rewrite with its time put back",
       "touch -r r.md \"$TMPDIR/t\" 2>/dev/null; printf 'mine!\\n' > r.md; touch -r \"$TMPDIR/t\" r.md 2>/dev/null; true",
       "mine!\n"},
  };
  const RemovalRoad& road = GetParam();
  const Moment at = road.before_commit ? moment_of("write", {".run>", "\"prune "})
                                       : moment_of("unlinkat", {".jov-aside-", "\", 0) = 0"});
  for (const auto& action : actions) {
    SCOPED_TRACE(action.what);
    Skill skill;
    const fs::path dir = skill.installed() / "refs/a";
    ShellInside inside(skill.sandbox, dir, action.script);
    ProcessResult child;
    const ProcessResult removed = hold_at(skill.sandbox, kRemove, at,
                                          [&] { child = inside.act(); }, road.kill ? AfterHold::kill : AfterHold::go_on);
    EXPECT_EQ(child.status, 0) << child.err;
    if (!road.kill) {
      EXPECT_EQ(removed.status, 0) << removed.err;
    }
    // The next changing command settles a killed run. Where the removal did not happen, the skill stands again,
    // and the sync keeps what the process wrote where jov's r.md goes, named.
    const ProcessResult sync = skill.sandbox.run({"sync"});
    EXPECT_EQ(sync.status, 0) << sync.err;
    if (road.stands) {
      EXPECT_EQ(slurp(dir / "r.md"), action.bytes);
    } else {
      EXPECT_EQ(slurp(dir / "r.md"), "old r\n");
      const std::vector<std::string> kept = kept_texts(skill.sandbox);
      EXPECT_NE(std::find(kept.begin(), kept.end(), action.bytes), kept.end()) << sync.err;
    }
    EXPECT_EQ(skill.sandbox.read_file("jov.lock").find("name = \"s\"") == std::string::npos, road.stands);
    EXPECT_EQ(tree(skill.runs()), std::vector<std::string>{});
    EXPECT_EQ(skill.asides(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(SetAsideReachE2E, RemovalRoads, testing::ValuesIn(kRemovalRoads), NameFromWhat{});

// A file remove can't delete is never reported removed. Made immutable (chattr +i), it can't move aside: the removal
// stops with the kernel's words and changes nothing. Where the unlink itself fails (EIO, after jov.lock records the
// removal), the file goes to the kept place, named, and the command fails saying the removal stands. Before, the
// directory moved whole, the unlink's failure went unheard, jov's file came back in place and remove said "removed".
TEST(SetAsideReachE2E, AFileThatCantBeDeletedIsNeverReportedRemoved) {
  REQUIRE_TRACE();
  {
    SCOPED_TRACE("immutable");
    Skill skill;
    const std::string lock = skill.sandbox.read_file("jov.lock");
    const std::string manifest = skill.sandbox.read_file("jov.toml");
    Immutable fixed(skill.installed() / "refs/a/q.md");
    if (fixed.ok()) {
      const ProcessResult removed = skill.sandbox.run(kRemove);
      EXPECT_EQ(removed.status, 1) << removed.err;
      EXPECT_NE(removed.err.find("Operation not permitted"), std::string::npos) << removed.err;
      EXPECT_EQ(removed.out.find("removed"), std::string::npos) << removed.out;
      EXPECT_EQ(skill.sandbox.read_file("jov.lock"), lock);
      EXPECT_EQ(skill.sandbox.read_file("jov.toml"), manifest);
      EXPECT_EQ(tree(skill.installed()), (std::vector<std::string>{"SKILL.md", "refs/", "refs/a/", "refs/a/q.md",
                                                                    "refs/a/r.md"}));
      EXPECT_EQ(tree(skill.runs()), std::vector<std::string>{});
      EXPECT_EQ(skill.asides(), std::vector<std::string>{});
    }
  }
  {
    SCOPED_TRACE("EIO at the unlink");
    const Moment at_drop = moment_of("unlinkat", {".jov-aside-", "\", 0) = 0"});
    Skill skill;
    const ProcessResult removed =
        traced(skill.sandbox, at_drop.syscall, kRemove, fmt::format("error=EIO:when={}", at_drop.n));
    EXPECT_EQ(removed.status, 1) << removed.err;
    EXPECT_NE(removed.err.find("the removal stands, recorded in jov.lock, but failed to remove"), std::string::npos)
        << removed.err;
    EXPECT_NE(removed.err.find("Input/output error; it is kept at"), std::string::npos) << removed.err;
    EXPECT_EQ(removed.out.find("removed"), std::string::npos) << removed.out;
    EXPECT_EQ(skill.sandbox.read_file("jov.lock").find("name = \"s\""), std::string::npos);
    // The file it could not delete waits in the kept place; nothing else is left, and nothing waits for a run.
    EXPECT_EQ(kept_texts(skill.sandbox).size(), 1u);
    EXPECT_FALSE(fs::exists(skill.installed()));
    EXPECT_EQ(tree(skill.runs()), std::vector<std::string>{});
    EXPECT_EQ(skill.asides(), std::vector<std::string>{});
    const ProcessResult doctor = skill.sandbox.run({"doctor"});
    EXPECT_EQ(doctor.status, 0) << doctor.err;
  }
}

// While remove runs, a process working inside refs/a makes sub/f, and another makes refs/a/sub/g by its path. Both
// stay where they were made, the removal ends, and no run waits. Before, the directory moved whole took sub/f with
// it, the put-back of sub found sub/g standing there, and every later run warned, doctor failed and the aside
// directories stayed, for good.
TEST(SetAsideReachE2E, WhatIsMadeInTheSkillWhileItIsRemovedStaysAndNoRunWaits) {
  REQUIRE_TRACE();
  const Moment first_move = moment_of("renameat", {".jov-aside-"});
  Skill skill;
  const fs::path dir = skill.installed() / "refs/a";
  ShellInside inside(skill.sandbox, dir, "mkdir -p sub && echo f > sub/f");
  const ProcessResult removed = hold_at(skill.sandbox, kRemove, first_move, [&] {
    EXPECT_EQ(inside.act().status, 0);
    spill(dir / "sub/g", "g\n");
  });
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(slurp(dir / "sub/f"), "f\n");
  EXPECT_EQ(slurp(dir / "sub/g"), "g\n");
  EXPECT_EQ(tree(skill.installed()), (std::vector<std::string>{"refs/", "refs/a/", "refs/a/sub/", "refs/a/sub/f",
                                                                "refs/a/sub/g"}));
  EXPECT_EQ(tree(skill.runs()), std::vector<std::string>{});
  EXPECT_EQ(skill.asides(), std::vector<std::string>{});
  const ProcessResult sync = skill.sandbox.run({"sync"});
  EXPECT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(sync.err.find("stopped"), std::string::npos) << sync.err;
  EXPECT_EQ(skill.sandbox.run({"doctor"}).status, 0);
}

// A remove killed before its commit, whose record was then edited to anchor its places at a directory outside the
// project: the next sync writes, moves and makes nothing there. The record's lines that name another place are
// damage: what the run held is kept where the user finds it, named. Before, the sync made directories in the decoy
// and moved the skill's files into them.
TEST(SetAsideReachE2E, ARecordNeverChoosesAPlaceOutsideItsProjectAndHost) {
  REQUIRE_TRACE();
  const Moment before_commit = moment_of("write", {".run>", "\"prune "});
  Skill skill;
  const fs::path decoy = skill.sandbox.root() / "decoy";
  fs::create_directories(decoy);
  const ProcessResult killed =
      traced(skill.sandbox, before_commit.syscall, kRemove, fmt::format("signal=KILL:when={}", before_commit.n));
  ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
  const std::vector<std::string> records = tree(skill.runs());
  ASSERT_EQ(records.size(), 1u);
  const fs::path record = skill.runs() / records.front();
  // Every place the record names below the project now names the decoy.
  std::istringstream lines(slurp(record));
  std::string edited;
  size_t moved = 0;
  for (std::string line; std::getline(lines, line);) {
    for (const std::string kind : {"take ", "whole ", "prune ", "made ", "doc "})
      if (line.starts_with(kind)) {
        const size_t p = line.find(" P ");
        if (p != std::string::npos) {
          line.replace(p, 3, " " + decoy.string() + " ");
          ++moved;
        }
      }
    edited += line + "\n";
  }
  ASSERT_GE(moved, 3u) << slurp(record);
  spill(record, edited);
  const ProcessResult sync = skill.sandbox.run({"sync"});
  EXPECT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(tree(decoy), std::vector<std::string>{});
  // Nothing is lost: each file of the skill is in place again, or kept.
  const std::vector<std::string> kept = kept_texts(skill.sandbox);
  for (const auto& [path, bytes] : {std::pair<std::string, std::string>{"SKILL.md", "---\nname: s\n---\n"},
                                    {"refs/a/q.md", "old q\n"},
                                    {"refs/a/r.md", "old r\n"}}) {
    const bool in_place = fs::exists(skill.installed() / path) && slurp(skill.installed() / path) == bytes;
    const bool is_kept = std::find(kept.begin(), kept.end(), bytes) != kept.end();
    EXPECT_TRUE(in_place || is_kept) << path << "\n" << sync.err;
  }
}

}  // namespace
}  // namespace jov::test

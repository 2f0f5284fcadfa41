// What a removal drops is a file no other process holds open for writing, still as its judge saw it: a shell that
// opened a file before `remove` moved it aside, and writes through that descriptor after the judge, keeps what it
// wrote, back where the file stood or in the kept place, named. The settling of a stopped run drops the same way.
// A stopped run's record is judged by its own project's jov.lock only, and an aside directory that can't be reached
// (its file system unmounted) is never taken for an empty one.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/change_support.hpp"
#include "support/process.hpp"
#include "support/temp_env.hpp"

namespace jov::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kRemove = {"remove", "s", "--skill"};

// A project with the skill `s` installed: SKILL.md and refs/a/{q,r}.md. `before_add` runs once the project is made
// (a mount where the skills go, say).
struct Skill {
  JovSandbox sandbox;
  explicit Skill(const std::function<void(const JovSandbox&)>& before_add = {}) {
    sandbox.write_file("src/s/SKILL.md", "---\nname: s\n---\n");
    sandbox.write_file("src/s/refs/a/q.md", "old q\n");
    sandbox.write_file("src/s/refs/a/r.md", "old r\n");
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
    if (before_add) before_add(sandbox);
    const ProcessResult added = sandbox.run({"add", "./src/s", "--skill"});
    EXPECT_EQ(added.status, 0) << added.err;
  }
  fs::path installed() const { return sandbox.project() / ".tarnel/skills/s"; }
  fs::path runs() const { return sandbox.state_home() / "jov/runs"; }
  std::vector<std::string> asides() const { return asides_in(sandbox.project()); }
};

// The moment of `remove` at its rename onto jov.lock, found in a removal of a twin.
Moment lock_rename_moment(const std::function<void(const JovSandbox&)>& before_add = {}) {
  Skill twin(before_add);
  const fs::path trace = twin.sandbox.root() / "trace";
  const ProcessResult whole = traced(twin.sandbox, "renameat", kRemove, "", trace);
  EXPECT_EQ(whole.status, 0) << whole.err;
  // What before_add mounted goes with the twin.
  ::umount2((twin.sandbox.project() / ".tarnel/skills").c_str(), MNT_DETACH);
  return moment_in(trace, "renameat", {"\"jov.lock\")"});
}

// A shell that opened `file` for appending (descriptor 3) before the removal starts, as a shell or an editor that
// works on the file does: told to, it writes through that descriptor, and closes it or keeps it open.
class Appender {
 public:
  Appender(const JovSandbox& sandbox, const fs::path& file, bool close_after)
      : ready_(sandbox.root() / "appender-ready"), go_(sandbox.root() / "appender-go"),
        done_(sandbox.root() / "appender-done"), stop_(sandbox.root() / "appender-stop") {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", fmt::format("exec 3>>'{}' && : > '{}' && while [ ! -e '{}' ]; do sleep 0.01; done; "
                                   "echo EDIT >&3; {} : > '{}'; while [ ! -e '{}' ]; do sleep 0.01; done",
                                   file.string(), ready_.string(), go_.string(), close_after ? "exec 3>&-;" : "",
                                   done_.string(), stop_.string())};
    spec.timeout = std::chrono::seconds(120);
    child_ = std::async(std::launch::async, [spec] { return run_process(spec); });
    while (!fs::exists(ready_) && child_.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    EXPECT_TRUE(fs::exists(ready_));
  }
  // Writes, and waits until it did.
  void write() {
    spill(go_, "");
    while (!fs::exists(done_) && child_.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    EXPECT_TRUE(fs::exists(done_));
  }
  ~Appender() {
    spill(stop_, "");
    if (!fs::exists(go_)) spill(go_, "");
    child_.get();
  }

 private:
  fs::path ready_, go_, done_, stop_;
  std::future<ProcessResult> child_;
};

// A shell holds refs/a/r.md open for appending from before `remove s --skill`. The removal is held at its rename onto
// jov.lock, after the judge, and the shell appends meanwhile: what it wrote is never dropped. Where nothing stands
// at the file's place it goes back there; where something does, to the kept place; named either way. After a kill
// there, the next run's settling drops nothing a process holds open for writing either. Before, the drop unlinked
// what the shell had written, in silence.
TEST(HeldOpenE2E, WhatAProcessWritesThroughADescriptorHeldAcrossARemoveIsNeverDropped) {
  REQUIRE_TRACE();
  const Moment at_lock = lock_rename_moment();
  const struct {
    const char* what;
    bool close_after;  // the shell closes the file once it wrote
    bool occupied;     // a new r.md is made where the file stood meanwhile
    bool kill;         // the removal is killed there, and the next run settles it
    const char* why;
  } cases[] = {
      {"held open at the drop", false, false, false, "another program held it open for writing"},
      {"written and closed before the drop", true, false, false, "it changed after jov judged it"},
      {"held open, its place taken meanwhile", false, true, false, "another program held it open for writing"},
      {"held open at a settling's drop", false, false, true, "another program held it open for writing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Skill skill;
    const fs::path file = skill.installed() / "refs/a/r.md";
    Appender appender(skill.sandbox, file, c.close_after);
    const ProcessResult removed = hold_at(
        skill.sandbox, kRemove, at_lock,
        [&] {
          appender.write();
          if (c.occupied) spill(file, "NEW\n");
        },
        c.kill ? AfterHold::kill : AfterHold::go_on);
    std::string said = removed.err;
    if (c.kill) {
      ASSERT_TRUE(removed.signaled) << removed.err;
      const ProcessResult sync = skill.sandbox.run({"sync"});
      EXPECT_EQ(sync.status, 0) << sync.err;
      said = sync.err;
    } else {
      EXPECT_EQ(removed.status, 0) << removed.err;
    }
    // The removal stands; what the shell wrote is where the file stood or kept, and named with why.
    EXPECT_EQ(skill.sandbox.read_file("jov.lock").find("name = \"s\""), std::string::npos);
    const std::vector<std::string> kept = kept_texts(skill.sandbox);
    if (c.occupied) {
      EXPECT_EQ(slurp(file), "NEW\n");
      EXPECT_NE(std::find(kept.begin(), kept.end(), "old r\nEDIT\n"), kept.end()) << said;
      EXPECT_NE(said.find(fmt::format("refs/a/r.md, {}, at ", c.why)), std::string::npos) << said;
    } else {
      EXPECT_EQ(slurp(file), "old r\nEDIT\n") << said;
      EXPECT_NE(said.find(fmt::format("refs/a/r.md in place, {}", c.why)), std::string::npos) << said;
    }
    // The rest of the skill went; no run waits.
    EXPECT_FALSE(fs::exists(skill.installed() / "SKILL.md"));
    EXPECT_FALSE(fs::exists(skill.installed() / "refs/a/q.md"));
    EXPECT_EQ(tree(skill.runs()), std::vector<std::string>{});
    EXPECT_EQ(skill.asides(), std::vector<std::string>{});
  }
}

// A remove killed at its rename onto jov.lock, whose record's `judge` line was then pointed at a file outside the
// project: that line is damage, as any line anchored outside the record's own project or host directory. The next
// run ends the record without judging its change: what it held is kept, named, and nothing waits. Before, every
// command said the run waited for a file that can't be read, for good.
TEST(HeldOpenE2E, ARecordJudgedByAFileOutsideItsProjectIsDamage) {
  REQUIRE_TRACE();
  const Moment at_lock = lock_rename_moment();
  for (const bool decoy_exists : {false, true}) {
    SCOPED_TRACE(decoy_exists ? "an outside file that holds a jov.lock" : "an outside file that is not there");
    Skill skill;
    const ProcessResult killed =
        traced(skill.sandbox, at_lock.syscall, kRemove, fmt::format("signal=KILL:when={}", at_lock.n));
    ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
    const std::vector<std::string> records = tree(skill.runs());
    ASSERT_EQ(records.size(), 1u);
    const fs::path record = skill.runs() / records.front();
    const fs::path decoy = skill.sandbox.root() / "decoy/jov.lock";
    if (decoy_exists) spill(decoy, skill.sandbox.read_file("jov.lock"));
    const std::string decoy_text = slurp(decoy);
    std::istringstream lines(slurp(record));
    std::string edited;
    bool pointed = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("judge ")) {
        line = "judge " + decoy.string() + line.substr(line.find(' ', 6));
        pointed = true;
      }
      edited += line + "\n";
    }
    ASSERT_TRUE(pointed) << slurp(record);
    spill(record, edited);
    const ProcessResult sync = skill.sandbox.run({"sync"});
    EXPECT_EQ(sync.status, 0) << sync.err;
    EXPECT_NE(sync.err.find("can't be read whole"), std::string::npos) << sync.err;
    EXPECT_EQ(sync.err.find("can't be read now"), std::string::npos) << sync.err;
    // Nothing waits, and nothing is lost: each file is in place or kept.
    EXPECT_EQ(tree(skill.runs()), std::vector<std::string>{});
    EXPECT_EQ(skill.asides(), std::vector<std::string>{});
    const std::vector<std::string> kept = kept_texts(skill.sandbox);
    for (const auto& [path, bytes] : {std::pair<std::string, std::string>{"SKILL.md", "---\nname: s\n---\n"},
                                      {"refs/a/q.md", "old q\n"},
                                      {"refs/a/r.md", "old r\n"}}) {
      const bool in_place = slurp(skill.installed() / path) == bytes;
      EXPECT_TRUE(in_place || std::find(kept.begin(), kept.end(), bytes) != kept.end()) << path << "\n" << sync.err;
    }
    const ProcessResult doctor = skill.sandbox.run({"doctor"});
    EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
    EXPECT_EQ(slurp(decoy), decoy_text);
  }
}

// The skills' install directory is a mount of its own (a bind mount of a directory elsewhere), so a removal sets
// its files aside beside them, on that mount. Killed as it writes jov.lock, the removal leaves them there; the mount
// goes, and the next run can't reach them: it waits, says so, and deletes nothing, and doctor names it. Once the
// directory is mounted again, the next run settles the run. Before, the run was taken back as if its aside
// directories were empty, its record went, and the files stayed in an aside directory that no record named.
TEST(HeldOpenE2E, AnAsideDirectoryThatCantBeReachedKeepsItsRunWaiting) {
  REQUIRE_TRACE();
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root here";
  // The skills' directory, mounted from `store`.
  auto mount_skills = [](const JovSandbox& sandbox) {
    const fs::path skills = sandbox.project() / ".tarnel/skills";
    fs::create_directories(skills);
    fs::create_directories(sandbox.root() / "store");
    return ::mount((sandbox.root() / "store").c_str(), skills.c_str(), nullptr, MS_BIND, nullptr) == 0;
  };
  bool mounted = false;
  {
    JovSandbox probe;
    mounted = mount_skills(probe);
    if (mounted) ::umount2((probe.project() / ".tarnel/skills").c_str(), MNT_DETACH);
  }
  if (!mounted) GTEST_SKIP() << "a directory can't be mounted here";
  const Moment at_lock = lock_rename_moment([&](const JovSandbox& sandbox) { EXPECT_TRUE(mount_skills(sandbox)); });
  Skill skill([&](const JovSandbox& sandbox) { EXPECT_TRUE(mount_skills(sandbox)); });
  const fs::path skills = skill.sandbox.project() / ".tarnel/skills";
  const fs::path store = skill.sandbox.root() / "store";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{skills};
  const ProcessResult killed =
      traced(skill.sandbox, at_lock.syscall, kRemove, fmt::format("signal=KILL:when={}", at_lock.n));
  ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
  // The files it set aside are on the mount, beside where they stood.
  std::vector<std::string> aside_in_store;
  for (const std::string& entry : tree(store))
    if (entry.find(".jov-aside-") != std::string::npos) aside_in_store.push_back(entry);
  ASSERT_FALSE(aside_in_store.empty()) << ::testing::PrintToString(tree(store));
  const std::map<std::string, std::string> before = snapshot(store);
  const std::vector<std::string> records = tree(skill.runs());
  ASSERT_EQ(records.size(), 1u);

  ASSERT_EQ(::umount2(skills.c_str(), MNT_DETACH), 0);
  const ProcessResult waiting = skill.sandbox.run({"sync"});
  EXPECT_NE(waiting.err.find("can't be reached now"), std::string::npos) << waiting.err;
  EXPECT_EQ(waiting.err.find("took back"), std::string::npos) << waiting.err;
  EXPECT_EQ(tree(skill.runs()), records);
  EXPECT_EQ(snapshot(store), before);
  const ProcessResult doctor = skill.sandbox.run({"doctor"});
  EXPECT_NE(doctor.status, 0);
  EXPECT_NE((doctor.out + doctor.err).find("can't be reached now"), std::string::npos) << doctor.out << doctor.err;

  // The sync took the empty directory where the mount was away with the empty .tarnel: made again to mount on.
  fs::create_directories(skills);
  ASSERT_EQ(::mount(store.c_str(), skills.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  const ProcessResult settled = skill.sandbox.run({"sync"});
  EXPECT_EQ(settled.status, 0) << settled.err;
  EXPECT_EQ(settled.err.find("can't be reached"), std::string::npos) << settled.err;
  EXPECT_EQ(tree(skill.runs()), std::vector<std::string>{});
  for (const std::string& entry : tree(store)) EXPECT_EQ(entry.find(".jov-aside-"), std::string::npos) << entry;
  EXPECT_EQ(skill.sandbox.read_file("jov.lock").find("name = \"s\""), std::string::npos);
  EXPECT_EQ(skill.sandbox.run({"doctor"}).status, 0);
}

}  // namespace
}  // namespace jov::test

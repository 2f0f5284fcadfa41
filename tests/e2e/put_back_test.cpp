// A take-back never replaces or takes away what another process wrote while it ran. A put-back moves jov's entry back
// only where nothing stands (what a shell or an editor wrote there meanwhile stays, and jov's entry goes to the kept
// place, named), also where the file system can't promise that (EINVAL); the removal of a file the change created
// moves it into the run's aside directory first and judges it there, so that an append made before the move goes
// back with the file. A settling's last line counts what it put back and what it kept instead. Each case holds a
// real run just before the exact system call (strace), acts from a real process, and lets the run go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/change_support.hpp"
#include "support/immutable.hpp"
#include "support/process.hpp"
#include "support/temp_env.hpp"

namespace jov::test {
namespace {

namespace fs = std::filesystem;

// A project with the skill `s` installed (SKILL.md, refs/a/q.md, refs/a/r.md) and the source of a second skill `t`
// that is not added; jov.lock is made immutable (chattr +i), so that a change fails at its last step and takes
// itself back.
struct Project {
  JovSandbox sandbox;
  std::unique_ptr<Immutable> fixed;
  Project() {
    sandbox.write_file("src/s/SKILL.md", "---\nname: s\n---\n");
    sandbox.write_file("src/s/refs/a/q.md", "old q\n");
    sandbox.write_file("src/s/refs/a/r.md", "old r\n");
    sandbox.write_file("src/t/SKILL.md", "---\nname: t\n---\n");
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
    const ProcessResult added = sandbox.run({"add", "./src/s", "--skill"});
    EXPECT_EQ(added.status, 0) << added.err;
  }
  // False when the flag can't be set here.
  bool lock_fixed() {
    fixed = std::make_unique<Immutable>(sandbox.project() / "jov.lock");
    return fixed->ok();
  }
  fs::path skills() const { return sandbox.project() / ".tarnel/skills"; }
  fs::path runs() const { return sandbox.state_home() / "jov/runs"; }
  std::vector<std::string> asides() const { return asides_in(sandbox.project()); }
};

// Just before a target call: a hold stops a run once the call it is told of returns, so it is told of the call before
// the target (`at`). Only the calls that touch `watched` (paths in the project: strace's -P, by a path or a
// descriptor) are counted, so that what the run does elsewhere (a look at the machine's processes) moves nothing.
struct Before {
  Moment at;
  std::vector<std::string> watched;
  std::string target;  // the target's line, for messages
};

// strace's options that watch the moment's paths in `project`; with `no_noreplace`, renameat2 gives EINVAL, as on a
// file system without RENAME_NOREPLACE.
std::vector<std::string> watching(const Project& project, const std::vector<std::string>& watched, bool no_noreplace) {
  std::vector<std::string> out;
  for (const std::string& path : watched)
    out.insert(out.end(), {"-P", (path == "." ? project.sandbox.project() : project.sandbox.project() / path).string()});
  if (no_noreplace) out.insert(out.end(), {"-e", "inject=renameat2:error=EINVAL"});
  return out;
}

// The moment just before the first call of `args` that `is_target` picks (`what` names it), found in a trace of the
// watched calls of a run in a twin project of its own (made ready by `prepare`, when given, and its jov.lock then
// immutable with `fix_lock`). `no_noreplace` as watching's, in the twin as in the held run.
Before moment_before(const std::vector<std::string>& args, const std::vector<std::string>& watched,
                     const std::string& what, const std::function<bool(const TracedCall&)>& is_target,
                     bool fix_lock = true, bool no_noreplace = false,
                     const std::function<void(Project&)>& prepare = {}) {
  Project twin;
  if (prepare) prepare(twin);
  if (fix_lock && !twin.lock_fixed()) return {};
  const fs::path trace = twin.sandbox.root() / "trace";
  std::vector<std::string> options = {"-y"};
  for (const std::string& option : watching(twin, watched, no_noreplace)) options.push_back(option);
  traced(twin.sandbox, "all", args, "", trace, options);
  Before before{{}, watched, {}};
  before.at = moment_in(trace, what,
                        [&](const TracedCall& call) {
                          if (!is_target(call)) return false;
                          before.target = call.line;
                          return true;
                        },
                        Pick::just_before);
  return before;
}

// strace's options for a run held at `before`: its watched paths, and with `no_noreplace` (as moment_before's)
// renameat2 traced beside the held call, to inject its fault.
std::vector<std::string> held_options(const Project& project, const Before& before, bool no_noreplace = false) {
  std::vector<std::string> options = watching(project, before.watched, no_noreplace);
  if (no_noreplace) {
    EXPECT_NE(before.at.syscall, "renameat2");
    options.insert(options.end(), {"-e", "trace=renameat2," + before.at.syscall});
  }
  return options;
}

// A real process, in the project, runs a shell line.
void shell(const Project& project, const std::string& line) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", line};
  spec.env = project.sandbox.environment();
  spec.cwd = project.sandbox.project();
  spec.timeout = std::chrono::seconds(60);
  const ProcessResult done = run_process(spec);
  EXPECT_EQ(done.status, 0) << done.err;
}

const std::vector<std::string> kRemove = {"remove", "s", "--skill"};
// The skill's directories that hold r.md.
const std::vector<std::string> kRefs = {".tarnel/skills/s/refs", ".tarnel/skills/s/refs/a"};

// The put-back of refs/a/r.md in the take-back of a failed remove: a move from an aside directory onto r.md.
bool puts_back_r(const TracedCall& call) {
  if (call.syscall != "renameat" && call.syscall != "renameat2" && call.syscall != "linkat") return false;
  const size_t aside = call.line.find(".jov-aside-");
  const size_t leaf = call.line.find("/refs/a>, \"r.md\"");
  return aside != std::string::npos && leaf != std::string::npos && aside < leaf;
}

// A remove fails at jov.lock (immutable) and takes itself back. Just before it moves r.md back, a process writes a
// new r.md there: it stays, and jov's r.md goes to the kept place, named. So it does where the file system can't
// rename without replacing (renameat2 gives EINVAL): a link that never replaces takes its place. Before, the
// put-back looked at r.md, found nothing, and renamed jov's file over what was written after the look.
TEST(SetAsidePutBackE2E, APutBackNeverReplacesWhatWasWrittenMeanwhile) {
  REQUIRE_TRACE();
  const struct {
    const char* what;
    bool no_noreplace;
  } roads[] = {
      {"a file system with RENAME_NOREPLACE", false},
      {"a file system without it (EINVAL)", true},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.what);
    const Before before = moment_before(kRemove, kRefs, "the put-back of r.md", puts_back_r, true, road.no_noreplace);
    Project project;
    if (!project.lock_fixed()) GTEST_SKIP() << "chattr +i is not available here";
    ASSERT_GT(before.at.n, 0);
    const fs::path r = project.skills() / "s/refs/a/r.md";
    const ProcessResult removed = hold_at(
        project.sandbox, kRemove, before.at,
        [&] {
          // Still aside: the put-back comes next.
          EXPECT_FALSE(fs::exists(r)) << before.target;
          shell(project, "printf 'YOURS\\n' > .tarnel/skills/s/refs/a/r.md");
        },
        AfterHold::go_on, held_options(project, before, road.no_noreplace));
    EXPECT_EQ(removed.status, 1) << removed.err;
    EXPECT_EQ(slurp(r), "YOURS\n");
    // jov's r.md is kept, and named; the rest of the skill is back as it stood.
    EXPECT_EQ(kept_texts(project.sandbox), std::vector<std::string>{"old r\n"}) << removed.err;
    EXPECT_NE(removed.err.find("refs/a/r.md as it stands: it is not what the stopped jov run put there"),
              std::string::npos)
        << removed.err;
    EXPECT_NE(removed.err.find("is kept at"), std::string::npos) << removed.err;
    EXPECT_EQ(slurp(project.skills() / "s/refs/a/q.md"), "old q\n");
    EXPECT_EQ(slurp(project.skills() / "s/SKILL.md"), "---\nname: s\n---\n");
    EXPECT_NE(project.sandbox.read_file("jov.lock").find("name = \"s\""), std::string::npos);
    EXPECT_EQ(tree(project.runs()), std::vector<std::string>{});
    EXPECT_EQ(project.asides(), std::vector<std::string>{});
  }
}

// A re-add of the skill whose source's r.md changed fails at jov.lock (immutable) and takes itself back: it takes its
// new r.md away from the place (judged its own, dropped) and puts the old one back. Just before that second move, a
// process writes a new r.md there: it stays, named as written there while jov worked, and the old r.md goes to the
// kept place. Before, it was named as a file that "changed after a stopped jov run wrote it": no run had written it.
TEST(SetAsidePutBackE2E, WhatIsWrittenWhereAPutBackEmptiedThePlaceIsNamedSo) {
  REQUIRE_TRACE();
  const std::vector<std::string> add = {"add", "./src/s", "--skill"};
  auto changed = [](Project& project) { project.sandbox.write_file("src/s/refs/a/r.md", "new r\n"); };
  // The put-back's second move of r.md from the aside directory: the first found the add's own r.md standing.
  int put_backs = 0;
  const Before before = moment_before(
      add, kRefs, "the second put-back of r.md", [&](const TracedCall& call) { return puts_back_r(call) && ++put_backs == 2; },
      true, false, changed);
  Project project;
  changed(project);
  if (!project.lock_fixed()) GTEST_SKIP() << "chattr +i is not available here";
  ASSERT_GT(before.at.n, 0);
  const fs::path r = project.skills() / "s/refs/a/r.md";
  const ProcessResult added = hold_at(
      project.sandbox, add, before.at,
      [&] {
        // The add's own r.md is gone, and the old one still aside.
        EXPECT_FALSE(fs::exists(r)) << before.target;
        shell(project, "printf 'YOURS\\n' > .tarnel/skills/s/refs/a/r.md");
      },
      AfterHold::go_on, held_options(project, before));
  EXPECT_EQ(added.status, 1) << added.err;
  EXPECT_EQ(slurp(r), "YOURS\n");
  EXPECT_EQ(kept_texts(project.sandbox), std::vector<std::string>{"old r\n"}) << added.err;
  EXPECT_NE(added.err.find("refs/a/r.md: it was written there while jov worked"), std::string::npos) << added.err;
  EXPECT_EQ(added.err.find("changed after a stopped jov run wrote it"), std::string::npos) << added.err;
  EXPECT_EQ(tree(project.runs()), std::vector<std::string>{});
  EXPECT_EQ(project.asides(), std::vector<std::string>{});
}

// An add of a new skill fails at jov.lock (immutable) and takes away the SKILL.md it created. Just before that, a
// process appends to it: the append is not lost. The file moves into the run's aside directory, is judged there as
// not what the add wrote, and goes back where it stood. Before, the take-back hashed SKILL.md where it stood and then
// unlinked it there, with what was appended after the look.
TEST(SetAsidePutBackE2E, TakingAwayWhatAChangeCreatedKeepsWhatWasAppendedMeanwhile) {
  REQUIRE_TRACE();
  const std::vector<std::string> add = {"add", "./src/t", "--skill"};
  // The take-back's first act on the new SKILL.md where it stands: its removal, or its move aside.
  const Before before = moment_before(
      add, {".tarnel/skills/t", ".tarnel/skills/t/SKILL.md"}, "the take-back's removal or move of the new SKILL.md",
      [](const TracedCall& call) {
        return (call.syscall == "unlinkat" || call.syscall == "renameat" || call.syscall == "renameat2") &&
               call.holds({"/.tarnel/skills/t>, \"SKILL.md\""}) && call.line.ends_with("= 0");
      });
  Project project;
  if (!project.lock_fixed()) GTEST_SKIP() << "chattr +i is not available here";
  ASSERT_GT(before.at.n, 0);
  const fs::path skill = project.skills() / "t/SKILL.md";
  const ProcessResult added = hold_at(
      project.sandbox, add, before.at,
      [&] {
        EXPECT_EQ(slurp(skill), "---\nname: t\n---\n") << before.target;
        shell(project, "echo MORE >> .tarnel/skills/t/SKILL.md");
      },
      AfterHold::go_on, held_options(project, before));
  EXPECT_EQ(added.status, 1) << added.err;
  EXPECT_EQ(slurp(skill), "---\nname: t\n---\nMORE\n") << added.err;
  EXPECT_NE(added.err.find("SKILL.md: it changed after a stopped jov run wrote it"), std::string::npos) << added.err;
  EXPECT_EQ(project.sandbox.read_file("jov.lock").find("name = \"t\""), std::string::npos);
  EXPECT_EQ(tree(project.runs()), std::vector<std::string>{});
  EXPECT_EQ(project.asides(), std::vector<std::string>{});
}

// A remove killed just before it writes jov.lock, whose skill directory is then replaced by a link to a directory
// outside the project: the next sync takes the remove back, and nothing goes through the link. Each file it had set
// aside is kept, named, and the settling's line says so: it kept 3 and put none back. Before, it said that it put the
// 3 files back where they were.
TEST(SetAsidePutBackE2E, ASettlingCountsWhatItKeptInsteadOfPuttingBack) {
  REQUIRE_TRACE();
  const Before before = moment_before(
      kRemove, {"."}, "the rename onto jov.lock",
      [](const TracedCall& call) {
        return (call.syscall == "rename" || call.syscall == "renameat" || call.syscall == "renameat2") &&
               call.holds({">, \"jov.lock\")"});
      },
      false);
  Project project;
  ASSERT_GT(before.at.n, 0);
  // Killed right after the call before the rename onto jov.lock (the twin's jov.lock could not be replaced; this
  // one can, and the kill comes first).
  const ProcessResult killed =
      traced(project.sandbox, before.at.syscall, kRemove, fmt::format("signal=KILL:when={}", before.at.n), {},
             held_options(project, before));
  ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
  ASSERT_NE(project.sandbox.read_file("jov.lock").find("name = \"s\""), std::string::npos);
  const fs::path decoy = project.sandbox.root() / "decoy";
  fs::create_directories(decoy);
  fs::remove_all(project.skills() / "s");
  fs::create_directory_symlink(decoy, project.skills() / "s");
  const ProcessResult sync = project.sandbox.run({"sync"});
  const std::string err = without_progress(sync.err);
  EXPECT_NE(err.find("took back a stopped remove of skill `s`, and kept the 3 file(s) it had set aside, which could "
                     "not go back where they were (named above)"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("back where they were\n"), std::string::npos) << err;
  // Each named where it is kept.
  size_t named = 0;
  for (size_t at_kept = err.find("is kept at"); at_kept != std::string::npos; at_kept = err.find("is kept at", at_kept + 1))
    ++named;
  EXPECT_EQ(named, 3u) << err;
  EXPECT_EQ(tree(decoy), std::vector<std::string>{});
  std::vector<std::string> kept = kept_texts(project.sandbox);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"---\nname: s\n---\n", "old q\n", "old r\n"})) << err;
  EXPECT_EQ(tree(project.runs()), std::vector<std::string>{});
  EXPECT_EQ(project.asides(), std::vector<std::string>{});
}

}  // namespace
}  // namespace jov::test

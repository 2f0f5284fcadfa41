// A sync that fails (an error at an exact system call, through strace's injection) or that a signal ends takes back
// what it can. When nothing it changed lasts (its files never got their names), it ends its own record, as a failed
// add does: no run record, no aside directory, `status` names no stopped run and `doctor` passes. When something
// lasts (a file put in place, a stale install released), the record stays and names the sync that finishes it. The
// line that ends a run a signal stopped says what stands, and the disk matches it.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "change_support.hpp"
#include "support/process.hpp"

namespace jov::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kClean = "Everything is up to date";
constexpr const char* kStoppedSync = "a stopped `jov sync` did not finish its work: `jov sync` finishes it";
constexpr const char* kTakenBack =
    "Interrupted: the run stopped before it finished; the sync was taken back and nothing was changed: run the "
    "command again";
constexpr const char* kLeftPartWay =
    "Interrupted: the run stopped before it finished; run the command again, or `jov sync`, to finish it";
constexpr const char* kStands = "Interrupted: the sync was recorded in jov.lock and stands";
constexpr const char* kSynced = "synced and wrote jov.lock";

const std::vector<std::string> kSkills = {"a", "b", "c"};
const std::vector<std::string> kPaths = {"SKILL.md", "d0/f.md", "d1/g.md"};

std::string source_text(const std::string& skill, const std::string& path, const char* version) {
  return fmt::format("{} {}, {}\n", skill, path, version);
}

// The skills a, b and c from local sources, synced, then each source changed: the next sync replaces every file.
// With `drop_c`, jov.toml no longer declares c, which that sync releases before it installs the others. With
// `new_t`, it also declares the skill t, never installed before, whose second file lies two directories down: that
// sync makes its directories (after c's files come t's).
void synced_then_changed(const JovSandbox& sandbox, bool drop_c, bool new_t = false) {
  std::string manifest = "[skills]\n";
  for (const std::string& skill : kSkills) {
    manifest += fmt::format("{0} = {{ path = \"src/{0}\" }}\n", skill);
    for (const std::string& path : kPaths)
      sandbox.write_file(fmt::format("src/{}/{}", skill, path), source_text(skill, path, "first"));
  }
  sandbox.write_file("jov.toml", manifest);
  ASSERT_EQ(sandbox.run({"sync"}).status, 0);
  for (const std::string& skill : kSkills)
    for (const std::string& path : kPaths)
      sandbox.write_file(fmt::format("src/{}/{}", skill, path), source_text(skill, path, "second"));
  if (drop_c) manifest = "[skills]\na = { path = \"src/a\" }\nb = { path = \"src/b\" }\n";
  if (new_t) {
    for (const std::string path : {"SKILL.md", "refs/a/r.md"})
      sandbox.write_file("src/t/" + path, source_text("t", path, "first"));
    manifest += "t = { path = \"src/t\" }\n";
  }
  if (drop_c || new_t) sandbox.write_file("jov.toml", manifest);
}

std::vector<std::string> names_in(const fs::path& dir, const std::string& prefix = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path().filename());
  return out;
}

// The number of the call `syscall` that jov makes as it puts the `nth` file of the install batch in place (1 for the
// first): found in a trace of the same sync in a copy of the project, so that the run under test fails at it.
// Install files come in path order, so b's first file is the batch's fourth.
int batch_call(const std::string& syscall, const std::vector<std::string>& needles, bool drop_c, bool new_t = false) {
  JovSandbox probe;
  synced_then_changed(probe, drop_c, new_t);
  const fs::path trace = probe.root() / "trace";
  const ProcessResult run = traced(probe, syscall, {"sync"}, "", trace, {"-y"});
  EXPECT_EQ(run.status, 0) << run.err;
  return nth_call(trace, needles);
}

// Whether a run record of this user's or an aside directory in the project is left, and what status and doctor say.
void expect_record(const JovSandbox& sandbox, bool left) {
  EXPECT_EQ(names_in(sandbox.state_home() / "jov/runs").empty(), !left);
  EXPECT_EQ(names_in(sandbox.project(), ".jov-aside-").empty(), !left);
  const ProcessResult status = sandbox.run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out.find(kStoppedSync) != std::string::npos, left) << status.out;
  const ProcessResult doctor = sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, left ? 1 : 0) << doctor.out << doctor.err;
  EXPECT_EQ(doctor.err.find(kStoppedSync) != std::string::npos, left) << doctor.err;
}

// After the run under test, a sync brings everything into step and leaves no record.
void expect_mended(const JovSandbox& sandbox) {
  const ProcessResult again = sandbox.run({"sync"});
  ASSERT_EQ(again.status, 0) << again.err;
  for (const std::string& skill : {"a", "b"})
    for (const std::string& path : kPaths)
      EXPECT_EQ(sandbox.read_file(fmt::format(".tarnel/skills/{}/{}", skill, path)),
                source_text(skill, path, "second"));
  EXPECT_TRUE(names_in(sandbox.state_home() / "jov/runs").empty());
  EXPECT_TRUE(names_in(sandbox.project(), ".jov-aside-").empty());
  const ProcessResult status = sandbox.run({"status"});
  EXPECT_NE(status.out.find(kClean), std::string::npos) << status.out;
  EXPECT_EQ(sandbox.run({"doctor"}).status, 0);
}

// The flush of the batch fails, or the link that gives its first file its name, or the swap that puts it in place
// (renameat2 with RENAME_EXCHANGE): nothing of the sync lasts, so its record ends with it; jov.lock and every
// installed file keep their bytes. Where something lasts (a file of the batch put in place before the one that
// failed, or a stale install released before the batch), the record stays and names the sync that finishes it.
// Before, every one of them left the record: `status` said a stopped sync had not finished and `doctor` failed until
// the next sync. The directories the sync made for a skill new to the project go again when none of its files came
// into them; before, they were left behind, empty.
TEST(FailedSyncE2E, ASyncWhoseFailureWasTakenBackWholeEndsItsRecord) {
  if (!can_trace()) GTEST_SKIP() << "strace is not installed or can't trace a child here";
  const struct {
    const char* what;
    std::string syscall;
    std::string error;
    std::vector<std::string> needles;  // the failing call, found in a trace: none, the first of them
    bool drop_c = false;
    bool left = false;  // something of the sync lasts: the record stays
    bool new_t = false;
    std::vector<std::string> t_left = {};  // what stands of the new skill t after the failure
  } rows[] = {
      {"the flush fails", "syncfs", "EIO", {}},
      {"the first file's link fails", "linkat", "EIO", {"/proc/self/fd/", ".tarnel/skills/a>"}},
      {"the first file's swap fails", "renameat2", "EIO", {".tarnel/skills/a>", "RENAME_EXCHANGE"}},
      {"the fourth file's swap fails", "renameat2", "EIO", {".tarnel/skills/b>", "RENAME_EXCHANGE"}, false, true},
      {"the flush fails after c was released", "syncfs", "EIO", {}, true, true},
      {"the flush fails with a new skill", "syncfs", "EIO", {}, false, false, true},
      {"the new skill's second file's link fails", "linkat", "EIO", {"/proc/self/fd/", ".tarnel/skills/t/refs/a>"},
       false, true, true, {"SKILL.md"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const int when = row.needles.empty() ? 1 : batch_call(row.syscall, row.needles, row.drop_c, row.new_t);
    ASSERT_GT(when, 0);
    JovSandbox sandbox;
    synced_then_changed(sandbox, row.drop_c, row.new_t);
    const std::string lock = sandbox.read_file("jov.lock");
    const auto installed = snapshot(sandbox.project() / ".tarnel");

    const ProcessResult failed =
        traced(sandbox, row.syscall, {"sync"}, fmt::format("error={}:when={}", row.error, when));
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_NE(failed.err.find("Input/output error"), std::string::npos) << failed.err;
    EXPECT_EQ(failed.out.find(kSynced), std::string::npos) << failed.out;
    EXPECT_EQ(sandbox.read_file("jov.lock"), lock);
    if (!row.left) {
      EXPECT_EQ(snapshot(sandbox.project() / ".tarnel"), installed);
    }
    EXPECT_EQ(tree(sandbox.project() / ".tarnel/skills/t"), row.t_left);
    expect_record(sandbox, row.left);
    expect_mended(sandbox);
  }
}

// SIGTERM at the flush of the batch, at the swap that puts the batch's fourth file in place, and at the rename
// that writes jov.lock. The run acts on the signal at its next step, and its words say what stands: the sync was
// taken back (no file of the batch got its name, no record is left), it was left part-way (the files before the
// signal stand, jov.lock is not written, the record names the sync that finishes it), or it stands (jov.lock records
// it, and the result line says so too). Before, each said "✓ synced and wrote jov.lock" and then that the run stopped
// before it finished, after the rest of the batch had been renamed into place.
TEST(FailedSyncE2E, ASignalAtTheFlushOrAtJovLockSaysWhatStands) {
  if (!can_trace()) GTEST_SKIP() << "strace is not installed or can't trace a child here";
  const struct {
    const char* what;
    std::string syscall;
    std::vector<std::string> needles;  // the call the signal comes at, found in a trace: none, the first of them
    std::vector<std::string> options;  // more of strace's own
    std::string line;                  // the run's last words
    bool synced = false;               // it stands: jov.lock records the new files
    bool left = false;                 // it was left part-way: the record stays
  } rows[] = {
      {"at the flush", "syncfs", {}, {}, kTakenBack},
      {"at the fourth file's swap", "renameat2", {".tarnel/skills/b>", "RENAME_EXCHANGE"}, {}, kLeftPartWay, false,
       true},
      {"at jov.lock's rename", "renameat", {}, {"-P", "jov.lock"}, kStands, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const int when = row.needles.empty() ? 1 : batch_call(row.syscall, row.needles, false);
    ASSERT_GT(when, 0);
    JovSandbox sandbox;
    synced_then_changed(sandbox, false);
    const std::string lock = sandbox.read_file("jov.lock");
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const std::string& skill : kSkills) before[skill] = snapshot(sandbox.project() / ".tarnel/skills" / skill);

    const ProcessResult run = traced(sandbox, row.syscall, {"sync"}, fmt::format("signal=TERM:when={}", when), {},
                                     row.options);
    EXPECT_TRUE(run.signaled) << run.status << run.err;
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
    EXPECT_EQ(run.out.find(kSynced) != std::string::npos, row.synced) << run.out;
    const std::string err = without_progress(run.err);
    ASSERT_GT(err.size(), 1u);
    const size_t line_start = err.rfind('\n', err.size() - 2);
    EXPECT_EQ(err.substr(line_start == std::string::npos ? 0 : line_start + 1), row.line + "\n") << run.err;
    EXPECT_EQ(sandbox.read_file("jov.lock") != lock, row.synced);
    for (const std::string& skill : kSkills) {
      SCOPED_TRACE(skill);
      const bool placed = row.synced || (row.left && skill == "a");
      if (placed) {
        for (const std::string& path : kPaths)
          EXPECT_EQ(sandbox.read_file(fmt::format(".tarnel/skills/{}/{}", skill, path)),
                    source_text(skill, path, "second"));
      } else if (!row.left || skill == "c") {
        EXPECT_EQ(snapshot(sandbox.project() / ".tarnel/skills" / skill), before[skill]);
      }
    }
    expect_record(sandbox, row.left);
    expect_mended(sandbox);
  }
}

}  // namespace
}  // namespace jov::test

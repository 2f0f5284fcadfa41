// A sync that fails (an error at an exact system call, through strace's injection) or that a signal ends takes back
// what it can. When nothing it changed lasts (its files never got their names), it ends its own record, as a failed
// add does: no run record, no aside directory, `status` names no stopped run and `doctor` passes. When something
// lasts (a file put in place, a stale install released), the record stays and names the sync that finishes it. The
// line that ends a run a signal stopped says what stands, and the disk matches it. An update takes the same road,
// and every changing command ends the record of a run whose record could not be made whole before its first change.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "change_support.hpp"
#include "support/expect.hpp"
#include "support/process.hpp"

namespace jov::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kClean = "Everything is up to date";
constexpr const char* kStoppedSync = "a stopped `jov sync` did not finish its work: `jov sync` finishes it";
constexpr const char* kStoppedUpdate =
    "a stopped `jov update` did not finish its work: `jov update` or `jov sync` finishes it";
constexpr const char* kUpdateTakenBack =
    "Interrupted: the run stopped before it finished; the update was taken back and nothing was changed: run the "
    "command again";
constexpr const char* kUpdateStands = "Interrupted: the update was recorded in jov.lock and stands";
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

// The number of the first call `syscall` whose line (with the paths of its descriptors) holds every one of
// `needles`, as jov makes it running `args` in a project that `prepare` made: found in a trace of the same run in a
// copy of the project, so that the run under test fails at it.
int call_number(const std::function<void(const JovSandbox&)>& prepare, const std::vector<std::string>& args,
                const std::string& syscall, const std::vector<std::string>& needles) {
  JovSandbox probe;
  prepare(probe);
  const fs::path trace = probe.root() / "trace";
  const ProcessResult run = traced(probe, syscall, args, "", trace, {"-y"});
  EXPECT_EQ(run.status, 0) << run.err;
  return nth_call(trace, needles);
}

// The number of the call `syscall` that a sync makes as it puts a file of the install batch in place (the first
// whose line holds `needles`). Install files come in path order, so b's first file is the batch's fourth.
int batch_call(const std::string& syscall, const std::vector<std::string>& needles, bool drop_c, bool new_t = false) {
  return call_number([&](const JovSandbox& probe) { synced_then_changed(probe, drop_c, new_t); }, {"sync"}, syscall,
                     needles);
}

// Whether a run record of this user's or an aside directory in the project is left, and what status and doctor say
// (`stopped`: their line that names the stopped run).
void expect_record(const JovSandbox& sandbox, bool left, const char* stopped = kStoppedSync) {
  EXPECT_EQ(names_in(sandbox.state_home() / "jov/runs").empty(), !left);
  EXPECT_EQ(names_in(sandbox.project(), ".jov-aside-").empty(), !left);
  const ProcessResult status = sandbox.run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out.find(stopped) != std::string::npos, left) << status.out;
  const ProcessResult doctor = sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, left ? 1 : 0) << doctor.out << doctor.err;
  EXPECT_EQ(doctor.err.find(stopped) != std::string::npos, left) << doctor.err;
}

// The run's last line on standard error, without the plain progress lines.
std::string last_line(const ProcessResult& run) {
  const std::string err = without_progress(run.err);
  if (err.size() < 2) return err;
  const size_t start = err.rfind('\n', err.size() - 2);
  return err.substr(start == std::string::npos ? 0 : start + 1);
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

// Each row is a test of its own: it traces a sync twice (once to find its call) and runs jov seven times more.
struct SyncFailure {
  const char* what;
  std::string syscall;
  std::string error;
  std::vector<std::string> needles;  // the failing call, found in a trace: none, the first of them
  bool drop_c = false;
  bool left = false;  // something of the sync lasts: the record stays
  bool new_t = false;
  std::vector<std::string> t_left = {};  // what stands of the new skill t after the failure
};

const SyncFailure kSyncFailures[] = {
    {"the flush fails", "syncfs", "EIO", {}},
    {"the first file's link fails", "linkat", "EIO", {"/proc/self/fd/", ".tarnel/skills/a>"}},
    {"the first file's swap fails", "renameat2", "EIO", {".tarnel/skills/a>", "RENAME_EXCHANGE"}},
    {"the fourth file's swap fails", "renameat2", "EIO", {".tarnel/skills/b>", "RENAME_EXCHANGE"}, false, true},
    {"the flush fails after c was released", "syncfs", "EIO", {}, true, true},
    {"the flush fails with a new skill", "syncfs", "EIO", {}, false, false, true},
    {"the new skill's second file's link fails", "linkat", "EIO", {"/proc/self/fd/", ".tarnel/skills/t/refs/a>"},
     false, true, true, {"SKILL.md"}},
};

class SyncFailures : public testing::TestWithParam<SyncFailure> {};

// The flush of the batch fails, or the link that gives its first file its name, or the swap that puts it in place
// (renameat2 with RENAME_EXCHANGE): nothing of the sync lasts, so its record ends with it; jov.lock and every
// installed file keep their bytes. Where something lasts (a file of the batch put in place before the one that
// failed, or a stale install released before the batch), the record stays and names the sync that finishes it.
// Before, every one of them left the record: `status` said a stopped sync had not finished and `doctor` failed until
// the next sync. The directories the sync made for a skill new to the project go again when none of its files came
// into them; before, they were left behind, empty.
TEST_P(SyncFailures, ASyncWhoseFailureWasTakenBackWholeEndsItsRecord) {
  if (!can_trace()) GTEST_SKIP() << "strace is not installed or can't trace a child here";
  const SyncFailure& row = GetParam();
  const int when = row.needles.empty() ? 1 : batch_call(row.syscall, row.needles, row.drop_c, row.new_t);
  ASSERT_GT(when, 0);
  JovSandbox sandbox;
  synced_then_changed(sandbox, row.drop_c, row.new_t);
  const std::string lock = sandbox.read_file("jov.lock");
  const auto installed = snapshot(sandbox.project() / ".tarnel");

  const ProcessResult failed = traced(sandbox, row.syscall, {"sync"}, fmt::format("error={}:when={}", row.error, when));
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

INSTANTIATE_TEST_SUITE_P(FailedSyncE2E, SyncFailures, testing::ValuesIn(kSyncFailures), NameFromWhat{});

// Each row is a test of its own, as a failure's are.
struct SyncSignal {
  const char* what;
  std::string syscall;
  std::vector<std::string> needles;  // the call the signal comes at, found in a trace: none, the first of them
  std::vector<std::string> options;  // more of strace's own
  std::string line;                  // the run's last words
  bool synced = false;               // it stands: jov.lock records the new files
  bool left = false;                 // it was left part-way: the record stays
};

const SyncSignal kSyncSignals[] = {
    {"at the flush", "syncfs", {}, {}, kTakenBack},
    {"at the fourth file's swap", "renameat2", {".tarnel/skills/b>", "RENAME_EXCHANGE"}, {}, kLeftPartWay, false,
     true},
    {"at jov.lock's rename", "renameat", {}, {"-P", "jov.lock"}, kStands, true},
};

class SyncSignals : public testing::TestWithParam<SyncSignal> {};

// SIGTERM at the flush of the batch, at the swap that puts the batch's fourth file in place, and at the rename
// that writes jov.lock. The run acts on the signal at its next step, and its words say what stands: the sync was
// taken back (no file of the batch got its name, no record is left), it was left part-way (the files before the
// signal stand, jov.lock is not written, the record names the sync that finishes it), or it stands (jov.lock records
// it, and the result line says so too). Before, each said "✓ synced and wrote jov.lock" and then that the run stopped
// before it finished, after the rest of the batch had been renamed into place.
TEST_P(SyncSignals, ASignalAtTheFlushOrAtJovLockSaysWhatStands) {
  if (!can_trace()) GTEST_SKIP() << "strace is not installed or can't trace a child here";
  const SyncSignal& row = GetParam();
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
  EXPECT_EQ(last_line(run), row.line + "\n") << run.err;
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

INSTANTIATE_TEST_SUITE_P(FailedSyncE2E, SyncSignals, testing::ValuesIn(kSyncSignals), NameFromWhat{});


const std::vector<std::string> kPluginPaths = {"skills/lint/SKILL.md", "skills/lint/b.md", "skills/lint/c.md"};

// The plug-in kit from a local path, synced, then its source changed: the next update installs every file again.
void plugin_synced_then_changed(const JovSandbox& sandbox) {
  for (const std::string& path : kPluginPaths)
    sandbox.write_file("vendor/kit/" + path, source_text("kit", path, "first"));
  sandbox.write_file("jov.toml", "[plugins]\nkit = { path = \"vendor/kit\" }\n");
  ASSERT_EQ(sandbox.run({"sync"}).status, 0);
  for (const std::string& path : kPluginPaths)
    sandbox.write_file("vendor/kit/" + path, source_text("kit", path, "second"));
}

// Each row is a test of its own, as a sync's are.
struct UpdateFailure {
  const char* what;
  std::string syscall;
  std::string inject;                // what strace does at the call
  std::vector<std::string> needles;  // the call, found in a trace: none, the first of them
  std::vector<std::string> options;  // more of strace's own
  bool left = false;                 // something of the update lasts: the record stays
  std::string line;                  // a signal's: the run's last words
};

const UpdateFailure kUpdateFailures[] = {
    {"the flush fails", "syncfs", "error=EIO", {}, {}},
    {"the first file's link fails", "linkat", "error=EIO", {"/proc/self/fd/", ".tarnel/plugins/kit/skills/lint>"}, {}},
    {"the first file's swap fails", "renameat2", "error=EIO", {"\"SKILL.md\", RENAME_EXCHANGE"}, {}},
    {"a signal at the flush", "syncfs", "signal=TERM", {}, {}, false, kUpdateTakenBack},
    {"the second file's swap fails", "renameat2", "error=EIO", {"\"b.md\", RENAME_EXCHANGE"}, {}, true},
    {"jov.lock's rename fails", "renameat", "error=EIO", {}, {"-P", "jov.lock"}, true},
    {"a signal at jov.lock's rename", "renameat", "signal=TERM", {}, {"-P", "jov.lock"}, false, kUpdateStands},
};

class UpdateFailures : public testing::TestWithParam<UpdateFailure> {};

// An update fails at the flush of the plug-in's new files, at the link that gives its first file a name, or at the
// swap that puts that file in place, or a signal comes at the flush: nothing of it lasts, so its record ends with it,
// jov.lock and the installed files keep their bytes, and the line that ends a run a signal stopped says the update
// was taken back. Before, each left the record (an aside directory in the project, `status` naming a stopped update
// that `jov update` finishes, `doctor` failing) and the signal's line said to run it again to finish it. Where
// something lasts (the first file put in place before the second one's swap failed; every file in place when
// jov.lock's rename failed), the record stays and names the update that finishes it. A signal at jov.lock's rename
// comes once jov.lock is written: the update stands and its last words say so (before, they said to run it again to
// finish it). A second update mends each.
TEST_P(UpdateFailures, AnUpdateWhoseFailureWasTakenBackWholeEndsItsRecord) {
  if (!can_trace()) GTEST_SKIP() << "strace is not installed or can't trace a child here";
  const UpdateFailure& row = GetParam();
  const int when =
      row.needles.empty() ? 1 : call_number(plugin_synced_then_changed, {"update"}, row.syscall, row.needles);
  ASSERT_GT(when, 0);
  JovSandbox sandbox;
  ASSERT_NO_FATAL_FAILURE(plugin_synced_then_changed(sandbox));
  const std::string lock = sandbox.read_file("jov.lock");
  const auto installed = snapshot(sandbox.project() / ".tarnel/plugins/kit");

  const ProcessResult failed = traced(sandbox, row.syscall, {"update"}, fmt::format("{}:when={}", row.inject, when),
                                      {}, row.options);
  if (row.line.empty()) {
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_NE(failed.err.find("Input/output error"), std::string::npos) << failed.err;
  } else {
    EXPECT_EQ(failed.status, 128 + SIGTERM) << failed.err;
    EXPECT_EQ(last_line(failed), row.line + "\n") << failed.err;
  }
  // Only a signal after jov.lock was written leaves the update standing, and then it says so.
  const bool stands = row.line == kUpdateStands;
  EXPECT_EQ(failed.out.find("updated managed plugins") != std::string::npos, stands) << failed.out;
  EXPECT_EQ(sandbox.read_file("jov.lock") != lock, stands);
  if (stands) {
    for (const std::string& path : kPluginPaths)
      EXPECT_EQ(sandbox.read_file(".tarnel/plugins/kit/" + path), source_text("kit", path, "second"));
  } else if (!row.left) {
    EXPECT_EQ(snapshot(sandbox.project() / ".tarnel/plugins/kit"), installed);
  }
  expect_record(sandbox, row.left, kStoppedUpdate);

  const ProcessResult again = sandbox.run({"update"});
  ASSERT_EQ(again.status, 0) << again.err;
  for (const std::string& path : kPluginPaths)
    EXPECT_EQ(sandbox.read_file(".tarnel/plugins/kit/" + path), source_text("kit", path, "second"));
  expect_record(sandbox, false, kStoppedUpdate);
}

INSTANTIATE_TEST_SUITE_P(FailedSyncE2E, UpdateFailures, testing::ValuesIn(kUpdateFailures), NameFromWhat{});

// A project with the skill s and the plug-in kit synced, each source changed since, and the source of a skill t
// that no entry names; for `demote`, s promoted first.
void project_for(const JovSandbox& sandbox, const std::vector<std::string>& command) {
  for (const std::string& path : kPaths) sandbox.write_file("src/s/" + path, source_text("s", path, "first"));
  sandbox.write_file("src/t/SKILL.md", "t\n");
  for (const std::string& path : kPluginPaths)
    sandbox.write_file("vendor/kit/" + path, source_text("kit", path, "first"));
  sandbox.write_file("jov.toml", "[skills]\ns = { path = \"src/s\" }\n\n[plugins]\nkit = { path = \"vendor/kit\" }\n");
  ASSERT_EQ(sandbox.run({"sync"}).status, 0);
  if (command.front() == "demote") {
    ASSERT_EQ(sandbox.run({"promote", "s", "--skill"}).status, 0);
  }
  for (const std::string& path : kPaths) sandbox.write_file("src/s/" + path, source_text("s", path, "second"));
  for (const std::string& path : kPluginPaths)
    sandbox.write_file("vendor/kit/" + path, source_text("kit", path, "second"));
}

struct RecordFailure {
  const char* what;
  std::string syscall;
  std::vector<std::string> needles;
};

const RecordFailure kRecordFailures[] = {
    {"the flush of the records' directory fails", "fsync", {"/jov/runs>"}},
    {"the marking directory can't be made", "mkdirat", {"/project>", ".jov-aside-"}},
};

const std::vector<std::string> kChanges[] = {
    {"add", "./src/t", "--skill"}, {"remove", "s", "--skill"}, {"reset", "--force"}, {"promote", "s", "--skill"},
    {"demote", "s", "--skill"},    {"update"},                 {"sync"},
};

// Each failure with each command, a test of its own.
std::vector<std::pair<RecordFailure, std::vector<std::string>>> record_cases() {
  std::vector<std::pair<RecordFailure, std::vector<std::string>>> out;
  for (const RecordFailure& failure : kRecordFailures)
    for (const std::vector<std::string>& command : kChanges)
      // A sync's failure ended its record on this road already.
      if (command.front() != "sync" || failure.syscall != "mkdirat") out.emplace_back(failure, command);
  return out;
}

class RecordFailures : public testing::TestWithParam<std::pair<RecordFailure, std::vector<std::string>>> {};

// Every changing command writes its run's record, then makes the aside directory that marks the project, before its
// first change. When the record's directory can't be flushed once the record has its name, or the marking directory
// can't be made, the command fails having changed nothing: the project, the host directory and the state directory's
// records are as they were. Before, the record stayed behind (a stopped run that names nothing it moved), for a later
// command to find and clear.
TEST_P(RecordFailures, AChangeWhoseRecordCouldNotBeginEndsIt) {
  if (!can_trace()) GTEST_SKIP() << "strace is not installed or can't trace a child here";
  const auto& [failure, command] = GetParam();
  const int when = call_number([&](const JovSandbox& probe) { project_for(probe, command); }, command,
                               failure.syscall, failure.needles);
  ASSERT_GT(when, 0);
  JovSandbox sandbox;
  ASSERT_NO_FATAL_FAILURE(project_for(sandbox, command));
  const auto project = snapshot(sandbox.project());
  const auto home = snapshot(sandbox.home());

  const ProcessResult failed = traced(sandbox, failure.syscall, command, fmt::format("error=EIO:when={}", when));
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.err.find("Input/output error"), std::string::npos) << failed.err;
  EXPECT_EQ(snapshot(sandbox.project()), project);
  EXPECT_EQ(snapshot(sandbox.home()), home);
  EXPECT_EQ(names_in(sandbox.state_home() / "jov/runs"), std::vector<std::string>{});

  const ProcessResult again = sandbox.run(command);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(names_in(sandbox.state_home() / "jov/runs"), std::vector<std::string>{});
}

// "Add_TheFlushOfTheRecordsDirectoryFails": the command's name, then the failure.
INSTANTIATE_TEST_SUITE_P(FailedSyncE2E, RecordFailures, testing::ValuesIn(record_cases()),
                         [](const testing::TestParamInfo<std::pair<RecordFailure, std::vector<std::string>>>& info) {
                           return case_name(info.param.second.front()) + "_" + case_name(info.param.first.what);
                         });

}  // namespace
}  // namespace jov::test

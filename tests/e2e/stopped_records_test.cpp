// The records of stopped runs as the state directory holds them. However many there are, each is taken in turn and
// no descriptor is held per record; one that can't be opened stops a changing command before its first change and
// `status` and `doctor` name it; a damaged one is named, and the next changing command ends it without judging its
// change, keeping (and naming) what it holds and the record itself; and a settling that can't judge says what it did
// with each file, and takes the directories the change emptied.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "change_support.hpp"
#include "support/expect.hpp"
#include "support/process.hpp"
#include "support/temp_env.hpp"

using jov::test::JovSandbox;
using jov::test::Moment;
using jov::test::moment_in;
using jov::test::ProcessResult;
using jov::test::ProcessSpec;
using jov::test::slurp;
using jov::test::spill;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPrlimit = "/usr/bin/prlimit";

using jov::test::can_trace;

using jov::test::traced;

// Every regular file below `dir`, by path, with its bytes.
std::map<fs::path, std::string> files_below(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && it->path().extension() != ".jov-kept") out[it->path()] = slurp(it->path());
  return out;
}

// The project's tree as a snapshot, without the lock file and the temporaries of a stopped run, which any run that
// takes the lock removes before it looks at the records.
std::map<std::string, std::string> project_tree(const JovSandbox& sandbox) {
  std::map<std::string, std::string> out = jov::test::snapshot(sandbox.project());
  std::erase_if(out, [](const auto& entry) {
    return entry.first == ".jov-project.lock" || (entry.first.starts_with(".jov.") && entry.first.ends_with(".tmp"));
  });
  return out;
}

// The aside directories at the top of the project.
std::vector<fs::path> asides(const JovSandbox& sandbox) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(sandbox.project()))
    if (entry.path().filename().string().starts_with(".jov-aside-")) out.push_back(entry.path());
  return out;
}

// A project whose skill `s` (SKILL.md and scripts/x.sh) is installed, and whose `jov remove s --skill` was killed
// (kill -9) at the rename of jov.lock: jov.toml is written without the skill, both files wait in the run's
// set-aside, jov.lock still records the skill, and the run's record waits in the state directory.
struct KilledRemove {
  static constexpr const char* kSkill = "---\nname: s\n---\n";
  static constexpr const char* kScript = "echo s\n";
  JovSandbox sandbox;
  std::string manifest;  // with the skill, as the remove found it
  Moment moment;         // the remove's rename of jov.lock

  KilledRemove() {
    sandbox.write_file("src/s/SKILL.md", kSkill);
    sandbox.write_file("src/s/scripts/x.sh", kScript);
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
    EXPECT_EQ(sandbox.run({"add", "./src/s", "--skill"}).status, 0);
    const fs::path trace = sandbox.root() / "renames.log";
    EXPECT_EQ(traced(sandbox, "renameat", {"remove", "s", "--skill"}, "", trace).status, 0);
    moment = moment_in(trace, "renameat", {", \"jov.lock\")"});
    kill_again();
  }

  // Adds the skill again and kills its removal at the same moment.
  void kill_again() {
    EXPECT_EQ(sandbox.run({"add", "./src/s", "--skill"}).status, 0);
    manifest = sandbox.read_file("jov.toml");
    const ProcessResult killed =
        traced(sandbox, moment.syscall, {"remove", "s", "--skill"}, fmt::format("signal=KILL:when={}", moment.n));
    EXPECT_TRUE(killed.signaled) << killed.status << killed.err;
    EXPECT_NE(sandbox.read_file("jov.toml"), manifest);
  }

  fs::path runs() const { return sandbox.state_home() / "jov/runs"; }
  fs::path kept() const { return sandbox.state_home() / "jov/kept"; }
  fs::path installed() const { return sandbox.project() / ".tarnel/skills/s"; }
  std::vector<fs::path> records() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(runs())) out.push_back(entry.path());
    return out;
  }
  // The one record of this project's stopped remove.
  fs::path record() const {
    const std::vector<fs::path> all = records();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? fs::path() : all.front();
  }
};

}  // namespace

// A thousand records of projects that are gone (a killed CI checkout leaves one each) and this project's killed
// remove, with at most 128 open files: `jov sync` settles the remove first and takes it back (the skill's files
// back where they were, jov.toml and jov.lock recording it), and leaves the other records alone. Before, each
// record listed held two descriptors and one that could not be opened was passed over: the sync worked on the
// half-done remove, took the skill out of jov.lock and left a file in the set-aside.
TEST(StoppedRunsRecordsE2E, AThousandRecordsOfGoneProjectsDoNotHideThisProjectsStoppedRemove) {
  if (!can_trace()) GTEST_SKIP() << "strace can't trace a child here";
  if (!fs::exists(kPrlimit)) GTEST_SKIP() << "no prlimit here";
  KilledRemove scene;
  const fs::path own = scene.record();
  const std::string text = slurp(own);
  const std::string token = text.substr(text.find("\ntoken ") + 7, 32);
  for (int i = 0; i < 1000; ++i) {
    // The same record of a run of a checkout that is gone: its own token, its own project.
    std::string other = text;
    const std::string fresh = fmt::format("{:032x}", 0xc0ffee000 + i);
    for (size_t at = other.find(token); at != std::string::npos; at = other.find(token, at)) other.replace(at, 32, fresh);
    const std::string project = "project " + scene.sandbox.project().string();
    other.replace(other.find(project), project.size(), fmt::format("project /nonexistent/ci/checkout-{}", i));
    spill(scene.runs() / fmt::format("{:032x}.run", 0xfeed000 + i), other);
  }
  ProcessSpec spec{.program = kPrlimit,
                   .args = {"--nofile=128", "--", jov::test::jov_binary().string(), "sync"},
                   .env = scene.sandbox.environment(),
                   .cwd = scene.sandbox.project()};
  const ProcessResult sync = jov::test::run_process(spec);
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_NE(sync.err.find("\u2713 took back a stopped remove of skill `s`, and put the 2 file(s) it had set aside back "
                          "where they were\n"),
            std::string::npos)
      << sync.err;
  EXPECT_EQ(slurp(scene.installed() / "SKILL.md"), KilledRemove::kSkill);
  EXPECT_EQ(slurp(scene.installed() / "scripts/x.sh"), KilledRemove::kScript);
  EXPECT_EQ(scene.sandbox.read_file("jov.toml"), scene.manifest);
  EXPECT_EQ(jov::test::read_lock(scene.sandbox).of(jov::core::AssetKind::Skill).size(), 1u);
  EXPECT_EQ(asides(scene.sandbox), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(scene.records().size(), 1000u);
}

// A record that can't be opened (EMFILE at its openat) stops `jov sync` before its first change, naming the record;
// `status` and `doctor` name it. Before, the sync passed over it in silence and worked on the half-done remove.
TEST(StoppedRunsRecordsE2E, ARecordThatCannotBeOpenedStopsAChangingCommandAndIsNamed) {
  if (!can_trace()) GTEST_SKIP() << "strace can't trace a child here";
  // The moment each command opens the record, in a trace of the same command on a twin of the scene (a sync
  // settles what it finds, so it is traced there).
  KilledRemove twin;
  const fs::path trace = twin.sandbox.root() / "opens.log";
  const std::string twin_record = twin.record().filename().string();
  ASSERT_EQ(traced(twin.sandbox, "openat", {"sync"}, "", trace).status, 0);
  const Moment sync_opens = moment_in(trace, "openat", {"\"" + twin_record + "\", O_RDONLY"});
  ASSERT_GT(sync_opens.n, 0);

  KilledRemove scene;
  const fs::path record = scene.record();
  const auto project_before = project_tree(scene.sandbox);
  const std::string record_before = slurp(record);
  const std::string named =
      fmt::format("the record {} of a stopped jov run can't be opened (Too many open files)", record.string());
  const ProcessResult sync =
      traced(scene.sandbox, sync_opens.syscall, {"sync"}, fmt::format("error=EMFILE:when={}", sync_opens.n));
  EXPECT_EQ(sync.status, 1) << sync.err;
  EXPECT_NE(sync.err.find(named), std::string::npos) << sync.err;
  EXPECT_EQ(project_tree(scene.sandbox), project_before);
  EXPECT_EQ(slurp(record), record_before);

  for (const std::string command : {"status", "doctor"}) {
    SCOPED_TRACE(command);
    const fs::path looks = scene.sandbox.root() / (command + ".log");
    ASSERT_EQ(traced(scene.sandbox, "openat", {command}, "", looks).status, command == "status" ? 0 : 1);
    const Moment opens = moment_in(looks, "openat", {"\"" + record.filename().string() + "\", O_RDONLY"});
    ASSERT_GT(opens.n, 0);
    const ProcessResult told =
        traced(scene.sandbox, opens.syscall, {command}, fmt::format("error=EMFILE:when={}", opens.n));
    EXPECT_EQ(told.status, command == "status" ? 0 : 1) << told.err;
    EXPECT_NE((told.out + told.err).find(named), std::string::npos) << told.out << told.err;
    // Its advice is what a changing command will do: stop, not settle.
    if (command == "status") {
      EXPECT_NE(told.out.find("stops before its first change until every record above can be opened"),
                std::string::npos)
          << told.out;
      EXPECT_EQ(told.out.find("settles it first"), std::string::npos) << told.out;
    }
  }
  EXPECT_EQ(project_tree(scene.sandbox), project_before);
}

namespace {

// The lines of a record's text that start with none of `words`.
std::function<std::string(const std::string&)> without_lines(std::vector<std::string> words) {
  return [words](const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (std::none_of(words.begin(), words.end(), [&](const std::string& w) { return line.starts_with(w + " "); }))
        out += line + "\n";
    return out;
  };
}

// A damage done to the record of a killed remove. Each is a test of its own: each traces a remove twice and runs jov
// seven times more.
struct RecordDamage {
  const char* what;
  std::function<std::string(const std::string&)> damage;
  bool holds_known;  // its token and project can still be read: what it holds is found
};

const RecordDamage kRecordDamages[] = {
    {"its aside and take lines gone", without_lines({"aside", "take"}), true},
    {"a take line cut in its middle",
     [](std::string text) {
       const size_t at = text.find("\ntake ") + 1;
       return text.replace(at + 12, text.find('\n', at) - at - 12, "");
     },
     true},
    {"an escape garbled", [](std::string text) { return text.replace(text.find("%0A"), 3, "%G0"); }, true},
    {"cut short after its first line", [](const std::string&) { return std::string("jov-run 2\n"); }, false},
    {"empty", [](const std::string&) { return std::string(); }, false},
};

class DamagedRecords : public testing::TestWithParam<RecordDamage> {};

}  // namespace

// A record damaged on the disk (edited, or cut short by a full disk) is named as one that can't be read by `status`
// and `doctor`, and the next changing command ends it without judging its change: the files it held and the text of
// each document from before it go to the kept place, the record too, each named, and nothing is left waiting. Where
// its first lines are gone, nothing it names can be trusted: only the record goes to the kept place. Before, a record
// without its `aside` line ended every command with "internal error: map::at" (exit 101), and any other damage left
// the record waiting for ever, named by every status.
TEST_P(DamagedRecords, ADamagedRecordIsNamedAndEndedKeepingWhatItHolds) {
  if (!can_trace()) GTEST_SKIP() << "strace can't trace a child here";
  const RecordDamage& c = GetParam();
  KilledRemove scene;
  const fs::path record = scene.record();
  const std::string damaged = c.damage(slurp(record));
  spill(record, damaged);
  const std::string named = fmt::format("the record {} of a stopped jov run can't be read", record.string());

  const ProcessResult status = scene.sandbox.run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find(named), std::string::npos) << status.out;
  const ProcessResult doctor = scene.sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, 1) << doctor.err;
  EXPECT_NE(doctor.err.find(named), std::string::npos) << doctor.err;

  const auto kept_before = files_below(scene.kept());
  const ProcessResult sync = scene.sandbox.run({"sync"});
  EXPECT_EQ(sync.status, 0) << sync.err;
  EXPECT_NE(sync.err.find(fmt::format("\u2713 ended {} without taking it back or finishing it: what it held is kept "
                                      "(named above)\n",
                                      c.holds_known ? "a stopped remove of skill `s`" : "the change of a stopped jov run")),
            std::string::npos)
      << sync.err;
  EXPECT_TRUE(scene.records().empty());
  std::multiset<std::string> kept;
  for (const auto& [path, bytes] : files_below(scene.kept()))
    if (!kept_before.contains(path)) {
      kept.insert(bytes);
      // Each kept file is named where the sync says what it did.
      EXPECT_NE(sync.err.find(path.string()), std::string::npos) << path << "\n" << sync.err;
    }
  // A record that names its run is kept as it ended it: after its own lines, the settling's pid (written before it
  // acted), one line for each file the settling moved to the kept place (written before the file moved), then its
  // end.
  if (c.holds_known) {
    const auto ended = std::find_if(kept.begin(), kept.end(), [&](const std::string& bytes) {
      return bytes.starts_with(damaged) && bytes.ends_with("end\n");
    });
    ASSERT_NE(ended, kept.end());
    std::istringstream added(ended->substr(damaged.size(), ended->size() - damaged.size() - 4));
    std::string settler;
    std::getline(added, settler);
    EXPECT_TRUE(settler.starts_with("pid ")) << settler;
    size_t moved = 0;
    for (std::string line; std::getline(added, line); ++moved) EXPECT_TRUE(line.starts_with("kept-at ")) << line;
    EXPECT_EQ(moved, 2u);  // the skill's two files it held
  } else {
    EXPECT_TRUE(kept.contains(damaged));
  }
  if (c.holds_known) {
    EXPECT_TRUE(kept.contains(KilledRemove::kSkill));
    EXPECT_TRUE(kept.contains(KilledRemove::kScript));
    EXPECT_EQ(asides(scene.sandbox), std::vector<fs::path>{});
  } else {
    // Nothing names the set-aside any more: it stays as it is (an aside directory for each directory whose
    // files it took, the skill's and scripts/, each holding its file and the run's secret).
    const std::vector<fs::path> left = asides(scene.sandbox);
    ASSERT_EQ(left.size(), 2u);
    for (const fs::path& aside : left) EXPECT_EQ(jov::test::tree(aside).size(), 2u);
  }
  const ProcessResult after = scene.sandbox.run({"status"});
  EXPECT_EQ(after.out.find("can't be read"), std::string::npos) << after.out;
}

INSTANTIATE_TEST_SUITE_P(StoppedRunsRecordsE2E, DamagedRecords, testing::ValuesIn(kRecordDamages),
                         jov::test::NameFromWhat{});

// A remove killed at the rename of jov.lock, whose skill's hash in jov.lock was then changed by hand: `jov lock` can't
// judge the remove. It says it kept each file the run had set aside (nothing stands where they were), that jov.toml
// holds what the run wrote (its text from before kept), and takes the directories the set-aside emptied. Before, it
// said each file was "left as it stands", that jov.toml "changed after" the run wrote it, and left the empty
// `scripts/` directory behind.
TEST(StoppedRunsRecordsE2E, ASettlingThatCannotJudgeSaysWhatItDidWithEachFile) {
  if (!can_trace()) GTEST_SKIP() << "strace can't trace a child here";
  KilledRemove scene;
  const std::string written = scene.sandbox.read_file("jov.toml");
  std::string lock = scene.sandbox.read_file("jov.lock");
  const size_t hash = lock.find("hash = \"sha256:");
  ASSERT_NE(hash, std::string::npos) << lock;
  lock[hash + 15] = lock[hash + 15] == '0' ? '1' : '0';
  scene.sandbox.write_file("jov.lock", lock);

  const ProcessResult locked = scene.sandbox.run({"lock"});
  ASSERT_EQ(locked.status, 0) << locked.err;
  const std::string project = scene.sandbox.project().string();
  const std::string kept = scene.kept().string();
  for (const auto& [origin, leaf] : {std::pair{"/.tarnel/skills/s/SKILL.md", "/SKILL.md"},
                                     std::pair{"/.tarnel/skills/s/scripts/x.sh", "/x.sh"}}) {
    const std::string head = fmt::format("! kept {}{} at {}/", project, origin, kept);
    const size_t at = locked.err.find(head);
    ASSERT_NE(at, std::string::npos) << locked.err;
    const std::string line = locked.err.substr(at, locked.err.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(std::string(leaf) +
                               ": a stopped jov run had set it aside, and whether its change stands is not known"))
        << line;
  }
  EXPECT_EQ(locked.err.find("as it stands"), std::string::npos) << locked.err;
  EXPECT_EQ(locked.err.find("changed after"), std::string::npos) << locked.err;
  const std::string toml = fmt::format("! left {}/jov.toml as a stopped jov run wrote it: whether that run's change "
                                       "stands is not known; its text from before that run is kept at {}/",
                                       project, kept);
  EXPECT_NE(locked.err.find(toml), std::string::npos) << locked.err;
  EXPECT_NE(locked.err.find("\u2713 ended a stopped remove of skill `s` without taking it back or finishing it"),
            std::string::npos)
      << locked.err;

  std::multiset<std::string> kept_bytes;
  for (const auto& [path, bytes] : files_below(scene.kept())) kept_bytes.insert(bytes);
  EXPECT_EQ(kept_bytes, (std::multiset<std::string>{KilledRemove::kSkill, KilledRemove::kScript, scene.manifest}));
  EXPECT_EQ(scene.sandbox.read_file("jov.toml"), written);
  EXPECT_FALSE(fs::exists(scene.installed()));
  EXPECT_EQ(asides(scene.sandbox), std::vector<fs::path>{});
  EXPECT_TRUE(scene.records().empty());
}

// A sync, a reset or an update killed part-way (SIGKILL at an exact system call, through strace's injection) has no
// undo log: the next run of the same command, or `jov sync`, finishes its work. Until one does, the stopped run's
// record stands: `doctor` fails and names it, and `status` says which command finishes it, wherever the project has
// been moved meanwhile. A run that finds everything in place writes no record, so a kill of it leaves none.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/expect.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"

using jov::test::FakeVestrel;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::ProcessSpec;
namespace fs = std::filesystem;

namespace {

constexpr const char* kStrace = "/usr/bin/strace";
constexpr const char* kClean = "Everything is up to date";
// A document replaces its old text by a rename; a new installed file gets its name by a link.
constexpr const char* kRenames = "rename,renameat,renameat2";
constexpr const char* kLinks = "linkat";

using jov::test::can_trace;

// `jov <args>` in `cwd`, killed by SIGKILL at its `when`th call of `calls` onto a file named `leaf` (any directory;
// a path as the call names it), or of any file when `leaf` is empty.
ProcessResult killed_at(const JovSandbox& sandbox, const fs::path& cwd, const std::vector<std::string>& args,
                        const std::string& calls, const std::string& leaf, int when = 1) {
  ProcessSpec spec{.program = kStrace,
                   .args = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls, "-e",
                            fmt::format("inject={}:signal=KILL:when={}", calls, when)},
                   .env = sandbox.environment(),
                   .cwd = cwd,
                   .timeout = std::chrono::seconds(120)};
  if (!leaf.empty()) spec.args.insert(spec.args.end(), {"-P", leaf});
  spec.args.push_back(jov::test::jov_binary().string());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // The leak checker can't run in a traced process.
  std::erase_if(spec.env, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
  spec.env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  return jov::test::run_process(spec);
}

// The names below `dir` (not followed into) that start with `prefix`.
std::vector<std::string> names_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path().filename());
  return out;
}

size_t run_records(const JovSandbox& sandbox) { return names_starting(sandbox.state_home() / "jov" / "runs", "").size(); }

void write_skill(const JovSandbox& sandbox, const std::string& dir, const std::string& text) {
  sandbox.write_file(dir + "/SKILL.md", "# " + text + "\n");
  for (int i = 0; i < 6; ++i) sandbox.write_file(dir + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".md", text);
}

struct Road {
  std::string label;
  std::function<void(const JovSandbox&)> prepare;  // the project before the run that is killed
  std::vector<std::string> killed;                 // that run's arguments
  std::string leaf;                                // it is killed at its first rename onto this name (or `calls`)
  std::string finisher;                            // what status and doctor say finishes it
  std::vector<std::string> again;                  // the run that finishes it
  bool move = false;                               // the project is moved before it is looked at again
  bool left = true;                                // the killed run leaves a record (it had changed something)
  std::string calls = kRenames;
};

void sync_two_skills(const JovSandbox& sandbox) {
  write_skill(sandbox, "src/a", "a");
  write_skill(sandbox, "src/b", "b");
  sandbox.write_file("jov.toml", "[skills]\na = { path = \"src/a\" }\n");
  ASSERT_EQ(sandbox.run({"sync"}).status, 0);
  sandbox.write_file("jov.toml", "[skills]\na = { path = \"src/a\" }\nb = { path = \"src/b\" }\n");
}

void both_skills_synced(const JovSandbox& sandbox) {
  write_skill(sandbox, "src/a", "a");
  write_skill(sandbox, "src/b", "b");
  sandbox.write_file("jov.toml", "[skills]\na = { path = \"src/a\" }\nb = { path = \"src/b\" }\n");
  ASSERT_EQ(sandbox.run({"sync"}).status, 0);
}

void run_road(const Road& road) {
  SCOPED_TRACE(road.label);
  JovSandbox sandbox;
  ASSERT_NO_FATAL_FAILURE(road.prepare(sandbox));
  const ProcessResult killed = killed_at(sandbox, sandbox.project(), road.killed, road.calls, road.leaf);
  ASSERT_NE(killed.status, 0) << killed.out << killed.err;

  fs::path project = sandbox.project();
  if (road.move) {
    project = sandbox.root() / "moved";
    fs::rename(sandbox.project(), project);
  }
  const std::string line = "did not finish its work: " + road.finisher + " finishes it";
  const ProcessResult doctor = sandbox.run_in(project, {"doctor"});
  const ProcessResult status = sandbox.run_in(project, {"status"});
  if (road.left) {
    EXPECT_EQ(doctor.status, 1) << doctor.out << doctor.err;
    EXPECT_NE(doctor.err.find("\u2717 a stopped `jov " + road.killed.front()), std::string::npos) << doctor.err;
    EXPECT_NE(doctor.err.find(line), std::string::npos) << doctor.err;
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find(line), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find(kClean), std::string::npos) << status.out;
  } else {
    EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
    EXPECT_NE(status.out.find(kClean), std::string::npos) << status.out << status.err;
  }
  // Another changing command leaves the record as it is, and so does what it settles.
  const ProcessResult lock = sandbox.run_in(project, {"lock"});
  EXPECT_EQ(lock.status, 0) << lock.err;
  EXPECT_EQ(sandbox.run_in(project, {"doctor"}).status, road.left ? 1 : 0);

  const ProcessResult again = sandbox.run_in(project, road.again);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  const ProcessResult after = sandbox.run_in(project, {"doctor"});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  const ProcessResult clean = sandbox.run_in(project, {"status"});
  EXPECT_NE(clean.out.find(kClean), std::string::npos) << clean.out << clean.err;
  EXPECT_EQ(names_starting(project, ".jov-aside-"), std::vector<std::string>{});
  EXPECT_EQ(run_records(sandbox), 0u);
}

// Each road is a test of its own.
const Road kSyncsKilledAtTheLockRename[] = {
    {"a new entry", sync_two_skills, {"sync"}, "jov.lock", "`jov sync`", {"sync"}},
    {"a new entry, the project moved", sync_two_skills, {"sync"}, "jov.lock", "`jov sync`", {"sync"}, true},
    {"a sync that changes nothing", both_skills_synced, {"sync"}, "jov.lock", "", {"sync"}, false, false},
};

class SyncsKilledAtTheLockRename : public testing::TestWithParam<Road> {};

// A sync of a new entry killed at jov.lock's rename: the skill is installed and unrecorded. Before, doctor passed
// and status called the project clean. Moved elsewhere meanwhile, the project is still known as the one whose sync
// stopped. A sync that changes nothing writes no record: killed at the same rename, it leaves the project clean.
TEST_P(SyncsKilledAtTheLockRename, ASyncKilledAtTheLockRenameWaitsForASync) {
  if (!can_trace()) GTEST_SKIP() << "strace is not installed or can't trace a child here";
  run_road(GetParam());
}

INSTANTIATE_TEST_SUITE_P(StoppedRunsWorkE2E, SyncsKilledAtTheLockRename,
                         testing::ValuesIn(kSyncsKilledAtTheLockRename),
                         [](const testing::TestParamInfo<Road>& info) { return jov::test::case_name(info.param.label); });

// A frozen sync killed as it names a file of a missing install: a second frozen sync finishes it.
TEST(StoppedRunsWorkE2E, AFrozenSyncKilledPartWayWaitsForASync) {
  if (!can_trace()) GTEST_SKIP() << "strace is not installed or can't trace a child here";
  run_road({"sync --frozen",
            [](const JovSandbox& sandbox) {
              both_skills_synced(sandbox);
              fs::remove_all(sandbox.project() / ".tarnel/skills/b");
            },
            {"sync", "--frozen"},
            "SKILL.md",
            "`jov sync --frozen` or `jov sync`",
            {"sync", "--frozen"},
            false,
            true,
            kLinks});
}

// Every entry below `dir`, relative, files with what they hold and directories ending in '/'.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().lexically_relative(dir).generic_string();
    if (it->is_directory() && !it->is_symlink()) {
      out[name + "/"] = "";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// A fresh clone's frozen sync of several skills stages their files, flushes them to the disk once and only then
// names them. Killed as its last file is staged (before the flush), at the flush, or as its first or its last file
// is named after it, it leaves its record; `jov sync` then installs every file with the bytes jov.lock records and
// leaves nothing else behind: no temporary, no record of the stopped run, nothing kept.
TEST(StoppedRunsWorkE2E, AFreshFrozenSyncKilledAroundItsFlushIsMendedBySync) {
  if (!can_trace()) GTEST_SKIP() << "strace is not installed or can't trace a child here";
  const std::vector<std::string> skills = {"a", "b", "c"};
  const std::vector<std::string> paths = {"SKILL.md", "d0/f0.md", "d0/f1.md", "d1/f2.md", "d1/e/f3.md"};
  struct Moment {
    std::string label;
    std::string call;
    int when;
    std::string path;  // as the call names it: below the project, or a leaf in any directory
  };
  const Moment moments[] = {
      // Its source opened for the copy (by this name; the check against jov.lock opens it from its directory).
      {"as its last file is staged", "openat", 1, "src/c/d1/f2.md"},
      {"at the flush", "syncfs", 1, ""},
      {"as its first file is named", "linkat", 1, ""},
      {"as its last file is named", "linkat", 3, "f2.md"},  // the third skill's, last in path order
  };
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.label);
    JovSandbox sandbox;
    std::string manifest = "[skills]\n";
    std::map<std::string, std::string> expected;
    for (const std::string& skill : skills) {
      manifest += fmt::format("{0} = {{ path = \"src/{0}\" }}\n", skill);
      expected[skill + "/"] = "";
      for (const std::string& path : paths) {
        const std::string text = fmt::format("{} {}\n", skill, path);
        sandbox.write_file("src/" + skill + "/" + path, text);
        expected[skill + "/" + path] = text;
        for (fs::path dir = fs::path(skill + "/" + path).parent_path(); dir != skill; dir = dir.parent_path())
          expected[dir.generic_string() + "/"] = "";
      }
    }
    sandbox.write_file("jov.toml", manifest);
    ASSERT_EQ(sandbox.run({"lock"}).status, 0);
    fs::remove_all(sandbox.project() / ".tarnel");
    fs::remove_all(sandbox.state_home() / "jov/installed");

    const ProcessResult killed =
        killed_at(sandbox, sandbox.project(), {"sync", "--frozen"}, moment.call, moment.path, moment.when);
    ASSERT_TRUE(killed.signaled) << killed.status << killed.out << killed.err;
    EXPECT_EQ(run_records(sandbox), 1u);
    EXPECT_EQ(sandbox.run({"doctor"}).status, 1);

    const ProcessResult again = sandbox.run({"sync"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(files_below(sandbox.project() / ".tarnel/skills"), expected);
    EXPECT_EQ(run_records(sandbox), 0u);
    EXPECT_EQ(names_starting(sandbox.state_home() / "jov/kept", ""), std::vector<std::string>{});
    const ProcessResult doctor = sandbox.run({"doctor"});
    EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
    EXPECT_NE(sandbox.run({"status"}).out.find(kClean), std::string::npos);
  }
}

// A reset killed at jov.lock's rename has its undo log: until a changing run settles it, doctor fails; the next one
// (a sync, or the reset again) takes it back whole, the files and the jov.toml entries as they were, and a reset
// run again then removes everything. (It once left its files gone and jov.lock recording them, for a later reset or
// sync to finish.)
TEST(StoppedRunsWorkE2E, AResetKilledAtTheLockRenameIsTakenBack) {
  if (!can_trace()) GTEST_SKIP() << "strace is not installed or can't trace a child here";
  for (const std::vector<std::string>& next : {std::vector<std::string>{"sync"}, {"reset", "--force"}}) {
    SCOPED_TRACE(next.front());
    JovSandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(both_skills_synced(sandbox));
    const std::string manifest = sandbox.read_file("jov.toml");
    const ProcessResult killed = killed_at(sandbox, sandbox.project(), {"reset", "--force"}, kRenames, "jov.lock");
    ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
    EXPECT_EQ(sandbox.run({"doctor"}).status, 1);
    const ProcessResult again = sandbox.run(next);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("took back"), std::string::npos) << again.err;
    if (next.front() == "sync") {
      EXPECT_EQ(sandbox.read_file("jov.toml"), manifest);
      EXPECT_EQ(sandbox.read_file(".tarnel/skills/a/SKILL.md"), "# a\n");
      EXPECT_EQ(sandbox.read_file(".tarnel/skills/b/SKILL.md"), "# b\n");
    } else {
      EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel"));
    }
    EXPECT_EQ(sandbox.run({"doctor"}).status, 0);
    EXPECT_EQ(names_starting(sandbox.project(), ".jov-aside-"), std::vector<std::string>{});
    EXPECT_EQ(run_records(sandbox), 0u);
  }
}

// An update of a plug-in with a local path whose source changed, killed at jov.lock's rename: the new files are
// installed, jov.lock records the old ones. A second update finishes it.
TEST(StoppedRunsWorkE2E, AnUpdateKilledAtTheLockRenameWaitsForAnUpdate) {
  if (!can_trace()) GTEST_SKIP() << "strace is not installed or can't trace a child here";
  run_road({"update",
            [](const JovSandbox& sandbox) {
              sandbox.write_file("vendor/toolkit/skills/lint/SKILL.md", "lint");
              sandbox.write_file("jov.toml", "[plugins]\ntoolkit = { path = \"vendor/toolkit\" }\n");
              ASSERT_EQ(sandbox.run({"sync"}).status, 0);
              sandbox.write_file("vendor/toolkit/skills/lint/SKILL.md", "lint, better");
            },
            {"update"},
            "jov.lock",
            "`jov update` or `jov sync`",
            {"update"}});
}

// A sync that fails with an error after its first change (the host's CLI fails to install a plug-in once the new
// skill is in place) has changed part of the disk as a killed one has: it leaves its record, and the sync that ends
// well ends it. A sync that fails before it changes anything leaves none.
TEST(StoppedRunsWorkE2E, ASyncThatFailsAfterItsFirstChangeWaitsForASync) {
  JovSandbox sandbox;
  FakeVestrel vestrel(sandbox.root() / "fake-vestrel");
  sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
  ASSERT_NO_FATAL_FAILURE(sync_two_skills(sandbox));
  sandbox.write_file("jov.toml", sandbox.read_file("jov.toml") + "\n[plugins]\nlint = \"lint@mk\"\n");
  vestrel.on("install", "lint@mk", FakeVestrel::Reply{.status = 1, .err = "no such plugin\n"});

  const ProcessResult failed = sandbox.run({"sync"});
  ASSERT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_TRUE(fs::exists(sandbox.project() / ".tarnel/skills/b/SKILL.md"));
  const ProcessResult doctor = sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, 1) << doctor.out << doctor.err;
  EXPECT_NE(doctor.err.find("a stopped `jov sync` did not finish its work: `jov sync` finishes it"), std::string::npos)
      << doctor.err;

  // Failing again, before any change now (the skill stands as it should), it leaves the record as it was.
  ASSERT_EQ(sandbox.run({"sync"}).status, 1);
  EXPECT_EQ(run_records(sandbox), 1u);

  vestrel.on("install", "lint@mk",
             FakeVestrel::Reply{.writes = {{".vestrel/plugin-index.json", R"({"plugins": [{"name": "lint"}]})"}}});
  const ProcessResult again = sandbox.run({"sync"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  const ProcessResult after = sandbox.run({"doctor"});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_EQ(names_starting(sandbox.project(), ".jov-aside-"), std::vector<std::string>{});
  EXPECT_EQ(run_records(sandbox), 0u);
}

}  // namespace

// A sync killed as it renames an install file's temporary over the file it replaces: the next run removes that
// temporary, as it removes a stopped run's document temporaries, and a remove then takes the whole folder. Before,
// the temporary stayed in the install directory for ever, and kept it after the remove.
TEST(StoppedRunsWorkE2E, ANextRunRemovesAKilledSyncsInstallTemporary) {
  if (!can_trace()) GTEST_SKIP() << "strace is not installed or can't trace a child here";
  JovSandbox sandbox;
  ASSERT_NO_FATAL_FAILURE(both_skills_synced(sandbox));
  write_skill(sandbox, "src/a", "a, second");
  const fs::path installed = sandbox.project() / ".tarnel/skills/a";
  const ProcessResult killed = killed_at(sandbox, sandbox.project(), {"sync"}, kRenames, "SKILL.md");
  ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
  ASSERT_EQ(names_starting(installed, ".SKILL.md.").size(), 1u);
  const ProcessResult again = sandbox.run({"sync"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(names_starting(installed, ".SKILL.md."), std::vector<std::string>{});
  EXPECT_EQ(sandbox.read_file(".tarnel/skills/a/SKILL.md"), "# a, second\n");
  ASSERT_EQ(sandbox.run({"remove", "a", "--skill"}).status, 0);
  EXPECT_FALSE(fs::exists(installed));
}

namespace {

// The pid in the name of the one temporary ".<leaf>.<pid>.<n>.tmp" directly in `dir`, or of the one file a run
// killed as it swapped a file in left beside its place (".<leaf>.<pid>.<n>.jov-swap"); 0 when there is not one.
pid_t temporary_pid(const fs::path& dir, const std::string& leaf) {
  const std::vector<std::string> names = names_starting(dir, "." + leaf + ".");
  if (names.size() != 1 || !(names.front().ends_with(".tmp") || names.front().ends_with(".jov-swap"))) return 0;
  const std::string numbers = names.front().substr(leaf.size() + 2);
  return static_cast<pid_t>(std::stol(numbers.substr(0, numbers.find('.'))));
}

}  // namespace

// The next run sweeps a stopped run's install temporaries by the run's own pid, and only in the install directories.
// A sync killed as it swaps its new SKILL.md in (known by the note of its unfinished work: what it left beside
// SKILL.md holds jov's bytes, and goes as a temporary does), and an
// add in each scope killed as it renames jov.toml's temporary into place (known by its undo log), each followed by
// temporaries with the stopped run's pid put in the install directories of both scopes: the next run removes those
// and the sync's own, and leaves a user's `.tarnel/mine/.notes.77.3.tmp` beside `notes`, a file there with the
// stopped run's pid, and temporaries of a pid no stopped run had beside installed files. Before, it removed every such
// name below .tarnel, and every one beside a file of that name in the host's install directories, whatever its pid.
TEST(StoppedRunsWorkE2E, TheNextRunSweepsOnlyTheStoppedRunsOwnInstallTemporaries) {
  if (!can_trace()) GTEST_SKIP() << "strace is not installed or can't trace a child here";
  struct Case {
    std::string label;
    std::vector<std::string> killed;
    std::string leaf;     // killed at its first rename onto this name
    std::string left_in;  // where the killed run's temporary of `leaf` stands, below the project
  };
  const Case cases[] = {
      {"a sync killed at SKILL.md's rename", {"sync"}, "SKILL.md", ".tarnel/skills/a"},
      {"an add killed at jov.toml's rename", {"add", "./src/c", "--skill"}, "jov.toml", "."},
      {"a global add killed at jov.toml's rename", {"add", "./src/c", "--skill", "--scope", "global"}, "jov.toml", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    JovSandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(both_skills_synced(sandbox));
    write_skill(sandbox, "src/a", "a, second");
    write_skill(sandbox, "src/c", "c");
    const ProcessResult killed = killed_at(sandbox, sandbox.project(), c.killed, kRenames, c.leaf);
    ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
    const pid_t pid = temporary_pid(sandbox.project() / c.left_in, c.leaf);
    ASSERT_GT(pid, 0) << "the killed run left no temporary of " << c.leaf;
    ASSERT_NE(pid, 77);
    const pid_t other = pid == 12345 ? 12346 : 12345;  // no stopped run's

    const fs::path project = sandbox.project();
    const fs::path host = sandbox.home() / ".vestrel";
    struct Planted {
      fs::path path;
      bool goes;
    };
    const std::vector<Planted> planted = {
        {project / ".tarnel/mine/notes", false},
        {project / ".tarnel/mine/.notes.77.3.tmp", false},
        {project / fmt::format(".tarnel/mine/.notes.{}.1.tmp", pid), false},
        {project / fmt::format(".tarnel/skills/b/.SKILL.md.{}.1.tmp", other), false},
        {project / fmt::format(".tarnel/skills/b/d0/.f0.md.{}.2.tmp", pid), true},
        {host / "skills/g/SKILL.md", false},
        {host / fmt::format("skills/g/.SKILL.md.{}.1.tmp", other), false},
        {host / fmt::format("skills/g/.SKILL.md.{}.3.tmp", pid), true},
    };
    for (const Planted& file : planted) {
      fs::create_directories(file.path.parent_path());
      std::ofstream(file.path) << "mine\n";
    }

    const ProcessResult again = sandbox.run({"sync"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    for (const Planted& file : planted) EXPECT_EQ(fs::exists(file.path), !file.goes) << file.path;
    EXPECT_EQ(names_starting(project / ".tarnel/skills/a", ".SKILL.md."), std::vector<std::string>{});
    EXPECT_EQ(sandbox.read_file(".tarnel/skills/a/SKILL.md"), "# a, second\n");
    EXPECT_EQ(sandbox.read_file(".tarnel/mine/.notes.77.3.tmp"), "mine\n");
  }
}

// Commands killed with SIGKILL at many moments: whatever moment a run stops at, `status` never calls the project
// clean while an install has no record, the next run of the same command (or `jov sync`) brings the disk and the
// records into step, and no temporary of a document write is left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "change_support.hpp"
#include "core/project/lockfile.hpp"
#include "support/expect.hpp"
#include "support/fake_code_host.hpp"
#include "support/process.hpp"
#include "support/staged.hpp"

using namespace jov::core;
using namespace jov::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kClean = "Everything is up to date";

// The skills installed in each scope, by directory name.
std::set<std::string> installed_skills(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.insert(it->path().filename());
  return out;
}

std::set<std::string> recorded_skills(const JovSandbox& sandbox, Scope scope) {
  std::set<std::string> out;
  auto lock = load_lockfile(sandbox.project() / "jov.lock");
  if (!lock) return {"<unreadable jov.lock>"};
  for (const LockfileRecord& record : lock->of(AssetKind::Skill))
    if (record.scope == scope) out.insert(record.name);
  return out;
}

// Temporaries of document writes (".<leaf>.<pid>.<n>.tmp") anywhere below the directory.
std::vector<std::string> document_temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.starts_with(".jov.") || name.starts_with(".mcp") || name.starts_with(".config.json."))
      if (name.ends_with(".tmp")) out.push_back(it->path());
  }
  return out;
}


// How many times the rounds of each road are run: 1 in the tests, which sample a few moments of each road; more
// under bench/kills, which runs the same roads killed at many moments.
int kill_scale() {
  const char* text = std::getenv("JOV_KILL_SCALE");
  const int scale = text == nullptr ? 1 : std::atoi(text);
  return scale > 0 ? scale : 1;
}

class KilledRunsE2E : public ::testing::Test {
 protected:
  JovSandbox sandbox;
  std::mt19937 random{20261215};

  fs::path local_skills() const { return sandbox.project() / ".tarnel/skills"; }
  fs::path global_skills() const { return sandbox.home() / ".vestrel/skills"; }

  ProcessResult run(const std::vector<std::string>& args, std::optional<std::chrono::milliseconds> kill_after = {},
                    std::function<bool()> kill_when = {}) {
    return run_process(ProcessSpec{.program = jov_binary(),
                                   .args = args,
                                   .env = sandbox.environment(),
                                   .cwd = sandbox.project(),
                                   .kill_after = kill_after,
                                   .kill_when = std::move(kill_when)});
  }

  // What holds between a kill and the next run: a clean status means every install has its record.
  void expect_status_honest(const std::string& label) {
    ProcessResult status = run({"status"});
    if (status.out.find(kClean) == std::string::npos) return;
    for (Scope scope : {Scope::Local, Scope::Global}) {
      const auto on_disk = installed_skills(scope == Scope::Local ? local_skills() : global_skills());
      const auto recorded = recorded_skills(sandbox, scope);
      for (const std::string& name : on_disk)
        EXPECT_TRUE(recorded.contains(name)) << label << ": status is clean, but the " << fmt_scope(scope)
                                             << " skill '" << name << "' is installed without a record";
    }
  }

  // After the next run: the disk matches the records, status is clean, no document temporary or staging directory
  // is left.
  void expect_in_step(const std::string& label) {
    ProcessResult status = run({"status"});
    EXPECT_NE(status.out.find(kClean), std::string::npos) << label << "\n" << status.out << status.err;
    EXPECT_EQ(installed_skills(local_skills()), recorded_skills(sandbox, Scope::Local)) << label;
    EXPECT_EQ(installed_skills(global_skills()), recorded_skills(sandbox, Scope::Global)) << label;
    EXPECT_EQ(document_temporaries(sandbox.project()), std::vector<std::string>{}) << label;
    EXPECT_EQ(document_temporaries(sandbox.home()), std::vector<std::string>{}) << label;
    EXPECT_EQ(staging_dirs_below(sandbox.project()), std::vector<std::string>{}) << label;
    EXPECT_EQ(staging_dirs_below(sandbox.home()), std::vector<std::string>{}) << label;
  }

  // Runs `args` once whole to learn how long it takes, then `rounds` times killed at moments spread over that time:
  // each round starts from `prepare`, checks `status` after the kill, runs the command again (then `jov sync` when
  // that one fails, as a user would) and checks that everything is in step. `after_kill` looks at what a killed run
  // left, before the next one. With `kill_when`, one round more is killed as soon as that holds, whatever the time.
  void kill_at_many_moments(const std::vector<std::string>& args, const std::function<void()>& prepare, int rounds,
                            const std::function<void()>& after_kill = {},
                            const std::function<bool()>& kill_when = {}) {
    prepare();
    const auto started = std::chrono::steady_clock::now();
    ProcessResult whole = run(args);
    ASSERT_EQ(whole.status, 0) << whole.err;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    expect_in_step(args.front() + " (whole)");
    int killed = 0;
    rounds *= kill_scale();
    for (int round = 0; round < rounds + (kill_when ? 1 : 0); ++round) {
      prepare();
      const bool timed = round < rounds;
      std::uniform_int_distribution<long> moment(0, std::max<long>(took.count(), 1));
      const std::chrono::milliseconds at(timed ? moment(random) : 0);
      const std::string label = timed ? args.front() + " killed at " + std::to_string(at.count()) + " ms of " +
                                            std::to_string(took.count())
                                      : args.front() + " killed once its moment came";
      const auto round_started = std::chrono::steady_clock::now();
      ProcessResult r = timed ? run(args, at) : run(args, {}, kill_when);
      if (timed && r.signaled) ++killed;
      // A run that ended before its moment was faster than the first (which a busy machine can slow down): the
      // moments of the next rounds are spread over the shorter time, so that they still land inside a run.
      if (timed && !r.signaled)
        took = std::min(took, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    round_started));
      if (r.signaled && after_kill) after_kill();
      expect_status_honest(label);
      ProcessResult again = run(args);
      std::string recovery = "again: " + std::to_string(again.status) + "\n" + again.out + again.err;
      if (again.status != 0) {
        ProcessResult sync = run({"sync"});
        EXPECT_EQ(sync.status, 0) << label << "\n" << sync.err;
        recovery += "sync: " + std::to_string(sync.status) + "\n" + sync.out + sync.err;
      }
      expect_in_step(label + "\n" + recovery);
      if (HasFailure()) return;
    }
    EXPECT_GT(killed, rounds / 3) << "too few runs were killed part-way";
  }

  void write_skill(const std::string& dir, int files) {
    for (int i = 0; i < files; ++i)
      sandbox.write_file(dir + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".md", "x");
    sandbox.write_file(dir + "/SKILL.md", "# skill\n");
  }

  void kill_streamed_install(const std::vector<std::string>& more, int rounds);

  void reset_project(const std::string& manifest) {
    fs::remove_all(local_skills());
    fs::remove_all(global_skills());
    fs::remove(sandbox.project() / "jov.lock");
    fs::remove(sandbox.home() / ".vestrel/jov.lock");
    sandbox.write_file("jov.toml", manifest);
    ProcessResult synced = run({"sync"});
    ASSERT_EQ(synced.status, 0) << synced.err;
  }
};

TEST_F(KilledRunsE2E, RemoveOfAManyFileSkill) {
  write_skill("src/big", 200);
  kill_at_many_moments({"remove", "big", "--skill"},
                       [&] { reset_project("[skills]\nbig = { path = \"src/big\" }\n"); }, 4);
}

TEST_F(KilledRunsE2E, RemoveOfAGlobalSkill) {
  write_skill("src/big", 120);
  kill_at_many_moments({"remove", "big", "--skill", "--scope", "global"},
                       [&] { reset_project("[skills]\nbig = { path = \"src/big\", scope = \"global\" }\n"); }, 4);
}

// Each road is a test of its own, so that the longest sweeps of the suite can run in different shards.
TEST_F(KilledRunsE2E, DemoteOfAManyFileSkill) {
  write_skill("src/big", 120);
  kill_at_many_moments({"demote", "big", "--skill"},
                       [&] { reset_project("[skills]\nbig = { path = \"src/big\", scope = \"global\" }\n"); }, 4);
}

TEST_F(KilledRunsE2E, PromoteOfAManyFileSkill) {
  write_skill("src/big", 120);
  kill_at_many_moments({"promote", "big", "--skill"},
                       [&] { reset_project("[skills]\nbig = { path = \"src/big\" }\n"); }, 4);
}

TEST_F(KilledRunsE2E, AddOfAManyFileSkill) {
  write_skill("src/big", 120);
  kill_at_many_moments({"add", "./src/big", "--skill"}, [&] { reset_project("[skills]\n"); }, 4);
}

TEST_F(KilledRunsE2E, SyncOfSkillsInBothScopes) {
  write_skill("src/big", 120);
  write_skill("src/other", 20);
  kill_at_many_moments({"sync"},
                       [&] {
                         reset_project("[skills]\n");
                         sandbox.write_file("jov.toml", "[skills]\nbig = { path = \"src/big\" }\n"
                                                        "other = { path = \"src/other\", scope = \"global\" }\n");
                       },
                       4);
}

// An add of a skill whose one large file comes slowly from the code host, killed at `rounds` moments of the run and
// once inside the transfer; `more` says more of the add (its scope).
void KilledRunsE2E::kill_streamed_install(const std::vector<std::string>& more, int rounds) {
  jov::test::FakeCodeHost host;
  sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
  const std::string sha(40, 'a');
  host.add_commit("acme", "slow", "main", sha);
  host.set_license("acme", "slow", sha, R"({"license": {"spdx_id": "MIT"}})");
  host.add_tree("acme", "slow", sha, {{"skills/slow/SKILL.md", "# slow\n"}, {"skills/slow/data.bin", "placeholder"}});
  jov::test::ScriptedAnswer slow(200, "", jov::test::BodyMode::Zeros);
  slow.zeros = 8 << 20;
  slow.chunk_delay = std::chrono::milliseconds(30);
  host.script("/raw/acme/slow/" + sha + "/skills/slow/data.bin", slow);
  // The large file partly written in a staging directory (more bytes than the small one has, fewer than its own):
  // a run killed while it is there was killed mid-transfer.
  auto partly_staged_now = [&] {
    int found = 0;
    for (const fs::path& dir : {sandbox.project(), sandbox.home() / ".vestrel"}) {
      std::error_code ec;
      for (const std::string& staging : staging_dirs_below(dir))
        for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
          const auto size = it->file_size(ec);
          if (!ec && size > 1024 && size < slow.zeros) ++found;
        }
    }
    return found;
  };
  int partly_staged = 0;
  auto look = [&] { partly_staged += partly_staged_now(); };
  // The timed moments may all miss the transfer on a busy machine: one round more is killed inside it.
  auto mid_transfer = [&] { return partly_staged_now() > 0; };
  const std::string url = "https://tarnel.com/acme/slow/tree/main/skills/slow";
  std::vector<std::string> add = {"add", url, "--skill"};
  add.insert(add.end(), more.begin(), more.end());
  kill_at_many_moments(add, [&] { reset_project("[skills]\n"); }, rounds, look, mid_transfer);
  EXPECT_GT(partly_staged, 0) << "no run was killed while a file was being staged";
}

// Installs whose one large file comes slowly from the code host, killed at moments spread over the transfer: a run
// killed mid-transfer leaves its staging directory with the file partly written, and the next run removes it. Each
// scope is a test of its own: each run streams the file whole or in part.
TEST_F(KilledRunsE2E, AStreamedInstallKilledMidTransfer) { kill_streamed_install({}, 5); }

TEST_F(KilledRunsE2E, AStreamedGlobalInstallKilledMidTransfer) {
  kill_streamed_install({"--scope", "global"}, 3);
}

TEST_F(KilledRunsE2E, ResetForce) {
  write_skill("src/big", 120);
  write_skill("src/other", 20);
  kill_at_many_moments({"reset", "--force"},
                       [&] {
                         reset_project("[skills]\nbig = { path = \"src/big\" }\n"
                                       "other = { path = \"src/other\", scope = \"global\" }\n");
                       },
                       4);
}

}  // namespace

namespace {

// The state a removal killed part-way leaves: the recorded files gone, their directories still there. The next run
// takes the directories away with the record.
TEST_F(KilledRunsE2E, ARemovalStoppedPartWayIsFinishedWithItsDirectories) {
  write_skill("src/big", 30);
  for (const char* command : {"remove", "reset"}) {
    SCOPED_TRACE(command);
    reset_project("[skills]\nbig = { path = \"src/big\", scope = \"global\" }\n");
    for (const auto& entry : fs::recursive_directory_iterator(global_skills() / "big"))
      if (entry.is_regular_file()) fs::remove(entry.path());
    ProcessResult r = std::string(command) == "remove" ? run({"remove", "big", "--skill", "--scope", "global"})
                                                       : run({"reset", "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(installed_skills(global_skills()), std::set<std::string>{});
    expect_in_step(command);
  }
}

}  // namespace

namespace {

// The next changing run sweeps what killed runs left of their document writes: the temporaries of jov's own
// documents, in the project, in .vscode and in the host directory, whatever process now has the pid in its name.
// A file that only looks like one (a draft of the user's, another program's temporary, a jov document's name in a
// directory jov does not write it in) is kept; also where the directory is no project.
TEST(StaleTemporariesE2E, OnlyTemporariesOfJovsOwnDocumentsAreSwept) {
  const std::string dead = std::to_string(jov::test::dead_pid());  // a process that has ended
  const std::string live = std::to_string(::getpid());
  const struct {
    fs::path dir;  // relative to the sandbox's root
    std::string name;
    bool swept;
  } planted[] = {
      {"project", ".jov.toml." + dead + ".0.tmp", true},
      {"project", ".jov.lock." + dead + ".7.tmp", true},
      {"project", ".thesis.tex.31337.2.tmp", false},
      // Its pid is a live process now (this test's), not the jov that wrote it: under the locks, before it writes,
      // no jov but the sweeping one writes here.
      {"project", ".jov.lock." + live + ".1.tmp", true},
      {"project", ".jov.toml.bak." + dead + ".0.tmp", false},
      {"project", ".mcp.json." + dead + ".0.tmp", false},
      {"project", ".jov.toml." + dead + ".x.tmp", false},
      // Numbers as jov never writes them: a leading zero, a pid past the system's range.
      {"project", ".jov.lock.0" + dead + ".3.tmp", false},
      {"project", ".jov.lock.4999999.3.tmp", false},
      {"project", ".jov.toml." + dead + ".03.tmp", false},
      {"project", ".jov.toml.+" + dead + ".3.tmp", false},
      {"project/.vscode", ".mcp.json." + dead + ".3.tmp", true},
      {"project/.vscode", ".settings.json.12345678.1.tmp", false},
      {"project/.vscode", ".jov.toml." + dead + ".0.tmp", false},
      {"home/.vestrel", ".jov.lock." + dead + ".0.tmp", true},
      {"home/.vestrel", ".mcp-config.json." + dead + ".1.tmp", true},
      {"home/.vestrel", ".config.json." + dead + ".2.tmp", true},
      {"home/.vestrel", ".host-state.4000000.3.tmp", false},
      {"home/.vestrel", ".jov.toml." + dead + ".0.tmp", false},
  };
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"sync"}, std::vector<std::string>{"remove", "x", "--skill"}}) {
    SCOPED_TRACE(command.front());
    JovSandbox sandbox;  // its project directory holds no jov.toml
    for (const auto& p : planted) {
      fs::create_directories(sandbox.root() / p.dir);
      spill(sandbox.root() / p.dir / p.name, "draft\n");
    }
    sandbox.run(command);
    for (const auto& p : planted)
      EXPECT_EQ(fs::exists(sandbox.root() / p.dir / p.name), !p.swept) << (p.dir / p.name).string();
    EXPECT_EQ(slurp(sandbox.project() / ".thesis.tex.31337.2.tmp"), "draft\n");
  }
}

}  // namespace

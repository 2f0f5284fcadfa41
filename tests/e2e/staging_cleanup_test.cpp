// What is left of a run's staging directories: a run ended by a signal in the middle of a transfer removes its own
// on the way out (in the project, or in the host directory for a global asset), and a later changing run removes only
// the ones jov made, never a user's directory that merely looks like one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fake_code_host.hpp"
#include "support/process.hpp"
#include "support/staged.hpp"
#include "support/terminal_screen.hpp"

using jov::test::FakeCodeHost;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::ProcessSpec;
using jov::test::staging_dirs_below;
namespace fs = std::filesystem;
using jov::test::dead_pid;

namespace {

constexpr std::string_view kPrefix = ".jov-staging-";

// The process named by a staging directory directly in `dir`, other than those `before`, that holds a file with
// bytes in it: a run that is writing a fetched file there.
std::optional<pid_t> run_staging_bytes_in(const fs::path& dir, const std::vector<std::string>& before) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (!name.starts_with(kPrefix) || std::find(before.begin(), before.end(), it->path()) != before.end()) continue;
    std::error_code inner;
    for (fs::directory_iterator file(it->path(), inner), stop; !inner && file != stop; file.increment(inner)) {
      if (file->file_size(inner) == 0 || inner) continue;
      return static_cast<pid_t>(std::stol(name.substr(kPrefix.size(), name.rfind('-') - kPrefix.size())));
    }
  }
  return std::nullopt;
}

class StagingCleanupE2E : public ::testing::Test {
 protected:
  JovSandbox sandbox;
  FakeCodeHost host;
  const std::string sha = std::string(40, 'c');
  const std::string url = "https://tarnel.com/acme/slow/tree/main/skills/slow";

  fs::path host_dir() const { return sandbox.home() / ".vestrel"; }

  // A skill whose one large file comes slowly: 1 MiB every 20 ms, for seconds, so that a signal lands mid-transfer.
  void SetUp() override {
    sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
    host.add_commit("acme", "slow", "main", sha);
    host.set_license("acme", "slow", sha, R"({"license": {"spdx_id": "MIT"}})");
    host.add_tree("acme", "slow", sha, {{"skills/slow/SKILL.md", "# slow\n"}, {"skills/slow/data.bin", "x"}});
    jov::test::ScriptedAnswer slow(200, "", jov::test::BodyMode::Zeros);
    slow.zeros = uint64_t{256} << 20;
    slow.chunk_delay = std::chrono::milliseconds(20);
    host.script("/raw/acme/slow/" + sha + "/skills/slow/data.bin", slow);
    fs::create_directories(host_dir());
    ASSERT_EQ(sandbox.run({"init"}).status, 0);
  }

  // Runs `args` and sends `sig` to the run once a fetched file has bytes in a staging directory in `staged_in`.
  ProcessResult signal_mid_transfer(const std::vector<std::string>& args, const fs::path& staged_in, int sig) {
    const std::vector<std::string> before = staging_dirs_below(staged_in);
    auto run = std::async(std::launch::async, [&] {
      return jov::test::run_process(ProcessSpec{.program = jov::test::jov_binary(), .args = args,
                                                .env = sandbox.environment(), .cwd = sandbox.project(),
                                                .timeout = std::chrono::seconds(60)});
    });
    std::optional<pid_t> pid;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(pid = run_staging_bytes_in(staged_in, before)) && std::chrono::steady_clock::now() < give_up &&
           run.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    if (!pid) ADD_FAILURE() << "no staged bytes seen";
    else EXPECT_EQ(::kill(*pid, sig), 0);
    return run.get();
  }

  void expect_nothing_left(const std::string& label) {
    EXPECT_EQ(staging_dirs_below(sandbox.project()), std::vector<std::string>{}) << label;
    EXPECT_EQ(staging_dirs_below(sandbox.home()), std::vector<std::string>{}) << label;
    EXPECT_FALSE(fs::exists(sandbox.project() / ".jov-project.lock")) << label;
    EXPECT_FALSE(fs::exists(host_dir() / ".jov-host.lock")) << label;
    EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel/skills/slow")) << label;
    EXPECT_FALSE(fs::exists(host_dir() / "skills/slow")) << label;
  }
};

// SIGINT, SIGTERM and SIGHUP, each sent once the fetched file has bytes on disk, in local scope (staged in the
// project) and in global scope (staged in the host directory): the process ends by the signal and leaves no staging
// directory.
TEST_F(StagingCleanupE2E, ASignalMidTransferRemovesTheStagingDirectory) {
  for (const bool global : {false, true}) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      const std::string label = fmt::format("{} scope, signal {}", global ? "global" : "local", sig);
      SCOPED_TRACE(label);
      std::vector<std::string> args{"add", url, "--skill"};
      if (global) args.insert(args.end(), {"--scope", "global"});
      ProcessResult r = signal_mid_transfer(args, global ? host_dir() : sandbox.project(), sig);
      EXPECT_TRUE(r.signaled) << r.err;
      EXPECT_EQ(r.status, 128 + sig) << r.err;
      expect_nothing_left(label);
    }
  }
}

// Ctrl-C typed on a terminal while the progress display draws the transfer, once the fetched file has bytes in the
// staging directory: the run ends the drawing on its way out and says so, and the staging directory goes.
TEST_F(StagingCleanupE2E, CtrlCOnATerminalMidTransferRemovesTheStagingDirectory) {
  sandbox.unset_env("NO_COLOR");
  const std::vector<std::string> before = staging_dirs_below(sandbox.project());
  bool staged = false;
  jov::test::TerminalRun run = jov::test::run_in_terminal(
      ProcessSpec{.program = jov::test::jov_binary(), .args = {"add", url, "--skill"}, .env = sandbox.environment(),
                  .cwd = sandbox.project(), .timeout = std::chrono::seconds(60)},
      jov::test::TerminalInterrupt{.trigger = "data.bin", .delay = std::chrono::milliseconds(0), .ready = [&] {
        return staged = run_staging_bytes_in(sandbox.project(), before).has_value();
      }});
  ASSERT_TRUE(staged) << "no staged bytes seen\n" << run.bytes;
  EXPECT_EQ(run.status, 128 + SIGINT) << run.bytes;
  EXPECT_NE(run.bytes.find("Interrupted: the run stopped before it finished"), std::string::npos) << run.bytes;
  expect_nothing_left("Ctrl-C");
}

long pid_max() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  long value = 0;
  return in >> value ? value : 4194304;
}

// A changing command sweeps dead runs' staging directories and leaves a user's look-alikes whole: the directory of
// the report (mode 0755, files "0" and "17", a pid no process can have here or not), and near-misses of one trait
// each, beside a directory that a run killed with SIGKILL mid-transfer left, which goes.
TEST_F(StagingCleanupE2E, TheSweepLeavesLookAlikesAndRemovesADeadRunsDirectory) {
  ProcessResult killed = signal_mid_transfer({"add", url, "--skill", "--scope", "global"}, host_dir(), SIGKILL);
  ASSERT_TRUE(killed.signaled) << killed.err;
  const std::vector<std::string> left = staging_dirs_below(host_dir());
  ASSERT_EQ(left.size(), 1u) << "the killed run left no staging directory";

  struct LookAlike {
    std::string name;
    mode_t mode;
    std::vector<std::string> files;
    std::vector<std::string> dirs{};
  };
  const pid_t dead = dead_pid();
  const std::vector<LookAlike> look_alikes = {
      {".jov-staging-3999999-4", 0755, {"0", "17"}},
      {fmt::format(".jov-staging-{}-1", dead), 0755, {"0"}},
      {fmt::format(".jov-staging-0{}-2", dead), 0700, {"0"}},
      {fmt::format(".jov-staging-{}-03", dead), 0700, {"0"}},
      {fmt::format(".jov-staging-{}-4", pid_max() + 7), 0700, {"0"}},
      {fmt::format(".jov-staging-{}-5", dead), 0700, {"0"}, {"1"}},
      {fmt::format(".jov-staging-{}-6", dead), 0700, {"0", "00"}},
  };
  for (const fs::path& dir : {sandbox.project(), host_dir()}) {
    for (const LookAlike& look_alike : look_alikes) {
      fs::create_directory(dir / look_alike.name);
      for (const std::string& file : look_alike.files) std::ofstream(dir / look_alike.name / file) << "mine";
      for (const std::string& inner : look_alike.dirs) fs::create_directory(dir / look_alike.name / inner);
      fs::permissions(dir / look_alike.name, static_cast<fs::perms>(look_alike.mode));
    }
  }

  ProcessResult r = sandbox.run({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(left.front()));
  for (const fs::path& dir : {sandbox.project(), host_dir()}) {
    for (const LookAlike& look_alike : look_alikes) {
      SCOPED_TRACE((dir / look_alike.name).string());
      struct stat st {};
      ASSERT_EQ(::lstat((dir / look_alike.name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, look_alike.mode);
      std::set<std::string> expected(look_alike.files.begin(), look_alike.files.end());
      expected.insert(look_alike.dirs.begin(), look_alike.dirs.end());
      std::set<std::string> found;
      for (const auto& entry : fs::directory_iterator(dir / look_alike.name)) found.insert(entry.path().filename());
      EXPECT_EQ(found, expected);
    }
  }
}

}  // namespace

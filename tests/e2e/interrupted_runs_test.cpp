// Runs that a signal ends. A child that jov started (the workflow compiler, the host CLI) is ended before jov puts
// back what it set aside, so that nothing the child would still write lands afterwards. An add that a Ctrl-C ends
// at any rename, with the live display drawing on a terminal, either happened or left everything as it stood, and
// leaves none of jov's temporaries.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "change_support.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"
#include "support/terminal_screen.hpp"

using jov::test::FakeVestrel;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::ProcessSpec;
using jov::test::slurp;
using jov::test::snapshot;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How long the slow children take before they write: the checks look again once this has passed.
constexpr auto kChildDelay = std::chrono::seconds(2);

// Names jov gives its own temporaries: staging and set-aside directories, lock files, and files written through a
// temporary sibling.
std::vector<std::string> jov_temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.starts_with(".jov") || name.ends_with(".tmp")) out.push_back(it->path());
  }
  return out;
}

class InterruptedChildE2E : public ::testing::Test {
 protected:
  JovSandbox sandbox;

  // Runs jov with `args`, sends SIGTERM to it once `started` names it (the child it started is running), and
  // returns the run with the moment the child started.
  std::pair<ProcessResult, Clock::time_point> terminate_while_child_runs(
      const std::vector<std::string>& args, const std::function<std::optional<pid_t>()>& started) {
    auto run = std::async(std::launch::async, [&] {
      return jov::test::run_process(ProcessSpec{.program = jov::test::jov_binary(), .args = args,
                                                .env = sandbox.environment(), .cwd = sandbox.project(),
                                                .timeout = std::chrono::seconds(60)});
    });
    std::optional<pid_t> pid;
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (!(pid = started()) && Clock::now() < give_up &&
           run.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    const auto at = Clock::now();
    if (!pid) ADD_FAILURE() << "the child never started";
    else EXPECT_EQ(::kill(*pid, SIGTERM), 0);
    return {run.get(), at};
  }
};

// The workflow compiler takes 2 s and then writes its output over the user's own file at that path: a SIGTERM to
// jov meanwhile ends the compiler, so the user's file stands after jov has gone and after the 2 s.
TEST_F(InterruptedChildE2E, TheWorkflowCompilerDoesNotWriteAfterThePutBack) {
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  sandbox.write_file("flows/deploy.md", "# deploy\n");
  sandbox.write_file(".tarnel/workflows/deploy.lock.yml", "MY OWN OUTPUT\n");
  const fs::path started = sandbox.root() / "tn-started";
  const fs::path tn = sandbox.write_file(
      "../bin/tn", fmt::format("#!/bin/sh\necho $PPID > '{0}.tmp' && mv '{0}.tmp' '{0}'\nsleep {1}\n"
                               "echo compiled > \"${{3%.md}}.lock.yml\"\n",
                               started.string(), kChildDelay.count()));
  fs::permissions(tn, fs::perms::owner_all);
  sandbox.set_env("PATH", tn.parent_path().string() + ":" + std::getenv("PATH"));
  sandbox.set_env("JOV_AUTO_COMPILE_WORKFLOWS", "1");
  const auto tarnel = snapshot(sandbox.project() / ".tarnel");
  const std::string lock = sandbox.read_file("jov.lock");

  auto [r, at] = terminate_while_child_runs({"add", "flows/deploy.md", "--workflow"}, [&]() -> std::optional<pid_t> {
    const std::string text = slurp(started);
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  });
  EXPECT_TRUE(r.signaled) << r.err;
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "once the compiler would have written" : "as jov ends");
    if (later) std::this_thread::sleep_until(at + kChildDelay + std::chrono::seconds(1));
    EXPECT_EQ(slurp(sandbox.project() / ".tarnel/workflows/deploy.lock.yml"), "MY OWN OUTPUT\n");
    EXPECT_EQ(snapshot(sandbox.project() / ".tarnel"), tarnel);
    EXPECT_EQ(sandbox.read_file("jov.lock"), lock);
    EXPECT_EQ(jov_temporaries(sandbox.project()), std::vector<std::string>{});
  }
}

// The host CLI's install takes 2 s and then lists the plug-in in the host's index: a SIGTERM to jov meanwhile ends
// it, so the host never gets the plug-in of an add that did not happen.
TEST_F(InterruptedChildE2E, TheHostCliDoesNotInstallAfterThePutBack) {
  FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
  sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
  FakeVestrel::Reply slow;
  slow.writes = {{".vestrel/plugin-index.json", R"({"plugins": [{"name": "lint", "version": "1.0.0"}]})"}};
  slow.sleep_seconds = static_cast<unsigned>(kChildDelay.count());
  vestrel.on("install", "lint@mk", slow);
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  const auto home = snapshot(sandbox.home());
  const std::string lock = sandbox.read_file("jov.lock");

  auto [r, at] = terminate_while_child_runs({"add", "lint@mk", "--plugin"}, [&]() -> std::optional<pid_t> {
    for (const auto& call : vestrel.calls())
      if (call == std::vector<std::string>{"plugin", "install", "lint@mk"}) return vestrel.caller();
    return std::nullopt;
  });
  EXPECT_TRUE(r.signaled) << r.err;
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "once the host CLI would have installed" : "as jov ends");
    if (later) std::this_thread::sleep_until(at + kChildDelay + std::chrono::seconds(1));
    EXPECT_EQ(snapshot(sandbox.home()), home);
    EXPECT_EQ(sandbox.read_file("jov.lock"), lock);
    EXPECT_EQ(jov_temporaries(sandbox.project()), std::vector<std::string>{});
  }
}

// A SIGINT delivered to jov at its Nth rename (strace's injection, at an exact system call), while the live display
// draws on a terminal, during an add whose install path holds 100 files of the user's own: the add either happened
// (jov.lock records it and the source's files stand) or did not (all 100 user files stand with their bytes, jov.lock
// as it was); no temporary of jov's is left, and the run ends by SIGINT. The values of N are spread over the add's
// renames: jov.toml into place, the user's files set aside one by one, jov.lock into place (102 renames in all).
TEST(InterruptedAddE2E, ASignalAtAnyRenameWithTheLiveDisplayLeavesOneStateOrTheOther) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  constexpr int kFiles = 100;
  for (const int when : {2, 17, 38, 59, 80, 101, 102}) {
    SCOPED_TRACE(fmt::format("SIGINT at rename {}", when));
    JovSandbox sandbox;
    sandbox.unset_env("NO_COLOR");
    sandbox.set_env("JOV_PROGRESS", "rich");
    ASSERT_EQ(sandbox.run({"init"}).status, 0);
    sandbox.write_file("src/s/SKILL.md", "---\nname: s\n---\n");
    std::map<std::string, std::string> mine;
    for (int i = 1; i <= kFiles; ++i) {
      sandbox.write_file(fmt::format("src/s/n{}.md", i), fmt::format("new{}\n", i));
      mine[fmt::format("n{}.md", i)] = fmt::format("MINE{}\n", i);
      sandbox.write_file(fmt::format(".tarnel/skills/s/n{}.md", i), mine[fmt::format("n{}.md", i)]);
    }
    const std::string lock = sandbox.read_file("jov.lock");

    const jov::test::TerminalRun run = jov::test::run_in_terminal(ProcessSpec{
        .program = "/usr/bin/strace",
        .args = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat", "-e",
                 fmt::format("inject=renameat:signal=INT:when={}", when), jov::test::jov_binary().string(), "add",
                 "./src/s", "--skill"},
        .env = sandbox.environment(),
        .cwd = sandbox.project(),
        .timeout = std::chrono::seconds(60)});
    EXPECT_EQ(run.status, 128 + SIGINT) << run.bytes;
    jov::test::TerminalScreen screen;
    screen.feed(run.bytes);
    EXPECT_EQ(screen.text().find("Failed"), std::string::npos) << screen.text();
    EXPECT_NE(screen.text().find("Interrupted: the run stopped before it finished"), std::string::npos) << screen.text();

    const auto installed = snapshot(sandbox.project() / ".tarnel/skills/s");
    const std::string now = sandbox.read_file("jov.lock");
    if (now != lock) {
      const auto records = jov::test::read_lock(sandbox).of(jov::core::AssetKind::Skill);
      ASSERT_EQ(records.size(), 1u) << now;
      EXPECT_EQ(records.front().name, "s");
      std::map<std::string, std::string> added{{"SKILL.md", "---\nname: s\n---\n"}};
      for (int i = 1; i <= kFiles; ++i) added[fmt::format("n{}.md", i)] = fmt::format("new{}\n", i);
      EXPECT_EQ(installed, added);
    } else {
      EXPECT_EQ(installed, mine);
    }
    EXPECT_EQ(jov_temporaries(sandbox.project()), std::vector<std::string>{});
  }
}

}  // namespace

// What a terminal shows after `jov add` and `jov sync`: jov runs on a pseudo-terminal with colour allowed, so the
// progress display draws its spinners there, and the test reads the final screen. Every step ends as one finished
// line without a spinner, and every result line and warning printed after or during the steps stays on screen,
// once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_code_host.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"
#include "support/terminal_screen.hpp"

using jov::test::FakeCodeHost;
using jov::test::FakeHostHome;
using jov::test::JovSandbox;
using jov::test::ProcessSpec;
using jov::test::TerminalRun;
using jov::test::TerminalScreen;
namespace fs = std::filesystem;

namespace {

// Any of the spinner's braille frames (U+2800..U+28FF).
bool holds_spinner_glyph(const std::string& text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (lead == 0xE2 && next >= 0xA0 && next <= 0xA3) return true;
  }
  return false;
}

class TerminalDisplayE2E : public ::testing::Test {
 protected:
  JovSandbox sandbox;
  FakeHostHome host_home{sandbox.home()};

  // The sandbox sets NO_COLOR, which turns the drawing display off: a terminal user has neither it nor CI.
  void SetUp() override { sandbox.unset_env("NO_COLOR"); }

  TerminalScreen run_on_terminal(const std::vector<std::string>& args) const {
    TerminalRun run = jov::test::run_in_terminal(
        ProcessSpec{.program = jov::test::jov_binary(), .args = args, .env = sandbox.environment(),
                    .cwd = sandbox.project()});
    EXPECT_EQ(run.status, 0) << run.bytes;
    TerminalScreen screen;
    screen.feed(run.bytes);
    EXPECT_FALSE(holds_spinner_glyph(screen.text())) << screen.text();
    return screen;
  }
};

// The rows that hold the text, in screen order.
std::vector<size_t> rows_holding(const TerminalScreen& screen, const std::string& text) {
  std::vector<size_t> at;
  const std::vector<std::string> rows = screen.rows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].find(text) != std::string::npos) at.push_back(i);
  return at;
}

TEST_F(TerminalDisplayE2E, AddLeavesTheFinishedStepAndItsResult) {
  sandbox.write_file("my-skills/lint/SKILL.md", "# lint");
  TerminalScreen screen = run_on_terminal({"add", "./my-skills/lint", "--skill"});
  EXPECT_EQ(screen.rows(), (std::vector<std::string>{
                               "   install ✓ Installed skill:lint",
                               "✓ Added skill 'lint' in jov.toml and materialized it on disk",
                           }))
      << screen.text();
}

TEST_F(TerminalDisplayE2E, SyncLeavesEveryStepWarningAndResultOnce) {
  sandbox.write_file("my-skills/a/SKILL.md", "# a");
  sandbox.write_file("my-skills/b/SKILL.md", "# b");
  sandbox.write_file("jov.toml", "[skills]\na = { path = \"./my-skills/a\" }\nb = { path = \"./my-skills/b\" }\n");
  // A marker that names no plug-in: reading the host's plug-in files warns about it.
  host_home.add_marker("");

  TerminalScreen screen = run_on_terminal({"sync"});
  // The host's files are read and checked before the first install, so their warning comes first.
  const std::vector<std::string> in_order = {
      "skipping the marker",
      "   install ✓ Installed skill:a",
      "   install ✓ Installed skill:b",
      "Plugins: 0 installed · 0 removed · 0 updated · 0 failed",
      "✓ synced and wrote jov.lock",
  };
  size_t previous = 0;
  for (size_t i = 0; i < in_order.size(); ++i) {
    std::vector<size_t> at = rows_holding(screen, in_order[i]);
    ASSERT_EQ(at.size(), 1u) << in_order[i] << "\n" << screen.text();
    if (i > 0) {
      EXPECT_GT(at[0], previous) << in_order[i] << "\n" << screen.text();
    }
    previous = at[0];
  }
  EXPECT_EQ(screen.rows().size(), in_order.size()) << screen.text();
}

// A warning logged while a step is still running lands above the step's line and stays there.
TEST_F(TerminalDisplayE2E, AWarningDuringAStepStaysAboveIt) {
  FakeCodeHost code_host;
  const std::string sha = "aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd";
  code_host.add_commit("acme", "gpl", "main", sha);
  code_host.set_license("acme", "gpl", sha, R"({"license": {"spdx_id": "GPL-3.0-only"}})");
  code_host.add_tree("acme", "gpl", sha, {{"skills/copy/SKILL.md", "copyleft"}});
  sandbox.write_file("../config/jov/config.toml", code_host.user_config_toml());
  sandbox.set_env("JOV_LICENSE_POLICY", "warn-copyleft");

  TerminalScreen screen = run_on_terminal({"add", "https://tarnel.com/acme/gpl/tree/main/skills/copy", "--skill"});
  const std::vector<size_t> warning = rows_holding(screen, "copyleft license detected for copy (skill): GPL-3.0-only");
  const std::vector<size_t> step = rows_holding(screen, "   install ✓ Installed skill:copy");
  const std::vector<size_t> result =
      rows_holding(screen, "✓ Added skill 'copy' in jov.toml and materialized it on disk");
  ASSERT_EQ(warning.size(), 1u) << screen.text();
  ASSERT_EQ(step.size(), 1u) << screen.text();
  ASSERT_EQ(result.size(), 1u) << screen.text();
  EXPECT_LT(warning[0], step[0]) << screen.text();
  EXPECT_LT(step[0], result[0]) << screen.text();
  EXPECT_EQ(screen.rows().size(), 3u) << screen.text();
}

// Ctrl-C while a step runs: the live rows end (the running step shows as interrupted, no spinner is left), the
// cursor is shown again, one line says the run was interrupted, the status is that of an interrupted command, and
// nothing was written.
TEST_F(TerminalDisplayE2E, CtrlCEndsTheLiveRowsAndSaysSo) {
  FakeCodeHost code_host;
  jov::test::ScriptedAnswer slow(200, R"({"dist-tags": {"latest": "1.0.0"}})");
  slow.latency = std::chrono::milliseconds(20000);
  code_host.script("/npm/slow", slow);
  sandbox.write_file("../config/jov/config.toml", code_host.user_config_toml());
  sandbox.set_env("npm_config_registry", "https://registry.npmjs.org");

  TerminalRun run = jov::test::run_in_terminal(
      ProcessSpec{.program = jov::test::jov_binary(), .args = {"add", "slow", "--mcp", "--npx"},
                  .env = sandbox.environment(), .cwd = sandbox.project(), .timeout = std::chrono::seconds(60)},
      jov::test::TerminalInterrupt{.trigger = "mcp:slow"});
  EXPECT_EQ(run.status, 130) << run.bytes;
  TerminalScreen screen;
  screen.feed(run.bytes);
  EXPECT_FALSE(holds_spinner_glyph(screen.text())) << screen.text();
  EXPECT_EQ(rows_holding(screen, "\u2716 Interrupted mcp:slow").size(), 1u) << screen.text();
  EXPECT_EQ(rows_holding(screen, "Interrupted: the run stopped before it finished").size(), 1u) << screen.text();
  const size_t shown = run.bytes.rfind("\x1b[?25h");
  EXPECT_NE(shown, std::string::npos);
  EXPECT_FALSE(fs::exists(sandbox.project() / "jov.toml"));
  EXPECT_FALSE(fs::exists(sandbox.project() / ".jov-project.lock"));
}

// Ctrl-C while the host's CLI installs a plug-in: the terminal sends SIGINT to the whole foreground group, so the
// host CLI gets it too and usually ends before jov has handled its own. The step still shows as interrupted, not as
// failed, and the run ends as an interrupted one, without an error report.
TEST_F(TerminalDisplayE2E, CtrlCDuringAHostCliStepShowsItInterrupted) {
  jov::test::FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
  vestrel.on("install", "helper", jov::test::FakeVestrel::Reply{.sleep_seconds = 30});
  sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());

  TerminalRun run = jov::test::run_in_terminal(
      ProcessSpec{.program = jov::test::jov_binary(), .args = {"add", "helper", "--plugin"},
                  .env = sandbox.environment(), .cwd = sandbox.project(), .timeout = std::chrono::seconds(60)},
      jov::test::TerminalInterrupt{.trigger = "Installing helper"});
  EXPECT_EQ(run.status, 130) << run.bytes;
  TerminalScreen screen;
  screen.feed(run.bytes);
  EXPECT_FALSE(holds_spinner_glyph(screen.text())) << screen.text();
  EXPECT_EQ(rows_holding(screen, "\u2716 Interrupted helper").size(), 1u) << screen.text();
  EXPECT_EQ(rows_holding(screen, "Failed").size(), 0u) << screen.text();
  EXPECT_EQ(rows_holding(screen, "Error:").size(), 0u) << screen.text();
  EXPECT_EQ(rows_holding(screen, "Interrupted: the run stopped before it finished").size(), 1u) << screen.text();
  EXPECT_EQ(vestrel.calls(), (std::vector<std::vector<std::string>>{{"plugin", "install", "helper"}}));
  EXPECT_FALSE(fs::exists(sandbox.project() / ".jov-project.lock"));
}

// The outcome line of a finished step is what stays in the scrollback: it is printed whole at any width.
TEST_F(TerminalDisplayE2E, AFinishedStepIsPrintedWholeAtANarrowWidth) {
  const std::string name = "a-very-long-skill-name-that-goes-well-past-sixty-columns";
  sandbox.write_file("my-skills/" + name + "/SKILL.md", "# long");
  TerminalRun run = jov::test::run_in_terminal(
      ProcessSpec{.program = jov::test::jov_binary(), .args = {"add", "./my-skills/" + name, "--skill"},
                  .env = sandbox.environment(), .cwd = sandbox.project()},
      60, 40);
  ASSERT_EQ(run.status, 0) << run.bytes;
  TerminalScreen screen;
  screen.feed(run.bytes);
  EXPECT_EQ(rows_holding(screen, "\u2713 Installed skill:" + name).size(), 1u) << screen.text();
}

}  // namespace

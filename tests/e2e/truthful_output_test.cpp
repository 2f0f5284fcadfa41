// What jov says is what happened: `--url` takes only an http(s) endpoint and refuses anything else before it
// writes; the line that ends a run Ctrl-C stopped says whether the change was taken back or left part-way; `status`
// never calls everything up to date while a file waits in a stopped run's set-aside; `update` counts the plug-ins
// it installed again.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "change_support.hpp"
#include "core/project/lockfile.hpp"
#include "support/fake_code_host.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"
#include "support/terminal_screen.hpp"

using namespace jov::test;
using jov::core::AssetKind;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kLintListed = R"({"plugins": [{"name": "lint", "version": "1.0.0"}]})";

}  // namespace

// `--url` names a remote endpoint. Any other text, with or without a transport flag or a kind flag, is refused with
// the remote transports' message, and jov.toml, jov.lock, both MCP files and the home directory keep their bytes;
// no registry is asked. Before, `--url ftp://example.com/mcp` added a stdio server run as `uvx ftp://…`, and
// `--url notaurl` asked the package index for `notaurl`.
TEST(TruthfulOutputE2E, UrlTakesOnlyAnHttpEndpoint) {
  JovSandbox sandbox;
  FakeCodeHost host;
  sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
  sandbox.set_env("npm_config_registry", "https://registry.npmjs.org");
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  ASSERT_EQ(sandbox.run({"add", "--url", "https://mcp.example.com/docs"}).status, 0);
  ASSERT_EQ(sandbox.run({"add", "--url", "https://mcp.other.org/mcp", "--scope", "global"}).status, 0);
  ASSERT_TRUE(fs::exists(sandbox.project() / ".vscode/mcp.json"));
  ASSERT_TRUE(fs::exists(sandbox.home() / ".vestrel/mcp-config.json"));
  const auto project = snapshot(sandbox.project());
  const auto home = snapshot(sandbox.home());

  const std::vector<std::vector<std::string>> cases = {
      {"--url", "ftp://example.com/mcp"},
      {"--url", "notaurl"},
      {"--url", "ftp://example.com/mcp", "--npx"},
      {"--url", "notaurl", "--mcp", "--scope", "global"},
      {"--url", "HTTPS://mcp.example.com/docs"},
      {"--url", "./server.py", "--skill"},
  };
  for (std::vector<std::string> args : cases) {
    const std::string url = args[1];
    SCOPED_TRACE(url);
    args.insert(args.begin(), "add");
    const ProcessResult r = sandbox.run(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(without_progress(r.err), "Error: invalid asset source `" + url +
                                           "`: remote MCP transports require an http(s) URL; pass `--url <URL>` or "
                                           "an https:// source\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(sandbox.project()), project);
    EXPECT_EQ(snapshot(sandbox.home()), home);
  }
  EXPECT_EQ(host.request_count(), 0u);
}

// Ctrl-C typed on a terminal while the host's CLI is at work (it takes a minute), or while the package registry
// answers (it takes six seconds), so that the signal lands mid-run. An add that the host's CLI had begun is wholly
// taken back, and one stopped while it resolved had changed nothing: the last line says that nothing was changed
// and that the command itself is to be run again (`jov sync` would not add it), and jov.toml and jov.lock keep
// their bytes. A sync left part-way keeps the advice to run it again, or `jov sync`, to finish it. Before, the
// stopped adds gave the sync's advice too.
TEST(TruthfulOutputE2E, TheInterruptedLineSaysWhatHappened) {
  const struct {
    std::string what;
    std::string manifest;  // jov.toml before the run
    std::vector<std::string> args;
    std::string trigger;
    std::string line;
    bool documents_kept;
  } cases[] = {
      {"an add taken back", "", {"add", "lint@mk", "--plugin"}, "Installing lint",
       "Interrupted: the run stopped before it finished; the add was taken back and nothing was changed: run the "
       "command again",
       true},
      {"an add stopped before its first change", "", {"add", "slow", "--mcp", "--npx"}, "mcp:slow",
       "Interrupted: the run stopped before it finished; nothing was changed: run the command again", true},
      {"a sync left part-way", "[plugins]\nlint = { url = \"lint@mk\", scope = \"global\" }\n", {"sync"},
       "Installing lint",
       "Interrupted: the run stopped before it finished; run the command again, or `jov sync`, to finish it", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JovSandbox sandbox;
    sandbox.unset_env("NO_COLOR");
    FakeCodeHost registry;
    ScriptedAnswer slow(200, R"({"dist-tags": {"latest": "1.0.0"}})");
    slow.latency = 6s;
    registry.script("/npm/slow", slow);
    sandbox.write_file("../config/jov/config.toml", registry.user_config_toml());
    sandbox.set_env("npm_config_registry", "https://registry.npmjs.org");
    FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    vestrel.on("install", "lint@mk",
               FakeVestrel::Reply{.writes = {{".vestrel/plugin-index.json", kLintListed}}, .sleep_seconds = 60});
    ASSERT_EQ(sandbox.run({"init"}).status, 0);
    if (!c.manifest.empty()) sandbox.write_file("jov.toml", c.manifest);
    const std::string manifest = sandbox.read_file("jov.toml");
    const std::string lock = sandbox.read_file("jov.lock");

    const TerminalRun run = run_in_terminal(
        ProcessSpec{.program = jov_binary(), .args = c.args, .env = sandbox.environment(), .cwd = sandbox.project(),
                    .timeout = std::chrono::seconds(60)},
        TerminalInterrupt{.trigger = c.trigger});
    EXPECT_EQ(run.status, 128 + SIGINT) << run.bytes;
    TerminalScreen screen;
    screen.feed(run.bytes);
    const std::vector<std::string> rows = screen.rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), c.line) << screen.text();
    if (c.documents_kept) {
      EXPECT_EQ(sandbox.read_file("jov.toml"), manifest);
      EXPECT_EQ(sandbox.read_file("jov.lock"), lock);
    }
  }
}

// The same line without a live display: Ctrl-C typed while the host's CLI installs a plug-in, with NO_COLOR or CI
// set on a terminal, and with standard error going to a file (a CI log); and a reader of standard output that went
// away before the add's result line, which ends the add after jov.lock recorded it. Each run says on standard error,
// last, whether the add was taken back or stands. Before, only the live display's terminal heard it: these runs
// ended with 130 or 141 and no word of it.
TEST(TruthfulOutputE2E, TheInterruptedLineIsSaidInEveryMode) {
  constexpr const char* kTakenBack =
      "Interrupted: the run stopped before it finished; the add was taken back and nothing was changed: run the "
      "command again";
  const struct {
    std::string what;
    std::vector<std::pair<std::string, std::string>> env;  // an empty value unsets the variable
    bool stderr_to_file;
  } cases[] = {
      {"NO_COLOR on a terminal", {{"NO_COLOR", "1"}}, false},
      {"CI on a terminal", {{"NO_COLOR", ""}, {"CI", "true"}}, false},
      {"standard error to a file", {{"NO_COLOR", ""}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JovSandbox sandbox;
    for (const auto& [name, value] : c.env) {
      if (value.empty()) sandbox.unset_env(name);
      else sandbox.set_env(name, value);
    }
    FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    vestrel.on("install", "lint@mk",
               FakeVestrel::Reply{.writes = {{".vestrel/plugin-index.json", kLintListed}}, .sleep_seconds = 60});
    ASSERT_EQ(sandbox.run({"init"}).status, 0);
    const std::string manifest = sandbox.read_file("jov.toml");
    const fs::path err_file = sandbox.root() / "stderr.log";
    sandbox.set_env("ERR", err_file.string());

    const TerminalRun run = run_in_terminal(
        ProcessSpec{.program = "/bin/bash",
                    .args = {"-c", c.stderr_to_file ? R"(exec "$@" 2>"$ERR")" : R"(exec "$@")", "bash",
                             jov_binary().string(), "add", "lint@mk", "--plugin"},
                    .env = sandbox.environment(),
                    .cwd = sandbox.project(),
                    .timeout = std::chrono::seconds(60)},
        TerminalInterrupt{.trigger = "", .ready = [&] {
                            for (const auto& call : vestrel.calls())
                              if (call == std::vector<std::string>{"plugin", "install", "lint@mk"}) return true;
                            return false;
                          }});
    EXPECT_EQ(run.status, 128 + SIGINT) << run.bytes;
    std::string said;
    if (c.stderr_to_file) {
      said = slurp(err_file);
    } else {
      TerminalScreen screen;
      screen.feed(run.bytes);
      said = screen.text();
    }
    while (!said.empty() && said.back() == '\n') said.pop_back();
    EXPECT_EQ(said.substr(said.rfind('\n') + 1), kTakenBack) << said;
    EXPECT_EQ(sandbox.read_file("jov.toml"), manifest);
  }

  // The reader has gone before jov starts, so that the add's first line on standard output finds the pipe closed.
  JovSandbox sandbox;
  sandbox.write_file("src/s/SKILL.md", "# s\n");
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  const fs::path gone = sandbox.root() / "reader-gone";
  const fs::path err_file = sandbox.root() / "stderr.log";
  sandbox.set_env("GO", gone.string());
  sandbox.set_env("ERR", err_file.string());
  const ProcessResult r = jov::test::run_process(ProcessSpec{
      .program = "/bin/bash",
      .args = {"-c",
               R"({ i=0; while [ ! -e "$GO" ] && [ $i -lt 1200 ]; do i=$((i+1)); sleep 0.05; done; exec "$@" 2>"$ERR"; })"
               R"( | { exec 0<&-; : > "$GO"; }; exit "${PIPESTATUS[0]}")",
               "bash", jov_binary().string(), "add", "./src/s", "--skill"},
      .env = sandbox.environment(),
      .cwd = sandbox.project(),
      .timeout = std::chrono::seconds(120)});
  EXPECT_EQ(r.status, 128 + SIGPIPE) << r.out << r.err;
  EXPECT_EQ(without_progress(slurp(err_file)), "Interrupted: the add was recorded in jov.lock and stands\n");
  EXPECT_EQ(read_lock(sandbox).of(AssetKind::Skill).size(), 1u);
}

// `sync --frozen` over a local source that changed since jov.lock: a file changed, a file added, a file lost. Each
// refusal names the file, and nothing is installed. Before, a lost file gave only the asset's combined hashes.
TEST(TruthfulOutputE2E, AFrozenInstallNamesTheFileThatDiffers) {
  const struct {
    std::string what;
    std::function<void(const JovSandbox&)> change;
    std::string names;
  } cases[] = {
      {"a changed file", [](const JovSandbox& s) { s.write_file("src/k/notes.md", "changed\n"); },
       "Error: hash mismatch for k (k/notes.md): expected sha256:"},
      {"an added file", [](const JovSandbox& s) { s.write_file("src/k/more.md", "more\n"); },
       "Error: hash mismatch for k (k/more.md): expected no file at this path, got sha256:"},
      {"a lost file", [](const JovSandbox& s) { fs::remove(s.project() / "src/k/notes.md"); },
       "Error: hash mismatch for k (k/notes.md): expected sha256:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JovSandbox sandbox;
    sandbox.write_file("src/k/SKILL.md", "# k\n");
    sandbox.write_file("src/k/notes.md", "notes\n");
    sandbox.write_file("jov.toml", "[skills]\nk = { path = \"./src/k\" }\n");
    ASSERT_EQ(sandbox.run({"sync"}).status, 0);
    fs::remove_all(sandbox.project() / ".tarnel");
    c.change(sandbox);
    const ProcessResult r = sandbox.run({"sync", "--frozen"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(without_progress(r.err).starts_with(c.names)) << r.err;
    if (c.what == "a lost file") {
      EXPECT_TRUE(r.err.ends_with(", got no file at this path\n")) << r.err;
    }
    EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel/skills/k"));
  }
}

// Another project's add is killed (kill -9) while the host's CLI installs a plug-in, after it set aside the global
// bundle of that name. A project with nothing out of date then hears from `status` what waits, and not that
// everything is up to date. Before, it printed both.
TEST(TruthfulOutputE2E, StatusIsNotUpToDateWhileAFileWaits) {
  JovSandbox sandbox;
  FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
  sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
  const fs::path other = sandbox.root() / "other";
  spill(other / "src/lint/plugin.json", R"({"name": "lint"})");
  spill(other / "src/lint/commands/run.md", "run\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init"}, {"add", "./src/lint", "--plugin", "--scope", "global"}}) {
    const ProcessResult r = sandbox.run_in(other, args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  EXPECT_EQ(sandbox.run({"status"}).out, "\u2713 Everything is up to date.\n");

  vestrel.on("install", "lint@mk",
             FakeVestrel::Reply{.writes = {{".vestrel/plugin-index.json", kLintListed}}, .sleep_seconds = 60});
  auto add = std::async(std::launch::async, [&] { return sandbox.run_in(other, {"add", "lint@mk", "--plugin"}); });
  auto installing = [&] {
    for (const auto& call : vestrel.calls())
      if (call == std::vector<std::string>{"plugin", "install", "lint@mk"}) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!installing() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(installing());
  ASSERT_TRUE(vestrel.caller().has_value());
  ASSERT_EQ(::kill(*vestrel.caller(), SIGKILL), 0);
  EXPECT_TRUE(add.get().signaled);
  ASSERT_FALSE(fs::exists(sandbox.home() / ".vestrel/plugins/lint/commands/run.md"));

  const ProcessResult status = sandbox.run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out.find("Everything is up to date"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\u26a0 waiting in a stopped jov run's set-aside: " +
                            (sandbox.home() / ".vestrel/plugins/lint").string()),
            std::string::npos)
      << status.out;
}

// A local plug-in whose source changed: `update --dry-run` says one plug-in would be updated, and `update` installs
// it again, records the new bytes and counts it in its summary. Before, the summary said "0 updated".
TEST(TruthfulOutputE2E, UpdateCountsThePluginsItInstalledAgain) {
  JovSandbox sandbox;
  sandbox.write_file("src/kit/plugin.json", R"({"name": "kit"})");
  sandbox.write_file("src/kit/commands/run.md", "run\n");
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  const ProcessResult added = sandbox.run({"add", "./src/kit", "--plugin"});
  ASSERT_EQ(added.status, 0) << added.err;
  sandbox.write_file("src/kit/commands/run.md", "run faster\n");

  const ProcessResult plan = sandbox.run({"update", "--dry-run"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(plan.out, "would update plugin 'kit'\n1 plugin(s) would be updated\n");
  const ProcessResult r = sandbox.run({"update"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Plugins: 0 installed \u00b7 0 removed \u00b7 1 updated \u00b7 0 failed\n\u2713 updated managed plugins\n");
  EXPECT_EQ(slurp(sandbox.project() / ".tarnel/plugins/kit/commands/run.md"), "run faster\n");
  EXPECT_EQ(read_lock(sandbox).of(AssetKind::Plugin).size(), 1u);
  const ProcessResult doctor = sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
}

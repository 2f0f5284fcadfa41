// The README's example jov.toml is what this build reads: the first `toml` block of its "Using jov" section, put in
// a project of its own, loads and lists without an error, and its docker server is started as the README says.
// The README's statements about `lock --check`, `doctor`, `sync` and `sync --frozen`, moving a pinned asset forward,
// MCP paths, the exit statuses, the output streams, the fuzz script and the benchmarks hold for what was built.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/expect.hpp"
#include "support/fake_code_host.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using jov::test::FakeCodeHost;
using jov::test::JovSandbox;
using jov::test::ProcessResult;

std::string readme() { return jov::test::slurp(fs::path(JOV_SOURCE_DIR) / "README.md"); }

// The README's text from the line that starts with `start` to the next blank line, its lines joined with one space
// (a list item's indent dropped).
std::string readme_paragraph(std::string_view start) {
  const std::string text = readme();
  size_t at = text.find("\n" + std::string(start));
  if (at == std::string::npos) return {};
  const size_t end = text.find("\n\n", at + 1);
  const std::string lines = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  std::string paragraph;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != '\n') {
      paragraph += lines[i];
      continue;
    }
    paragraph += ' ';
    while (i + 1 < lines.size() && lines[i + 1] == ' ') ++i;
  }
  return paragraph;
}

std::string readme_example() {
  const std::string readme = jov::test::slurp(std::filesystem::path(JOV_SOURCE_DIR) / "README.md");
  const size_t section = readme.find("## Using jov");
  if (section == std::string::npos) return {};
  const size_t open = readme.find("```toml\n", section);
  if (open == std::string::npos) return {};
  const size_t start = open + 8;
  const size_t close = readme.find("```", start);
  return close == std::string::npos ? std::string() : readme.substr(start, close - start);
}

TEST(ReadmeExample, TheExampleManifestLoads) {
  const std::string manifest = readme_example();
  ASSERT_FALSE(manifest.empty()) << "no toml block in the README's \"Using jov\" section";
  jov::test::JovSandbox sandbox;
  sandbox.write_file("jov.toml", manifest);
  jov::test::ProcessResult list = sandbox.run({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err.find("Error"), std::string::npos) << list.err;
  jov::test::ProcessResult check = sandbox.run({"lock", "--check"});
  EXPECT_EQ(check.err.find("jov.toml"), std::string::npos) << check.err;
}

// The example's `notes` tables (the last of its block), synced alone: the launch line written for the host is the
// one the README shows.
TEST(ReadmeExample, TheDockerServerStartsAsDescribed) {
  const std::string manifest = readme_example();
  const size_t notes = manifest.find("[mcps.notes]");
  ASSERT_NE(notes, std::string::npos) << manifest;
  jov::test::JovSandbox sandbox;
  sandbox.write_file("jov.toml", manifest.substr(notes));
  const jov::test::ProcessResult sync = sandbox.run({"sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  const nlohmann::json server = nlohmann::json::parse(sandbox.read_file(".vscode/mcp.json"))["servers"]["notes"];
  EXPECT_EQ(server["args"], (nlohmann::json{"run", "--rm", "-i", "-e", "NOTES_TOKEN", "ghcr.io/acme/notes:1.4"}));
  EXPECT_EQ(server["env"], (nlohmann::json{{"NOTES_TOKEN", "${env:NOTES_TOKEN}"}}));
  std::string line = server["command"].get<std::string>();
  for (const auto& word : server["args"]) line += " " + word.get<std::string>();
  const std::string readme = jov::test::slurp(std::filesystem::path(JOV_SOURCE_DIR) / "README.md");
  EXPECT_NE(readme.find("`" + line + "`"), std::string::npos) << line;
}

// A project with the README's two local skills: `review` in the default group and `lint` in the group `team`.
void write_two_group_project(const JovSandbox& sandbox) {
  sandbox.write_file("skills/review/SKILL.md", "# review\n");
  sandbox.write_file("skills/lint/SKILL.md", "# lint\n");
  sandbox.write_file("jov.toml",
                     "[skills]\nreview = { path = \"./skills/review\" }\n"
                     "lint = { path = \"./skills/lint\", groups = [\"team\"] }\n");
}

// `jov lock --check` compares jov.lock with jov.toml and reads no source: a missing jov.lock and a changed entry
// fail it, a changed local source passes it and then fails `sync --frozen` in a clean clone, until `jov sync`
// (which also installs it: `jov lock` alone leaves the project's own install disagreeing with jov.lock).
TEST(ReadmeStatements, LockCheckComparesTheLockWithTheManifestOnly) {
  const std::string ci = readme_paragraph("`jov lock --check` compares");
  EXPECT_NE(ci.find("it reads no source again"), std::string::npos) << ci;
  EXPECT_NE(ci.find("After changing a local source, run `jov sync`, which installs the new files and writes "
                    "`jov.lock` to match"),
            std::string::npos)
      << ci;
  EXPECT_NE(readme().find("jov lock --check                           # exit 1 when jov.lock is missing or does not "
                          "match jov.toml"),
            std::string::npos);

  JovSandbox sandbox;
  write_two_group_project(sandbox);
  EXPECT_EQ(sandbox.run({"lock", "--check"}).status, 1);  // no jov.lock yet
  ASSERT_EQ(sandbox.run({"lock"}).status, 0);
  EXPECT_EQ(sandbox.run({"lock", "--check"}).status, 0);
  ASSERT_EQ(sandbox.run({"sync", "--group", "team"}).status, 0);
  EXPECT_EQ(sandbox.run({"doctor"}).status, 0);

  auto clean_clone = [&](const std::string& name) {
    const fs::path clone = sandbox.root() / name;
    for (const char* file : {"jov.toml", "jov.lock", "skills/review/SKILL.md", "skills/lint/SKILL.md"})
      jov::test::spill(clone / file, sandbox.read_file(file));
    return sandbox.run_in(clone, {"sync", "--frozen"});
  };
  sandbox.write_file("skills/review/SKILL.md", "# review, changed\n");
  ProcessResult check = sandbox.run({"lock", "--check"});
  EXPECT_EQ(check.status, 0) << check.err;
  ProcessResult frozen = clean_clone("clone1");
  EXPECT_EQ(frozen.status, 1);
  EXPECT_NE(frozen.err.find("Error: hash mismatch for review"), std::string::npos) << frozen.err;

  ASSERT_EQ(sandbox.run({"lock"}).status, 0);
  EXPECT_EQ(clean_clone("clone2").status, 0);
  EXPECT_EQ(sandbox.run({"doctor"}).status, 1) << "jov lock installs nothing";
  ASSERT_EQ(sandbox.run({"sync", "--group", "team"}).status, 0);
  EXPECT_EQ(sandbox.run({"doctor"}).status, 0);
  frozen = clean_clone("clone3");
  EXPECT_EQ(frozen.status, 0) << frozen.err;

  // What it does compare: an entry changed in jov.toml.
  sandbox.write_file("jov.toml", "[skills]\nreview = { path = \"./skills/review\" }\n");
  EXPECT_EQ(sandbox.run({"lock", "--check"}).status, 1);
}

// `jov doctor` checks every record of jov.lock, whatever its group, and its findings go to standard error: after a
// plain sync it reports `lint` (group `team`) with nothing on standard output, after `sync --group team` it passes
// with its all-clear line on standard output.
TEST(ReadmeStatements, DoctorChecksEveryGroupAndReportsOnStandardError) {
  const std::string groups = readme_paragraph("An entry comes from");
  EXPECT_NE(groups.find("`jov doctor` checks every record of `jov.lock`, whatever its group"), std::string::npos)
      << groups;
  EXPECT_NE(readme().find("jov doctor                                 # check every record of jov.lock"),
            std::string::npos);
  const std::string output = readme_paragraph("Results and `--json` reports");
  EXPECT_NE(output.find("`jov doctor` is the exception: its findings (one `✗` line each) go to standard error"),
            std::string::npos)
      << output;

  JovSandbox sandbox;
  write_two_group_project(sandbox);
  ASSERT_EQ(sandbox.run({"sync"}).status, 0);
  ProcessResult doctor = sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, 1);
  EXPECT_EQ(doctor.out, "");
  const std::string err = jov::test::without_progress(doctor.err);
  EXPECT_TRUE(err.starts_with("\u2717 lint: expected sha256:")) << err;
  EXPECT_NE(err.find("\nError: hash mismatch for lint"), std::string::npos) << err;

  ASSERT_EQ(sandbox.run({"sync", "--group", "team"}).status, 0);
  doctor = sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.err;
  EXPECT_EQ(doctor.out, "\u2713 All assets match their recorded hashes.\n");
}

// Status 2 is for a command line that does not parse, each kind the README names; a missing kind flag is the
// command's own error, status 1.
TEST(ReadmeStatements, UsageErrorsAreTheOnesThatExitWithTwo) {
  const std::string statuses = readme_paragraph("`jov` exits 0 on success");
  EXPECT_NE(statuses.find("It exits 2 when the command line itself does not parse"), std::string::npos) << statuses;
  EXPECT_NE(statuses.find("What only the command can judge is an error with status 1: a missing kind flag "
                          "(`jov remove r`)"),
            std::string::npos)
      << statuses;
  for (const char* text :
       {"an option given twice (other than `--arg` and `--env`)", "(`jov`, `jov cache`, `jov auth` or `jov scope` alone",
        "print and exit 0 as soon as they are read, whatever follows them, and only a problem met before them exits 2",
        "missing arguments and options that exclude each other are judged at the end of the line",
        "So `jov --version extra` and `jov add --skill --agent --help` exit 0, while `jov status extra --help` exits 2",
        "`jov help [COMMAND]` takes command names and nothing else: `jov help status` and `jov help cache dir` print "
        "that command's help and exit 0, while anything else after `help` (`jov help status extra`, `jov help status "
        "--json`, `jov help --frozen`, `jov help nosuch`) is an unrecognised command, with status 2."})
    EXPECT_NE(statuses.find(text), std::string::npos) << text;

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{"frobnicate"}, 2, "error: unrecognized subcommand"},     // an unknown command
      {{"doctor", "--bogus"}, 2, "error: unexpected argument"},  // an unknown option
      {{"add"}, 2, "error: the following required arguments were not provided"},
      {{"status", "extra"}, 2, "error: unexpected argument 'extra'"},
      {{"add", "x", "--skill", "--skill"}, 2, "error: the argument '--skill' cannot be used multiple times"},
      {{"sync", "--group"}, 2, "error: a value is required for '--group <GROUP>'"},
      {{"add", "x", "--scope", "nowhere"}, 2, "error: invalid value 'nowhere' for '--scope <SCOPE>'"},
      {{"remove", "r", "--skill", "--agent"}, 2, "error: the argument '--skill' cannot be used with '--agent'"},
      {{"sync", "--frozen=yes"}, 2, "error: unexpected value 'yes' for '--frozen' found"},
      {{"status", "--version"}, 2, "error: unexpected argument '--version' found"},
      {{"status", "extra", "--help"}, 2, "error: unexpected argument 'extra' found"},
      {{"help", "bogus"}, 2, "error: unrecognized subcommand 'bogus'"},
      {{"help", "status", "extra"}, 2, "error: unrecognized subcommand 'extra'"},
      {{"help", "status", "--json"}, 2, "error: unrecognized subcommand '--json'"},
      {{"help", "--frozen"}, 2, "error: unrecognized subcommand '--frozen'"},
      {{}, 2, ""},
      {{"cache"}, 2, ""},
      {{"auth"}, 2, ""},
      {{"scope"}, 2, ""},
      // What follows help and version is not read; what comes before them must parse, but what is judged at the
      // end of the line (conflicts, missing arguments) is not reached.
      {{"--version", "extra"}, 0, ""},
      {{"-V", "--bogus"}, 0, ""},
      {{"status", "--help", "extra"}, 0, ""},
      {{"add", "--skill", "--agent", "--help"}, 0, ""},
      {{"help", "add"}, 0, ""},
      {{"help", "cache", "dir"}, 0, ""},
      {{"add", "x", "--arg", "a", "--arg", "b", "--env", "A=1", "--env", "B=2", "--help"}, 0, ""},
      {{"remove", "r"}, 1, "Error: invalid config `kind`: pass exactly one of"},
  };
  JovSandbox sandbox;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("jov") : c.args.front());
    ProcessResult r = sandbox.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("Usage: jov"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
    if (c.status == 0) {
      EXPECT_FALSE(r.out.empty());
    }
  }
}

// A plain `sync` resolves jov.toml again: a changed local source is installed and jov.lock rewritten. `sync --frozen`
// installs what jov.lock records and never writes it: a changed source is a hash mismatch with nothing installed,
// an installed file edited by hand is installed again with exit 0, the edited copy kept and named, and a missing
// jov.lock is an error.
TEST(ReadmeStatements, PlainSyncResolvesAgainAndFrozenInstallsTheLock) {
  const std::string text = readme();
  EXPECT_NE(text.find("jov sync                                   # resolve jov.toml again, install it and rewrite "
                      "jov.lock"),
            std::string::npos);
  EXPECT_NE(text.find("jov sync --frozen                          # install exactly what jov.lock records; a changed "
                      "source is an error"),
            std::string::npos);
  const std::string sync = readme_paragraph("A plain `jov sync` resolves");
  for (const char* statement :
       {"it installs what the sources hold now (a changed local source included) and rewrites `jov.lock` to match",
        "Only `jov sync --frozen` installs exactly what `jov.lock` records, and it never writes it",
        "a source whose bytes differ from the recorded hashes is an error (a hash mismatch, before anything is "
        "installed), while an installed file edited by hand is installed again, your edited copy being moved to "
        "`~/.local/state/jov/kept/` and named in a warning (exit 0)."})
    EXPECT_NE(sync.find(statement), std::string::npos) << statement;
  EXPECT_NE(readme_paragraph("`jov.lock` records, for every asset").find("commit it, so that `jov sync --frozen` "
                                                                        "installs the same bytes everywhere"),
            std::string::npos);

  JovSandbox sandbox;
  sandbox.write_file("skills/r/SKILL.md", "one\n");
  sandbox.write_file("jov.toml", "[skills]\nr = { path = \"./skills/r\" }\n");
  ASSERT_EQ(sandbox.run({"sync"}).status, 0);
  const std::string locked = sandbox.read_file("jov.lock");

  sandbox.write_file("skills/r/SKILL.md", "two\n");
  ProcessResult frozen = sandbox.run({"sync", "--frozen"});
  EXPECT_EQ(frozen.status, 1);
  EXPECT_NE(frozen.err.find("Error: hash mismatch for r"), std::string::npos) << frozen.err;
  EXPECT_EQ(sandbox.read_file(".tarnel/skills/r/SKILL.md"), "one\n");
  EXPECT_EQ(sandbox.read_file("jov.lock"), locked);

  sandbox.write_file("skills/r/SKILL.md", "one\n");
  sandbox.write_file(".tarnel/skills/r/SKILL.md", "edited by hand\n");
  frozen = sandbox.run({"sync", "--frozen"});
  EXPECT_EQ(frozen.status, 0) << frozen.err;
  EXPECT_EQ(sandbox.read_file(".tarnel/skills/r/SKILL.md"), "one\n");
  // The edited copy is kept in the state directory and named.
  std::vector<fs::path> kept;
  for (const auto& entry : fs::recursive_directory_iterator(sandbox.state_home() / "jov/kept"))
    if (entry.is_regular_file() && entry.path().extension() != ".jov-kept") kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(jov::test::slurp(kept.front()), "edited by hand\n");
  EXPECT_NE(frozen.err.find(kept.front().string()), std::string::npos) << frozen.err;
  EXPECT_EQ(sandbox.read_file("jov.lock"), locked);

  sandbox.write_file("skills/r/SKILL.md", "two\n");
  ProcessResult plain = sandbox.run({"sync"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(sandbox.read_file(".tarnel/skills/r/SKILL.md"), "two\n");
  EXPECT_NE(sandbox.read_file("jov.lock"), locked);
  EXPECT_EQ(sandbox.run({"sync", "--frozen"}).status, 0);

  fs::remove(sandbox.project() / "jov.lock");
  frozen = sandbox.run({"sync", "--frozen"});
  EXPECT_EQ(frozen.status, 1);
  EXPECT_NE(frozen.err.find("Error: lock out of date"), std::string::npos) << frozen.err;
}

// `jov add <tree URL>` pins the commit it found in `rev`: after the branch moves, `jov lock` and `jov sync` look
// nothing up and keep the old commit; the same `jov add` again moves it forward (once the cached answer is older
// than five minutes, here once the cache is gone), and so does an edit of `rev`.
TEST(ReadmeStatements, APinnedCodeHostAssetMovesOnlyWhenItsEntryChanges) {
  const std::string update = readme_paragraph("- `jov update` updates only");
  for (const char* statement :
       {"Other assets stay at what `jov.lock` records", "`jov add <tree URL>` writes that commit into the entry as "
        "`rev = \"<sha>\"`, so no branch is looked up again",
        "run its `jov add` again (it looks the branch up anew, an answer younger than five minutes coming from the "
        "cache, and writes the new commit) or edit its `rev` in `jov.toml`, then `jov sync`"})
    EXPECT_NE(update.find(statement), std::string::npos) << statement;

  const std::string first(40, 'a');
  const std::string second(40, 'b');
  FakeCodeHost host;
  JovSandbox sandbox;
  sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
  for (const auto& [sha, text] : {std::pair{first, "# one\n"}, std::pair{second, "# two\n"}}) {
    host.set_license("acme", "kit", sha, R"({"license": {"spdx_id": "MIT"}})");
    host.add_tree("acme", "kit", sha, {{"skills/s/SKILL.md", text}});
  }
  host.add_commit("acme", "kit", "main", first);
  const std::vector<std::string> add = {"add", "https://tarnel.com/acme/kit/tree/main/skills/s", "--skill"};
  auto installed = [&] { return sandbox.read_file(".tarnel/skills/s/SKILL.md"); };
  auto pinned_at = [&](const std::string& sha) {
    return sandbox.read_file("jov.toml").find("rev = \"" + sha + "\"") != std::string::npos &&
           sandbox.read_file("jov.lock").find(sha) != std::string::npos;
  };
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  ProcessResult r = sandbox.run(add);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(pinned_at(first));

  host.add_commit("acme", "kit", "main", second);  // the branch moves on
  r = sandbox.run(add);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(pinned_at(first)) << "a fresh cached answer is taken";

  fs::remove_all(sandbox.cache_home());
  host.clear_records();
  for (const char* command : {"lock", "sync"}) {
    r = sandbox.run({command});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_TRUE(host.requests_with_prefix("/api/repos/acme/kit/commits/").empty());
  EXPECT_TRUE(pinned_at(first));
  EXPECT_EQ(installed(), "# one\n");

  r = sandbox.run(add);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(pinned_at(second));
  EXPECT_EQ(installed(), "# two\n");

  std::string manifest = sandbox.read_file("jov.toml");
  manifest.replace(manifest.find(second), second.size(), first);
  sandbox.write_file("jov.toml", manifest);
  r = sandbox.run({"sync"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(pinned_at(first));
  EXPECT_EQ(installed(), "# one\n");
}

// An MCP server's path or script command goes into the host's file exactly as given, relative or not.
TEST(ReadmeStatements, AnMcpServersPathOrScriptIsWrittenAsGiven) {
  EXPECT_NE(readme_paragraph("An entry comes from")
                .find("An MCP server's `path` (`--path`) or script command (`--script`) is written into the host's "
                      "MCP file exactly as given, not made absolute: a relative one is taken from wherever the host "
                      "starts the server, so a global server needs an absolute path."),
            std::string::npos);
  JovSandbox sandbox;
  sandbox.write_file("tools/srv.sh", "#!/bin/sh\n");
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add", "./tools/srv.sh", "--path", "--scope", "global"},
        std::vector<std::string>{"add", "./tools/run.sh --fast", "--script", "--scope", "global"}}) {
    ProcessResult r = sandbox.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const nlohmann::json servers =
      nlohmann::json::parse(jov::test::slurp(sandbox.home() / ".vestrel" / "mcp-config.json"))["mcpServers"];
  EXPECT_EQ(servers["srv.sh"]["command"], "./tools/srv.sh");
  EXPECT_EQ(servers["run.sh --fast"]["args"], (nlohmann::json{"-c", "./tools/run.sh --fast"}));
}

// Without a kind flag, `add` takes the kind from the source, and refuses a source that shows none; a server added
// with `--url` is named after its endpoint's host, so that a second server of that host replaces the first.
TEST(ReadmeStatements, AddInfersTheKindAndNamesARemoteServerAfterItsHost) {
  const std::string add = readme_paragraph("`jov add` takes at most one kind flag");
  for (const char* text :
       {"so `jov add ./skills/review` adds a skill; else the file name does: `SKILL.md` a skill, `hooks.json` a hook, "
        "`*.agent.md` an agent, `*.instructions.md` an instruction, any other `*.md` a workflow.",
        "A source that shows none of these (`jov add ./x`) is refused with a request for a kind flag.",
        "(`https://mcp.example.com/docs` gives `example`; an IP address gives itself with `-` for each `.`); so every "
        "other server whose host has that label before the last one gets the same name and replaces the first in "
        "`jov.toml`: a second one of `mcp.example.com`, and `https://api.example.com/v1` or "
        "`https://weather.example.org/mcp` as well."})
    EXPECT_NE(add.find(text), std::string::npos) << text << "\n" << add;
  EXPECT_NE(readme().find("jov add --url https://mcp.example.com/docs --mcp    # a remote MCP server, named `example` "
                          "after its host"),
            std::string::npos);

  JovSandbox sandbox;
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  sandbox.write_file("skills/review/SKILL.md", "# review\n");
  sandbox.write_file("x/r.agent.md", "agent\n");
  sandbox.write_file("x/notes.instructions.md", "notes\n");
  sandbox.write_file("x/flow.md", "flow\n");
  sandbox.write_file("x/s/SKILL.md", "# s\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;  // the start of the outcome line (status 0) or of the error
  };
  const std::vector<Case> cases = {
      {{"add", "./skills/review"}, 0, "\u2713 Added skill 'review'"},
      {{"add", "./x/s/SKILL.md"}, 0, "\u2713 Added skill 's'"},
      {{"add", "./x/r.agent.md"}, 0, "\u2713 Added agent 'r'"},
      {{"add", "./x/notes.instructions.md"}, 0, "\u2713 Added instruction 'notes'"},
      {{"add", "./x/flow.md"}, 0, "\u2713 Added workflow 'flow'"},
      {{"add", "./x"}, 1, "Error: invalid asset source `./x`: could not infer asset kind; pass --plugin, --skill, "
                          "--agent, or --mcp"},
      {{"add", "--url", "https://mcp.example.com/docs", "--mcp"}, 0, "\u2713 Added mcp 'example'"},
      {{"add", "--url", "https://mcp.example.com/other", "--mcp"}, 0, "\u2713 Updated mcp 'example'"},
      {{"add", "--url", "https://api.example.com/v1", "--mcp"}, 0, "\u2713 Updated mcp 'example'"},
      {{"add", "--url", "https://Weather.Example.org/mcp", "--type", "sse"}, 0, "\u2713 Updated mcp 'example'"},
      {{"add", "--url", "http://10.0.0.7:8080/mcp"}, 0, "\u2713 Added mcp '10-0-0-7'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const ProcessResult r = sandbox.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE((c.status == 0 ? r.out : r.err).starts_with(c.said)) << r.out << r.err;
  }
  const std::string manifest = sandbox.read_file("jov.toml");
  EXPECT_NE(manifest.find("example = { type = \"sse\", url = \"https://Weather.Example.org/mcp\" }"), std::string::npos)
      << manifest;
}

// `scripts/fuzz N` gives each of its targets N seconds, one after another, after replaying the kept inputs.
TEST(ReadmeStatements, TheFuzzScriptRunsEachTargetForTheSecondsGiven) {
  const std::string fuzz = readme_paragraph("The tests include a fixed run of every fuzz target");
  const std::string script = jov::test::slurp(fs::path(JOV_SOURCE_DIR) / "scripts" / "fuzz");
  std::smatch targets;
  ASSERT_TRUE(std::regex_search(script, targets, std::regex("\nfor target in ([a-z_ ]+); do")));
  const std::string names = targets[1].str();
  EXPECT_EQ(std::count(names.begin(), names.end(), ' ') + 1, 5) << names;
  EXPECT_NE(script.find("budget=(-max_total_time=\"${1:-20}\")"), std::string::npos);
  EXPECT_NE(script.find("\"$bin\" \"${kept[@]}\""), std::string::npos);
  EXPECT_NE(fuzz.find("`scripts/fuzz 300` replays the inputs that once crashed a reader, then runs each of the five "
                      "fuzz targets (TOML documents, JSON, `jov.toml`, archives, URLs) in turn for 300 seconds with "
                      "new random inputs: 25 minutes in all (`scripts/fuzz` alone gives each 20 seconds)."),
            std::string::npos)
      << fuzz;
}

}  // namespace

namespace {

// The benchmarks print every run and then the medians, each with the peak memory, as each case ends: a benchmark's
// output piped and cut short by a kill still holds the cases it finished.
TEST(ReadmeStatements, BenchmarksReportMediansAndPeakMemoryAsEachCaseEnds) {
  const std::string benchmarks = readme_paragraph("Benchmarks:");
  EXPECT_NE(benchmarks.find("Each reports the median of several runs (not the best one) with the peak memory beside "
                            "each case, beside `sha256sum`/`openssl` where that applies, prints its lines as each case "
                            "ends (piped output too)"),
            std::string::npos)
      << benchmarks;
  // The build line builds the benchmarks alone, and that target holds every benchmark there is.
  EXPECT_NE(benchmarks.find("`cmake -S . -B build/bench -G Ninja -DJOV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release && "
                            "ninja -C build/bench benchmarks` (which builds jov and the benchmarks, not the tests"),
            std::string::npos)
      << benchmarks;
  const std::string cmake = jov::test::slurp(fs::path(JOV_SOURCE_DIR) / "bench" / "CMakeLists.txt");
  std::smatch all;
  ASSERT_TRUE(std::regex_search(cmake, all, std::regex("add_custom_target\\(benchmarks DEPENDS ([a-z_ \n]+)\\)")));
  const std::string listed = " " + std::regex_replace(all[1].str(), std::regex("\\s+"), " ") + " ";
  const std::regex executable("add_executable\\((bench_[a-z_]+) ");
  size_t count = 0;
  for (auto it = std::sregex_iterator(cmake.begin(), cmake.end(), executable); it != std::sregex_iterator(); ++it) {
    ++count;
    EXPECT_NE(listed.find(" " + (*it)[1].str() + " "), std::string::npos) << (*it)[1].str();
  }
  EXPECT_GT(count, 0u);
  const fs::path dir = jov::test::jov_binary().parent_path() / "bench";
  if (!fs::exists(dir / "bench_download")) GTEST_SKIP() << "the benchmarks are not built here";

  jov::test::TempDir tmp;
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                                        "TMPDIR=" + tmp.path().string(), "HOME=" + tmp.path().string()};
  struct Case {
    std::string bench;
    std::vector<std::string> args;  // small: a few quick rounds
    std::vector<std::string> runs;  // the start of each run's line
    std::vector<std::string> medians;
  };
  const std::vector<Case> cases = {
      {"bench_download", {"4", "1", "3"}, {"round 1:", "round 2:", "round 3:"}, {"median of 3 rounds:"}},
      {"bench_lock", {"1", "1", "1", "3"}, {"round 1:", "round 2:", "round 3:"}, {"median of 3 rounds:"}},
      {"bench_sync",
       {"1", "1", "1", "2"},
       {"round 1 cold:", "round 1 warm:", "round 2 cold:", "round 2 warm:"},
       {"cold: median", "warm: median"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bench);
    const ProcessResult r = jov::test::run_process({.program = dir / c.bench, .args = c.args, .env = env});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(r.out.substr(at, end - at));
    std::vector<std::string> starts = c.runs;
    starts.insert(starts.end(), c.medians.begin(), c.medians.end());
    for (const std::string& start : starts) {
      auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
      ASSERT_NE(line, lines.end()) << start << "\n" << r.out;
      EXPECT_NE(line->find("peak RSS"), std::string::npos) << *line;
    }
    EXPECT_EQ(r.out.find("best"), std::string::npos) << r.out;
  }

  // Rounds of 1.5 s each, the benchmark killed after a few: what it printed reached the pipe as each round ended.
  const ProcessResult killed = jov::test::run_process({.program = dir / "bench_download",
                                                        .args = {"1", "1500", "1000"},
                                                        .env = env,
                                                        .kill_after = std::chrono::milliseconds(8000)});
  EXPECT_TRUE(killed.signaled);
  EXPECT_TRUE(killed.out.starts_with("round 1: 1 files, latency 1500 ms:")) << killed.out;
}

}  // namespace

// `status` and `doctor` do not look at MCP server entries, and an asset that a pull took out of jov.toml and
// jov.lock stays installed, told only by `overview` as an unmanaged install, until `reset --hard --force` takes it
// with every managed asset and every other file of the kinds and scope it selects.
TEST(ReadmeStatements, StatusAndDoctorSkipServerEntriesAndAPulledAssetStays) {
  const std::string text = readme_paragraph("`jov status` and `jov doctor` do not look at MCP server entries");
  EXPECT_NE(text.find("a server whose entry is gone from `.vscode/mcp.json` or `~/.vestrel/mcp-config.json`, or was "
                      "edited there, is not reported (a `jov sync` writes it again)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("stays installed here: `jov sync` leaves it, `jov status` and `jov doctor` say nothing of it, "
                      "and `jov overview` lists it under \"Unmanaged installs\". Only `jov reset --hard --force` takes "
                      "it away, and never alone: it takes every asset that `jov.lock` records off the disk and out of "
                      "`jov.toml` and `jov.lock`"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(a file of your own there too, deleted, not kept)"), std::string::npos) << text;
  JovSandbox sandbox;
  sandbox.write_file("skills/review/SKILL.md", "# review\n");
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  const std::string manifest = sandbox.read_file("jov.toml");
  const std::string lock = sandbox.read_file("jov.lock");
  ASSERT_EQ(sandbox.run({"add", "./skills/review", "--skill"}).status, 0);
  ASSERT_EQ(sandbox.run({"add", "./tools/serve.sh", "--script"}).status, 0);
  const std::string servers = sandbox.read_file(".vscode/mcp.json");
  auto clean = [&] {
    EXPECT_EQ(sandbox.run({"status"}).out, "\u2713 Everything is up to date.\n");
    EXPECT_EQ(sandbox.run({"doctor"}).status, 0);
  };
  for (const char* edited : {R"({"servers": {}})", R"({"servers": {"serve.sh": {"command": "elsewhere"}}})"}) {
    sandbox.write_file(".vscode/mcp.json", edited);
    clean();
    ASSERT_EQ(sandbox.run({"sync"}).status, 0);
    EXPECT_EQ(sandbox.read_file(".vscode/mcp.json"), servers);
  }
  // The pull: both documents as they were before the skill came, and the sync after it.
  sandbox.write_file("jov.toml", manifest);
  sandbox.write_file("jov.lock", lock);
  ASSERT_EQ(sandbox.run({"sync"}).status, 0);
  EXPECT_EQ(sandbox.read_file(".tarnel/skills/review/SKILL.md"), "# review\n");
  clean();
  const ProcessResult overview = sandbox.run({"overview"});
  const size_t unmanaged = overview.out.find("Unmanaged installs:\n");
  ASSERT_NE(unmanaged, std::string::npos) << overview.out;
  EXPECT_NE(overview.out.find("\n  skill [local] review/\n", unmanaged), std::string::npos) << overview.out;
  EXPECT_NE(overview.out.find("\n  mcp [local] ./.vscode/mcp.json#serve.sh\n", unmanaged), std::string::npos)
      << overview.out;

  // A declared skill and a file of the user's beside the pulled one: the local skills' reset takes all three, and
  // leaves the server, of another kind.
  sandbox.write_file("skills/lint/SKILL.md", "# lint\n");
  ASSERT_EQ(sandbox.run({"add", "./skills/lint", "--skill"}).status, 0);
  sandbox.write_file(".tarnel/skills/notes.md", "mine\n");
  const ProcessResult reset = sandbox.run({"reset", "--hard", "--force", "--skill", "--scope", "local"});
  ASSERT_EQ(reset.status, 0) << reset.err;
  for (const char* gone : {".tarnel/skills/review", ".tarnel/skills/lint", ".tarnel/skills/notes.md"})
    EXPECT_FALSE(fs::exists(sandbox.project() / gone)) << gone;
  EXPECT_EQ(sandbox.read_file("jov.toml"), manifest);
  EXPECT_TRUE(nlohmann::json::parse(sandbox.read_file(".vscode/mcp.json"))["servers"].contains("serve.sh"));
}

// `init` beside an existing jov.toml writes nothing, a missing jov.lock included; `lock` locks a plug-in that the
// host's CLI installs from the host's files, and fails, writing nothing, while the host does not list it.
TEST(ReadmeStatements, InitBesideAManifestAndLockOfAPluginTheHostDoesNotList) {
  EXPECT_NE(readme().find("    jov init                                   # write a new jov.toml, and an empty jov.lock "
                          "where there is none;\n"
                          "                                               # where jov.toml exists it writes nothing, "
                          "not even a missing\n"),
            std::string::npos);
  EXPECT_NE(readme_paragraph("Only a plug-in from a local path is installed by jov itself.")
                .find("`jov lock` records such a plug-in as the host's own files list it installed, so it fails, "
                      "writing nothing, with \"plugin 'NAME' is not installed according to Vestrel discovery\" while "
                      "`jov.toml` declares one (without a `path`) that the host does not list, even one that "
                      "`jov.lock` already records"),
            std::string::npos);
  EXPECT_NE(readme_paragraph("A `jov` knows the checkout and the build directory it was built from")
                .find("Set `JOV_SKIP_SOURCE_CHECKOUT_DELEGATE` (to any value, the empty one included) to turn the "
                      "hand-over off"),
            std::string::npos);

  JovSandbox sandbox;
  const jov::test::FakeHostHome host{sandbox.home()};
  sandbox.write_file("jov.toml", "[plugins]\nbeta = \"beta\"\n");
  const ProcessResult init = sandbox.run({"init"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(sandbox.read_file("jov.toml"), "[plugins]\nbeta = \"beta\"\n");
  EXPECT_FALSE(fs::exists(sandbox.project() / "jov.lock"));

  const std::string refused = "Error: invalid asset source `beta`: plugin 'beta' is not installed according to "
                              "Vestrel discovery\n";
  ProcessResult lock = sandbox.run({"lock"});
  EXPECT_EQ(lock.status, 1);
  EXPECT_EQ(jov::test::without_progress(lock.err), refused);
  EXPECT_FALSE(fs::exists(sandbox.project() / "jov.lock"));

  host.write_index(R"({"plugins": [{"name": "beta", "version": "0.1.0"}]})");
  lock = sandbox.run({"lock"});
  ASSERT_EQ(lock.status, 0) << lock.err;
  const std::string locked = sandbox.read_file("jov.lock");
  EXPECT_NE(locked.find("rev = \"0.1.0\""), std::string::npos) << locked;
  // The host's uninstall: jov.lock's record does not stand in for the host's list.
  host.write_index(R"({"plugins": []})");
  lock = sandbox.run({"lock"});
  EXPECT_EQ(lock.status, 1);
  EXPECT_EQ(jov::test::without_progress(lock.err), refused);
  EXPECT_EQ(sandbox.read_file("jov.lock"), locked);
}

// A literal environment value is written as it stands into jov.toml, jov.lock and the MCP file; a quoted `$VAR` is
// read from the environment and keeps the secret out of all three. An npx server's launch line names no version,
// while jov.lock records the one resolved.
TEST(ReadmeStatements, AnEnvLiteralIsWrittenAsItStandsAndAnNpxLineNamesNoVersion) {
  const std::string entries = readme_paragraph("An entry comes from");
  EXPECT_NE(entries.find("Any other value is a literal, written as it stands into `jov.toml`, `jov.lock` and the MCP "
                         "file: `jov add … --env TOKEN=s3cret` puts the secret in all three"),
            std::string::npos)
      << entries;
  EXPECT_NE(entries.find("`--env 'TOKEN=$TOKEN'`, to keep the secret out of them"), std::string::npos) << entries;
  EXPECT_NE(readme_paragraph("Commit `jov.toml` and `jov.lock`.")
                .find("its launch line names the package without a version (`npx -y @acme/files`), so the host runs "
                      "whatever the registry serves when it starts the server; `jov.lock` records the version that "
                      "was resolved"),
            std::string::npos);
  FakeCodeHost registry;
  registry.add_npm("@acme/files", "3.2.1");
  JovSandbox sandbox;
  sandbox.write_file("../config/jov/config.toml", registry.user_config_toml());
  sandbox.set_env("npm_config_registry", "https://registry.npmjs.org");
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  const ProcessResult literal = sandbox.run({"add", "@acme/files", "--npx", "--env", "TOKEN=s3cret"});
  ASSERT_EQ(literal.status, 0) << literal.err;
  for (const char* file : {"jov.toml", "jov.lock", ".vscode/mcp.json"})
    EXPECT_NE(sandbox.read_file(file).find("s3cret"), std::string::npos) << file;
  const nlohmann::json server = nlohmann::json::parse(sandbox.read_file(".vscode/mcp.json"))["servers"]["files"];
  EXPECT_EQ(server["command"], "npx");
  EXPECT_EQ(server["args"], (nlohmann::json{"-y", "@acme/files"}));
  EXPECT_NE(sandbox.read_file("jov.lock").find("rev = \"3.2.1\""), std::string::npos) << sandbox.read_file("jov.lock");

  const ProcessResult named = sandbox.run({"add", "@acme/files", "--npx", "--env", "TOKEN=$TOKEN"});
  ASSERT_EQ(named.status, 0) << named.err;
  for (const char* file : {"jov.toml", "jov.lock", ".vscode/mcp.json"})
    EXPECT_EQ(sandbox.read_file(file).find("s3cret"), std::string::npos) << file;
  EXPECT_EQ(nlohmann::json::parse(sandbox.read_file(".vscode/mcp.json"))["servers"]["files"]["env"]["TOKEN"],
            "${env:TOKEN}");
}

// An agent's source is a `*.agent.md` file; `reset --force` takes the entries out of jov.toml and jov.lock too.
TEST(ReadmeStatements, AnAgentIsAnAgentMdFileAndResetEmptiesTheDocuments) {
  EXPECT_NE(readme_paragraph("An entry comes from")
                .find("An agent's source is a file named `*.agent.md` (`./agents/reviewer.agent.md`); `jov add "
                      "--agent` refuses any other file."),
            std::string::npos);
  EXPECT_NE(readme().find("    jov reset --force                          # take every asset (or those --skill, "
                          "--scope … select) off the disk\n"
                          "                                               # and out of jov.toml and jov.lock"),
            std::string::npos);
  JovSandbox sandbox;
  sandbox.write_file("agents/helper.md", "# helper\n");
  sandbox.write_file("agents/reviewer.agent.md", "# reviewer\n");
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  const std::string manifest = sandbox.read_file("jov.toml");
  const ProcessResult plain = sandbox.run({"add", "./agents/helper.md", "--agent"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("agent sources must point to a specific `*.agent.md` file"), std::string::npos)
      << plain.err;
  ASSERT_EQ(sandbox.run({"add", "./agents/reviewer.agent.md", "--agent"}).status, 0);
  EXPECT_TRUE(fs::exists(sandbox.project() / ".tarnel/agents/reviewer.agent.md"));

  const ProcessResult reset = sandbox.run({"reset", "--force"});
  ASSERT_EQ(reset.status, 0) << reset.err;
  EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel/agents/reviewer.agent.md"));
  EXPECT_EQ(sandbox.read_file("jov.toml"), manifest);
  EXPECT_EQ(sandbox.read_file("jov.lock").find("reviewer"), std::string::npos) << sandbox.read_file("jov.lock");
}

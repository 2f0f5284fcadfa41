// The README's example jov.toml is what this build reads: the first `toml` block of its "Using jov" section, put in
// a project of its own, loads and lists without an error, and its docker server is started as the README says.
// The README's statements about `lock --check`, `doctor`, the exit statuses and the output streams hold for the
// built binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/expect.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using jov::test::JovSandbox;
using jov::test::ProcessResult;

std::string readme() { return jov::test::slurp(fs::path(JOV_SOURCE_DIR) / "README.md"); }

// The README's text from the line that starts with `start` to the next blank line, its lines joined with spaces.
std::string readme_paragraph(std::string_view start) {
  const std::string text = readme();
  size_t at = text.find("\n" + std::string(start));
  if (at == std::string::npos) return {};
  const size_t end = text.find("\n\n", at + 1);
  std::string paragraph = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  for (char& c : paragraph)
    if (c == '\n') c = ' ';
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
// fail it, a changed local source passes it and then fails `sync --frozen` in a clean clone, until `jov lock`.
TEST(ReadmeStatements, LockCheckComparesTheLockWithTheManifestOnly) {
  const std::string ci = readme_paragraph("`jov lock --check` compares");
  EXPECT_NE(ci.find("it reads no source again"), std::string::npos) << ci;
  EXPECT_NE(ci.find("run `jov lock`"), std::string::npos) << ci;
  EXPECT_NE(readme().find("jov lock --check                           # exit 1 when jov.lock is missing or does not "
                          "match jov.toml"),
            std::string::npos);

  JovSandbox sandbox;
  write_two_group_project(sandbox);
  EXPECT_EQ(sandbox.run({"lock", "--check"}).status, 1);  // no jov.lock yet
  ASSERT_EQ(sandbox.run({"lock"}).status, 0);
  EXPECT_EQ(sandbox.run({"lock", "--check"}).status, 0);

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
  frozen = clean_clone("clone2");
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
      {{}, 2, ""},
      {{"cache"}, 2, ""},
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
  }
}

}  // namespace

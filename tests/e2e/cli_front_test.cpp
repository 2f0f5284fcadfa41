// What a user sees of the command-line front: version, help, usage errors, dispatch and exit statuses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/expect.hpp"
#include "support/process.hpp"

using jov::test::JovSandbox;
using jov::test::ProcessResult;

namespace {

// The exact report, trailing newline included, for promote, demote and remove when no kind flag or
// more than one kind flag is given. The table matches it as a fragment; KindErrorIsTheWholeReport
// and ArgumentErrorsComeBeforeLocksAndFiles compare the whole of standard error to it.
constexpr const char* kKindError =
    "Error: invalid config `kind`: pass exactly one of --plugin, --skill, --agent, --mcp, --hook, --workflow, or "
    "--instruction\n";

// The verbatim tail of the top-level help. TopLevelHelp requires the help to end with a newline
// followed by this text, so any change to the groups, spacing or descriptions must be copied here
// character for character.
constexpr const char* kCommandOverview =
    "Getting started:\n"
    "  init      Create a new jov.toml + jov.lock in the current directory\n"
    "  add       Add an asset to the manifest and resolve it\n"
    "  sync      Install everything recorded in jov.lock\n"
    "\n"
    "Manage assets:\n"
    "  remove    Remove a managed asset\n"
    "  promote   Move an asset from local to global scope\n"
    "  demote    Move an asset from global to local scope\n"
    "  update    Update one or all assets\n"
    "  run       Fetch and run an asset without installing it\n"
    "\n"
    "Inspect & diagnose:\n"
    "  overview  See the combined manifest, lockfile, and disk view\n"
    "  list      List installed assets\n"
    "  show      Show details for one asset\n"
    "  tree      Show the dependency tree\n"
    "  doctor    Verify installed file hashes\n"
    "  status    Show manifest/lockfile/disk drift\n"
    "\n"
    "Maintenance:\n"
    "  lock      Resolve without installing\n"
    "  reset     Remove managed state and installed assets\n"
    "  cache     Inspect or clean the download cache\n"
    "  auth      Manage authentication tokens\n"
    "  scope     Get or set the default install scope\n";

// One invocation of the binary with the exit status and the standard output and standard error it
// must produce.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;               // exact standard output ("*" = anything)
  std::vector<std::string> err;  // fragments standard error must hold (empty = must be empty)
};

// Builds the trace label by bracketing each argument, so empty arguments and arguments with spaces
// stay visible. For example {"run", "not a url at all"} becomes "jov [run] [not a url at all]".
std::string show(const std::vector<std::string>& args) {
  std::string s = "jov";
  for (const auto& a : args) s += " [" + a + "]";
  return s;
}

}  // namespace

// Runs every row in table order. A row passes only if its status, its output (unless "*") and
// every listed error fragment all match.
TEST(CliFront, StatusesAndOutputs) {
  const std::vector<Case> cases = {
      {{"--version"}, 0, "jov 0.2.2\n", {}},
      {{"-V"}, 0, "jov 0.2.2\n", {}},
      {{"run", "./x", "--mcp"}, 0, "Running './x' (mcp=true agent=false)\n", {}},
      {{"run", "./x"}, 0, "Running './x' (mcp=false agent=false)\n", {}},
      {{"run", "not a url at all", "--agent"}, 0, "Running 'not a url at all' (mcp=false agent=true)\n", {}},
      {{"-v", "run", "./x"}, 0, "Running './x' (mcp=false agent=false)\n", {}},
      {{"run", "./x", "-v"}, 0, "Running './x' (mcp=false agent=false)\n", {}},
      // Usage errors: nothing on standard output, status 2.
      {{"lst"}, 2, "", {"'lst'", "'list'", "Usage: jov [OPTIONS] <COMMAND>", "--help"}},
      {{"list", "--plugin", "--skill"}, 2, "", {"'--plugin'", "'--skill'"}},
      {{"add", "x", "--npx", "--uvx"}, 2, "", {"'--npx'", "'--uvx'"}},
      {{"add", "x", "--url", "http://e"}, 2, "", {"--url", "SOURCE"}},
      {{"add"}, 2, "", {"<SOURCE>"}},
      {{"run", "./x", "--mcp", "--agent"}, 2, "", {"'--mcp'", "'--agent'"}},
      {{"run"}, 2, "", {"<SOURCE>"}},
      {{"promote", "--skill"}, 2, "", {"<NAME>"}},
      {{"remove", "foo", "--skill", "--agent"}, 2, "", {"'--skill'", "'--agent'"}},
      {{"list", "--scope", "GLOBAL"}, 2, "", {"'GLOBAL'", "--scope", "local, global"}},
      {{"sync", "--group", "a", "--group", "b"}, 2, "", {"--group", "multiple"}},
      {{"tree", "--json", "--json"}, 2, "", {"--json"}},
      {{"lock", "--check=yes"}, 2, "", {"--check"}},
      {{"list", "--nope"}, 2, "", {"'--nope'"}},
      {{"show", "a", "b"}, 2, "", {"'b'"}},
      {{"-v"}, 2, "", {"subcommand"}},
      {{"-v", "run", "x", "-v"}, 2, "", {"--verbose"}},
      // Subcommand groups without a subcommand show their help on standard error.
      {{"cache"}, 2, "", {"Manage the jov cache", "Usage: jov cache [OPTIONS] <COMMAND>", "prune"}},
      {{"auth"}, 2, "", {"Manage authentication tokens", "login", "logout", "status"}},
      {{"scope"}, 2, "", {"Get or set the default scope", "default"}},
      {{"cache", "purge"}, 2, "", {"'purge'"}},
      // The kind check of promote and demote happens before anything is read.
      {{"promote", "foo"}, 1, "", {kKindError}},
      {{"promote", "foo", "--skill", "--agent"}, 1, "", {kKindError}},
      {{"demote", "foo", "--skill", "--agent"}, 1, "", {kKindError}},
  };
  // One sandbox serves every row, so a row that left files in the project could change the rows
  // after it.
  JovSandbox sandbox;
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.args));
    const ProcessResult r = sandbox.run(c.args);
    // A wrong status prints standard error, which usually names the rejected argument.
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out != "*") {
      EXPECT_EQ(r.out, c.out);
    }
    // An empty fragment list is a claim, not a skip: successful rows such as --version and run
    // must write nothing at all to standard error.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
    // Each fragment is searched for on its own, so their order in the message is not checked.
    for (const auto& fragment : c.err) EXPECT_NE(r.err.find(fragment), std::string::npos) << r.err;
  }
}

// Besides the text, the report must be alone: no usage line, hint or trailing output may surround
// the kind error.
TEST(CliFront, KindErrorIsTheWholeReport) {
  JovSandbox sandbox;
  const ProcessResult r = sandbox.run({"promote", "foo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kKindError);
  EXPECT_EQ(r.out, "");
}

// Each command either succeeds or fails as an ordinary error with status 1 and an "Error: "
// prefix. This rules out a fake success or a usage-style status 2.
TEST(CliFront, CommandsWithoutAFlowFailWithoutPretending) {
  JovSandbox sandbox;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init"}, {"list"}, {"cache", "dir"}, {"auth", "status"}, {"scope", "default"}}) {
    SCOPED_TRACE(show(args));
    const ProcessResult r = sandbox.run(args);
    // Status 0 is accepted without further checks, so this test constrains only the failing path.
    if (r.status == 0) continue;  // the flow exists in this build
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  }
}

TEST(CliFront, TopLevelHelp) {
  JovSandbox sandbox;
  const ProcessResult help = sandbox.run({"--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with(
      "Vestrel Plugin Manager \u2014 manage plugins, skills, agents, MCPs, hooks, workflows, and instructions\n"))
      << help.out;
  // The command overview closes the help, verbatim.
  EXPECT_TRUE(help.out.ends_with(std::string("\n") + kCommandOverview)) << help.out;

  // The subcommand list follows the display ranks: run after update, lock after status, help last.
  const std::vector<std::string> order = {"init", "add", "sync", "remove", "promote", "demote", "update", "run",
                                          "overview", "list", "show", "tree", "doctor", "status", "lock", "reset",
                                          "cache", "auth", "scope", "help"};
  // The name search starts at the Commands heading, so names in the description above it cannot
  // satisfy the order check.
  const size_t commands = help.out.find("Commands:\n");
  ASSERT_NE(commands, std::string::npos);
  size_t pos = commands;
  for (const auto& name : order) {
    // The leading newline and two spaces anchor the match to an indented line start. The trailing
    // space stops a name from matching a longer one that begins with it.
    const size_t at = help.out.find("\n  " + name + " ", pos);
    ASSERT_NE(at, std::string::npos) << name;
    // The next search starts just past this match, so each name must appear after the previous
    // one. This is what enforces the listed order.
    pos = at + 1;
  }
  EXPECT_NE(help.out.find("-v, --verbose"), std::string::npos);
  EXPECT_NE(help.out.find("Print additional strategy details for delegated vs native operations"),
            std::string::npos);

  // `jov` alone prints the same help on standard error and fails; -h prints it too.
  const ProcessResult bare = sandbox.run({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  // The bare run must write byte-for-byte the same text as --help, only on the other stream.
  EXPECT_EQ(bare.err, help.out);
  EXPECT_EQ(sandbox.run({"-h"}).out, help.out);
  EXPECT_EQ(sandbox.run({"help"}).out, help.out);
}

TEST(CliFront, SubcommandHelp) {
  JovSandbox sandbox;
  const ProcessResult r = sandbox.run({"help", "promote"});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Promote an asset from local \u2192 global scope\n")) << r.out;
  EXPECT_NE(r.out.find("<NAME>"), std::string::npos);
  EXPECT_NE(r.out.find("Asset name"), std::string::npos);
  EXPECT_NE(r.out.find("--instruction"), std::string::npos);
  // Subcommand help must leave out the grouped command overview that closes the top-level help.
  EXPECT_EQ(r.out.find("Getting started:"), std::string::npos);
  // `help promote` and `promote --help` must produce identical output.
  EXPECT_EQ(sandbox.run({"promote", "--help"}).out, r.out);

  const ProcessResult nested = sandbox.run({"help", "cache", "clean"});
  EXPECT_EQ(nested.status, 0);
  EXPECT_TRUE(nested.out.starts_with("Remove all cached files\n")) << nested.out;
  // An unknown help topic is a usage error, status 2, not an empty help page.
  EXPECT_EQ(sandbox.run({"help", "nope"}).status, 2);
}

// -h shows the short description, with no final period and no "Shows:" paragraph. --help shows the
// long description, which ends with a period and adds that paragraph.
TEST(CliFront, LongAndShortHelpOfExternal) {
  JovSandbox sandbox;
  const ProcessResult short_help = sandbox.run({"overview", "-h"});
  const ProcessResult long_help = sandbox.run({"overview", "--help"});
  ASSERT_EQ(short_help.status, 0);
  ASSERT_EQ(long_help.status, 0);
  EXPECT_NE(short_help.out.find("Discover externally installed assets not tracked by jov\n"), std::string::npos);
  EXPECT_EQ(short_help.out.find("Shows:"), std::string::npos);
  EXPECT_NE(long_help.out.find("Discover externally installed assets not tracked by jov.\n"), std::string::npos);
  EXPECT_NE(long_help.out.find("Shows: Vestrel-discovered plugins not in the manifest"), std::string::npos);
}

// Colour is judged by the presence of an escape byte. The rows pin the precedence: any NO_COLOR,
// even empty, beats CLICOLOR_FORCE. CLICOLOR disables colour only at exactly "0", since "00" still
// colours. An empty CLICOLOR_FORCE forces colour, and TERM=dumb does not override the force.
TEST(CliFront, ParserColourFollowsTheEnvironmentInOrder) {
  struct ColourCase {
    std::vector<std::pair<std::string, std::string>> set;  // NO_COLOR is unset unless listed
    bool coloured;
  };
  // Standard output is a pipe here, so only CLICOLOR_FORCE can turn colour on.
  const std::vector<ColourCase> cases = {
      {{}, false},
      {{{"CLICOLOR_FORCE", "1"}}, true},
      {{{"CLICOLOR_FORCE", ""}}, true},
      {{{"CLICOLOR_FORCE", "0"}}, false},
      {{{"NO_COLOR", ""}, {"CLICOLOR_FORCE", "1"}}, false},
      {{{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, false},
      {{{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}}, false},
      {{{"CLICOLOR", "00"}, {"CLICOLOR_FORCE", "1"}}, true},
      {{{"TERM", "dumb"}, {"CLICOLOR_FORCE", "1"}}, true},
  };
  for (const auto& c : cases) {
    // A fresh sandbox for each row keeps one row's variables from reaching the next.
    JovSandbox sandbox;
    // NO_COLOR is removed first so that only the listed variables decide. Rows that list it set it
    // again below.
    sandbox.unset_env("NO_COLOR");
    std::string trace;
    for (const auto& [k, v] : c.set) {
      sandbox.set_env(k, v);
      trace += k + "=" + v + " ";
    }
    SCOPED_TRACE(trace);
    const ProcessResult help = sandbox.run({"--help"});
    ASSERT_EQ(help.status, 0);
    EXPECT_EQ(help.out.find('\x1b') != std::string::npos, c.coloured);
    // The usage error for an unknown command must follow the same colour rule on standard error as
    // the help does on standard output.
    const ProcessResult error = sandbox.run({"lst"});
    EXPECT_EQ(error.err.find('\x1b') != std::string::npos, c.coloured);
  }
}

TEST(CliFront, VerboseChangesNothingOutsideAddAndSync) {
  // The kind check belongs to the dispatch, a missing entry to the flow: a kind flag moves the failure there.
  JovSandbox sandbox;
  // Confirms that promote with a kind flag gets past the dispatch kind check and fails later in
  // the flow with a different error. This makes it a meaningful row for the loop below.
  const ProcessResult flow = sandbox.run({"promote", "foo", "--plugin"});
  EXPECT_EQ(flow.status, 1);
  EXPECT_TRUE(flow.err.starts_with("Error: ")) << flow.err;
  EXPECT_EQ(flow.err.find("invalid config `kind`"), std::string::npos) << flow.err;

  for (const std::vector<std::string>& args : {std::vector<std::string>{"list"},
                                               {"lock", "--check"},
                                               {"scope", "default"},
                                               {"run", "./x", "--agent"},
                                               {"promote", "foo", "--plugin"}}) {
    SCOPED_TRACE(show(args));
    // The verbose form is the same arguments with -v placed first.
    std::vector<std::string> verbose = {"-v"};
    verbose.insert(verbose.end(), args.begin(), args.end());
    const ProcessResult plain = sandbox.run(args);
    const ProcessResult loud = sandbox.run(verbose);
    // Status and both streams must match exactly, so -v may not add even a log line for these
    // commands.
    EXPECT_EQ(loud.status, plain.status);
    EXPECT_EQ(loud.out, plain.out);
    EXPECT_EQ(loud.err, plain.err);
  }
}

TEST(CliFront, LogLinesFollowJovLogAndNoColor) {
  struct LogCase {
    std::optional<std::string> jov_log;
    std::optional<std::string> no_color;
    bool logged;
    bool coloured;
  };
  // Unlike parser colour, an empty NO_COLOR keeps log colour on. An unset or unparsable JOV_LOG
  // hides info lines without any warning. A filter for a parent target enables its children, while
  // a different target enables none.
  const std::vector<LogCase> cases = {
      {"info", std::nullopt, true, true},
      {"info", "", true, true},  // an empty NO_COLOR leaves log colour on, even into a pipe
      {"info", "1", true, false},
      {std::nullopt, "1", false, false},        // unset: warnings and errors only
      {"no such=level!", "1", false, false},    // invalid: the same, without a complaint
      {"jov_cli=info", "1", true, false},       // a target covers its descendants
      {"jov_core=info", "1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("JOV_LOG={} NO_COLOR={}", c.jov_log.value_or("(unset)"),
                             c.no_color.value_or("(unset)")));
    JovSandbox sandbox;
    // Unsetting each variable explicitly when the row leaves it out stops the surrounding
    // environment from deciding the row.
    if (c.jov_log) sandbox.set_env("JOV_LOG", *c.jov_log);
    else sandbox.unset_env("JOV_LOG");
    if (c.no_color) sandbox.set_env("NO_COLOR", *c.no_color);
    else sandbox.unset_env("NO_COLOR");
    // `init --name demo` is the command whose info-level line, under target
    // jov_cli::commands::init, mentions creating jov.toml.
    const ProcessResult r = sandbox.run({"init", "--name", "demo"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Log lines go to standard error; standard output keeps the result alone, and plain.
    EXPECT_EQ(r.out.find("jov_cli::commands::init"), std::string::npos) << r.out;
    // Standard output must stay free of escape bytes even in rows where the log lines are
    // coloured.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    const size_t at = r.err.find("jov_cli::commands::init");
    EXPECT_EQ(at != std::string::npos, c.logged) << r.err;
    // When nothing is logged, standard error must be entirely empty. This proves an invalid
    // JOV_LOG produces no complaint.
    if (!c.logged) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_NE(r.err.find("created jov.toml"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b') != std::string::npos, c.coloured) << r.err;
  }
}

// Argument mistakes that the table can't express are reported at once: before a lock is waited for and before any
// file is opened, so neither another jov holding the project nor an unusable home changes the report.
// (reset's refusal without --force comes after it has read the documents: see the reset tests.)
TEST(CliFront, ArgumentErrorsComeBeforeLocksAndFiles) {
  // Every row is an argument mistake that must be reported as the exact kind error. Plain remove
  // is included, showing remove needs a kind flag too.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"promote", "foo"}, kKindError},
      {{"demote", "foo", "--skill", "--agent"}, kKindError},
      {{"remove", "foo"}, kKindError},
  };
  JovSandbox sandbox;
  // Another process holds the project's lock for the whole test.
  const std::filesystem::path lock = sandbox.project() / ".jov-project.lock";
  sandbox.write_file(".jov-project.lock", "");
  // O_CLOEXEC keeps this descriptor out of the jov children, so the lock is held only by the test
  // process.
  const int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // LOCK_NB makes the test fail at once if the lock cannot be taken, instead of hanging here.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // The home is a regular file: nothing below it can be made.
  const std::filesystem::path home_file = sandbox.root() / "home-file";
  jov::test::spill(home_file, "");
  // With HOME pointing at a regular file, any attempt to create state under the home directory
  // would fail and change the report.
  sandbox.set_env("HOME", home_file.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.args));
    // The process is run directly rather than through sandbox.run so that a 30-second timeout can
    // be set. A jov that waited on the held lock would otherwise block indefinitely.
    ProcessResult r = jov::test::run_process(jov::test::ProcessSpec{.program = jov::test::jov_binary(),
                                                                    .args = c.args,
                                                                    .env = sandbox.environment(),
                                                                    .cwd = sandbox.project(),
                                                                    .timeout = std::chrono::seconds(30)});
    // A signalled end, rather than an exit, is read as the run being stopped at the timeout while
    // it waited for the lock.
    EXPECT_FALSE(r.signaled) << "waited for the lock";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  ::close(held);
}

// The parser's read-back into argument records, its usage errors and the generated help.
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <string>
#include <vector>

#include "cli/help.hpp"
#include "cli/parser.hpp"
#include "cli/registry.hpp"

using namespace jov::cli;
using jov::core::AssetKind;
using jov::core::Scope;

namespace {

// Brackets each argument after "jov" so empty or spaced arguments stay visible in traces; {"init",
// "--name", ""} shows as "jov [init] [--name] []".
std::string show(const std::vector<std::string>& args) {
  std::string s = "jov";
  for (const auto& a : args) s += " [" + a + "]";
  return s;
}

// Records a failure instead of aborting and returns a default Cli so the caller's loop goes on;
// that default holds no argument record, so its match check fails too.
Cli parse_ok(const std::vector<std::string>& args) {
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    ADD_FAILURE() << show(args) << " did not parse: " << exit->err;
    return {};
  }
  return std::get<Cli>(parsed);
}

// Counterpart of parse_ok for inputs that must end the parse; an unexpected success is recorded as
// a failure and a default ParseExit is returned.
ParseExit parse_exit(const std::vector<std::string>& args) {
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return *exit;
  ADD_FAILURE() << show(args) << " parsed unexpectedly";
  return {};
}

// The expected outcome of a parse: the -v switch and the argument record of the chosen command.
struct Expected {
  bool verbose = false;
  std::function<bool(const Cli&)> matches;
  // Erases the record's type: matches any_casts to exactly A, so a Cli holding another command's
  // record, or none, compares false instead of throwing; A needs an operator==.
  template <class A>
  Expected(bool v, A args)
      : verbose(v), matches([args](const Cli& cli) {
          const A* got = std::any_cast<A>(&cli.args);
          return got && *got == args;
        }) {}
};

// Starts from a default AddArgs so a case sets only the fields its arguments should change; every
// other field must keep its default for the comparison to hold.
AddArgs add_with(auto&& edit) {
  AddArgs a;
  edit(a);
  return a;
}

}  // namespace

TEST(CliGrammar, ReadBack) {
  struct Case {
    std::vector<std::string> args;
    Expected expected;
  };
  // Cases cover both "--opt value" and "--opt=value", an empty string kept as a set value, options
  // before a positional, and -v or --verbose before the subcommand, after it, or between "cache"
  // and its action.
  const std::vector<Case> cases = {
      {{"init"}, {false, InitArgs{}}},
      {{"init", "--name", "acme", "--scope=global", "--force"},
       {false, InitArgs{.name = "acme", .scope = Scope::Global, .force = true}}},
      {{"init", "--name", ""}, {false, InitArgs{.name = ""}}},
      {{"add", "src"}, {false, add_with([](AddArgs& a) { a.source = "src"; })}},
      {{"add", "--url", "https://e/mcp"}, {false, add_with([](AddArgs& a) { a.url = "https://e/mcp"; })}},
      {{"add", "https://e", "--type", "sse"},
       {false, add_with([](AddArgs& a) {
          // A URL given as the positional lands in source, not url; --type sets the transport
          // alongside it.
          a.source = "https://e";
          a.transport_type = TransportType::Sse;
        })}},
      {{"add", "s", "--skill", "--npx", "--scope", "global", "--group", "", "--rev", "v1", "--bin", "tool"},
       {false, add_with([](AddArgs& a) {
          a.source = "s";
          a.kinds = kind_flags({AssetKind::Skill});
          a.npx = true;
          a.scope = Scope::Global;
          a.group = "";
          a.rev = "v1";
          a.bin = "tool";
        })}},
      {{"add", "pkg", "--arg", "a,b", "--env", "K=v", "--arg=-x", "--env", "T=$TOKEN"},
       {false, add_with([](AddArgs& a) {
          // Values are kept whole ("a,b" is one argument, "$TOKEN" is not expanded), repeats
          // accumulate in order, and the "=" form lets a value start with a dash, which "--arg -x"
          // rejects.
          a.source = "pkg";
          a.command_args = {"a,b", "-x"};
          a.env = {"K=v", "T=$TOKEN"};
        })}},
      {{"--verbose", "add", "--mcp", "--", "-dash-source"},
       {true, add_with([](AddArgs& a) {
          // After "--" a dash-leading word is taken as the source rather than as an option.
          a.source = "-dash-source";
          a.kinds = kind_flags({AssetKind::Mcp});
        })}},
      {{"sync"}, {false, SyncArgs{}}},
      {{"-v", "sync"}, {true, SyncArgs{}}},
      {{"overview"}, {false, OverviewArgs{}}},
      {{"sync", "--group", "ci", "--scope", "global", "--frozen", "-v"},
       {true, SyncArgs{.group = "ci", .scope = Scope::Global, .frozen = true}}},
      {{"remove", "x", "--mcp", "--scope", "local"},
       {false, [] {
          // remove takes one kind flag with a scope; the name is a required positional.
          RemoveArgs a;
          a.name = "x";
          a.kinds = kind_flags({AssetKind::Mcp});
          a.scope = Scope::Local;
          return a;
        }()}},
      {{"promote", "x", "--skill", "--agent"},
       {false, [] {
          // promote accepts two kind flags together, where add, overview and run reject such a
          // pair.
          PromoteArgs a;
          a.name = "x";
          a.kinds = kind_flags({AssetKind::Skill, AssetKind::Agent});
          return a;
        }()}},
      {{"demote", "y"}, {false, [] {
          // With no kind flag, kinds stays at its default.
          DemoteArgs a;
          a.name = "y";
          return a;
        }()}},
      {{"update"}, {false, UpdateArgs{}}},
      {{"update", "p", "--dry-run"}, {false, UpdateArgs{.name = "p", .dry_run = true}}},
      {{"lock", "--check"}, {false, LockArgs{.check = true}}},
      {{"overview", "--skill", "--json", "--external", "--with-status", "--scope", "local"},
       {false, [] {
          OverviewArgs a;
          a.kinds = kind_flags({AssetKind::Skill});
          // The three switches set json, external and with_status independently of the single kind
          // flag.
          a.json = a.external = a.with_status = true;
          a.scope = Scope::Local;
          return a;
        }()}},
      {{"list", "--workflow", "--scope=global"},
       {false, [] {
          ListArgs a;
          a.kinds = kind_flags({AssetKind::Workflow});
          a.scope = Scope::Global;
          return a;
        }()}},
      {{"show", "--json", "name"}, {false, ShowArgs{.name = "name", .json = true}}},
      {{"tree"}, {false, TreeArgs{}}},
      {{"doctor", "--fail-fast"}, {false, DoctorArgs{.fail_fast = true}}},
      {{"status", "--json"}, {false, StatusArgs{.json = true}}},
      {{"reset", "--hook", "--dry-run", "--hard", "--force"},
       {false, [] {
          ResetArgs a;
          a.kinds = kind_flags({AssetKind::Hook});
          // reset accepts --dry-run, --hard and --force together with one kind flag.
          a.dry_run = a.hard = a.force = true;
          return a;
        }()}},
      {{"cache", "dir"}, {false, CacheArgs{CacheCommand::Dir}}},
      {{"cache", "-v", "clean"}, {true, CacheArgs{CacheCommand::Clean}}},
      {{"cache", "prune"}, {false, CacheArgs{CacheCommand::Prune}}},
      {{"run", "src", "--agent"}, {false, RunArgs{.source = "src", .agent = true}}},
      {{"auth", "login"}, {false, AuthArgs{LoginArgs{}}}},
      {{"auth", "login", "--web"}, {false, AuthArgs{LoginArgs{.open = true}}}},
      {{"auth", "logout"}, {false, AuthArgs{AuthLogout{}}}},
      {{"auth", "status"}, {false, AuthArgs{AuthStatus{}}}},
      {{"scope", "default"}, {false, ScopeArgs{ScopeDefaultArgs{}}}},
      {{"scope", "default", "Local"}, {false, ScopeArgs{ScopeDefaultArgs{.value = "Local"}}}},
  };
  // SCOPED_TRACE tags any failure with the argument list; both the verbose switch and the exact
  // type and value of the record are checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.args));
    const Cli cli = parse_ok(c.args);
    EXPECT_EQ(cli.verbose, c.expected.verbose);
    EXPECT_TRUE(c.expected.matches(cli));
  }
}

TEST(CliGrammar, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string fragment;  // the message must name this
  };
  // Each fragment names what the message must point at: the close subcommand for a typo such as
  // "lst", the bad token, the missing argument or the conflicting pair. Values are case-sensitive
  // ("Local", "GLOBAL"), whereas "scope default Local" parses because that value is a plain
  // string. Repeating a flag is an error, even -v at the root followed by --verbose in the
  // subcommand.
  const std::vector<Case> cases = {
      {{"lst"}, "'list'"},
      {{"initt"}, "'init'"},
      {{"-v"}, "requires a subcommand"},
      {{"--nope"}, "'--nope'"},
      {{"-x"}, "'-x'"},
      {{"list", "-V"}, "'-V'"},
      {{"add"}, "<SOURCE>"},
      {{"add", "s", "--url", "u"}, "--url <URL>"},
      {{"add", "s", "--plugin", "--skill"}, "'--plugin' cannot be used with '--skill'"},
      {{"add", "s", "--plugin", "--plugin"}, "multiple"},
      {{"add", "u", "--sse", "--type", "http"}, "'--sse' cannot be used with '--type <TRANSPORT_TYPE>'"},
      {{"add", "s", "--release", "--path"}, "'--release'"},
      {{"add", "s", "--scope", "Local"}, "'Local'"},
      {{"add", "s", "--type", "ws"}, "http, sse"},
      {{"add", "s", "--arg", "-x"}, "--arg <COMMAND_ARGS>"},
      {{"add", "s", "--rev"}, "--rev <REV>"},
      {{"add", "s", "t"}, "'t'"},
      {{"sync", "--scope", "GLOBAL"}, "local, global"},
      {{"sync", "--frozen", "--frozen"}, "--frozen"},
      {{"sync", "extra"}, "'extra'"},
      {{"overview", "--skill", "--agent"}, "'--skill' cannot be used with '--agent'"},
      {{"reset", "--plugin", "--mcp"}, "'--plugin'"},
      {{"run", "s", "--agent", "--mcp"}, "'--agent' cannot be used with '--mcp'"},
      {{"promote"}, "<NAME>"},
      {{"remove", "--skill"}, "<NAME>"},
      {{"show"}, "<NAME>"},
      {{"cache", "-v"}, "requires a subcommand"},
      {{"auth", "login", "--open", "--web"}, "multiple"},
      {{"scope", "default", "a", "b"}, "'b'"},
      {{"list", "--json=true"}, "'true'"},
      {{"help", "nope"}, "'nope'"},
      {{"-v", "list", "--verbose"}, "--verbose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.args));
    const ParseExit e = parse_exit(c.args);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_TRUE(e.err.starts_with("error: ")) << e.err;
    EXPECT_NE(e.err.find(c.fragment), std::string::npos) << e.err;
  }
}

TEST(CliGrammar, HelpAndVersionEndParsing) {
  // Help wins over a missing required argument and over later errors, but not over earlier ones.
  EXPECT_EQ(parse_exit({"promote", "--help"}).status, 0);
  EXPECT_EQ(parse_exit({"add", "-h", "--bogus"}).status, 0);
  EXPECT_EQ(parse_exit({"add", "--bogus", "-h"}).status, 2);
  // --version prints name and version on standard output even though the following "lst" would be
  // an unknown subcommand.
  EXPECT_EQ(parse_exit({"--version", "lst"}).out, "jov 0.2.2\n");
  // Bare subcommand groups show their help on standard error with status 2.
  const ParseExit cache = parse_exit({"cache"});
  EXPECT_EQ(cache.status, 2);
  EXPECT_EQ(cache.err, render_help({"cache"}, false));
  // An empty argument list acts like a bare group: the root's short help goes to standard error.
  EXPECT_EQ(parse_exit({}).err, render_help({}, false));
}

// Long help of every registered subcommand must open with its about line and usage, include the
// global -v, name each non-positional argument by its long name, and leave out the root-only
// getting-started text and --version.
TEST(CliGrammar, EverySubcommandHasItsDescriptionAndUsage) {
  for (const CommandSpec* cmd : root_command().subcommands) {
    SCOPED_TRACE(std::string(cmd->name));
    // true requests the long form, where two-paragraph help texts are shown whole, as the
    // short/long check at the end of HelpTextsOfEveryCommand shows.
    const std::string help = render_help({std::string(cmd->name)}, true);
    EXPECT_TRUE(help.starts_with(std::string(cmd->about) + "\n\nUsage: jov " + std::string(cmd->name) + " [OPTIONS]"))
        << help;
    EXPECT_NE(help.find("-v, --verbose"), std::string::npos);
    EXPECT_EQ(help.find("Getting started:"), std::string::npos);
    EXPECT_EQ(help.find("--version"), std::string::npos);
    for (const auto& arg : cmd->args) {
      if (arg.form == ArgForm::Positional) continue;
      EXPECT_NE(help.find("--" + std::string(arg.long_name)), std::string::npos) << arg.long_name;
    }
  }
  // The registry must hold exactly 19 subcommands, so adding or removing one means updating this
  // count.
  EXPECT_EQ(root_command().subcommands.size(), 19u);
}

TEST(CliGrammar, HelpLayoutOfOptions) {
  // A long-only option is expected after six leading spaces, and defaults and possible values
  // follow the help text as bracketed notes.
  const std::string help = render_help({"init"}, false);
  EXPECT_NE(help.find("      --name <NAME>"), std::string::npos) << help;
  EXPECT_NE(help.find("Default install scope for this project [default: local]"), std::string::npos) << help;
  // Bracketed notes are never split by wrapping.
  EXPECT_NE(help.find("[possible values: local, global]"), std::string::npos) << help;
  EXPECT_NE(help.find("Overwrite existing `jov.toml` if it already exists"), std::string::npos);
  // The hidden alias of `auth login --open` is never shown.
  EXPECT_EQ(render_help({"auth", "login"}, true).find("--web"), std::string::npos);
  // An optional positional is shown in square brackets, a required one in angle brackets.
  EXPECT_NE(render_help({"add"}, false).find("[SOURCE]"), std::string::npos);
  EXPECT_NE(render_help({"show"}, false).find("<NAME>"), std::string::npos);
}

// Close misspellings such as "lst" and "stauts" must score above 0.7 and an unrelated name below
// it; identical names score exactly 1.0, and an empty name against a non-empty one 0.0.
TEST(CliGrammar, NameSimilarity) {
  EXPECT_GT(name_similarity("lst", "list"), 0.7);
  EXPECT_GT(name_similarity("stauts", "status"), 0.7);
  EXPECT_LT(name_similarity("xyz", "list"), 0.7);
  EXPECT_DOUBLE_EQ(name_similarity("same", "same"), 1.0);
  EXPECT_DOUBLE_EQ(name_similarity("", "x"), 0.0);
}

namespace {

// The help with every run of white space (wrapping, column padding) collapsed to one blank.
std::string flattened_help(const std::vector<std::string>& path, bool long_form) {
  const std::string help = render_help(path, long_form);
  std::string out;
  // Only spaces and newlines count, not tabs; leading ones are dropped and each run becomes one
  // blank, so "  --name\n    <NAME>" turns into "--name <NAME>". A single trailing blank may
  // remain.
  for (char c : help) {
    const bool space = c == ' ' || c == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

}  // namespace

// Each row must appear verbatim in the flattened long help, so wrapping and column widths don't
// matter but word order and wording do; every page must also carry the global -v line.
TEST(CliGrammar, HelpTextsOfEveryCommand) {
  struct Case {
    std::vector<std::string> path;
    std::vector<std::string> rows;  // each an argument with its help, exactly as listed
  };
  const std::string kinds = "--plugin --skill --agent --mcp --hook --workflow --instruction";
  const std::string json = "--json Emit JSON instead of human-readable text";
  // Rows built from kinds expect the kind flags listed back to back with no help text on those
  // pages, unlike add where each kind flag has its own; run's --mcp and --agent likewise appear
  // bare.
  const std::vector<Case> cases = {
      {{"init"},
       {"--name <NAME> Project name (defaults to the current directory name)",
        "--scope <SCOPE> Default install scope for this project [default: local] [possible values: local, global]",
        "--force Overwrite existing `jov.toml` if it already exists"}},
      {{"add"},
       {"[SOURCE] URL, path, or package name of the asset to add", "--url <URL> Remote MCP endpoint URL",
        "--plugin Add as a plugin", "--skill Add as a skill", "--agent Add as an agent", "--mcp Add as an MCP",
        "--hook Add as a hook bundle", "--workflow Add as a workflow definition",
        "--instruction Add as an instruction file", "--scope <SCOPE> Install scope [possible values: local, global]",
        "--group <GROUP> Dependency group [default: default]",
        "--rev <REV> Pin to this git ref (tag, branch, or SHA)", "--sse Use SSE transport (MCP only)",
        "--type <TRANSPORT_TYPE> Explicit MCP protocol for remote URLs [possible values: http, sse]",
        "--npx Use npx transport (MCP only)", "--docker Use Docker transport (MCP only)",
        "--uvx Use uvx transport (MCP only)", "--script Use script transport (MCP only)",
        "--release Use Tarnel Release binary transport (MCP only)",
        "--bin <BIN> Binary filename inside the release archive", "--path Use local path transport (MCP only)",
        "--arg <COMMAND_ARGS> Extra command argument (repeat for multiple values)",
        "--env <ENV> Environment variable (`KEY=value` or `KEY=$ENV_VAR`)"}},
      {{"sync"},
       {"--group <GROUP> Also install assets from this named group",
        "--scope <SCOPE> Only sync assets with this scope [possible values: local, global]",
        "--frozen Fail if the lockfile would change (CI mode)"}},
      {{"remove"},
       {"<NAME> Asset name to remove", kinds + " --scope <SCOPE> Scope to remove from [possible values: local, global]"}},
      {{"promote"}, {"<NAME> Asset name", kinds + " -v, --verbose"}},
      {{"demote"}, {"<NAME> Asset name", kinds + " -v, --verbose"}},
      {{"update"},
       {"[NAME] Name of a single asset to update (updates all when omitted)",
        "--dry-run Show what would change without actually updating"}},
      {{"lock"}, {"--check Exit 1 if the lockfile is missing or out of date"}},
      {{"overview"},
       {kinds + " --scope <SCOPE> Filter by scope [possible values: local, global]",
        "--with-status Include manifest/lock status details",
        "--external Discover externally installed assets not tracked by jov. Shows: Vestrel-discovered plugins not "
        "in the manifest, unclaimed global assets under ~/.vestrel/, assets claimed by other repos, and untracked "
        "MCP servers in ~/.vestrel/mcp-config.json. " + json}},
      {{"list"}, {kinds + " --scope <SCOPE> Filter by scope [possible values: local, global] " + json}},
      {{"show"}, {"<NAME> Asset name", json}},
      {{"tree"}, {json}},
      {{"doctor"}, {"--fail-fast Stop after the first mismatch"}},
      {{"status"}, {json}},
      {{"reset"},
       {kinds + " --scope <SCOPE> Restrict reset to one scope [possible values: local, global]",
        "--dry-run Show what would be removed without changing files",
        "--hard Also remove unmanaged files found in install roots", "--force Skip confirmation guard"}},
      {{"run"}, {"<SOURCE> URL or package specifier to run", "--mcp --agent -v, --verbose"}},
      {{"cache"},
       {"dir Print the cache directory path", "clean Remove all cached files",
        "prune Remove cache entries not referenced by any lockfile"}},
      {{"auth"},
       {"login Store a token in the system keyring", "logout Remove the stored token",
        "status Show whether a token is available"}},
      {{"auth", "login"}, {"--open Open the Tarnel token creation page in your browser first"}},
      {{"scope"}, {"default Set or show the repository-level default scope"}},
      {{"scope", "default"},
       {"[VALUE] New scope value (`local` or `global`). Shows current value if omitted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.path));
    const std::string help = flattened_help(c.path, true);
    for (const auto& row : c.rows) EXPECT_NE(help.find(row), std::string::npos) << row << "\n" << help;
    EXPECT_NE(help.find("-v, --verbose Print additional strategy details for delegated vs native operations"),
              std::string::npos);
  }
  // The short form shows only the first line of a two-paragraph help.
  const std::string short_overview = flattened_help({"overview"}, false);
  // In the short form the --external help stops after its first sentence, and the next option,
  // --json, follows directly.
  EXPECT_NE(short_overview.find("--external Discover externally installed assets not tracked by jov --json"),
            std::string::npos)
      << short_overview;
}

TEST(CliGrammar, StylesOfColouredHelpAndErrors) {
  // The third argument turns on ANSI colours: headings in bold (yellow Options, green Usage),
  // option names and placeholders cyan, possible values green.
  const std::string help = render_help({"list"}, false, true);
  for (const char* piece : {"\x1b[1;33mOptions:\x1b[0m", "\x1b[1;32mUsage:\x1b[0m", "\x1b[36m--scope\x1b[0m",
                            "\x1b[36m<SCOPE>\x1b[0m", "\x1b[32mlocal\x1b[0m, \x1b[32mglobal\x1b[0m"})
    EXPECT_NE(help.find(piece), std::string::npos) << piece << "\n" << help;

  auto parsed = parse_cli({"list", "--scope", "GLOBAL"}, false, true);
  ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
  const std::string err = std::get<ParseExit>(parsed).err;
  // After a bold red "error:", the rejected value is shown in yellow and the accepted one in
  // green.
  for (const char* piece : {"\x1b[1;31merror:\x1b[0m", "\x1b[33mGLOBAL\x1b[0m", "\x1b[32mglobal\x1b[0m"})
    EXPECT_NE(err.find(piece), std::string::npos) << piece << "\n" << err;
  // Colour of one stream does not leak into the other.
  EXPECT_EQ(std::get<ParseExit>(parse_cli({"--help"}, false, true)).out.find('\x1b'), std::string::npos);
}

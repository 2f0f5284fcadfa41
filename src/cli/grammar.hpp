// The jov command line: one constant metadata record per (sub)command that drives both the parser and the
// generated help, the parser itself, and the read-back of its matches into the argument records.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/args.hpp"

namespace jov::cli {

enum class ArgForm : uint8_t {
  Flag,        // --name, no value, at most once
  Option,      // --name <VALUE> or --name=<VALUE>, at most once
  Repeated,    // --name <VALUE>, any number of times, values kept in command-line order
  Positional,  // <NAME> (required) or [NAME] (optional)
};

struct ArgSpec {
  std::string_view id;  // the field name of the argument record
  ArgForm form = ArgForm::Flag;
  std::string_view long_name = {};   // without the leading "--"; empty for positionals
  std::string_view value_name = {};  // shown as <VALUE_NAME>
  std::string_view help = {};        // short help (-h), and long help when long_help is empty
  std::string_view long_help = {};   // long help (--help), paragraphs separated by an empty line
  bool required = false;
  std::string_view required_unless = {};  // id of an argument whose presence lifts `required`
  std::string_view conflicts_with = {};   // id of an argument that may not be given together with this one
  std::string_view group = {};            // at most one member of a named group may be given
  std::span<const std::string_view> possible_values = {};
  std::string_view default_value = {};
  std::string_view hidden_alias = {};  // accepted like long_name, never shown
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  int display_rank = 0;
  std::span<const ArgSpec> args = {};
  std::span<const CommandSpec> subcommands = {};  // when not empty, one of them is required
};

// The top-level `jov` command with the whole tree of subcommands.
const CommandSpec& root_command();

inline constexpr std::string_view kVersionText = "jov 0.2.2";

// What the parser found for one command level.
struct Matches {
  std::vector<std::string> path;  // subcommand names below `jov`, e.g. {"cache", "dir"}
  bool verbose = false;
  // Values by argument id, in command-line order. A flag holds one empty value.
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  bool has(std::string_view id) const { return values.find(id) != values.end(); }
};

// The parser ends without a command: help, version or a usage error. The caller prints the texts and exits.
struct ParseExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses the arguments after the program path. `colour_out`/`colour_err` say whether help on standard output
// and messages on standard error may carry ANSI styles.
std::variant<Matches, ParseExit> parse_matches(const std::vector<std::string>& args, bool colour_out = false,
                                               bool colour_err = false);

// Builds the parsed command line from the matches of a successful parse.
Cli cli_from_matches(const Matches& matches);

// Parses and reads back in one step.
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args, bool colour_out = false,
                                       bool colour_err = false);

// The help text of a command level ({} is `jov` itself). `long_form` selects the --help form over -h.
std::string render_help(const std::vector<std::string>& path, bool long_form, bool colour = false);

// Similarity of two words in [0, 1] (Jaro-Winkler); the parser suggests names scoring above 0.7.
double name_similarity(std::string_view a, std::string_view b);

}  // namespace jov::cli

// What every subcommand is made of: a constant argument table and description (CommandSpec), the read-back of
// the parser's matches into the command's argument record, and its flow. One CommandDef joins the three; the
// registry lists them, and the parser, the help and the dispatch all work from that list.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "core/base/error.hpp"

namespace jov::cli {

// The name of an argument as the table and the read-back share it. Each command declares its ids as named
// constants, so that a misspelt id does not compile, and the read-back checks that the id is in the table.
struct ArgId {
  std::string_view name;
  constexpr explicit ArgId(std::string_view n) : name(n) {}
  friend constexpr bool operator==(ArgId, ArgId) = default;
};

enum class ArgForm : uint8_t {
  Flag,        // --name, no value, at most once
  Option,      // --name <VALUE> or --name=<VALUE>, at most once
  Repeated,    // --name <VALUE>, any number of times, values kept in command-line order
  Positional,  // <NAME> (required) or [NAME] (optional)
};

struct ArgSpec {
  ArgId id{""};
  ArgForm form = ArgForm::Flag;
  std::string_view long_name = {};   // without the leading "--"; empty for positionals
  std::string_view value_name = {};  // shown as <VALUE_NAME>
  std::string_view help = {};        // short help (-h), and long help when long_help is empty
  std::string_view long_help = {};   // long help (--help), paragraphs separated by an empty line
  bool required = false;
  std::optional<ArgId> required_unless = {};  // an argument whose presence lifts `required`
  std::optional<ArgId> conflicts_with = {};   // an argument that may not be given together with this one
  std::string_view group = {};                // at most one member of a named group may be given
  std::span<const std::string_view> possible_values = {};
  std::string_view default_value = {};
  std::string_view hidden_alias = {};  // accepted like long_name, never shown
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  int display_rank = 0;
  std::span<const ArgSpec> args = {};
  std::span<const CommandSpec* const> subcommands = {};  // when not empty, one of them is required
};

// What the parser found: the subcommand path below `jov`, -v, and the values of the final level's arguments.
class Matches {
 public:
  std::vector<std::string> path;  // subcommand names below `jov`, e.g. {"cache", "dir"}
  bool verbose = false;
  const CommandSpec* spec = nullptr;  // the command level the values belong to
  // Values by argument name, in command-line order. A flag holds one empty value.
  std::map<std::string, std::vector<std::string>, std::less<>> values;

  bool has(ArgId id) const;
  bool flag(ArgId id) const { return has(id); }
  std::optional<std::string> text(ArgId id) const;
  std::vector<std::string> list(ArgId id) const;
  std::optional<Scope> scope(ArgId id) const;
  // The seven kind flags of the shared kind arguments.
  KindFlags kinds() const;

 private:
  const std::vector<std::string>* find(ArgId id) const;
};

// One subcommand: its table, the read-back into its argument record, the check of the arguments that the table
// can't express (done before any lock is taken, file read or written), and its flow.
struct CommandDef {
  const CommandSpec* spec;
  std::any (*read_back)(const Matches&);
  core::Result<void> (*run)(const std::any& args);
  core::Result<void> (*check)(const std::any& args) = nullptr;
};

// Joins a typed read-back and flow into a CommandDef.
template <class Args, Args (*ReadBack)(const Matches&), core::Result<void> (*Run)(const Args&)>
constexpr CommandDef command_def(const CommandSpec& spec) {
  return CommandDef{
      &spec, [](const Matches& m) -> std::any { return ReadBack(m); },
      [](const std::any& args) { return Run(std::any_cast<const Args&>(args)); }};
}

// The same with an argument check.
template <class Args, Args (*ReadBack)(const Matches&), core::Result<void> (*Run)(const Args&),
          core::Result<void> (*Check)(const Args&)>
constexpr CommandDef command_def(const CommandSpec& spec) {
  return CommandDef{
      &spec, [](const Matches& m) -> std::any { return ReadBack(m); },
      [](const std::any& args) { return Run(std::any_cast<const Args&>(args)); },
      [](const std::any& args) { return Check(std::any_cast<const Args&>(args)); }};
}

// The parsed command line: the chosen command and its argument record.
struct Cli {
  bool verbose = false;
  const CommandDef* command = nullptr;
  std::any args;
};

// ---------------------------------------------------------------------------------------------------------------
// Building blocks of argument tables that several commands share.

inline constexpr std::string_view kScopeValues[] = {"local", "global"};
inline constexpr std::string_view kJsonHelp = "Emit JSON instead of human-readable text";

inline constexpr ArgId kScopeArg{"scope"};
inline constexpr ArgId kJsonArg{"json"};
inline constexpr ArgId kKindArgs[] = {ArgId{"plugin"}, ArgId{"skill"}, ArgId{"agent"},      ArgId{"mcp"},
                                      ArgId{"hook"},   ArgId{"workflow"}, ArgId{"instruction"}};

constexpr ArgSpec flag(ArgId id, std::string_view long_name, std::string_view help = {},
                       std::string_view group = {}) {
  return ArgSpec{.id = id, .form = ArgForm::Flag, .long_name = long_name, .help = help, .group = group};
}
constexpr ArgSpec option(ArgId id, std::string_view long_name, std::string_view value_name, std::string_view help) {
  return ArgSpec{.id = id, .form = ArgForm::Option, .long_name = long_name, .value_name = value_name, .help = help};
}
constexpr ArgSpec scope_option(std::string_view help) {
  return ArgSpec{.id = kScopeArg,
                 .form = ArgForm::Option,
                 .long_name = "scope",
                 .value_name = "SCOPE",
                 .help = help,
                 .possible_values = kScopeValues};
}
constexpr ArgSpec positional(ArgId id, std::string_view value_name, std::string_view help, bool required) {
  return ArgSpec{.id = id, .form = ArgForm::Positional, .value_name = value_name, .help = help, .required = required};
}
// The flag of one kind (by its position in kind order), named as the kind's word.
constexpr ArgSpec kind_flag(size_t index, std::string_view help = {}, std::string_view group = {}) {
  constexpr std::string_view kNames[] = {"plugin", "skill", "agent", "mcp", "hook", "workflow", "instruction"};
  return flag(kKindArgs[index], kNames[index], help, group);
}
#define JOV_KIND_FLAGS(group)                                                                                    \
  ::jov::cli::kind_flag(0, {}, group), ::jov::cli::kind_flag(1, {}, group), ::jov::cli::kind_flag(2, {}, group), \
      ::jov::cli::kind_flag(3, {}, group), ::jov::cli::kind_flag(4, {}, group),                                  \
      ::jov::cli::kind_flag(5, {}, group), ::jov::cli::kind_flag(6, {}, group)

}  // namespace jov::cli

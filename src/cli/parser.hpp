// The command-line parser: walks the registry's argument tables, and ends in the matches of one command or in
// help, version or a usage error.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command.hpp"

namespace jov::cli {

inline constexpr std::string_view kVersionText = "jov " JOV_VERSION;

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

// The chosen command and its argument record, read back from the matches of a successful parse.
Cli cli_from_matches(const Matches& matches);

// Parses and reads back in one step.
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args, bool colour_out = false,
                                       bool colour_err = false);

// Similarity of two words in [0, 1] (Jaro-Winkler); the parser suggests names scoring above 0.7.
double name_similarity(std::string_view a, std::string_view b);

}  // namespace jov::cli

// The generated help of every command level and the pieces of it that the parser's messages reuse.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace jov::cli {

// The styles of help and usage messages, painted only when `on` (the stream they go to shows colour).
struct HelpStyle {
  bool on = false;
  std::string paint(std::string_view text, std::string_view code) const;
  std::string heading(std::string_view t) const { return paint(t, "1;33"); }
  std::string usage_label(std::string_view t) const { return paint(t, "1;32"); }
  std::string error_label(std::string_view t) const { return paint(t, "1;31"); }
  std::string literal(std::string_view t) const { return paint(t, "36"); }
  std::string placeholder(std::string_view t) const { return paint(t, "36"); }
  std::string valid(std::string_view t) const { return paint(t, "32"); }
  std::string invalid(std::string_view t) const { return paint(t, "33"); }
};

// "--scope <SCOPE>", "--json", "<NAME>" or "[NAME]": how messages name an argument.
std::string arg_display(const ArgSpec& a, bool force_required = false);
// The possible values joined with ", ", each painted as valid.
std::string join_values(std::span<const std::string_view> values, const HelpStyle& style);
// "jov <path> [OPTIONS] <positionals> [<COMMAND>]".
std::string usage_line(const CommandSpec& cmd, const std::vector<std::string>& path);
// The subcommands in display order.
std::vector<const CommandSpec*> listed_subcommands(const CommandSpec& cmd);
const CommandSpec* find_subcommand(const CommandSpec& cmd, std::string_view name);

std::string render_command_help(const CommandSpec& cmd, const std::vector<std::string>& path, bool long_form,
                                const HelpStyle& style);
// The help of the `help` subcommand itself.
std::string render_help_command_help(const std::vector<std::string>& parent_path, const HelpStyle& style);

// The help text of a command level ({} is `jov` itself). `long_form` selects the --help form over -h.
std::string render_help(const std::vector<std::string>& path, bool long_form, bool colour = false);

}  // namespace jov::cli

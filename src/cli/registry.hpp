// The registry of subcommands: one row per command, in dispatch order. The parser, the help and the dispatch
// all take the commands from here.
#pragma once

#include <span>
#include <string_view>

#include "cli/command.hpp"

namespace jov::cli {

std::span<const CommandDef* const> command_registry();
// The command of that name; none for an unknown name.
const CommandDef* find_command(std::string_view name);
// The top-level `jov` command, whose subcommands are the registry's.
const CommandSpec& root_command();

}  // namespace jov::cli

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

// The locks a command holds for its whole run. A command that changes the disk locks its project and the host
// directory, project first: it may touch global installs or the host's shared files (the claims file, the global
// MCP configuration, the host's config.json and plug-ins), and it settles first what stopped runs left in both.
// Commands that only read, and dry runs, lock nothing.
enum class ProcessLocks : uint8_t { None, ProjectAndHost };
ProcessLocks command_locks(const Cli& cli);

}  // namespace jov::cli

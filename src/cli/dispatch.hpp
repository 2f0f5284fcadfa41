// Runs the one command of a parsed command line.
#pragma once

#include "cli/args.hpp"
#include "core/base/error.hpp"

namespace jov::cli {

// Records the verbose switch, then runs the subcommand's flow and returns its outcome unchanged.
core::Result<void> run_command(const Cli& cli);

}  // namespace jov::cli

// jov run: acknowledges the request; it resolves, starts and writes nothing.
#include <cstdio>

#include <fmt/format.h>

#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> run_run(const RunArgs& args) {
  fmt::print("Running '{}' (mcp={} agent={})\n", args.source, args.mcp, args.agent);
  std::fflush(stdout);
  return {};
}

}  // namespace jov::cli

// jov run: acknowledges the request; it resolves, starts and writes nothing.
#include <cstdio>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "core/base/text.hpp"

namespace jov::cli {

namespace {

// Each id links one ArgSpec below to the matching lookup in read_back, so both places must use the
// same id.
constexpr ArgId kSource{"source"};
constexpr ArgId kMcp{"mcp"};
constexpr ArgId kAgent{"agent"};

constexpr ArgSpec kArgs[] = {
    positional(kSource, "SOURCE", "URL or package specifier to run", true),
    flag(kMcp, "mcp", {}, "kind"),
    flag(kAgent, "agent", {}, "kind"),
};

constexpr CommandSpec kSpec{
    .name = "run", .about = "Fetch and run an asset without installing it", .display_rank = 14, .args = kArgs};

// SOURCE is declared required, but a missing value still becomes the empty string through
// value_or.
RunArgs read_back(const Matches& m) {
  return RunArgs{.source = m.text(kSource).value_or(""), .mcp = m.flag(kMcp), .agent = m.flag(kAgent)};
}

core::Result<void> run(const RunArgs& args) {
  // escape_control_chars keeps control characters in SOURCE from reaching the terminal raw; the
  // flush makes the line show before the command returns.
  fmt::print("Running '{}' (mcp={} agent={})\n", core::escape_control_chars(args.source), args.mcp, args.agent);
  std::fflush(stdout);
  return {};
}

}  // namespace

extern const CommandDef kRunCommand;
// The extern declaration gives this namespace-scope const external linkage; constinit makes
// command_def build it at compile time.
constinit const CommandDef kRunCommand = command_def<RunArgs, read_back, run>(kSpec);

}  // namespace jov::cli

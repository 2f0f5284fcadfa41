// jov show
#include "cli/command.hpp"

namespace jov::cli {

namespace {

constexpr ArgId kName{"name"};

constexpr ArgSpec kArgs[] = {
    positional(kName, "NAME", "Asset name", true),
    flag(kJsonArg, "json", kJsonHelp),
};

constexpr CommandSpec kSpec{.name = "show",
                            .about = "Show full details of a single asset",
                            .display_rank = 22,
                            .args = kArgs};

ShowArgs read_back(const Matches& m) {
  return ShowArgs{.name = m.text(kName).value_or(""), .json = m.flag(kJsonArg)};
}

core::Result<void> run(const ShowArgs& /*args*/) { return core::fail(command_not_available("show")); }

}  // namespace

extern const CommandDef kShowCommand;
constinit const CommandDef kShowCommand = command_def<ShowArgs, read_back, run>(kSpec);

}  // namespace jov::cli

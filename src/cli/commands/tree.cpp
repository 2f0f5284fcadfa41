// jov tree
#include "cli/command.hpp"

namespace jov::cli {

namespace {

constexpr ArgSpec kArgs[] = {
    flag(kJsonArg, "json", kJsonHelp),
};

constexpr CommandSpec kSpec{.name = "tree",
                            .about = "Show the dependency tree",
                            .display_rank = 23,
                            .args = kArgs};

TreeArgs read_back(const Matches& m) {
  return TreeArgs{.json = m.flag(kJsonArg)};
}

core::Result<void> run(const TreeArgs& /*args*/) { return core::fail(command_not_available("tree")); }

}  // namespace

extern const CommandDef kTreeCommand;
constinit const CommandDef kTreeCommand = command_def<TreeArgs, read_back, run>(kSpec);

}  // namespace jov::cli

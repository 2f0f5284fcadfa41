// jov list
#include "cli/command.hpp"

namespace jov::cli {

namespace {

constexpr ArgSpec kArgs[] = {
    JOV_KIND_FLAGS("kind"),
    scope_option("Filter by scope"),
    flag(kJsonArg, "json", kJsonHelp),
};

constexpr CommandSpec kSpec{.name = "list",
                            .about = "List installed assets",
                            .display_rank = 21,
                            .args = kArgs};

ListArgs read_back(const Matches& m) {
  return ListArgs{.kinds = m.kinds(), .scope = m.scope(kScopeArg), .json = m.flag(kJsonArg)};
}

core::Result<void> run(const ListArgs& /*args*/) { return core::fail(command_not_available("list")); }

}  // namespace

extern const CommandDef kListCommand;
constinit const CommandDef kListCommand = command_def<ListArgs, read_back, run>(kSpec);

}  // namespace jov::cli

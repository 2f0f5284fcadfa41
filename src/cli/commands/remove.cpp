// jov remove
#include "cli/command.hpp"

namespace jov::cli {

namespace {

constexpr ArgId kName{"name"};

constexpr ArgSpec kArgs[] = {
    positional(kName, "NAME", "Asset name to remove", true),
    JOV_KIND_FLAGS("kind"),
    scope_option("Scope to remove from"),
};

constexpr CommandSpec kSpec{.name = "remove",
                            .about = "Remove an asset",
                            .display_rank = 10,
                            .args = kArgs};

RemoveArgs read_back(const Matches& m) {
  return RemoveArgs{.name = m.text(kName).value_or(""), .kinds = m.kinds(), .scope = m.scope(kScopeArg)};
}

core::Result<void> run(const RemoveArgs& /*args*/) { return core::fail(command_not_available("remove")); }

}  // namespace

extern const CommandDef kRemoveCommand;
constinit const CommandDef kRemoveCommand = command_def<RemoveArgs, read_back, run>(kSpec);

}  // namespace jov::cli

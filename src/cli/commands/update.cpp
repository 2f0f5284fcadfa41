// jov update
#include "cli/command.hpp"

namespace jov::cli {

namespace {

constexpr ArgId kName{"name"};
constexpr ArgId kDryRun{"dry_run"};

constexpr ArgSpec kArgs[] = {
    positional(kName, "NAME", "Name of a single asset to update (updates all when omitted)", false),
    flag(kDryRun, "dry-run", "Show what would change without actually updating"),
};

constexpr CommandSpec kSpec{.name = "update",
                            .about = "Update one or all assets to their latest versions",
                            .display_rank = 13,
                            .args = kArgs};

UpdateArgs read_back(const Matches& m) {
  return UpdateArgs{.name = m.text(kName), .dry_run = m.flag(kDryRun)};
}

core::Result<void> run(const UpdateArgs& /*args*/) { return core::fail(command_not_available("update")); }

}  // namespace

extern const CommandDef kUpdateCommand;
constinit const CommandDef kUpdateCommand = command_def<UpdateArgs, read_back, run>(kSpec);

}  // namespace jov::cli

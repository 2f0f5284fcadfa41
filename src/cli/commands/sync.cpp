// jov sync
#include "cli/command.hpp"

namespace jov::cli {

namespace {

constexpr ArgId kGroup{"group"};
constexpr ArgId kFrozen{"frozen"};

constexpr ArgSpec kArgs[] = {
    option(kGroup, "group", "GROUP", "Also install assets from this named group"),
    scope_option("Only sync assets with this scope"),
    flag(kFrozen, "frozen", "Fail if the lockfile would change (CI mode)"),
};

constexpr CommandSpec kSpec{.name = "sync",
                            .about = "Install everything recorded in jov.lock",
                            .display_rank = 3,
                            .args = kArgs};

SyncArgs read_back(const Matches& m) {
  return SyncArgs{.group = m.text(kGroup), .scope = m.scope(kScopeArg), .frozen = m.flag(kFrozen)};
}

core::Result<void> run(const SyncArgs& /*args*/) { return core::fail(command_not_available("sync")); }

}  // namespace

extern const CommandDef kSyncCommand;
constinit const CommandDef kSyncCommand = command_def<SyncArgs, read_back, run>(kSpec);

}  // namespace jov::cli

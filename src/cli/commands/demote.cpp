// jov demote
#include "cli/commands/move_scope.hpp"

namespace jov::cli {

namespace {

// Sorted twelfth in the help listing; it takes the same argument table as promote.
constexpr CommandSpec kSpec{
    .name = "demote", .about = "Demote an asset from global \u2192 local scope", .display_rank = 12, .args = kMoveScopeArgs};

DemoteArgs read_back(const Matches& m) { return DemoteArgs{read_move_scope_fields(m)}; }

// The target is always local: a delegated plug-in is refused, any other asset goes through
// move_asset_scope.
core::Result<void> run(const DemoteArgs& args) { return move_asset_scope(args, Scope::Local); }

// The kind flags are checked before run starts; the kind this yields is dropped, and
// move_asset_scope derives it again.
core::Result<void> check(const DemoteArgs& args) {
  JOV_TRY_VOID(kind_from_flags(args.kinds));
  return {};
}

}  // namespace

extern const CommandDef kDemoteCommand;
constinit const CommandDef kDemoteCommand = command_def<DemoteArgs, read_back, run, check>(kSpec);

}  // namespace jov::cli

// jov promote
#include "cli/commands/move_scope.hpp"

namespace jov::cli {

namespace {

constexpr CommandSpec kSpec{
    .name = "promote", .about = "Promote an asset from local \u2192 global scope", .display_rank = 11, .args = kMoveScopeArgs};

PromoteArgs read_back(const Matches& m) { return PromoteArgs{read_move_scope_fields(m)}; }

// Promotion is the shared move flow with Global as the target scope.
core::Result<void> run(const PromoteArgs& args) { return move_asset_scope(args, Scope::Global); }

core::Result<void> check(const PromoteArgs& args) {
  // Validates the kind flags before run and discards the resulting kind; move_asset_scope checks
  // them again.
  JOV_TRY_VOID(kind_from_flags(args.kinds));
  return {};
}

}  // namespace

extern const CommandDef kPromoteCommand;
constinit const CommandDef kPromoteCommand = command_def<PromoteArgs, read_back, run, check>(kSpec);

}  // namespace jov::cli

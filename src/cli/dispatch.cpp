/*
 * Runs the one parsed command: the verbose switch is recorded first, then std::visit calls the
 * lambda for whichever alternative `cli.command` holds and returns that command's Result
 * unchanged. Promote and demote are the only alternatives not handed to a run_* function; they
 * share one scope move that differs only in the target scope.
 */
#include "cli/dispatch.hpp"

#include "cli/commands/commands.hpp"
#include "cli/verbose.hpp"

namespace jov::cli {

namespace {
// Overload merges the lambdas into one callable, so std::visit picks one by argument type; every
// alternative of the command variant needs a matching lambda here, or the visit does not compile.
template <class... F> struct Overload : F... { using F::operator()...; };
}  // namespace

core::Result<void> run_command(const Cli& cli) {
  // Set before any command runs, so everything the command prints already sees the switch.
  set_verbose(cli.verbose);
  return std::visit(
      Overload{
          [](const InitArgs& a) { return run_init(a); },
          [](const AddArgs& a) { return run_add(a); },
          [](const SyncArgs& a) { return run_sync(a); },
          [](const RemoveArgs& a) { return run_remove(a); },
          [](const PromoteArgs& a) -> core::Result<void> {
            // If the kind check fails, JOV_TRY returns its error at once and no scope move is
            // attempted.
            JOV_TRY(const AssetKind kind, kind_from_flags(kind_flags_of(a)));
            // Promote moves the asset to the global scope; the demote lambda below makes the same
            // call with the local scope.
            return move_asset_scope(a.name, kind, Scope::Global);
          },
          [](const DemoteArgs& a) -> core::Result<void> {
            JOV_TRY(const AssetKind kind, kind_from_flags(kind_flags_of(a)));
            return move_asset_scope(a.name, kind, Scope::Local);
          },
          [](const UpdateArgs& a) { return run_update(a); },
          [](const LockArgs& a) { return run_lock(a); },
          [](const OverviewArgs& a) { return run_overview(a); },
          [](const ListArgs& a) { return run_list(a); },
          [](const ShowArgs& a) { return run_show(a); },
          [](const TreeArgs& a) { return run_tree(a); },
          [](const DoctorArgs& a) { return run_doctor(a); },
          [](const StatusArgs& a) { return run_status(a); },
          [](const ResetArgs& a) { return run_reset(a); },
          [](const CacheArgs& a) { return run_cache(a); },
          [](const RunArgs& a) { return run_run(a); },
          [](const AuthArgs& a) { return run_auth(a); },
          [](const ScopeArgs& a) { return run_scope(a); },
      },
      cli.command);
}

}  // namespace jov::cli

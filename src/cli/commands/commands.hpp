// The command flows, one per subcommand. Each receives its parsed argument record and returns success or
// one CoreError; what it prints it prints itself, results on standard output, progress and hints on standard
// error. The dispatch calls exactly one of them per process.
#pragma once

#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "core/base/error.hpp"

namespace jov::cli {

core::Result<void> run_init(const InitArgs& args);
core::Result<void> run_add(const AddArgs& args);
core::Result<void> run_sync(const SyncArgs& args);
core::Result<void> run_remove(const RemoveArgs& args);
// The flow shared by `promote` (target global) and `demote` (target local), after the kind check.
core::Result<void> move_asset_scope(const std::string& name, AssetKind kind, Scope target);
core::Result<void> run_update(const UpdateArgs& args);
core::Result<void> run_lock(const LockArgs& args);
core::Result<void> run_overview(const OverviewArgs& args);
core::Result<void> run_list(const ListArgs& args);
core::Result<void> run_show(const ShowArgs& args);
core::Result<void> run_tree(const TreeArgs& args);
core::Result<void> run_doctor(const DoctorArgs& args);
core::Result<void> run_status(const StatusArgs& args);
core::Result<void> run_reset(const ResetArgs& args);
core::Result<void> run_cache(const CacheArgs& args);
core::Result<void> run_run(const RunArgs& args);
core::Result<void> run_auth(const AuthArgs& args);
core::Result<void> run_scope(const ScopeArgs& args);

// The error of a command whose flow this build does not have yet.
core::CoreError command_not_available(std::string_view command);

}  // namespace jov::cli

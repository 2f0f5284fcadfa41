// jov sync
#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> run_sync(const SyncArgs& /*args*/) { return core::fail(command_not_available("sync")); }

}  // namespace jov::cli

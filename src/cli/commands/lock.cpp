// jov lock
#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> run_lock(const LockArgs& /*args*/) { return core::fail(command_not_available("lock")); }

}  // namespace jov::cli

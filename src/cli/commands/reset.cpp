// jov reset
#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> run_reset(const ResetArgs& /*args*/) { return core::fail(command_not_available("reset")); }

}  // namespace jov::cli

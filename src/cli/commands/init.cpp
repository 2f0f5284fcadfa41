// jov init
#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> run_init(const InitArgs& /*args*/) { return core::fail(command_not_available("init")); }

}  // namespace jov::cli

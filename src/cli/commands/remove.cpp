// jov remove
#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> run_remove(const RemoveArgs& /*args*/) { return core::fail(command_not_available("remove")); }

}  // namespace jov::cli

// jov add
#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> run_add(const AddArgs& /*args*/) { return core::fail(command_not_available("add")); }

}  // namespace jov::cli

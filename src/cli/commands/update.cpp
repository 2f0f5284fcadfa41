// jov update
#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> run_update(const UpdateArgs& /*args*/) { return core::fail(command_not_available("update")); }

}  // namespace jov::cli

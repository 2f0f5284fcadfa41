// jov show
#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> run_show(const ShowArgs& /*args*/) { return core::fail(command_not_available("show")); }

}  // namespace jov::cli

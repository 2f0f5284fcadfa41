// jov list
#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> run_list(const ListArgs& /*args*/) { return core::fail(command_not_available("list")); }

}  // namespace jov::cli

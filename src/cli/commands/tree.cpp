// jov tree
#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> run_tree(const TreeArgs& /*args*/) { return core::fail(command_not_available("tree")); }

}  // namespace jov::cli

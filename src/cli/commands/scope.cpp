// jov scope
#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> run_scope(const ScopeArgs& /*args*/) { return core::fail(command_not_available("scope")); }

}  // namespace jov::cli

// jov auth
#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> run_auth(const AuthArgs& /*args*/) { return core::fail(command_not_available("auth")); }

}  // namespace jov::cli

// jov status
#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> run_status(const StatusArgs& /*args*/) { return core::fail(command_not_available("status")); }

}  // namespace jov::cli

// jov overview
#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> run_overview(const OverviewArgs& /*args*/) { return core::fail(command_not_available("overview")); }

}  // namespace jov::cli

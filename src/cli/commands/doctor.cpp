// jov doctor
#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> run_doctor(const DoctorArgs& /*args*/) { return core::fail(command_not_available("doctor")); }

}  // namespace jov::cli

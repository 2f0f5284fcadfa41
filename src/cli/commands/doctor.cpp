// jov doctor
#include "cli/command.hpp"

namespace jov::cli {

namespace {

constexpr ArgId kFailFast{"fail_fast"};

constexpr ArgSpec kArgs[] = {
    flag(kFailFast, "fail-fast", "Stop after the first mismatch"),
};

constexpr CommandSpec kSpec{.name = "doctor",
                            .about = "Verify all installed file hashes match the lockfile",
                            .display_rank = 24,
                            .args = kArgs};

DoctorArgs read_back(const Matches& m) {
  return DoctorArgs{.fail_fast = m.flag(kFailFast)};
}

core::Result<void> run(const DoctorArgs& /*args*/) { return core::fail(command_not_available("doctor")); }

}  // namespace

extern const CommandDef kDoctorCommand;
constinit const CommandDef kDoctorCommand = command_def<DoctorArgs, read_back, run>(kSpec);

}  // namespace jov::cli

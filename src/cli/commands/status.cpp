// jov status
#include "cli/command.hpp"

namespace jov::cli {

namespace {

constexpr ArgSpec kArgs[] = {
    flag(kJsonArg, "json", kJsonHelp),
};

constexpr CommandSpec kSpec{.name = "status",
                            .about = "Show drift between manifest, lockfile, and disk",
                            .display_rank = 25,
                            .args = kArgs};

StatusArgs read_back(const Matches& m) {
  return StatusArgs{.json = m.flag(kJsonArg)};
}

core::Result<void> run(const StatusArgs& /*args*/) { return core::fail(command_not_available("status")); }

}  // namespace

extern const CommandDef kStatusCommand;
constinit const CommandDef kStatusCommand = command_def<StatusArgs, read_back, run>(kSpec);

}  // namespace jov::cli

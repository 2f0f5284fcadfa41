// jov reset
#include "cli/command.hpp"

namespace jov::cli {

namespace {

constexpr ArgId kDryRun{"dry_run"};
constexpr ArgId kHard{"hard"};
constexpr ArgId kForce{"force"};

constexpr ArgSpec kArgs[] = {
    JOV_KIND_FLAGS("kind"),
    scope_option("Restrict reset to one scope"),
    flag(kDryRun, "dry-run", "Show what would be removed without changing files"),
    flag(kHard, "hard", "Also remove unmanaged files found in install roots"),
    flag(kForce, "force", "Skip confirmation guard"),
};

constexpr CommandSpec kSpec{.name = "reset",
                            .about = "Reset installed assets and/or manifest state",
                            .display_rank = 31,
                            .args = kArgs};

ResetArgs read_back(const Matches& m) {
  return ResetArgs{.kinds = m.kinds(),
                   .scope = m.scope(kScopeArg),
                   .dry_run = m.flag(kDryRun),
                   .hard = m.flag(kHard),
                   .force = m.flag(kForce)};
}

core::Result<void> run(const ResetArgs& /*args*/) { return core::fail(command_not_available("reset")); }

}  // namespace

extern const CommandDef kResetCommand;
constinit const CommandDef kResetCommand = command_def<ResetArgs, read_back, run>(kSpec);

}  // namespace jov::cli

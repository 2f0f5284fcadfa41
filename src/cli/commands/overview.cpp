// jov overview
#include "cli/command.hpp"

namespace jov::cli {

namespace {

constexpr ArgId kWithStatus{"with_status"};
constexpr ArgId kExternal{"external"};

constexpr ArgSpec kArgs[] = {
    JOV_KIND_FLAGS("kind"),
    scope_option("Filter by scope"),
    flag(kWithStatus, "with-status", "Include manifest/lock status details"),
    ArgSpec{.id = kExternal,
            .form = ArgForm::Flag,
            .long_name = "external",
            .help = "Discover externally installed assets not tracked by jov",
            .long_help = "Discover externally installed assets not tracked by jov.\n\n"
                         "Shows: Vestrel-discovered plugins not in the manifest, unclaimed global assets under "
                         "~/.vestrel/, assets claimed by other repos, and untracked MCP servers in "
                         "~/.vestrel/mcp-config.json."},
    flag(kJsonArg, "json", kJsonHelp),
};

constexpr CommandSpec kSpec{.name = "overview",
                            .about = "Show a consolidated view of managed and installed assets",
                            .display_rank = 20,
                            .args = kArgs};

OverviewArgs read_back(const Matches& m) {
  return OverviewArgs{.kinds = m.kinds(),
                      .scope = m.scope(kScopeArg),
                      .with_status = m.flag(kWithStatus),
                      .external = m.flag(kExternal),
                      .json = m.flag(kJsonArg)};
}

core::Result<void> run(const OverviewArgs& /*args*/) { return core::fail(command_not_available("overview")); }

}  // namespace

extern const CommandDef kOverviewCommand;
constinit const CommandDef kOverviewCommand = command_def<OverviewArgs, read_back, run>(kSpec);

}  // namespace jov::cli

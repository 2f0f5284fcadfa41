// jov scope default [VALUE]: shows the effective default scope, or sets the project's own in jov.toml.
#include <cstdio>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "core/project/config.hpp"
#include "core/project/manifest.hpp"

namespace jov::cli {

namespace {

constexpr ArgId kValue{"value"};

constexpr ArgSpec kDefaultArgs[] = {
    positional(kValue, "VALUE", "New scope value (`local` or `global`). Shows current value if omitted", false),
};
constexpr CommandSpec kDefault{
    .name = "default", .about = "Set or show the repository-level default scope", .args = kDefaultArgs};
constexpr const CommandSpec* kSubcommands[] = {&kDefault};

constexpr CommandSpec kSpec{.name = "scope",
                            .about = "Get or set the default scope",
                            .display_rank = 34,
                            .subcommands = kSubcommands};

// scope default [VALUE]
ScopeArgs read_back(const Matches& m) { return ScopeArgs{ScopeDefaultArgs{.value = m.text(kValue)}}; }

core::Result<void> run(const ScopeArgs& args) {
  const auto& command = std::get<ScopeDefaultArgs>(args.command);
  if (!command.value) {
    JOV_TRY(auto manifest, core::load_manifest("jov.toml"));
    JOV_TRY(auto config, core::load_effective_config(manifest));
    fmt::print("Default scope: {}\n", core::fmt_scope(config.settings.default_scope));
    std::fflush(stdout);
    return {};
  }
  // The value is checked before anything is read, so a bad one leaves jov.toml alone.
  JOV_TRY(auto scope, core::parse_default_scope_value(*command.value));
  JOV_TRY(auto manifest, core::load_manifest("jov.toml"));
  manifest.settings.default_scope = scope;
  JOV_TRY_VOID(core::write_manifest("jov.toml", manifest));
  fmt::print("Set repo default scope to '{}'\n", core::fmt_scope(scope));
  std::fflush(stdout);
  return {};
}

}  // namespace

extern const CommandDef kScopeCommand;
constinit const CommandDef kScopeCommand = command_def<ScopeArgs, read_back, run>(kSpec);

}  // namespace jov::cli

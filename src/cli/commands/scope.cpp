// jov scope default [VALUE]: shows the effective default scope, or sets the project's own in jov.toml.
#include <cstdio>

#include <fmt/format.h>

#include "cli/commands/commands.hpp"
#include "core/project/config.hpp"
#include "core/project/manifest.hpp"

namespace jov::cli {

core::Result<void> run_scope(const ScopeArgs& args) {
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

}  // namespace jov::cli

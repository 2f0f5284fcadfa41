#include "cli/registry.hpp"

#include <vector>

namespace jov::cli {

// Each command's file defines its row.
extern const CommandDef kInitCommand, kAddCommand, kSyncCommand, kRemoveCommand, kPromoteCommand, kDemoteCommand,
    kUpdateCommand, kLockCommand, kOverviewCommand, kListCommand, kShowCommand, kTreeCommand, kDoctorCommand,
    kStatusCommand, kResetCommand, kCacheCommand, kRunCommand, kAuthCommand, kScopeCommand;

namespace {

const CommandDef* const kRegistry[] = {
    &kInitCommand,     &kAddCommand,   &kSyncCommand,  &kRemoveCommand, &kPromoteCommand,
    &kDemoteCommand,   &kUpdateCommand, &kLockCommand, &kOverviewCommand, &kListCommand,
    &kShowCommand,     &kTreeCommand,  &kDoctorCommand, &kStatusCommand, &kResetCommand,
    &kCacheCommand,    &kRunCommand,   &kAuthCommand,  &kScopeCommand,
};

}  // namespace

std::span<const CommandDef* const> command_registry() { return kRegistry; }

const CommandDef* find_command(std::string_view name) {
  for (const CommandDef* c : kRegistry)
    if (c->spec->name == name) return c;
  return nullptr;
}

const CommandSpec& root_command() {
  static const std::vector<const CommandSpec*> subcommands = [] {
    std::vector<const CommandSpec*> out;
    for (const CommandDef* c : kRegistry) out.push_back(c->spec);
    return out;
  }();
  static const CommandSpec root{
      .name = "jov",
      .about =
          "Vestrel Plugin Manager \u2014 manage plugins, skills, agents, MCPs, hooks, workflows, and instructions",
      .subcommands = subcommands,
  };
  return root;
}

}  // namespace jov::cli

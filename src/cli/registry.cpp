#include "cli/registry.hpp"

#include <any>
#include <variant>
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

ProcessLocks command_locks(const Cli& cli) {
  const CommandDef* c = cli.command;
  // Every command that writes jov.toml, jov.lock or the claims settles what stopped runs left first, under both
  // locks.
  if (c == &kInitCommand) return ProcessLocks::ProjectAndHost;
  if (c == &kLockCommand)
    return std::any_cast<const LockArgs&>(cli.args).check ? ProcessLocks::None : ProcessLocks::ProjectAndHost;
  if (c == &kScopeCommand) {
    const auto& scope = std::get<ScopeDefaultArgs>(std::any_cast<const ScopeArgs&>(cli.args).command);
    return scope.value ? ProcessLocks::ProjectAndHost : ProcessLocks::None;
  }
  if (c == &kUpdateCommand)
    return std::any_cast<const UpdateArgs&>(cli.args).dry_run ? ProcessLocks::None : ProcessLocks::ProjectAndHost;
  if (c == &kResetCommand) {
    // Only a reset that changes something locks: --dry-run reads, and without --force the reset reads the documents
    // and stops with its refusal (or their load error).
    const auto& reset = std::any_cast<const ResetArgs&>(cli.args);
    return reset.force && !reset.dry_run ? ProcessLocks::ProjectAndHost : ProcessLocks::None;
  }
  if (c == &kAddCommand || c == &kSyncCommand || c == &kRemoveCommand || c == &kPromoteCommand ||
      c == &kDemoteCommand)
    return ProcessLocks::ProjectAndHost;
  return ProcessLocks::None;
}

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

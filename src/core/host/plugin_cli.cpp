/*
 * Builds planned plug-in actions and runs them one by one through the host's command line.
 * run_plugin_operations checks every reference, calls before_change once, resolves the host binary
 * once, then hands each action to run_plugin_command. It reports each step to the optional
 * reporter and counts successes per operation through counter_of. run_plugin_command spawns the
 * process, drops the cached plug-in discovery whatever the outcome, and turns each failure into
 * its own error. The first failing action stops the run.
 */
#include "core/host/plugin_cli.hpp"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/undo/change_note.hpp"
#include "core/base/log.hpp"
#include "core/process/process.hpp"
#include "core/base/text.hpp"
#include "core/host/plugin_discovery.hpp"

namespace jov::core {

namespace {

constexpr std::string_view kLogTarget = "jov_core::plugin_delegate";

PluginAction make_action(std::string_view label, std::string reference, PluginOperation op) {
  return PluginAction{std::string(label), std::move(reference), op};
}

// C0 controls, DEL and the C1 controls U+0080..U+009F (two bytes in UTF-8: C2 80..C2 9F).
bool holds_control_character(std::string_view text) {
  // C1 controls are caught as the byte pair C2 80..C2 9F: for "a\xc2\x85b" the check fires at i =
  // 1. A lone C2 as the last byte is not flagged.
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Gives a reference, so the caller increments the matching field in place. `failed` is reached
// only for a value outside the three enumerators.
uint64_t& counter_of(PluginActionCounts& counts, PluginOperation op) {
  switch (op) {
    case PluginOperation::Install: return counts.installed;
    case PluginOperation::Uninstall: return counts.removed;
    case PluginOperation::Update: return counts.updated;
  }
  return counts.failed;
}

}  // namespace

std::string_view plugin_operation_text(PluginOperation op) {
  switch (op) {
    case PluginOperation::Install: return "install";
    case PluginOperation::Uninstall: return "uninstall";
    case PluginOperation::Update: return "update";
  }
  // Only reached for a value outside the enum.
  return "install";
}

PluginAction new_install_action(std::string_view label, std::string reference) {
  return make_action(label, std::move(reference), PluginOperation::Install);
}
PluginAction new_uninstall_action(std::string_view label, std::string reference) {
  return make_action(label, std::move(reference), PluginOperation::Uninstall);
}
PluginAction new_update_action(std::string_view label, std::string reference) {
  return make_action(label, std::move(reference), PluginOperation::Update);
}

std::string default_host_binary() { return "vestrel"; }

std::string host_binary() {
  const char* value = std::getenv("JOV_VESTREL_BIN");
  if (!value) return default_host_binary();
  std::string_view text(value);
  if (!is_valid_utf8(text) || trim_unicode_ws(text).empty()) return default_host_binary();
  return std::string(text);
}

Result<void> check_plugin_reference(std::string_view reference) {
  JOV_TRY_VOID(refuse_option_like(reference, "a plugin reference"));
  if (holds_control_character(reference))
    return fail(err::InvalidSource{std::string(reference), "a plugin reference must not hold control characters"});
  return {};
}

Result<void> run_plugin_command(const std::string& bin, std::string_view operation, const std::string& reference) {
  // Checked again here because this function is public and can be called without
  // run_plugin_operations.
  JOV_TRY_VOID(check_plugin_reference(reference));
  log::event(log::Level::Debug, kLogTarget, "spawning vestrel plugin subcommand",
             {{"bin", bin}, {"operation", std::string(operation)}, {"plugin", reference}});
  ProcessSpec spec;
  spec.program = bin;
  // The reference travels as a single argument. refuse_option_like keeps it from being read as an
  // option of the host command.
  spec.args = {"plugin", std::string(operation), reference};
  spec.inherit_stdin = true;
  auto output = run_process(spec);
  // Whatever the child did, the host's plug-in files may have changed: the next discovery reads them again.
  forget_discovered_plugins();
  if (!output) {
    // Interruption is tested before errno, so a spawn cut short by a signal reports Interrupted
    // and not an Io error.
    if (output.error().interrupted_by != 0) return fail(err::Interrupted{output.error().interrupted_by});
    if (output.error().errnum == ENOENT) return fail(err::VestrelNotFound{});
    return fail(io_error_from_errno(output.error().errnum, fmt::format("failed to run {}", bin)));
  }
  if (output->success()) {
    log::event(log::Level::Info, kLogTarget, "vestrel plugin command succeeded",
               {{"operation", std::string(operation)}, {"plugin", reference}});
    return {};
  }
  return fail(err::PluginCommandFailed{std::string(operation), reference, output->code,
                                       lossy_utf8(output->stdout_text), lossy_utf8(output->stderr_text)});
}

Result<PluginActionCounts> run_plugin_operations(std::vector<PluginAction> actions, PluginStepReporter* steps) {
  // Every reference is checked before before_change and before any command. A bad last reference
  // therefore refuses the whole list with nothing done. An empty list skips before_change and
  // gives zero counts.
  for (const auto& action : actions) JOV_TRY_VOID(check_plugin_reference(action.reference));
  if (!actions.empty()) JOV_TRY_VOID(before_change());
  // Read once, so every action of the run uses the same binary.
  const std::string bin = host_binary();
  PluginActionCounts counts;
  for (auto& action : actions) {
    if (steps) steps->begin(action.operation, action.label);
    auto done = run_plugin_command(bin, plugin_operation_text(action.operation), action.reference);
    // end(false) runs before the error returns, so the reporter always closes the step it opened.
    if (steps) steps->end(done.has_value());
    if (!done) return std::unexpected(std::move(done.error()));
    ++counter_of(counts, action.operation);
  }
  return counts;
}

}  // namespace jov::core

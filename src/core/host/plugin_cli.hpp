// Plug-ins installed through the host's own command line: planned actions, their counters, and the run of a list
// of actions one after another, each as `<host binary> plugin <install|uninstall|update> <reference>` with an
// argument vector (never a shell), standard input inherited and both output streams captured.
//
// The host binary is JOV_VESTREL_BIN when it is valid UTF-8 and holds a character other than white space (used
// untrimmed), else "vestrel" found on PATH. A reference that starts with '-' or holds a control character is
// refused with InvalidSource before any host command line runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::core {

enum class PluginOperation : uint8_t { Install, Uninstall, Update };

// "install", "uninstall", "update": the word handed to the host command line.
std::string_view plugin_operation_text(PluginOperation op);

struct PluginAction {
  std::string label;      // the subject of the action's progress step, the plug-in's name
  std::string reference;  // "name@registry" or the bare name
  PluginOperation operation = PluginOperation::Install;
  friend bool operator==(const PluginAction&, const PluginAction&) = default;
};

PluginAction new_install_action(std::string_view label, std::string reference);
PluginAction new_uninstall_action(std::string_view label, std::string reference);
PluginAction new_update_action(std::string_view label, std::string reference);

// What a run carried out. `failed` is part of the summary line but no run increments it: the first failure ends
// the run with its error.
struct PluginActionCounts {
  uint64_t installed = 0;
  uint64_t removed = 0;
  uint64_t updated = 0;
  uint64_t failed = 0;
  friend bool operator==(const PluginActionCounts&, const PluginActionCounts&) = default;
};

// The progress of a run, one step per action; the command layer draws it. begin() is called before the host
// command line starts, end() once it is over.
class PluginStepReporter {
 public:
  virtual ~PluginStepReporter() = default;
  virtual void begin(PluginOperation operation, std::string_view label) = 0;
  virtual void end(bool succeeded) = 0;
};

// The binary named by JOV_VESTREL_BIN, else "vestrel".
std::string default_host_binary();
std::string host_binary();

// InvalidSource when the reference starts with '-' or holds a control character (C0, DEL or C1).
Result<void> check_plugin_reference(std::string_view reference);

// Runs the actions in order, one progress step each. Every reference is checked before the first action runs.
// The first failure ends the run with its error (earlier actions stay done in the host); otherwise the counters
// of the operations carried out.
Result<PluginActionCounts> run_plugin_operations(std::vector<PluginAction> actions, PluginStepReporter* steps);

// One host command line. VestrelNotFound when the binary cannot be found; Io for any other failure to start it;
// PluginCommandFailed with the exit code (-1 for a signal) and both captured streams (lossy UTF-8, untrimmed)
// for a non-zero exit.
Result<void> run_plugin_command(const std::string& bin, std::string_view operation, const std::string& reference);

}  // namespace jov::core

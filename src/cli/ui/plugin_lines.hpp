// Plug-in output: the summary line of the plug-in actions a command ran, the "[verbose] " strategy lines that
// tell whether jov materializes a plug-in itself or hands it to the host's CLI, and the progress steps of a run of
// host actions.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/ui/progress.hpp"
#include "core/host/plugin_cli.hpp"

namespace jov::cli {

// "Plugins: {} installed · {} removed · {} updated · {} failed": the label bold, the counts green, yellow, bold
// cyan, and red (dim when zero), the separators dim, under one colour decision.
std::string render_plugin_summary(const core::PluginActionCounts& counts, bool colour);
// The summary line on standard output, in one write.
void print_plugin_summary(const core::PluginActionCounts& counts);

// Four "[verbose] " lines, each its own write, only when the verbose switch is on. The operation word is the
// running command ("add", "sync").
void log_native_plugin_strategy(std::string_view operation, std::string_view name, std::string_view source,
                                const std::filesystem::path& target_dir, std::FILE* out = stderr);
void log_delegated_plugin_strategy(std::string_view operation, std::string_view name, std::string_view source,
                                   std::string_view request, std::FILE* out = stderr);

// The progress steps of a run of host actions on one progress mode: install, remove or update of the action's
// label, running while the host command line runs, then succeeded or failed.
class PluginProgressSteps final : public core::PluginStepReporter {
 public:
  explicit PluginProgressSteps(ProgressMode mode) : mode_(std::move(mode)) {}
  void begin(core::PluginOperation operation, std::string_view label) override;
  void end(bool succeeded) override;

 private:
  ProgressMode mode_;
  std::optional<ProgressStep> step_;
};

StepOperation step_operation_of(core::PluginOperation operation);

}  // namespace jov::cli

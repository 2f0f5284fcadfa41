/*
 * Renders the plug-in summary line, writes verbose lines that show how each plug-in action is
 * carried out, and maps plug-in operations onto progress steps. PluginProgressSteps holds at most
 * one step at a time. begin starts a step on its progress mode and marks it running; end finishes
 * it as succeeded or failed and clears it, so an end with no step held does nothing.
 */
#include "cli/ui/plugin_lines.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "cli/ui/paint.hpp"
#include "cli/verbose.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace jov::cli {

namespace {

void verbose_line(std::FILE* out, std::string_view text) {
  // The text is escaped first, so control characters in names or sources reach the stream as
  // visible escapes.
  std::string line = fmt::format("[verbose] {}\n", core::escape_control_chars(text));
  std::fwrite(line.data(), 1, line.size(), out);
  // Flushed at once so each line is out before the call returns.
  std::fflush(out);
}

}  // namespace

std::string render_plugin_summary(const core::PluginActionCounts& counts, bool colour) {
  // Every piece follows the one colour flag passed in, so rendering never consults the
  // environment.
  auto piece = [colour](std::string_view text, std::string_view code) { return paint_when(text, code, colour); };
  // With colour off and counts 2, 0, 1, 0, the result is "Plugins: 2 installed · 0 removed · 1
  // updated · 0 failed" and a newline.
  const std::string sep = piece(" \u00b7", "2");
  return fmt::format("{} {} installed{} {} removed{} {} updated{} {} failed\n", piece("Plugins:", "1"),
                     piece(std::to_string(counts.installed), "32"), sep, piece(std::to_string(counts.removed), "33"),
                     sep, piece(std::to_string(counts.updated), "1;36"), sep,
                     piece(std::to_string(counts.failed), counts.failed != 0 ? "31" : "2"));
}

void print_plugin_summary(const core::PluginActionCounts& counts) {
  // Standard output is flushed first because write_text bypasses the stdio buffer; without this,
  // earlier buffered output could appear after the summary.
  std::fflush(stdout);
  write_text(STDOUT_FILENO, render_plugin_summary(counts, colour_enabled()));
}

void log_native_plugin_strategy(std::string_view operation, std::string_view name, std::string_view source,
                                const std::filesystem::path& target_dir, std::FILE* out) {
  if (!verbose_enabled()) return;
  verbose_line(out, fmt::format("plugin_{} name={} strategy=native", operation, name));
  verbose_line(out, fmt::format("source={}", source));
  verbose_line(out, "vestrel_registration=false");
  verbose_line(out, fmt::format("materialize_target={}", core::to_portable_path_string(target_dir)));
}

void log_delegated_plugin_strategy(std::string_view operation, std::string_view name, std::string_view source,
                                   std::string_view request, std::FILE* out) {
  if (!verbose_enabled()) return;
  verbose_line(out, fmt::format("plugin_{} name={} strategy=delegate", operation, name));
  verbose_line(out, fmt::format("source={}", source));
  verbose_line(out, fmt::format("normalized_request={}", request));
  verbose_line(out, fmt::format("command=vestrel plugin install {}", request));
}

StepOperation step_operation_of(core::PluginOperation operation) {
  switch (operation) {
    case core::PluginOperation::Install: return StepOperation::Install;
    case core::PluginOperation::Uninstall: return StepOperation::Remove;
    case core::PluginOperation::Update: return StepOperation::Update;
  }
  // Reached only for a value outside the enumerators, which falls back to install.
  return StepOperation::Install;
}

void PluginProgressSteps::begin(core::PluginOperation operation, std::string_view label) {
  // A second begin before end replaces the held step; ProgressStep's move assignment then settles
  // the old line if it had not reached a final status.
  step_ = begin_progress_step(mode_, step_operation_of(operation), label);
  set_step_status(*step_, StepStatus::Running);
}

void PluginProgressSteps::end(bool succeeded) {
  if (!step_) return;
  // The step is moved out and the slot cleared before finishing, so a repeated end finds nothing
  // and returns.
  ProgressStep step = std::move(*step_);
  step_.reset();
  finish_progress_step(std::move(step), succeeded ? StepStatus::Succeeded : StepStatus::Failed);
}

}  // namespace jov::cli

// Progress on standard error: rich mode draws spinners and byte-count bars on a terminal; plain mode writes one
// machine-readable line per event ("ts=... jov-progress ..."), for CI logs and pipes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/progress.hpp"

namespace jov::cli {

enum class StepOperation : uint8_t { Install, Remove, Update };
enum class StepStatus : uint8_t { Pending, Running, Succeeded, Failed, Skipped };

std::string_view step_operation_word(StepOperation op);     // "install", "remove", "update"
std::string_view step_operation_ongoing(StepOperation op);  // "Installing", ...
std::string_view step_operation_done(StepOperation op);     // "Installed", ...
std::string_view step_status_word(StepStatus status);       // "pending", ...

class RichDisplay;
struct ProgressSink;

// Says that the command's change is recorded in jov.lock and stands (`change` names it: "the add"): should a
// signal end the run from here, the line that ends the live display says that the change stands, not that the run
// stopped before it finished.
void note_change_stands(std::string_view change);

// Says that a take-back undid the command's change (`change` names its command: "add"), all of it or not: should
// a signal have ended the run, the line that ends the live display says that nothing was changed and the command
// is to be run again (a `jov sync` would not make the change), or, when something could not be put back, gives the
// advice of a run left part-way.
void note_change_taken_back(std::string_view change, bool whole);

// Says that the command changed nothing before it failed: should a signal have ended the run, the line that ends
// it says that nothing was changed and the command is to be run again.
void note_nothing_changed();

// The last words of a changing run that a signal (or a closed output pipe) ended, once it has done all it does on
// its way out: one line says whether the change stands, was taken back (or, for a command whose change happens
// whole or not at all, never began), or was left part-way. It goes to the terminal where a live display drew and
// ended, else to standard error, whatever the progress mode.
void say_how_the_interrupted_run_ended(bool whole_or_nothing);

// The progress mode of a command, and the program's download progress factory. Copies share the rich display.
class ProgressMode final : public core::DownloadProgressFactory {
 public:
  enum class Kind : uint8_t { Rich, Plain };

  // Plain lines written to the descriptor (standard error by default).
  static ProgressMode plain(int fd = 2);
  // A rich display on the descriptor; it draws only when the descriptor is a terminal, else nothing at all. The
  // rich modes of one descriptor that are alive at once draw their lines into one display.
  static ProgressMode rich(int fd = 2);

  Kind kind() const { return kind_; }
  bool is_rich() const { return kind_ == Kind::Rich; }

  std::unique_ptr<core::DownloadProgress> start_download(std::string_view url,
                                                         std::optional<uint64_t> total) override;

  // Internal: the shared state of the mode's lines.
  const std::shared_ptr<ProgressSink>& sink() const { return sink_; }
  const std::shared_ptr<RichDisplay>& display() const { return display_; }

 private:
  Kind kind_ = Kind::Plain;
  std::shared_ptr<ProgressSink> sink_;
  std::shared_ptr<RichDisplay> display_;
};

// JOV_PROGRESS ("rich" or "plain", any ASCII case), else rich when NO_COLOR and CI are unset and standard error
// or standard output is a terminal, else plain.
ProgressMode detect_progress_mode();

struct RichLine;

// One reported operation on one subject. A step dropped before a final status keeps its last message on the
// display, without a spinner.
struct ProgressStep {
  std::string subject;
  StepOperation operation = StepOperation::Install;
  StepStatus status = StepStatus::Pending;
  std::shared_ptr<RichLine> bar;  // rich mode only
  std::shared_ptr<ProgressSink> sink;
  std::shared_ptr<RichDisplay> display;

  ProgressStep() = default;
  ProgressStep(ProgressStep&& other) noexcept = default;
  ProgressStep& operator=(ProgressStep&& other) noexcept;
  ~ProgressStep();
};

ProgressStep begin_progress_step(const ProgressMode& mode, StepOperation operation, std::string_view subject);
void set_step_status(ProgressStep& step, StepStatus status);
void finish_progress_step(ProgressStep step, StepStatus status);
// A step that was not carried out: pending, then skipped, on a mode of its own.
void report_skipped_step(StepOperation operation, std::string_view subject);

// The texts of plain mode, exposed for their exact forms.
std::string plain_quote(std::string_view text);
std::string download_label(std::string_view url);
std::string plain_step_line(uint64_t ts, StepOperation operation, std::string_view subject, StepStatus status);
std::string plain_download_line(uint64_t ts, std::string_view phase, std::string_view label, uint64_t downloaded,
                                std::optional<uint64_t> total, std::optional<std::string_view> outcome);
// Whole seconds since the Unix epoch; 0 for a clock set before it.
uint64_t unix_time_now();
// Byte counts in binary units: "512 B", "1.50 KiB".
std::string human_bytes(uint64_t bytes);

}  // namespace jov::cli

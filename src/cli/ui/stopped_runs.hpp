// What stopped runs left, told in a few lines, from what their records say (core::waiting_in_stopped_runs): per
// stopped run, the change it logged and where its record is; the files it holds grouped per asset, a group of a few
// files told file by file, a bigger one in one line with its count and where its files wait, each file then listed
// only on request (--verbose). Every other line (a record that can't be settled here) is told as it is. And the one
// line per stopped run that the settling prints.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ui/asset_rows.hpp"
#include "core/process/started_processes.hpp"
#include "core/undo/set_aside.hpp"

namespace jov::cli {

// The files of one asset that one stopped run holds in its set-aside.
struct HeldFiles {
  std::string asset;                    // the asset's install path (a directory, or the file itself)
  std::vector<std::string> aside_dirs;  // the aside directories they wait in, in the order met
  std::vector<std::pair<std::string, std::string>> files;  // each one's origin, and where it is kept
};

// One stopped run: its change, what it holds per asset, and what else waits of it.
struct HeldByRun {
  core::StoppedChange change;
  std::vector<HeldFiles> assets;
  std::vector<std::string> other;
  bool stops_changes = false;  // a record that can't be opened: a changing command stops on it
  std::vector<std::string> kept;  // what it had moved to the kept place, each "kept <origin>, <why>, at <path>"
};

struct WaitingSummary {
  std::vector<HeldByRun> runs;  // in the order met
  bool empty() const { return runs.empty(); }
  // Whether a changing command stops before its first change, on a record it can't open.
  bool stops_changes() const;
  // How many things wait: every held file and every other line, and each run that holds nothing else.
  size_t count() const;
};

// Groups what each run holds per asset; a file's asset is found below the project (`project`, absolute) or the host
// directory (`host_dir`).
WaitingSummary summarize_waiting(const std::vector<core::WaitingRun>& runs, const std::filesystem::path& project,
                                 const std::filesystem::path& host_dir);

// The lines that tell the summary, each starting with `mark` ("⚠" for status, "✗" for doctor) and ending with a line
// feed: per run, its few held files per asset, or their count and where they wait (with `verbose`, each file below),
// then where its record is; a run that holds nothing, with its change; then its other lines. `command` names the
// command for its --verbose. Control characters are escaped.
std::string render_waiting(const WaitingSummary& summary, std::string_view mark, bool verbose,
                           std::string_view command);

// What render_waiting tells, as rows of `status --json`: one per stopped run (status "stopped_run"), its change and
// what it holds, and the advice of the text (the next changing command settles it).
std::vector<StatusRow> waiting_rows(const WaitingSummary& summary);

// The command word ("add", "remove", ...) of a stopped run's change of an asset named `name`, of any kind, in this
// project; none when no stopped run of this project logged one.
std::optional<std::string> stopped_change_of(const WaitingSummary& summary, std::string_view name);

// A line for each process a stopped run started that still runs (core::processes_stopped_runs_left), starting with
// `mark`: its pid, whether it is stopped, its command line; then one line that says the next changing command ends
// them. Nothing when there are none. Control characters are escaped.
std::string render_left_processes(const std::vector<core::LeftProcess>& left, std::string_view mark);

// The same, as rows of `status --json`: one per process (status "stopped_run"), with its pid, whether it is stopped
// and its command line.
std::vector<StatusRow> left_process_rows(const std::vector<core::LeftProcess>& left);

// The line (without its mark, control characters escaped) that says what the settling did with one stopped run;
// empty for a run it left waiting (its warning says why).
std::string settled_line(const core::SettledRun& run);

}  // namespace jov::cli

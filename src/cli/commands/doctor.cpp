// jov doctor
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "cli/session.hpp"
#include "cli/settle.hpp"
#include "cli/ui/stopped_runs.hpp"
#include "cli/unfinished_work.hpp"
#include "cli/verbose.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/process/started_processes.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "core/resolve/doctor.hpp"

namespace jov::cli {

namespace {

// When set, it is handed to run_doctor_checks as its stop-early switch.
constexpr ArgId kFailFast{"fail_fast"};

constexpr ArgSpec kArgs[] = {
    flag(kFailFast, "fail-fast", "Stop after the first mismatch"),
};

constexpr CommandSpec kSpec{.name = "doctor",
                            .about = "Verify all installed file hashes match the lockfile",
                            .display_rank = 24,
                            .args = kArgs};

DoctorArgs read_back(const Matches& m) {
  return DoctorArgs{.fail_fast = m.flag(kFailFast)};
}

// Hash findings come first, then three kinds of leftover from stopped runs; all are printed to
// standard error, and success needs every list empty.
core::Result<void> run(const DoctorArgs& args) {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::current_path(ec);
  // Without a root the checks cannot place local files, so the command fails before any document
  // is read.
  if (ec) return core::fail(core::io_error_from_errno(ec.value(), "failed to read the current directory"));
  JOV_TRY(core::LockfileDocument lock, core::load_lockfile(kLockFile));
  JOV_TRY(core::GlobalLockfileDocument claims, core::load_global_lockfile());
  JOV_TRY(std::vector<core::DoctorFinding> findings, core::run_doctor_checks(lock, claims, root, args.fail_fast));
  // A user's file that a stopped run set aside waits for the next changing command, which settles it.
  JOV_TRY(const std::vector<core::WaitingRun> waiting, waiting_set_aside());
  JOV_TRY(const std::filesystem::path host_dir, core::host_config_dir());
  const WaitingSummary summary = summarize_waiting(waiting, root, host_dir);
  // Work a stopped sync, reset or update left waits for the command that finishes it.
  JOV_TRY(const std::vector<std::string> unfinished, unfinished_work_lines());
  // What a stopped run started and still runs: the next changing command ends it.
  JOV_TRY(const std::vector<core::LeftProcess> left, core::processes_stopped_runs_left());
  std::string waits;
  // Each unfinished line is escaped, because it can carry text taken from files.
  for (const std::string& each : unfinished) waits += fmt::format("\u2717 {}\n", core::escape_control_chars(each));
  if (!summary.empty()) {
    waits += render_waiting(summary, "\u2717", verbose_enabled(), "doctor");
    waits += "  The next command that changes this project (add, sync, remove, lock, \u2026) settles it.\n";
  }
  waits += render_left_processes(left, "\u2717");
  // Standard output is flushed before standard error is written, so the two streams do not
  // interleave out of order on one terminal.
  if (!waits.empty()) {
    std::fflush(stdout);
    fmt::print(stderr, "{}", waits);
    std::fflush(stderr);
  }
  // Leftovers fail the command only when no hash mismatched, and the first non-empty kind wins:
  // waiting set-aside files, then unfinished work, then still-running processes. With 2 waiting
  // files and 1 process, the error counts only the 2 files.
  if (findings.empty()) {
    if (!summary.empty())
      return core::fail(
          core::err::Unsettled{fmt::format("{} thing(s) a stopped jov run left wait to be settled", summary.count())});
    if (!unfinished.empty())
      return core::fail(
          core::err::Unsettled{fmt::format("{} stopped jov run(s) did not finish their work", unfinished.size())});
    if (!left.empty())
      return core::fail(core::err::Unsettled{
          fmt::format("{} process(es) that a stopped jov run started still run", left.size())});
  }
  if (findings.empty()) {
    fmt::print("\u2713 All assets match their recorded hashes.\n");
    std::fflush(stdout);
    return {};
  }
  // Every field is escaped, because asset names, hashes and locations all come from documents or
  // the file system.
  std::string lines;
  for (const core::DoctorFinding& f : findings) {
    using core::escape_control_chars;
    lines += fmt::format("\u2717 {}: expected {}, got {} ({})\n", escape_control_chars(f.asset),
                         escape_control_chars(f.expected), escape_control_chars(f.actual),
                         escape_control_chars(f.location));
  }
  std::fflush(stdout);
  fmt::print(stderr, "{}", lines);
  std::fflush(stderr);
  // The error carries only the first mismatch; the others appear in the printed lines alone.
  const core::DoctorFinding& first = findings.front();
  return core::fail(core::err::HashMismatch{first.asset, first.expected, first.actual});
}

}  // namespace

extern const CommandDef kDoctorCommand;
constinit const CommandDef kDoctorCommand = command_def<DoctorArgs, read_back, run>(kSpec);

}  // namespace jov::cli

// jov status
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "cli/session.hpp"
#include "cli/settle.hpp"
#include "cli/ui/asset_rows.hpp"
#include "cli/ui/asset_text.hpp"
#include "cli/ui/stopped_runs.hpp"
#include "cli/unfinished_work.hpp"
#include "cli/verbose.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/process/started_processes.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"
#include "core/resolve/status.hpp"

namespace jov::cli {

namespace {

constexpr ArgSpec kArgs[] = {
    flag(kJsonArg, "json", kJsonHelp),
};

constexpr CommandSpec kSpec{.name = "status",
                            .about = "Show drift between manifest, lockfile, and disk",
                            .display_rank = 25,
                            .args = kArgs};

StatusArgs read_back(const Matches& m) {
  return StatusArgs{.json = m.flag(kJsonArg)};
}

core::Result<void> run(const StatusArgs& args) {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::current_path(ec);
  if (ec) return core::fail(core::io_error_from_errno(ec.value(), "failed to read the current directory"));
  JOV_TRY(core::Manifest manifest, core::load_manifest(kManifestFile));
  JOV_TRY(core::LockfileDocument lock, core::load_lockfile(kLockFile));
  JOV_TRY(core::GlobalLockfileDocument claims, core::load_global_lockfile());
  JOV_TRY(std::vector<core::StatusIssue> issues, core::compute_status(manifest, lock, claims, root));
  // What a stopped run left waits for the next changing command: while a file waits, not everything is up to date,
  // whatever the records say, and what the records say may be what the settling takes back.
  JOV_TRY(const std::vector<core::WaitingRun> waiting, waiting_set_aside());
  JOV_TRY(const std::filesystem::path host_dir, core::host_config_dir());
  const WaitingSummary summary = summarize_waiting(waiting, root, host_dir);
  // What a stopped run started and still runs holds on to what it was doing (a host CLI's helper, stopped when the
  // run was killed between stopping it and letting it go) until the next changing command ends it.
  JOV_TRY(const std::vector<core::LeftProcess> left, core::processes_stopped_runs_left());
  std::string out;
  if (args.json) {
    // The report says what the text says: the advice for an entry a stopped run's change may have left unlocked,
    // and a row for each stopped run that waits.
    std::vector<StatusRow> rows = collect_status_rows(issues);
    for (size_t i = 0; i < rows.size() && i < issues.size(); ++i) {
      const auto* unlocked = std::get_if<core::status_issue::Unlocked>(&issues[i]);
      if (unlocked == nullptr) continue;
      if (const auto command = stopped_change_of(summary, unlocked->name))
        rows[i].recommendation = fmt::format(
            "a stopped `jov {}` of it waits to be taken back or finished by the next changing command", *command);
      else if (!summary.empty())
        rows[i].recommendation = "a stopped jov run's change waits to be finished or taken back first";
    }
    for (StatusRow& row : waiting_rows(summary)) rows.push_back(std::move(row));
    JOV_TRY(std::vector<StatusRow> unfinished, unfinished_work_rows());
    for (StatusRow& row : unfinished) rows.push_back(std::move(row));
    for (StatusRow& row : left_process_rows(left)) rows.push_back(std::move(row));
    JOV_TRY(out, status_rows_to_json(rows));
    out += "\n";
  } else {
    // Work a stopped sync, reset or update left waits for the command that finishes it.
    JOV_TRY(const std::vector<std::string> unfinished, unfinished_work_lines());
    if (!issues.empty() || (summary.empty() && unfinished.empty() && left.empty()))
      out = render_status(issues, !summary.empty(),
                          [&](std::string_view name) { return stopped_change_of(summary, name); });
    if (!summary.empty()) {
      out += render_waiting(summary, "\u26a0", verbose_enabled(), "status");
      if (summary.stops_changes())
        out += "  A command that changes this project (add, sync, remove, lock, \u2026) stops before its first change "
               "until every record above can be opened.\n";
      else
        out += "  The next command that changes this project (add, sync, remove, lock, \u2026) settles it first.\n";
    }
    for (const std::string& each : unfinished) out += fmt::format("\u26a0 {}\n", core::escape_control_chars(each));
    out += render_left_processes(left, "\u26a0");
  }
  fmt::print("{}", out);
  std::fflush(stdout);
  return {};
}

}  // namespace

extern const CommandDef kStatusCommand;
constinit const CommandDef kStatusCommand = command_def<StatusArgs, read_back, run>(kSpec);

}  // namespace jov::cli

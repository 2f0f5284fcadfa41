/*
 * Keeps a record while a sync, reset or update changes the project, so that if the run stops, a
 * later run of a command that finishes the same work can be pointed to and can close the record.
 * UnfinishedWork arms a change note, and its begin writes the record just before the first change,
 * unless a stopped run of the same command already covers this run. finished closes the stopped
 * runs this command finishes and drops its own record. failed drops the record unless the change
 * lasts, and carry_out ties these steps to one piece of work. finishes decides which command line
 * covers which by reading both back with read_finisher.
 */
#include "cli/unfinished_work.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "cli/commands/change_output.hpp"
#include "cli/session.hpp"
#include "cli/settle.hpp"
#include "cli/ui/progress.hpp"
#include "core/undo/change_note.hpp"
#include "core/base/fs.hpp"
#include "core/base/paths.hpp"
#include "core/undo/set_aside.hpp"
#include "core/base/text.hpp"

namespace jov::cli {

namespace fs = std::filesystem;

namespace {

// The position of each kind matters: reset_finisher turns `args.kinds[i]` into
// `--<kKindNames[i]>`, and read_finisher reads `--<kind>` back.
constexpr std::array<std::string_view, 7> kKindNames{"plugin", "skill", "agent", "mcp", "hook", "workflow", "instruction"};

// A finisher's command line, read back.
struct Finisher {
  std::string command;
  bool frozen = false;
  bool hard = false;
  std::optional<std::string> scope;
  std::optional<std::string> group;
  std::optional<std::string> name;
  std::set<std::string> kinds;  // a reset's; every kind when it names none
};

// Returns none for an empty line, a `--scope` or `--group` with no value, an unknown flag or a
// second name. Such a line is then matched only by being identical. For example, "reset --force
// --skill" gives command "reset" and kinds {skill}.
std::optional<Finisher> read_finisher(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  Finisher out{.command = args.front()};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool valued = arg == "--scope" || arg == "--group";
    // Checked before any branch, so the `args[++i]` below always stays in range.
    if (valued && i + 1 >= args.size()) return std::nullopt;
    if (arg == "--frozen") out.frozen = true;
    else if (arg == "--hard") out.hard = true;
    else if (arg == "--force") continue;
    else if (arg == "--scope") out.scope = args[++i];
    else if (arg == "--group") out.group = args[++i];
    else if (arg.starts_with("--") && std::ranges::find(kKindNames, arg.substr(2)) != kKindNames.end())
      out.kinds.insert(arg.substr(2));
    else if (!arg.starts_with("-") && !out.name) out.name = arg;
    else return std::nullopt;
  }
  // A reset naming no kind covers all of them, so the `includes` check in finishes treats it as
  // the widest reset.
  if (out.kinds.empty()) out.kinds.insert(kKindNames.begin(), kKindNames.end());
  return out;
}

std::string shown_command(const std::vector<std::string>& args) {
  // For {"sync", "--frozen"} this gives "jov sync --frozen".
  std::string out = "jov";
  for (const std::string& arg : args) out += " " + arg;
  return out;
}

// jov.lock's text without the line of its header that says when it was written.
std::pair<std::string_view, std::string_view> around_generated(std::string_view text) {
  constexpr std::string_view kLine = "\ngenerated = ";
  const size_t at = text.find(kLine);
  const size_t table = text.find("\n[");
  // Only a `generated = ` line that comes before the first table counts. Without one, the whole
  // text is the first part and the second part is empty.
  if (at == std::string_view::npos || (table != std::string_view::npos && table < at)) return {text, {}};
  const size_t end = text.find('\n', at + 1);
  // For "a\ngenerated = x\nb" this gives "a" and "\nb"; the line feed ending the generated line is
  // kept in the second part.
  return {text.substr(0, at), end == std::string_view::npos ? std::string_view() : text.substr(end)};
}

}  // namespace

core::Result<void> before_lock_write(std::string_view text) {
  auto now = core::read_file_if_exists(kLockFile);
  // When jov.lock already exists and differs from the new text only in its generated line, writing
  // it changes nothing, so core::before_change is not called.
  if (now && *now && around_generated(**now) == around_generated(text)) return {};
  return core::before_change();
}

std::vector<std::string> sync_finisher(const SyncArgs& args) {
  std::vector<std::string> out{"sync"};
  if (args.frozen) out.push_back("--frozen");
  if (args.scope) out.insert(out.end(), {"--scope", std::string(core::fmt_scope(*args.scope))});
  if (args.group) out.insert(out.end(), {"--group", *args.group});
  return out;
}

std::vector<std::string> reset_finisher(const ResetArgs& args) {
  // `--force` is always written so that a later run of this line does not stop to ask;
  // read_finisher skips it.
  std::vector<std::string> out{"reset", "--force"};
  if (args.hard) out.push_back("--hard");
  for (size_t i = 0; i < args.kinds.size(); ++i)
    if (args.kinds[i]) out.push_back("--" + std::string(kKindNames[i]));
  if (args.scope) out.insert(out.end(), {"--scope", std::string(core::fmt_scope(*args.scope))});
  return out;
}

std::vector<std::string> update_finisher(const UpdateArgs& args) {
  std::vector<std::string> out{"update"};
  if (args.name) out.push_back(*args.name);
  return out;
}

bool finishes(const std::vector<std::string>& run_args, const std::vector<std::string>& stopped_args) {
  // Identical command lines always finish each other, even ones read_finisher cannot parse.
  if (run_args == stopped_args) return true;
  const std::optional<Finisher> run = read_finisher(run_args);
  const std::optional<Finisher> stopped = read_finisher(stopped_args);
  if (!run || !stopped) return false;
  // A run with no `--scope` covers every scope; a scoped run covers only a stopped run of the same
  // scope.
  const bool every_scope = !run->scope || run->scope == stopped->scope;
  if (run->command == "sync") {
    // A sync that ends well leaves jov.lock in step with jov.toml and everything it records installed: what a
    // stopped sync of the same selection, or a stopped reset, left between two states is in step again. An update
    // also changes what the host's CLI holds, which only a sync that writes jov.lock records again.
    if (stopped->command == "sync") return every_scope && (!stopped->group || run->group == stopped->group);
    if (stopped->command == "reset") return every_scope;
    // An update is finished only by a plain sync or `sync --group`-free and scope-free sync that
    // may write jov.lock: "sync" finishes "update x", but "sync --frozen" does not.
    if (stopped->command == "update") return !run->frozen && !run->scope && !run->group;
    return false;
  }
  if (run->command != stopped->command) return false;
  if (run->command == "reset")
    return every_scope && (run->hard || !stopped->hard) && std::ranges::includes(run->kinds, stopped->kinds);
  // An update with no name covers any update, and a named one covers only the same name.
  if (run->command == "update") return !run->name || run->name == stopped->name;
  return false;
}

UnfinishedWork::UnfinishedWork(std::vector<std::string> command) : command_(std::move(command)) {
  // `this` is captured, so the destructor must disarm the note before the object goes away.
  core::arm_change_note([this] { return begin(); });
}

UnfinishedWork::~UnfinishedWork() { core::arm_change_note(nullptr); }

core::Result<void> UnfinishedWork::begin() {
  // Disarmed first, so the note runs begin at most once per run.
  core::arm_change_note(nullptr);
  if (record_) return {};
  // A stopped run of the same command whose record names a run that finishes this run's work as well says already
  // that the work waits.
  JOV_TRY(const fs::path host_dir, core::host_config_dir());
  JOV_TRY(const fs::path project, project_dir());
  JOV_TRY(const std::vector<core::UnfinishedRun> standing, core::unfinished_runs(project, host_dir));
  for (const core::UnfinishedRun& run : standing)
    if (!run.command.empty() && run.command.front() == command_.front() && finishes(run.command, command_)) return {};
  // Judged by no document: the record names the command that finishes the work, and nothing settles it.
  record_ = std::make_unique<core::SetAside>(kLockFile, std::nullopt);
  record_->finished_by(command_);
  return record_->begin();
}

core::Result<void> UnfinishedWork::finished() {
  core::arm_change_note(nullptr);
  JOV_TRY(const fs::path host_dir, core::host_config_dir());
  JOV_TRY(const fs::path project, project_dir());
  // Closes the records of stopped runs that this command's line finishes, then drops this run's
  // own record.
  JOV_TRY(const std::vector<std::string> warnings,
          core::end_finished_runs(project, host_dir,
                                  [&](const std::vector<std::string>& stopped) { return finishes(command_, stopped); }));
  for (const std::string& warning : warnings) print_warning(core::escape_control_chars(warning));
  if (record_) {
    for (const std::string& warning : record_->drop().warnings) print_warning(core::escape_control_chars(warning));
    record_.reset();
  }
  return {};
}

bool UnfinishedWork::failed() {
  core::arm_change_note(nullptr);
  // When the change lasts, the record is kept so that a later run can be pointed to and can finish
  // the work.
  if (core::change_lasts()) return false;
  if (record_) {
    core::SetAside::Dropped dropped = record_->drop();
    for (const std::string& warning : dropped.warnings) print_warning(core::escape_control_chars(warning));
    for (const std::string& error : dropped.errors) print_warning(core::escape_control_chars(error));
    record_.reset();
  }
  return true;
}

core::Result<void> UnfinishedWork::carry_out(std::string_view change,
                                             const std::function<core::Result<void>()>& work) {
  auto done = work();
  // On success, the result of finished() is returned, so a failure to close records still reaches
  // the caller.
  if (done) return finished();
  if (failed()) {
    // Only when failed() dropped the record does the run report how it ended: taken back when a
    // change had begun, else nothing changed. The work's own error is returned either way.
    if (core::change_began()) note_change_taken_back(change, true);
    else note_nothing_changed();
  }
  return done;
}

namespace {

core::Result<std::vector<core::UnfinishedRun>> this_projects_unfinished_runs() {
  JOV_TRY(const fs::path host_dir, core::host_config_dir());
  JOV_TRY(const fs::path project, project_dir());
  return core::unfinished_runs(project, host_dir);
}

// "`jov sync`", or "`jov reset --force` or `jov sync`": the commands whose run finishes the stopped one's work.
std::string finished_by(const core::UnfinishedRun& run) {
  std::string by = fmt::format("`{}`", shown_command(run.command));
  // For {"reset", "--force"} this gives "`jov reset --force` or `jov sync`". A bare sync gets no
  // second option, since it would only repeat itself.
  if (run.command != std::vector<std::string>{"sync"} && finishes({"sync"}, run.command)) by += " or `jov sync`";
  return by;
}

}  // namespace

core::Result<std::vector<std::string>> unfinished_work_lines() {
  JOV_TRY(const std::vector<core::UnfinishedRun> runs, this_projects_unfinished_runs());
  std::vector<std::string> out;
  for (const core::UnfinishedRun& run : runs)
    out.push_back(fmt::format("a stopped `{}` did not finish its work: {} finishes it (its record: {})",
                              shown_command(run.command), finished_by(run), run.record.string()));
  return out;
}

core::Result<std::vector<StatusRow>> unfinished_work_rows() {
  JOV_TRY(const std::vector<core::UnfinishedRun> runs, this_projects_unfinished_runs());
  std::vector<StatusRow> out;
  for (const core::UnfinishedRun& run : runs) {
    std::string command = shown_command(run.command);
    // The row's command drops the "jov " prefix, giving "sync --frozen" where the detail shows
    // "`jov sync --frozen`".
    command.erase(0, std::string_view("jov ").size());
    out.push_back(StatusRow{
        .status = "stopped_run",
        .name = "",
        .detail = fmt::format("a stopped `{}` did not finish its work", shown_command(run.command)),
        .recommendation = fmt::format("run {} to finish it", finished_by(run)),
        .stopped = StoppedRunFacts{std::nullopt, std::move(command), run.record.string(), {}}});
  }
  return out;
}

}  // namespace jov::cli

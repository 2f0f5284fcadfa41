#include "cli/entry.hpp"

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/parser.hpp"
#include "cli/registry.hpp"
#include "cli/session.hpp"
#include "cli/settle.hpp"
#include "cli/ui/paint.hpp"
#include "cli/ui/progress.hpp"
#include "cli/verbose.hpp"
#include "cli/commands/change_output.hpp"
#include "core/undo/installed_here.hpp"
#include "core/base/fs.hpp"
#include "core/process/interrupt.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/process/process_lock.hpp"
#include "core/process/started_processes.hpp"
#include "core/base/text.hpp"

namespace jov::cli {

namespace {

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The parser paints its help and messages when the stream it writes to would show colour.
bool parser_colour(int fd) {
  return colour_decision(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      ::isatty(fd) == 1);
}

// What a wait for a lock says: who holds it, as the wait sees it, and what the user can do about it. Processes that
// are not jov's are named, since they may hold it for ever (a daemon that inherited the lock from a process that has
// ended, a program of the user's own).
std::string waiting_line(const std::filesystem::path& path, const core::LockHolders& holders) {
  const std::string shown = core::escape_control_chars(core::lossy_utf8(path.native()));
  if (holders.jov) return fmt::format("Waiting for another jov process to finish ({} is locked)\n", shown);
  const auto named = [](const std::vector<core::LockHolders::Holder>& holders) {
    std::string out;
    for (const core::LockHolders::Holder& h : holders) {
      if (!out.empty()) out += ", ";
      out += fmt::format("{} ({})", h.pid, core::escape_control_chars(core::lossy_utf8(h.command)));
    }
    return out;
  };
  std::string out;
  if (!holders.others.empty()) {
    if (holders.others.size() == 1)
      out += fmt::format("Waiting for process {} to let go of {}: it is not a jov process; end it or let it finish, "
                         "or stop this command\n",
                         named(holders.others), shown);
    else
      out += fmt::format("Waiting for processes {} to let go of {}: they are not jov processes; end them or let them "
                         "finish, or stop this command\n",
                         named(holders.others), shown);
  }
  if (!holders.left.empty()) {
    const std::string from =
        holders.left_by != 0 ? fmt::format("process {}, which has ended", holders.left_by) : "a process that has ended";
    if (holders.left.size() == 1)
      out += fmt::format("Waiting for process {} to let go of {}: it inherited the lock from {}; end it, or stop this "
                         "command\n",
                         named(holders.left), shown, from);
    else
      out += fmt::format("Waiting for processes {} to let go of {}: they inherited the lock from {}; end them, or "
                         "stop this command\n",
                         named(holders.left), shown, from);
  }
  if (out.empty()) out = fmt::format("Waiting for another process to let go of {}\n", shown);
  return out;
}

// The locks of a changing command, taken project first, then the host directory, and let go in the other order
// when the command returns, whichever way it returns.
struct HeldLocks {
  core::ProcessLock project;
  core::ProcessLock host;
  ~HeldLocks() {
    host.release();
    remove_dirs_left_to_locks();
    project.release();
    // The run ended as it should: what its children left running is theirs now.
    core::forget_started_processes();
  }
};

// Whether the command is one that changes the disk: only such a run, ended by a signal, says how it ended.
bool g_changing_command = false;

core::Result<void> take_locks(ProcessLocks needed, HeldLocks& held) {
  if (needed == ProcessLocks::None) return {};
  g_changing_command = true;
  // A changing command ends by a signal only once it has taken back what it changed: from here a signal is
  // recorded, and the command acts on it at its next step.
  core::interrupt::install();
  // Said once, and again only when who holds a lock changes (another jov, or which processes that are not jov's).
  std::optional<std::string> said;
  core::LockWait on_wait;
  on_wait.say = [&said](const std::filesystem::path& path, const core::LockHolders& holders) {
    std::string who = holders.key();
    if (said == who) return;
    said = std::move(who);
    write_all(stderr, waiting_line(path, holders));
  };
  // A helper that keeps a killed run's lock is ended while the command waits for it.
  on_wait.look = [] { return core::end_what_stopped_runs_started(); };
  JOV_TRY(held.project, core::ProcessLock::acquire(".", core::kProjectLockFile, on_wait));
  JOV_TRY(std::filesystem::path host_dir, core::host_config_dir());
  // A command that only changes this project makes nothing in the home directory: a host directory that is not
  // there is not made for its lock.
  JOV_TRY(held.host, core::ProcessLock::acquire_maybe_missing(host_dir, core::kHostLockFile, on_wait));
  // With both locks held no other jov changes either directory. What stopped runs started and still runs is ended
  // first, then what they left is settled before this command writes anything; what this run starts from here is
  // written down, for the run after a kill.
  JOV_TRY_VOID(core::end_what_stopped_runs_started());
  core::write_down_started_processes();
  JOV_TRY_VOID(settle_stopped_runs());
  return {};
}

}  // namespace

Report report_from_error(const core::CoreError& error) {
  Report report{error.message(), {}};
  if (auto cause = error.cause()) report.causes.push_back(*cause);
  return report;
}

std::string render_report(const Report& report) {
  std::string out = "Error: " + core::escape_control_chars(report.message, true) + "\n";
  if (report.causes.size() == 1) {
    out += "\nCaused by:\n    " + core::escape_control_chars(report.causes.front(), true) + "\n";
  } else if (!report.causes.empty()) {
    out += "\nCaused by:\n";
    for (size_t i = 0; i < report.causes.size(); ++i)
      out += fmt::format("    {}: {}\n", i, core::escape_control_chars(report.causes[i], true));
  }
  return out;
}

namespace {

int run_parsed(const Cli& cli) {
  set_verbose(cli.verbose);
  HeldLocks locks;
  // A mistake in the arguments is reported at once: before any lock is waited for, any file read or written.
  core::Result<void> outcome = cli.command->check ? cli.command->check(cli.args) : core::Result<void>{};
  if (outcome) outcome = take_locks(command_locks(cli), locks);
  if (outcome) outcome = cli.command->run(cli.args);
  // What this machine's record of jov's installs held back is written while the locks are still held.
  core::InstalledHere::flush_all();
  std::fflush(stdout);
  // A run that a signal ended took back what it changed on its way here; it ends by the signal, without a report.
  if (core::interrupt::pending() != 0) return 1;
  if (!outcome) {
    write_all(stderr, render_report(report_from_error(outcome.error())));
    return 1;
  }
  return 0;
}

// The stages of a run, up to the status it exits with; `command` names the command once the line is parsed.
int run_stages(const std::vector<std::string>& args, std::string_view& command) {
  auto handover = maybe_delegate_to_source_checkout(args);
  if (auto* exit = std::get_if<HandoverExit>(&handover)) {
    std::fflush(stdout);
    return exit->code;
  }
  if (auto* report = std::get_if<Report>(&handover)) {
    write_all(stderr, render_report(*report));
    return 1;
  }

  core::log::init_from_env();

  auto parsed = parse_cli(args, parser_colour(STDOUT_FILENO), parser_colour(STDERR_FILENO));
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    return exit->status;
  }

  const Cli& cli = std::get<Cli>(parsed);
  command = cli.command->spec->name;
  return run_parsed(cli);
}

}  // namespace

int run_cli(const std::vector<std::string>& args) {
  std::string_view command;
  const int status = run_stages(args, command);
  // Every lock and temporary is gone by now. A run that a signal ended, or whose output's reader went away (SIGPIPE,
  // recorded by a failed write), ends by that signal.
  if (const int sig = core::interrupt::pending(); sig != 0) {
    std::fflush(stdout);
    std::fflush(stderr);
    // An add, a promote and a demote happen whole or not at all.
    if (g_changing_command)
      say_how_the_interrupted_run_ended(command == "add" || command == "promote" || command == "demote");
    core::interrupt::end_by_signal(sig);
    return 128 + sig;
  }
  return status;
}

}  // namespace jov::cli

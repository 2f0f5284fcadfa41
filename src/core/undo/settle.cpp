// The settling of what stopped runs left: each record of this project and host directory found, judged by its
// commit point (jov.lock) and rolled back or forward, and ended.
#include "core/undo/set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/run_names.hpp"
#include "core/process/process_lock.hpp"
#include "core/undo/keep.hpp"
#include "core/undo/set_aside_internal.hpp"

namespace jov::core {

namespace fs = std::filesystem;
using namespace aside_detail;

namespace {

// Unreadable: jov.lock can't be read or parsed now (a merge in progress, say): nothing is judged until it can be.
enum class Outcome { DidNotHappen, Stands, Unknown, Unreadable };

Outcome outcome_of(const Log& log, const fs::path& lockfile, const SettleHooks& hooks) {
  const bool by_key = !log.key.empty() && log.after && log.after->first != log.before_key;
  if (by_key) {
    if (!hooks.judge) return Outcome::Unknown;
    const std::optional<std::string> now = hooks.judge(lockfile, log.key);
    if (!now) return Outcome::Unreadable;
    if (*now == log.after->first) return Outcome::Stands;
    if (*now == log.before_key) return Outcome::DidNotHappen;
    return Outcome::Unknown;
  }
  auto text = read_file_if_exists(lockfile);
  if (!text) return Outcome::Unreadable;
  const std::string now = digest_or_none(*text);
  if (log.after && now == log.after->second) return Outcome::Stands;
  if (now == log.before_text) return Outcome::DidNotHappen;
  // Judged by its asset before the change was written down: the asset's records as they were say it did not
  // happen, whatever else changed in the text.
  if (!log.key.empty() && !log.after && hooks.judge) {
    const std::optional<std::string> asset = hooks.judge(lockfile, log.key);
    if (!asset) return Outcome::Unreadable;
    if (*asset == log.before_key) return Outcome::DidNotHappen;
  }
  return Outcome::Unknown;
}

// Whether `dir` holds the run's aside directory that marks its project: a plain directory of this user's, closed to
// others, named with the run's token.
bool holds_mark(const fs::path& dir, const Log& log) {
  auto mark = log.asides.find("0");
  if (mark == log.asides.end() || mark->second.anchor != "P") return false;
  UniqueFd fd(::open((dir / mark->second.relative).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  return fd && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool same_dir(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && same_file(sa, sb);
}

bool touches_host(const Log& log) {
  if (!log.uninstalls.empty()) return true;
  for (const auto& [id, aside] : log.asides)
    if (aside.anchor == "H") return true;
  for (const Log::Document& doc : log.documents)
    if (doc.anchor == "H") return true;
  return false;
}

// A stopped record that a run of `project` settles or names: its own (the project where its mark is found), and
// those that touch the host directory.
struct Relevant {
  StoppedRecord stopped;
  Log log;
  fs::path project;   // where the project is now
  bool own = false;
  bool lost = false;  // its project is here, by its path, but the mark is not: it can't be settled
};

Result<std::vector<Relevant>> relevant_records(const fs::path& project, const fs::path& host_dir, bool tidy,
                                               std::vector<std::string>& warnings) {
  std::vector<Relevant> out;
  JOV_TRY(std::vector<StoppedRecord> stopped, stopped_records(tidy));
  const fs::path here = absolute_or_same(project);
  const fs::path host = absolute_or_same(host_dir);
  for (StoppedRecord& each : stopped) {
    std::optional<Log> log = parse_log(each.text);
    if (!log) {
      warnings.push_back(fmt::format("kept {}: a stopped jov run left it, and it can't be read", each.path.string()));
      continue;
    }
    const bool here_is_recorded = same_dir(here, log->project);
    const bool mark_here = holds_mark(here, *log);
    const bool mark_there = !here_is_recorded && holds_mark(log->project, *log);
    Relevant relevant{std::move(each), std::move(*log), here, false, false};
    if (mark_here && (here_is_recorded || !mark_there)) {
      relevant.own = true;
    } else if (here_is_recorded && !mark_here && relevant.log.ended) {
      relevant.own = true;
    } else if (here_is_recorded && !mark_here) {
      // Made before the first change: a record that ends at its line changed nothing.
      if (relevant.log.mark_pending) {
        if (tidy) relevant.stopped.remove();
        continue;
      }
      relevant.own = true;
      relevant.lost = true;
    } else if (mark_there && touches_host(relevant.log) && same_dir(host, relevant.log.host)) {
      relevant.project = relevant.log.project;
    } else {
      continue;
    }
    out.push_back(std::move(relevant));
  }
  return out;
}

fs::path lockfile_of(const Relevant& each) {
  const fs::path judged(each.log.lockfile);
  return judged.is_absolute() ? judged : each.project / judged;
}

std::string lost_warning(const Relevant& each) {
  return fmt::format(
      "a stopped jov run of {} can't be settled here: the directory {} that marks its project is not here (was the "
      "project moved or copied?); its record is kept at {}",
      each.log.project.string(), each.log.asides.at("0").relative, each.stopped.path.string());
}

StoppedChange change_of(const Relevant& each) {
  return StoppedChange{each.stopped.path, each.log.command, each.log.key, each.own};
}

// Settles one stopped run's record. Gives what it did: anything but Waiting ends the record.
SettledHow settle_record(Relevant& each, const fs::path& host_dir, const SettleHooks& hooks,
                         std::vector<std::string>& warnings, size_t& held) {
  constexpr SettledHow kWaits = SettledHow::Waiting;
  const Log& log = each.log;
  // Work that waits for a run that finishes it: nothing here acts on it.
  if (!log.finish.empty() && !log.ended) return kWaits;
  Replay replay(log, Anchors{each.project, absolute_or_same(host_dir)}, warnings);
  if (replay.foreign()) return kWaits;
  held = replay.waiting().size();
  // Everything it held was settled when the run that settled it stopped: its aside directories and the record go.
  if (log.ended) {
    if (!replay.clear_asides()) return kWaits;
    replay.prune_dropped();
    each.stopped.remove();
    return SettledHow::Cleared;
  }
  Outcome outcome = outcome_of(log, lockfile_of(each), hooks);
  // Found by its path without its mark: only a change that stands, whose drop was under way, is finished here.
  if (each.lost && outcome != Outcome::Stands) {
    warnings.push_back(lost_warning(each));
    return kWaits;
  }
  if (outcome == Outcome::Unreadable) {
    warnings.push_back(fmt::format("a stopped jov run waits: {} can't be read now, so whether its change stands is "
                                   "not known; the first changing command that can read it settles the run",
                                   lockfile_of(each).string()));
    return kWaits;
  }
  const bool holds_any = replay.holds_any();
  // A take-back that began: the change is not to stand, and nothing of it is dropped.
  if (log.undo && outcome == Outcome::Stands) outcome = Outcome::Unknown;
  // A take-back that began and holds nothing of the user's any more goes on.
  if (outcome == Outcome::Unknown && log.undo && !holds_any) outcome = Outcome::DidNotHappen;

  SettledHow how = SettledHow::Kept;
  if (outcome == Outcome::Stands) {
    how = SettledHow::Finished;
    // Rolled forward; a step that fails (the claims, the host's uninstall) is tried again by the next run.
    if (!replay.finish(hooks)) return kWaits;
  } else if (outcome == Outcome::DidNotHappen) {
    how = SettledHow::TakenBack;
    // What the host's CLI installed for the change goes first, as the live run's take-back has it go.
    for (const std::string& name : log.host_installed) {
      if (!hooks.host_uninstall) return kWaits;
      if (auto done = hooks.host_uninstall(name, ""); !done) {
        warnings.push_back(fmt::format("could not take back what a stopped jov run changed: {}", done.error().message()));
        return kWaits;
      }
    }
    const bool back = replay.undo();
    if (hooks.remove_after_locks)
      for (const fs::path& dir : replay.held_by_lock()) hooks.remove_after_locks(dir);
    if (!back) return kWaits;
  } else {
    // Not known: nothing is undone or finished, and nothing it made is removed. What it holds is kept and named,
    // and the record ends.
    warnings.push_back(fmt::format(
        "a stopped jov run's change was neither finished nor taken back: {} has changed since, so whether it stands "
        "is not known; what it held is kept",
        lockfile_of(each).string()));
    if (!replay.keep_all()) return kWaits;
  }
  // Everything it held is settled: said first, so that a kill while its aside directories go ends it all the same.
  if (auto ended = each.stopped.append("end"); !ended) {
    warnings.push_back(plain(ended.error()));
    return kWaits;
  }
  if (!replay.clear_asides()) return kWaits;
  each.stopped.remove();
  return how;
}

}  // namespace

Result<Settling> settle_stopped_runs(const fs::path& project, const fs::path& host_dir, const SettleHooks& hooks) {
  Settling out;
  JOV_TRY(std::vector<Relevant> records, relevant_records(project, host_dir, true, out.warnings));
  for (Relevant& each : records) {
    // Another project's run, whose outcome that project's jov.lock gives: only while no run of it can change it.
    ProcessLock other;
    if (!each.own) {
      auto locked = ProcessLock::try_acquire(each.project, kProjectLockFile);
      if (!locked || !*locked) continue;
      other = std::move(**locked);
    }
    SettledRun run{change_of(each), SettledHow::Waiting, 0};
    run.how = settle_record(each, host_dir, hooks, out.warnings, run.held);
    out.runs.push_back(std::move(run));
  }
  return out;
}

Result<std::vector<WaitingRun>> waiting_in_stopped_runs(const fs::path& project, const fs::path& host_dir,
                                                        const SettleHooks& hooks) {
  std::vector<WaitingRun> out;
  std::vector<std::string> warnings;
  JOV_TRY(std::vector<Relevant> records, relevant_records(project, host_dir, false, warnings));
  for (const Relevant& each : records) {
    // Named by unfinished_runs, with the command that finishes it.
    if (!each.log.finish.empty() && !each.log.ended) continue;
    WaitingRun run{change_of(each), {}, {}};
    if (each.lost && outcome_of(each.log, lockfile_of(each), hooks) != Outcome::Stands) {
      run.other.push_back(lost_warning(each));
    } else {
      Replay replay(each.log, Anchors{each.project, absolute_or_same(host_dir)}, run.other);
      run.held = replay.waiting();
    }
    out.push_back(std::move(run));
  }
  // A record that can't be read: told as it is.
  for (std::string& warning : warnings) out.push_back(WaitingRun{{}, {}, {std::move(warning)}});
  return out;
}

Result<std::vector<UnfinishedRun>> unfinished_runs(const fs::path& project, const fs::path& host_dir) {
  std::vector<UnfinishedRun> out;
  std::vector<std::string> unread;  // told by waiting_in_stopped_runs
  JOV_TRY(std::vector<Relevant> records, relevant_records(project, host_dir, false, unread));
  for (const Relevant& each : records)
    if (each.own && !each.log.finish.empty() && !each.log.ended)
      out.push_back(UnfinishedRun{each.log.finish, each.stopped.path});
  return out;
}

Result<std::vector<std::string>> end_finished_runs(const fs::path& project, const fs::path& host_dir,
                                                   const std::function<bool(const std::vector<std::string>&)>& finishes) {
  std::vector<std::string> warnings;
  std::vector<std::string> unread;  // told by the settling
  JOV_TRY(std::vector<Relevant> records, relevant_records(project, host_dir, false, unread));
  for (Relevant& each : records) {
    if (!each.own || each.log.finish.empty() || each.log.ended || !finishes(each.log.finish)) continue;
    Replay replay(each.log, Anchors{each.project, absolute_or_same(host_dir)}, warnings);
    if (replay.foreign()) continue;
    // Said first, so that a kill while its mark goes ends it all the same.
    if (auto ended = each.stopped.append("end"); !ended) {
      warnings.push_back(plain(ended.error()));
      continue;
    }
    if (!replay.clear_asides()) continue;
    each.stopped.remove();
  }
  return warnings;
}

}  // namespace jov::core

// The settling of what stopped runs left: each record of this project and host directory found, judged by its
// commit point (jov.lock) and rolled back or forward, and ended.
#include "core/undo/set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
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

// A stopped record that a run of `project` settles or names: its own (the project where its mark is found), those
// that touch the host directory, and each record that can't be opened or read as one, which names no project it
// could be left to.
struct Relevant {
  StoppedRecord& stopped;
  std::optional<Log> log;  // none: the record can't be opened or read, or names no run and project
  fs::path project;        // where the project is now
  bool own = false;
  bool lost = false;  // its project is here, by its path, but the mark is not: it can't be settled
};

// Whether the record names the aside directory that marks its project, as every whole record does.
bool names_mark(const Log& log) {
  auto mark = log.asides.find("0");
  return mark != log.asides.end() && mark->second.anchor == "P";
}

// A damaged record may have lost the lines of its aside directories. The one that marks the project is named by the
// run's token alone, at the top of the project directory; the others at the top of an anchor are found by that
// token too. Only the run's own are ever taken (Replay checks each one).
void find_lost_asides(Log& log, const Anchors& at) {
  if (log.damage.empty()) return;
  const std::string prefix = fmt::format("{}{}-", kAsidePrefix, log.token);
  for (const auto& [code, dir] : {std::pair<std::string, fs::path>{"P", at.project}, {"H", at.host}}) {
    if (dir.empty()) continue;
    std::error_code ec;
    for (auto entry = fs::directory_iterator(dir, ec); !ec && entry != fs::directory_iterator(); entry.increment(ec)) {
      const std::string name = entry->path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const std::optional<uint64_t> id = jov_number(std::string_view(name).substr(prefix.size()));
      if (id && !log.asides.contains(std::to_string(*id))) log.asides[std::to_string(*id)] = Log::Aside{code, name};
    }
  }
}

// Hands each stopped record that a run of `project` settles or names to `visit`, one at a time: no descriptor is
// held per record.
Result<void> visit_relevant(const fs::path& project, const fs::path& host_dir, bool tidy,
                            const std::function<Result<void>(Relevant&)>& visit) {
  const fs::path here = absolute_or_same(project);
  const fs::path host = absolute_or_same(host_dir);
  return visit_stopped_records(tidy, [&](StoppedRecord& each) -> Result<void> {
    std::optional<Log> log;
    if (each.unread.empty()) log = parse_log(each.text);
    if (!log) {
      Relevant unread{each, std::nullopt, here, true, false};
      return visit(unread);
    }
    const bool mark_named = names_mark(*log);
    if (!mark_named) log->asides["0"] = Log::Aside{"P", aside_name(log->token, 0)};
    const bool here_is_recorded = same_dir(here, log->project);
    const bool mark_here = holds_mark(here, *log);
    const bool mark_there = !here_is_recorded && holds_mark(log->project, *log);
    Relevant relevant{each, std::move(log), here, false, false};
    const Log& read = *relevant.log;
    if (mark_here && (here_is_recorded || !mark_there)) {
      relevant.own = true;
    } else if (here_is_recorded && !mark_here && read.ended) {
      relevant.own = true;
    } else if (here_is_recorded && !mark_here) {
      // Made before the first change: a record that ends at its line changed nothing.
      if (read.mark_pending) {
        if (tidy) relevant.stopped.remove();
        return {};
      }
      relevant.own = true;
      // A record that does not name its mark is damaged, and settled as such here; one whose mark is elsewhere waits.
      relevant.lost = mark_named;
    } else if (mark_there && touches_host(read) && same_dir(host, read.host)) {
      relevant.project = read.project;
    } else {
      return {};
    }
    return visit(relevant);
  });
}

fs::path lockfile_of(const Relevant& each) {
  const fs::path judged(each.log->lockfile);
  return judged.is_absolute() ? judged : each.project / judged;
}

std::string lost_warning(const Relevant& each) {
  auto mark = each.log->asides.find("0");
  return fmt::format(
      "a stopped jov run of {} can't be settled here: the directory {} that marks its project is not here (was the "
      "project moved or copied?); its record is kept at {}",
      each.log->project.string(), mark == each.log->asides.end() ? std::string("?") : mark->second.relative,
      each.stopped.path.string());
}

StoppedChange change_of(const Relevant& each) {
  if (!each.log) return StoppedChange{each.stopped.path, "", "", true};
  return StoppedChange{each.stopped.path, each.log->command, each.log->key, each.own};
}

std::string damage_of(const Log& log) {
  std::string out;
  for (const std::string& each : log.damage) out += (out.empty() ? "" : ", ") + each;
  return out;
}

// Why a record that is not one can't be read: its own error, or its first lines.
std::string unread_why(const Relevant& each) {
  return each.stopped.unread.empty() ? "its first lines do not name its run and its project" : each.stopped.unread;
}

// The line that names what waits of a record that can't be opened, or read as one.
std::string unread_line(const Relevant& each) {
  if (!each.stopped.fd)
    return fmt::format("the record {} of a stopped jov run can't be opened ({}): until it can be, a changing command "
                       "stops before its first change",
                       each.stopped.path.string(), each.stopped.unread);
  return fmt::format("the record {} of a stopped jov run can't be read ({}): the next changing command moves it to "
                     "jov's kept files and names where, without judging its change",
                     each.stopped.path.string(), unread_why(each));
}

// Ends a record that can't be read as one: the record itself goes to the kept place, named. Nothing it may name is
// changed, for nothing it says can be trusted.
SettledHow keep_unread(Relevant& each, std::vector<std::string>& warnings) {
  auto kept = keep_user_file(each.stopped.dir, each.stopped.name, each.stopped.path,
                             "the record of a stopped jov run, which can't be read");
  if (!kept) {
    warnings.push_back(fmt::format("{} ({})", unread_line(each), plain(kept.error())));
    return SettledHow::Waiting;
  }
  each.stopped.fd = UniqueFd();
  warnings.push_back(fmt::format("a stopped jov run's record can't be read ({}), so whether its change stands is not "
                                 "known and nothing it names was changed; the record is kept at {}",
                                 unread_why(each), kept->string()));
  return SettledHow::Kept;
}

// Settles one stopped run's record. Gives what it did: anything but Waiting ends the record.
SettledHow settle_record(Relevant& each, const fs::path& host_dir, const SettleHooks& hooks,
                         std::vector<std::string>& warnings, SettledRun& run) {
  constexpr SettledHow kWaits = SettledHow::Waiting;
  if (!each.log) return keep_unread(each, warnings);
  find_lost_asides(*each.log, Anchors{each.project, absolute_or_same(host_dir)});
  const Log& log = *each.log;
  // A damaged record is never judged, whatever jov.lock says: a line it lost may have named what its change moved.
  const bool damaged = !log.damage.empty();
  // Work that waits for a run that finishes it: nothing here acts on it.
  if (!damaged && !log.finish.empty() && !log.ended) return kWaits;
  // What the settling moves to the kept place is written down in the record first, as the run wrote down its own.
  Replay replay(log, Anchors{each.project, absolute_or_same(host_dir)}, warnings,
                [&](std::string_view line) { return each.stopped.append(line); });
  if (replay.foreign()) return kWaits;
  // Everything it held was settled when the run that settled it stopped: its aside directories and the record go,
  // once what went to the kept place is named (the run may have been killed before it said so).
  if (log.ended && !damaged) {
    replay.tell_kept();
    if (!replay.clear_asides()) return kWaits;
    replay.prune_dropped();
    each.stopped.remove();
    return SettledHow::Cleared;
  }
  Outcome outcome = damaged ? Outcome::Unknown : outcome_of(log, lockfile_of(each), hooks);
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
  if (outcome == Outcome::Unknown && log.undo && !holds_any && !damaged) outcome = Outcome::DidNotHappen;

  // A settling writes back and swaps as the run did, under names that carry its own pid: that pid is written down
  // first, so that the next run knows what a kill of this settling left beside a document or an install path.
  if (auto marked = each.stopped.append(fmt::format("pid {}", ::getpid())); !marked) {
    warnings.push_back(plain(marked.error()));
    return kWaits;
  }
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
    run.put_back = replay.returned().back;
    run.kept = replay.returned().kept;
    if (hooks.remove_after_locks)
      for (const fs::path& dir : replay.held_by_lock()) hooks.remove_after_locks(dir);
    if (!back) return kWaits;
  } else {
    // Not known: nothing is undone or finished, and nothing it made is removed. What it holds is kept and named,
    // and the record ends.
    if (damaged)
      warnings.push_back(fmt::format("the record {} of a stopped jov run can't be read whole ({}), so whether its "
                                     "change stands is not judged; what it held is kept",
                                     each.stopped.path.string(), damage_of(log)));
    else
      warnings.push_back(fmt::format(
          "a stopped jov run's change was neither finished nor taken back: {} has changed since, so whether it stands "
          "is not known; what it held is kept",
          lockfile_of(each).string()));
    if (!replay.keep_all()) return kWaits;
  }
  // What the run, or a settling of it, had moved to the kept place is named, as the run names what it keeps.
  replay.tell_kept();
  // Everything it held is settled: said first, so that a kill while its aside directories go ends it all the same.
  if (auto ended = each.stopped.append("end"); !ended) {
    warnings.push_back(plain(ended.error()));
    return kWaits;
  }
  if (!replay.clear_asides()) return kWaits;
  // A damaged record is what tells where its entries came from: it is kept with them.
  if (damaged) {
    if (auto kept = keep_user_file(each.stopped.dir, each.stopped.name, each.stopped.path,
                                   "the damaged record of a stopped jov run")) {
      each.stopped.fd = UniqueFd();
      warnings.push_back(fmt::format("the record of that run is kept at {}", kept->string()));
      return how;
    }
  }
  each.stopped.remove();
  return how;
}

}  // namespace

Result<Settling> settle_stopped_runs(const fs::path& project, const fs::path& host_dir, const SettleHooks& hooks) {
  Settling out;
  JOV_TRY_VOID(visit_relevant(project, host_dir, true, [&](Relevant& each) -> Result<void> {
    // Its run may live: nothing is changed while it can't be told.
    if (!each.stopped.fd)
      return fail(io_error(fmt::format("the record {} of a stopped jov run can't be opened ({}): nothing was changed",
                                       each.stopped.path.string(), each.stopped.unread)));
    // Another project's run, whose outcome that project's jov.lock gives: only while no run of it can change it.
    ProcessLock other;
    if (!each.own) {
      auto locked = ProcessLock::try_acquire(each.project, kProjectLockFile);
      if (!locked || !*locked) return {};
      other = std::move(**locked);
    }
    SettledRun run{change_of(each), SettledHow::Waiting};
    run.how = settle_record(each, host_dir, hooks, out.warnings, run);
    out.runs.push_back(std::move(run));
    return {};
  }));
  return out;
}

Result<std::vector<WaitingRun>> waiting_in_stopped_runs(const fs::path& project, const fs::path& host_dir,
                                                        const SettleHooks& hooks) {
  std::vector<WaitingRun> out;
  JOV_TRY_VOID(visit_relevant(project, host_dir, false, [&](Relevant& each) -> Result<void> {
    WaitingRun run{change_of(each), {}, {}};
    if (!each.log) {
      run.other.push_back(unread_line(each));
      run.stops_changes = !each.stopped.fd;
      out.push_back(std::move(run));
      return {};
    }
    find_lost_asides(*each.log, Anchors{each.project, absolute_or_same(host_dir)});
    const Log& log = *each.log;
    const bool damaged = !log.damage.empty();
    // Named by unfinished_runs, with the command that finishes it.
    if (!damaged && !log.finish.empty() && !log.ended) return {};
    if (each.lost && (damaged || outcome_of(log, lockfile_of(each), hooks) != Outcome::Stands)) {
      run.other.push_back(lost_warning(each));
    } else {
      Replay replay(log, Anchors{each.project, absolute_or_same(host_dir)}, run.other);
      run.held = replay.waiting();
      run.kept = replay.kept_files();
      if (damaged)
        run.other.push_back(fmt::format("the record {} of a stopped jov run can't be read whole ({}): the next "
                                        "changing command keeps what it holds and names where, without judging its "
                                        "change",
                                        each.stopped.path.string(), damage_of(log)));
    }
    out.push_back(std::move(run));
    return {};
  }));
  return out;
}

Result<std::vector<UnfinishedRun>> unfinished_runs(const fs::path& project, const fs::path& host_dir) {
  std::vector<UnfinishedRun> out;
  // A record that can't be read is told by waiting_in_stopped_runs, and ended by the settling.
  JOV_TRY_VOID(visit_relevant(project, host_dir, false, [&](Relevant& each) -> Result<void> {
    if (each.log && each.log->damage.empty() && each.own && !each.log->finish.empty() && !each.log->ended)
      out.push_back(UnfinishedRun{each.log->finish, each.stopped.path});
    return {};
  }));
  return out;
}

Result<std::vector<std::string>> end_finished_runs(const fs::path& project, const fs::path& host_dir,
                                                   const std::function<bool(const std::vector<std::string>&)>& finishes) {
  std::vector<std::string> warnings;
  // A record that can't be read is told by the settling.
  JOV_TRY_VOID(visit_relevant(project, host_dir, false, [&](Relevant& each) -> Result<void> {
    if (!each.log || !each.log->damage.empty()) return {};
    const Log& log = *each.log;
    if (!each.own || log.finish.empty() || log.ended || !finishes(log.finish)) return {};
    Replay replay(log, Anchors{each.project, absolute_or_same(host_dir)}, warnings);
    if (replay.foreign()) return {};
    // Said first, so that a kill while its mark goes ends it all the same.
    if (auto ended = each.stopped.append("end"); !ended) {
      warnings.push_back(plain(ended.error()));
      return {};
    }
    if (!replay.clear_asides()) return {};
    each.stopped.remove();
    return {};
  }));
  return warnings;
}

}  // namespace jov::core

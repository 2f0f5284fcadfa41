// The end of a change's set-aside: the change is committed and stands, and what it set aside goes (a user's own file
// to the kept place); or it is taken back, as the settling of a stopped run takes one back; or it is left, with its
// record, for the next run. Also the copies of the files a step of the host's own may remove, and their return.
#include "core/undo/set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/drop.hpp"
#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/base/run_names.hpp"
#include "core/base/text.hpp"
#include "core/undo/installed_here.hpp"
#include "core/undo/keep.hpp"
#include "core/undo/put_back.hpp"
#include "core/undo/set_aside_internal.hpp"

namespace jov::core {

namespace fs = std::filesystem;
using namespace aside_detail;

Result<void> SetAside::keep_copies() {
  for (Entry& planned : planned_keeps_) {
    JOV_TRY(std::optional<UniqueFd> parent, open_anchored_parent(planned.origin, MissingDir::Absent, "keep"));
    if (!parent) continue;
    AsideDir& aside = *dirs_[planned.dir];
    if (::linkat(parent->get(), planned.origin.leaf.c_str(), aside.fd.get(), planned.name.c_str(), 0) == 0) {
      kept_.push_back(planned);
      continue;
    }
    if (errno == ENOENT) continue;
    if (errno != EXDEV)
      return fail(io_error_from_errno(errno, fmt::format("failed to keep a copy of {}", planned.origin.location().string())));
    // A bundle directory on a file system of its own: kept beside it.
    JOV_TRY(std::optional<Entry> entry, move_aside(parent->get(), planned.origin.leaf, planned.origin, Move::Link));
    if (entry) kept_.push_back(std::move(*entry));
  }
  planned_keeps_.clear();
  return {};
}

Result<void> SetAside::restore_kept() {
  std::optional<CoreError> first;
  for (const Entry& entry : kept_) {
    AsideDir& aside = *dirs_[entry.dir];
    auto parent = open_anchored_parent(entry.origin, MissingDir::Create, "restore");
    if (parent && *parent) {
      // Only where nothing stands: the file itself still there (the copy is a second name of it), or what anyone put
      // there since, stays, and the copy goes.
      const BackOutcome back = put_back_entry(aside.fd.get(), entry.name, (*parent)->get(), entry.origin.leaf);
      if (back.how == BackHow::Back) continue;
      if (back.how != BackHow::Stands) {
        if (!first)
          first = io_error_from_errno(back.error, fmt::format("failed to put back {}", entry.origin.location().string()));
        continue;
      }
    }
    if (!parent && !first) first = parent.error();
    ::unlinkat(aside.fd.get(), entry.name.c_str(), 0);
  }
  kept_.clear();
  if (first) return fail(*first);
  return {};
}

Result<void> SetAside::host_steps_done() {
  record_.add("host-done");
  return record_.flush();
}

Result<void> SetAside::commit(std::string_view record_after) {
  const std::string digest = sha256_hex(record_after);
  return commit(record_after, digest, false);
}

Result<void> SetAside::commit(std::string_view record_after, std::string key_after, bool claims_follow) {
  JOV_TRY_VOID(begin());
  if (claims_follow) record_.add("claims");
  after_text_digest_ = sha256_hex(record_after);
  record_.add(fmt::format("after {} {}", enc(key_after), after_text_digest_));
  JOV_TRY_VOID(record_.flush());
  committed_ = true;
  return {};
}

void SetAside::claims_done() {
  if (begun_) record_.add("claims-done");
}

bool SetAside::recorded_in_lockfile() const {
  if (!committed_) return false;
  auto text = read_file_if_exists(lockfile_);
  return text && *text && sha256_hex(**text) == after_text_digest_;
}

Result<void> SetAside::begin_take_back() {
  if (marked_ || !begun_) return {};
  marked_ = true;
  record_.add("undo");
  return record_.flush();
}

std::vector<CoreError> SetAside::put_back() {
  std::vector<CoreError> errors;
  if (!begun_) {
    // Nothing changed yet: the opening written before the aside directory that marks the project could be made
    // names nothing that moved, and goes.
    forget();
    record_.remove();
    return errors;
  }
  if (auto marked = begin_take_back(); !marked) errors.push_back(std::move(marked.error()));
  // The same log, read the same way, as the settling of a run killed part-way.
  std::vector<std::string> warnings;
  bool back = false;
  bool foreign = true;
  if (std::optional<Log> log = parse_log(record_.text()); log && log->damage.empty()) {
    // Named in messages from the project directory, as the change names what it writes.
    Replay replay(*log, Anchors{".", host_}, warnings, [&](std::string_view line) -> Result<void> {
      record_.add(std::string(line));
      return record_.flush();
    });
    back = replay.undo();
    foreign = replay.foreign();
    // Everything is back or kept: said first, so that a kill while the aside directories go ends it all the same.
    if (back && !foreign) {
      record_.add("end");
      if (auto ended = record_.flush(); !ended) {
        warnings.push_back(ended.error().message());
        back = false;
      }
    }
    if (back) back = replay.clear_asides();
  } else {
    warnings.push_back("failed to read this run's own record");
  }
  for (const std::string& warning : warnings) errors.push_back(io_error(warning));
  forget();
  // What could not go back stays, and so does the record that names it, for the next run.
  if (back && !foreign) record_.remove();
  return errors;
}

void SetAside::forget() {
  entries_.clear();
  kept_.clear();
  planned_keeps_.clear();
  dirs_.clear();
  prune_.clear();
  let_go_of_asides();
}

void SetAside::let_go_of_asides() {
  planned_.clear();
  planned_next_ = 0;
  by_source_.clear();
  last_aside_for_.reset();
  sources_.clear();
  source_index_.clear();
}

void SetAside::leave_for_next_run() {
  if (auto restored = restore_kept(); !restored) JOV_LOG_WARN(kLogTarget, "{}", restored.error().message());
  if (auto flushed = record_.flush(); !flushed) JOV_LOG_WARN(kLogTarget, "{}", flushed.error().message());
  entries_.clear();
  planned_keeps_.clear();
  dirs_.clear();
  prune_.clear();
  let_go_of_asides();
}

SetAside::Dropped SetAside::drop() {
  Dropped out;
  std::vector<std::string>& warnings = out.warnings;
  bool stuck = false;
  // Where an entry goes in the kept place is in the record before it moves: a run killed after the move leaves it
  // named by the settling.
  // `written`: the reason as the record's line gives it.
  auto keep = [&](const Taken& entry, std::string_view why, std::string_view written) {
    const AsideDir& aside = *dirs_[entry.dir];
    return keep_user_file(aside.fd.get(), entry.name, origin_of(entry).location(), why,
                          [&](const fs::path& below) -> Result<void> {
                            record_.add(kept_at_line(std::to_string(aside.id), entry.name, below, written));
                            return record_.flush();
                          });
  };
  for (const Taken& entry : entries_) {
    const AsideDir& aside = *dirs_[entry.dir];
    if (!entry.kept) {
      // jov's, judged here, where nothing but this run reached it: it goes, unless another process still holds it
      // open for writing (it opened it before the take) or it is not what the judge saw any more. Such a file goes
      // back where it stood, never over what stands there now, or else to the kept place, named either way.
      std::optional<JudgedIdentity> judged;
      if (entry.judged) judged = entry.seen;
      const DropOutcome dropped = drop_unheld(aside.fd.get(), entry.name, judged);
      if (dropped.found == DropFound::Dropped) continue;
      if (dropped.found != DropFound::Failed) {
        const std::string why = drop_refused_why(dropped);
        const AnchoredPath origin = origin_of(entry);
        auto parent = open_anchored_parent(origin, MissingDir::Absent, "put back");
        if (parent && *parent &&
            put_back_entry(aside.fd.get(), entry.name, (*parent)->get(), origin.leaf).how == BackHow::Back) {
          warnings.push_back(fmt::format("left {} in place, {}", escape_control_chars(origin.location().string()), why));
          continue;
        }
        // Something stands there since, or the file system can't promise not to replace it: kept instead.
        if (auto kept = keep(entry, why, why)) {
          warnings.push_back(kept_file_warning(origin.location(), *kept, why));
        } else {
          stuck = true;
          warnings.push_back(
              fmt::format("{}; it is kept at {}", kept.error().message(), (aside.shown / entry.name).string()));
        }
        continue;
      }
      // One that can't go is no removal to report: it is kept where the user finds it, named, and the command fails.
      const std::string reason = std::strerror(dropped.error);
      const fs::path origin = origin_of(entry).location();
      const std::string why = fmt::format("jov could not delete it: {}", reason);
      auto kept = keep(entry, why, why);
      if (kept) {
        warnings.push_back(kept_file_warning(origin, *kept, why));
        out.errors.push_back(fmt::format("failed to remove {}: {}; it is kept at {}", origin.string(), reason,
                                         kept->string()));
      } else {
        stuck = true;
        out.errors.push_back(fmt::format("failed to remove {}: {}; it is kept at {}", origin.string(), reason,
                                         (aside.shown / entry.name).string()));
      }
      continue;
    }
    // A user's own file that the change replaced goes to the kept place, never away.
    const fs::path origin = origin_of(entry).location();
    auto kept = keep(entry, kept_why_text(*entry.kept), kept_word(*entry.kept));
    if (kept) {
      warnings.push_back(kept_file_warning(origin, *kept, *entry.kept));
    } else {
      stuck = true;
      warnings.push_back(fmt::format("{}; it is kept at {}", kept.error().message(), (aside.shown / entry.name).string()));
    }
  }
  if (stuck) {
    // What could not reach the kept place stays in its aside directory, and the record that names it.
    forget();
    return out;
  }
  // Every entry is gone or kept: said first, so that a kill while the aside directories go ends it all the same.
  if (begun_) {
    record_.add("end");
    if (auto ended = record_.flush(); !ended) {
      JOV_LOG_WARN(kLogTarget, "{}", ended.error().message());
      forget();
      return out;
    }
  }
  bool gone = true;
  // The directory that marks the project, the first made, goes last: a run killed meanwhile is still found. What is
  // left in them is this run's own: the links of the files it kept copies of.
  for (auto each = dirs_.rbegin(); each != dirs_.rend(); ++each) {
    const auto& aside = *each;
    if (auto listed = list_open_dir(aside->fd.get(), aside->path))
      for (const ListedEntry& entry : *listed)
        if (jov_number(entry.name)) ::unlinkat(aside->fd.get(), entry.name.c_str(), 0);
    ::unlinkat(aside->fd.get(), secret_name(secret_).c_str(), 0);
    if (!remove_aside_dir(aside->parent.get(), aside->name)) {
      JOV_LOG_WARN(kLogTarget, "could not remove {}", aside->path.string());
      gone = false;
    }
  }
  // What went is no longer what jov installed there (a file this run wrote in its place keeps its entry).
  for (const Taken& entry : entries_) {
    const AnchoredDir& source = sources_[entry.source];
    forget_installed(source.anchor, relative_origin(source.dirs, entry.leaf));
  }
  entries_.clear();
  kept_.clear();
  planned_keeps_.clear();
  dirs_.clear();
  let_go_of_asides();
  std::vector<CoreError> errors = prune_empty_dirs(std::exchange(prune_, {}));
  for (const CoreError& error : errors) JOV_LOG_WARN(kLogTarget, "{}", error.message());
  // The record goes last: a kill before leaves it, and the next run finishes the drop.
  if (gone) record_.remove();
  return out;
}

void aside_detail::forget_installed(const fs::path& anchor, std::string_view relative, bool taken_back) {
  constexpr std::string_view kLocalRoot = ".tarnel/";
  if (!relative.starts_with(kLocalRoot)) return;
  InstalledHere::of(anchor).gone_below_tarnel(relative.substr(kLocalRoot.size()), taken_back);
}

}  // namespace jov::core

// The keeping roads of a log's replay: what can't go back where it stood, or what a run held whose change is not
// known to stand, goes where the user finds it (the kept place), named; and what a run had kept is told again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/undo/keep.hpp"
#include "core/undo/replay_impl.hpp"

namespace jov::core::aside_detail {

namespace fs = std::filesystem;

// Writes down in the record, before an entry moves to the kept place, where it goes (when the record can be
// written here).
BeforeKeep Replay::Impl::before_keep(const std::string& aside_id, const std::string& entry, std::string why) const {
  if (!note) return {};
  return [this, aside_id, entry, why = std::move(why)](const fs::path& below) -> Result<void> {
    return note(kept_at_line(aside_id, entry, below, why));
  };
}

// Where an entry that went to the kept place stood: the origin its line names, else its place in its aside
// directory.
fs::path Replay::Impl::origin_of(const Log::KeptAt& kept) const {
  for (const Log::Line& line : log.taken)
    if (line.aside == kept.aside && line.entry == kept.entry) return origin(line);
  for (const Log::Line& line : log.kept)
    if (line.aside == kept.aside && line.entry == kept.entry) return origin(line);
  if (const auto split = split_whole_entry(kept.entry))
    for (const Log::Whole& whole : log.wholes)
      if (whole.aside == kept.aside && whole.entry == split->first)
        if (const std::optional<fs::path> anchor = at.of(whole.anchor)) return *anchor / whole.relative / split->second;
  if (auto found = asides.find(kept.aside); found != asides.end()) return found->second.path / kept.entry;
  return fs::path(kept.below).filename();
}

std::string Replay::Impl::why_of(const Log::KeptAt& kept) {
  if (const std::optional<KeptWhy> why = kept_from_word(kept.why)) return std::string(kept_why_text(*why));
  return kept.why;
}

// Moves a held entry to the kept place, named: what stood at its origin before the stopped run, which can't go
// back there. False when it can't (it stays in its aside directory, named).
bool Replay::Impl::keep_entry(const Log::Line& line, const std::string& why) {
  constexpr std::string_view kWhy =
      "it stood there before a stopped jov run, and what stands there now is not what that run put there";
  const Located from = locate(line.aside, line.entry);
  auto kept = keep_user_file(from.dir, from.name, origin(line), kWhy,
                             before_keep(line.aside, line.entry, std::string(kWhy)));
  if (!kept) {
    warnings.push_back(fmt::format("{}; it is kept at {}", why, kept_at(line).string()));
    return false;
  }
  warnings.push_back(fmt::format("{}; what stood there before that run is kept at {}", why, kept->string()));
  ++returned.kept;
  return true;
}

// Everything left in a directory moved whole goes to the kept place, then the directory.
bool Replay::Impl::keep_whole(const Log::Whole& whole) {
  auto found = asides.find(whole.aside);
  if (found == asides.end()) return true;
  struct stat st {};
  if (::fstatat(found->second.fd.get(), whole.entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
    return true;
  const bool kept = keep_unnamed_entry(whole.aside, found->second.fd.get(), found->second.path, whole.entry,
                                       whole.entry);
  whole_left(whole);
  return kept;
}

// A document left as it stands: its text from before the stopped run goes to the kept place, named. False when
// it can't be kept.
bool Replay::Impl::keep_document(const Log::Document& doc, const fs::path& path, std::string_view why) {
  if (!doc.before) {
    warnings.push_back(fmt::format("left {} as it stands: {}", path.string(),
                                   why.empty() ? "it changed after a stopped jov run made it" : why));
    return true;
  }
  if (why.empty()) why = "it changed after a stopped jov run wrote it";
  auto kept = keep_text(path, *doc.before, "its text from before a stopped jov run, which was changed since");
  if (!kept) {
    warnings.push_back(fmt::format("left {} as it stands: {}, and its text from before that run could not be kept: {}",
                                   path.string(), why, plain(kept.error())));
    return false;
  }
  warnings.push_back(fmt::format("left {} as it stands: {}; its text from before that run is kept at {}",
                                 path.string(), why, kept->string()));
  return true;
}

// A held entry of a change that is not judged goes to the kept place, named by what stands at its origin now:
// nothing (the run had moved it out of the way), or what the run or someone since put there. False when it can't
// (it stays in its aside directory, named).
bool Replay::Impl::keep_unjudged(const Log::Line& line) {
  const fs::path from = origin(line);
  const bool stands = stands_at_origin(line);
  constexpr std::string_view kWhy = "a stopped jov run had set it aside, and whether its change stands is not known";
  const Located here = locate(line.aside, line.entry);
  auto kept = keep_user_file(here.dir, here.name, from, kWhy, before_keep(line.aside, line.entry, std::string(kWhy)));
  if (!kept) {
    warnings.push_back(fmt::format("{}; it is kept at {}", plain(kept.error()), kept_at(line).string()));
    return false;
  }
  if (stands)
    warnings.push_back(fmt::format("left {} as it stands: whether the change of a stopped jov run stands is not "
                                   "known; what stood there before that run is kept at {}",
                                   from.string(), kept->string()));
  else
    warnings.push_back(fmt::format("kept {} at {}: a stopped jov run had set it aside, and whether its change "
                                   "stands is not known",
                                   from.string(), kept->string()));
  return true;
}

// A document of a change that is not judged stays as it stands, its text from before the stopped run kept, named
// by what it holds: what the run wrote (`as_written`), or something else.
bool Replay::Impl::keep_unjudged_document(const Log::Document& doc, const fs::path& path, bool as_written) {
  std::string line;
  if (as_written)
    line = fmt::format("left {} as a stopped jov run {} it: whether that run's change stands is not known",
                       path.string(), doc.before ? "wrote" : "made");
  else if (doc.written == kUnknownBytes)
    line = fmt::format("left {} as it stands: whether the change of a stopped jov run stands is not known",
                       path.string());
  else
    line = fmt::format("left {} as it stands: it holds neither its text from before a stopped jov run nor what that "
                       "run writes there, and whether the run's change stands is not known",
                       path.string());
  if (!doc.before) {
    warnings.push_back(line);
    return true;
  }
  auto kept =
      keep_text(path, *doc.before, "its text from before a stopped jov run whose change is not known to stand");
  if (!kept) {
    warnings.push_back(
        fmt::format("{}; its text from before that run could not be kept: {}", line, plain(kept.error())));
    return false;
  }
  warnings.push_back(fmt::format("{}; its text from before that run is kept at {}", line, kept->string()));
  return true;
}

// The entries of the run's own aside directories that no line of a damaged record names: kept, never dropped.
bool Replay::Impl::keep_unnamed() {
  std::map<std::string, std::set<std::string>> named;
  for (const Log::Line& line : log.taken) named[line.aside].insert(line.entry);
  for (const Log::Line& line : log.kept) named[line.aside].insert(line.entry);
  for (const Log::Whole& whole : log.wholes) named[whole.aside].insert(whole.entry);
  bool all = true;
  for (const auto& [id, aside] : asides) {
    auto listed = list_open_dir(aside.fd.get(), aside.path);
    if (!listed) {
      warnings.push_back(plain(listed.error()));
      all = false;
      continue;
    }
    for (const ListedEntry& entry : *listed) {
      if (named[id].contains(entry.name) || entry.name == secret_name(log.secret)) continue;
      if (!keep_unnamed_entry(id, aside.fd.get(), aside.path, entry.name, entry.name)) all = false;
    }
  }
  return all;
}

// Keeps one entry of an aside directory that no line names (`noted` is its entry in the record): a file, or a
// directory the run moved whole, each of whose files is kept, and then the directory goes.
bool Replay::Impl::keep_unnamed_entry(const std::string& id, int dir, const fs::path& dir_path,
                                      const std::string& name, const std::string& noted) {
  constexpr std::string_view kWhy = "a stopped jov run had set it aside, and its record can't say where it stood";
  const fs::path here = dir_path / name;
  struct stat st {};
  if (noted == name && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    UniqueFd whole(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!whole) {
      warnings.push_back(fmt::format("failed to open {}: {}; it is kept there", here.string(), std::strerror(errno)));
      return false;
    }
    auto listed = list_open_dir(whole.get(), here);
    if (!listed) {
      warnings.push_back(fmt::format("{}; it is kept at {}", plain(listed.error()), here.string()));
      return false;
    }
    bool all = true;
    for (const ListedEntry& each : *listed)
      if (!keep_unnamed_entry(id, whole.get(), here, each.name, name + "/" + each.name)) all = false;
    return all && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
  }
  auto kept = keep_user_file(dir, name, here, kWhy, before_keep(id, noted, std::string(kWhy)));
  if (!kept) {
    warnings.push_back(fmt::format("{}; it is kept at {}", plain(kept.error()), here.string()));
    return false;
  }
  warnings.push_back(fmt::format("kept {} at {}: a stopped jov run had set it aside, and its record can't say "
                                 "where it stood",
                                 here.string(), kept->string()));
  return true;
}

bool Replay::keep_all() {
  const Log& log = impl_->log;
  bool kept = !foreign_;
  for (const Log::Line& line : log.taken)
    if (impl_->held(line) && !impl_->keep_unjudged(line)) kept = false;
  // What else a directory moved whole holds goes back where it stood; where the record is damaged, a line that named
  // one of its files may be what was lost, so it is all kept.
  for (const Log::Whole& whole : log.wholes)
    if (!foreign_ && !(log.damage.empty() ? impl_->settle_whole(whole) : impl_->keep_whole(whole))) kept = false;
  if (!foreign_ && !log.damage.empty() && !impl_->keep_unnamed()) kept = false;
  for (const Log::Document& doc : log.documents) {
    const std::optional<fs::path> anchor = impl_->at.of(doc.anchor);
    if (!anchor) continue;
    const fs::path path = impl_->document_path(doc, *anchor);
    auto now = read_file_if_exists(path);
    if (now && *now == doc.before) continue;
    const bool as_written = now && doc.written != kUnknownBytes && digest_or_none(*now) == doc.written;
    if (!impl_->keep_unjudged_document(doc, path, as_written)) kept = false;
  }
  // The directories the change emptied as it set an install aside go, as its drop takes them: what they held is
  // kept.
  if (kept) prune_dropped();
  return kept;
}

void Replay::tell_kept() {
  const Log& log = impl_->log;
  for (size_t i = 0; i < log.kept_at.size(); ++i) {
    const Log::KeptAt& each = log.kept_at[i];
    // Still held: the move never happened, or a copy across file systems was cut short. The entry itself is settled
    // as the record says; what the keep had made for it goes.
    if (impl_->kept_at_held[i]) {
      forget_unfinished_keep(each.below, true);
      continue;
    }
    const fs::path from = impl_->origin_of(each);
    const std::string why = Impl::why_of(each);
    auto kept = kept_file_at(each.below, from, why, true);
    if (!kept) {
      impl_->warnings.push_back(plain(kept.error()));
    } else if (*kept) {
      impl_->warnings.push_back(kept_file_warning(from, **kept, why));
    } else {
      forget_unfinished_keep(each.below, false);
    }
  }
}

std::vector<std::string> Replay::kept_files() const {
  std::vector<std::string> out;
  const Log& log = impl_->log;
  for (size_t i = 0; i < log.kept_at.size(); ++i) {
    const Log::KeptAt& each = log.kept_at[i];
    if (impl_->kept_at_held[i]) continue;
    const fs::path from = impl_->origin_of(each);
    const std::string why = Impl::why_of(each);
    if (auto kept = kept_file_at(each.below, from, why, false); kept && *kept)
      out.push_back(kept_file_warning(from, **kept, why));
  }
  return out;
}

}  // namespace jov::core::aside_detail

// The reading of a change's undo log: the take-back of a live run and the settling of a stopped run's record.
#include "core/base/set_aside.hpp"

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
#include "core/base/keep.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/process_lock.hpp"
#include "core/base/run_names.hpp"
#include "core/base/set_aside_internal.hpp"

namespace jov::core {

namespace fs = std::filesystem;
using namespace aside_detail;

namespace aside_detail {

namespace {

bool is_anchor(const std::string& code) { return code == "P" || code == "H" || (!code.empty() && code.front() == '/'); }

bool is_digest(const std::string& text) {
  return text == "none" || text == "any" ||
         (text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos);
}

}  // namespace

std::optional<Log> parse_log(const std::string& text) {
  Log out;
  bool head = false;
  bool project = false;
  size_t start = 0;
  std::map<std::string, size_t> taken_at;  // "<aside> <entry>" -> its line in out.taken
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line cut short by a kill: never acted on
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!head) {
      if (line != kRecordHead) return std::nullopt;
      head = true;
      continue;
    }
    std::vector<std::string_view> fields;
    for (size_t at = 0; at <= line.size();) {
      size_t space = line.find(' ', at);
      if (space == std::string_view::npos) space = line.size();
      fields.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    std::vector<std::string> f;
    for (size_t i = 1; i < fields.size(); ++i) {
      auto v = decode_record_field(fields[i]);
      if (!v) return std::nullopt;
      f.push_back(std::move(*v));
    }
    const std::string_view kind = fields[0];
    auto absolute = [](const std::string& p) { return !p.empty() && p.front() == '/'; };
    out.mark_pending = false;
    auto hex32 = [](const std::string& t) {
      return t.size() == 32 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    if (kind == "token" && f.size() == 2 && hex32(f[0]) && hex32(f[1])) {
      out.token = f[0];
      out.secret = f[1];
    } else if (kind == "project" && f.size() == 1 && absolute(f[0])) {
      out.project = f[0];
      project = true;
    } else if (kind == "host" && f.size() == 1) {
      out.host = f[0];
    } else if (kind == "judge" && f.size() == 2 && !f[0].empty()) {
      out.lockfile = f[0];
      out.key = f[1];
    } else if (kind == "change" && f.size() == 1) {
      out.command = f[0];
    } else if (kind == "before" && f.size() == 2) {
      out.before_key = f[0];
      out.before_text = f[1];
    } else if (kind == "after" && f.size() == 2) {
      out.after.emplace(f[0], f[1]);
    } else if (kind == "claims" && f.empty()) {
      out.claims = true;
    } else if (kind == "claims-done" && f.empty()) {
      out.claims_done = true;
    } else if (kind == "host-done" && f.empty()) {
      out.host_done = true;
    } else if (kind == "undo" && f.empty()) {
      out.undo = true;
    } else if (kind == "end" && f.empty()) {
      out.ended = true;
    } else if (kind == "aside" && f.size() == 3 && jov_number(f[0]) && is_anchor(f[1]) &&
               is_confined_relative_path(f[2]) && !out.token.empty() &&
               fs::path(f[2]).filename() == aside_name(out.token, *jov_number(f[0]))) {
      out.asides[f[0]] = Log::Aside{f[1], f[2]};
      out.mark_pending = f[0] == "0" && f[1] == "P";
    } else if (kind == "take" && (f.size() == 5 || (f.size() == 6 && kept_from_word(f[5]))) && jov_number(f[1]) &&
               is_anchor(f[2]) && is_confined_relative_path(f[3]) && out.asides.contains(f[0]) && is_digest(f[4])) {
      taken_at[f[0] + " " + f[1]] = out.taken.size();
      out.taken.push_back(
          Log::Line{f[0], f[1], f[2], f[3], f[4], f.size() == 6 ? kept_from_word(f[5]) : std::nullopt});
    } else if (kind == "whose" && f.size() == 3 && kept_from_word(f[2]) && taken_at.contains(f[0] + " " + f[1])) {
      out.taken[taken_at[f[0] + " " + f[1]]].kept = kept_from_word(f[2]);
    } else if (kind == "keep" && f.size() == 4 && jov_number(f[1]) && is_anchor(f[2]) &&
               is_confined_relative_path(f[3]) && out.asides.contains(f[0])) {
      out.kept.push_back(Log::Line{f[0], f[1], f[2], f[3], "none", std::nullopt});
    } else if (kind == "new" && f.size() == 3 && is_anchor(f[0]) && is_confined_relative_path(f[1]) &&
               is_digest(f[2])) {
      out.created.push_back(Log::Place{f[0], f[1], f[2]});
    } else if ((kind == "prune" || kind == "made") && f.size() == 2 && is_anchor(f[0]) &&
               is_confined_relative_path(f[1])) {
      (kind == "prune" ? out.prune : out.made).push_back(Log::Place{f[0], f[1], ""});
    } else if (kind == "doc" && f.size() == 6 && is_anchor(f[0]) && is_confined_relative_path(f[1]) &&
               (f[2] == "0" || f[2] == "1") && (f[4] == "0" || f[4] == "1") && is_digest(f[5])) {
      Log::Document doc{f[0], f[1], std::nullopt, f[4] == "1", f[5]};
      if (f[2] == "1") doc.before = f[3];
      out.documents.push_back(std::move(doc));
    } else if (kind == "uninstall" && f.size() == 2) {
      out.uninstalls.emplace_back(f[0], f[1]);
    } else if (kind == "host-installs" && f.size() == 1) {
      out.host_installed.push_back(f[0]);
    } else if (kind == "finish" && !f.empty()) {
      out.finish = std::move(f);
    } else {
      return std::nullopt;
    }
  }
  if (!head || !project || out.token.empty() || out.lockfile.empty()) return std::nullopt;
  return out;
}

namespace {

// An error's text without the "io: " its report begins with.
std::string plain(const CoreError& error) {
  std::string text = error.message();
  if (text.starts_with("io: ")) text.erase(0, 4);
  return text;
}

std::string digest_of_file(int dir, const std::string& leaf) {
  UniqueFd fd(::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "other";
  FileHasher hasher;
  auto hashed = hasher.hash_fd(fd.get(), leaf);
  if (!hashed) return "other";
  return hashed->digest.hex();
}

// What stands at a place now: nothing, a regular file and its digest, or something else.
struct Standing {
  bool nothing = false;
  std::string digest;  // of a regular file; "other" for anything else
};

Standing standing_at(int dir, const std::string& leaf) {
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Standing{errno == ENOENT, "other"};
  return Standing{false, S_ISREG(st.st_mode) ? digest_of_file(dir, leaf) : "other"};
}

// Opens the directory of `relative` below the anchor without following links, none when it is not there.
Result<std::optional<UniqueFd>> open_parent_of(const fs::path& anchor, const std::string& relative, MissingDir missing) {
  JOV_TRY(std::optional<UniqueFd> root, open_anchor_dir(anchor, MissingDir::Absent));
  if (!root) return std::optional<UniqueFd>();
  const fs::path target = anchor / relative;
  return open_dirs_nofollow(root->get(), anchor, directory_pieces(relative), missing, "restore", target);
}

}  // namespace

struct Replay::Impl {
  const Log& log;
  Anchors at;
  std::vector<std::string>& warnings;
  struct OpenAside {
    UniqueFd parent;
    UniqueFd fd;
    std::string name;
    fs::path path;
  };
  std::map<std::string, OpenAside> asides;
  std::set<std::string> gone;  // aside directories not there
  std::vector<fs::path> held_by_lock;

  Impl(const Log& l, Anchors a, std::vector<std::string>& w) : log(l), at(std::move(a)), warnings(w) {}

  const OpenAside* aside_of(const Log::Line& line) const {
    auto found = asides.find(line.aside);
    return found == asides.end() ? nullptr : &found->second;
  }
  bool held(const Log::Line& line) const {
    const OpenAside* aside = aside_of(line);
    struct stat st {};
    return aside != nullptr && ::fstatat(aside->fd.get(), line.entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
  }
  fs::path origin(const Log::Line& line) const {
    const std::optional<fs::path> anchor = at.of(line.anchor);
    return anchor ? *anchor / line.relative : fs::path(line.relative);
  }
  fs::path kept_at(const Log::Line& line) const { return aside_of(line)->path / line.entry; }

  // Renames the entry to its origin in its open directory: 0, or the error number.
  int move_back(const Log::Line& line, int parent) {
    const std::string leaf = fs::path(line.relative).filename().string();
    return ::renameat(aside_of(line)->fd.get(), line.entry.c_str(), parent, leaf.c_str()) == 0 ? 0 : errno;
  }

  // Moves a held entry to the kept place, named: what stood at its origin before the stopped run, which can't go
  // back there. False when it can't (it stays in its aside directory, named).
  bool keep_entry(const Log::Line& line, const std::string& why) {
    auto kept = keep_user_file(aside_of(line)->fd.get(), line.entry, origin(line));
    if (!kept) {
      warnings.push_back(fmt::format("{}; it is kept at {}", why, kept_at(line).string()));
      return false;
    }
    warnings.push_back(fmt::format("{}; what stood there before that run is kept at {}", why, kept->string()));
    return true;
  }

  // Puts one entry back: only over what the change put at its origin, or where nothing stands.
  bool put_back(const Log::Line& line) {
    const std::optional<fs::path> anchor = at.of(line.anchor);
    // A failure leaves the entry where it is, for the next run to try again.
    auto failed = [&](const std::string& why) {
      warnings.push_back(fmt::format("{}; it is kept at {}", why, kept_at(line).string()));
      return false;
    };
    if (!anchor) return failed(fmt::format("failed to put back {}: its directory is not known here", line.relative));
    auto parent = open_parent_of(*anchor, line.relative, MissingDir::Create);
    if (!parent) return failed(plain(parent.error()));
    if (!*parent) return failed(fmt::format("failed to put back {}: {} is gone", origin(line).string(), anchor->string()));
    const std::string leaf = fs::path(line.relative).filename().string();
    const Standing now = standing_at((*parent)->get(), leaf);
    // Something else stands there now, put there since: it stays, and the entry goes where the user finds it.
    if (!now.nothing && line.put != "any" && now.digest != line.put)
      return keep_entry(line, fmt::format("left {} as it stands: it is not what the stopped jov run put there",
                                          origin(line).string()));
    if (const int e = move_back(line, (*parent)->get()); e != 0)
      return failed(fmt::format("failed to put back {}: {}", origin(line).string(), std::strerror(e)));
    JOV_LOG_INFO(kLogTarget, "put back {}", origin(line).string());
    return true;
  }

  // A file the change created where nothing stood: it goes when it holds what the change put there.
  void remove_created(const Log::Place& place) {
    const std::optional<fs::path> anchor = at.of(place.anchor);
    if (!anchor) return;
    auto parent = open_parent_of(*anchor, place.relative, MissingDir::Absent);
    if (!parent || !*parent) return;
    const std::string leaf = fs::path(place.relative).filename().string();
    const Standing now = standing_at((*parent)->get(), leaf);
    if (now.nothing) return;
    if (place.digest != "any" && now.digest != place.digest) {
      warnings.push_back(fmt::format("left {}: it changed after a stopped jov run wrote it",
                                     (*anchor / place.relative).string()));
      return;
    }
    if (::unlinkat((*parent)->get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
      warnings.push_back(fmt::format("failed to remove {}: {}", (*anchor / place.relative).string(), std::strerror(errno)));
  }

  // A document left as it stands: its text from before the stopped run goes to the kept place, named. False when
  // it can't be kept.
  bool keep_document(const Log::Document& doc, const fs::path& path) {
    if (!doc.before) {
      warnings.push_back(fmt::format("left {} as it stands: it changed after a stopped jov run made it",
                                     path.string()));
      return true;
    }
    auto kept = keep_text(path.filename().string(), *doc.before);
    if (!kept) {
      warnings.push_back(fmt::format("left {} as it stands: it changed after a stopped jov run wrote it, and its text "
                                     "from before that run could not be kept: {}",
                                     path.string(), plain(kept.error())));
      return false;
    }
    warnings.push_back(fmt::format(
        "left {} as it stands: it changed after a stopped jov run wrote it; its text from before that run is kept at {}",
        path.string(), kept->string()));
    return true;
  }

  fs::path document_path(const Log::Document& doc, const fs::path& anchor) const {
    fs::path path = anchor / doc.relative;
    if (doc.anchor == "P")
      if (auto destination = project_document_destination(anchor, doc.relative)) path = *destination;
    return path;
  }

  // A document written back as it stood, unless what stands now is neither that nor what the change wrote.
  bool restore_document(const Log::Document& doc) {
    const std::optional<fs::path> anchor = at.of(doc.anchor);
    if (!anchor) return true;
    const fs::path path = document_path(doc, *anchor);
    auto now = read_file_if_exists(path);
    if (!now) {
      warnings.push_back(fmt::format("failed to put back {}: {}", path.string(), plain(now.error())));
      return false;
    }
    if (*now == doc.before) return true;
    if (doc.written != "any" && digest_or_none(*now) != doc.written) return keep_document(doc, path);
    if (auto put = put_back_file(path, doc.before); !put) {
      warnings.push_back(plain(put.error()));
      return false;
    }
    if (!doc.before && !doc.dir_stood) ::rmdir(path.parent_path().c_str());
    return true;
  }

  std::vector<AnchoredDir> dirs_of(const std::vector<Log::Place>& places) const {
    std::vector<AnchoredDir> out;
    for (const Log::Place& place : places)
      if (const std::optional<fs::path> anchor = at.of(place.anchor))
        out.push_back(AnchoredDir{*anchor, all_pieces(place.relative)});
    return out;
  }
};

Replay::Replay(const Log& log, Anchors anchors, std::vector<std::string>& warnings)
    : impl_(std::make_unique<Impl>(log, std::move(anchors), warnings)) {
  // Each aside directory only as the run's own: its name holds the run's token, and it is a plain directory of
  // this user's, closed to others.
  for (const auto& [id, aside] : log.asides) {
    const std::optional<fs::path> anchor = impl_->at.of(aside.anchor);
    const fs::path shown = anchor ? *anchor / aside.relative : fs::path(aside.relative);
    auto parent = anchor ? open_parent_of(*anchor, aside.relative, MissingDir::Absent)
                         : Result<std::optional<UniqueFd>>(std::optional<UniqueFd>());
    if (parent && !*parent) {
      impl_->gone.insert(id);
      continue;
    }
    Impl::OpenAside open;
    open.name = fs::path(aside.relative).filename().string();
    open.path = shown;
    if (parent) {
      open.parent = std::move(**parent);
      open.fd = UniqueFd(::openat(open.parent.get(), open.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!open.fd && parent && errno == ENOENT) {
      impl_->gone.insert(id);
      continue;
    }
    struct stat st {};
    bool own = open.fd && ::fstat(open.fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
               (st.st_mode & 077) == 0;
    // It holds the record's secret, or nothing at all (a run stopped as it made it).
    struct stat secret {};
    if (own && (::fstatat(open.fd.get(), secret_name(log.secret).c_str(), &secret, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(secret.st_mode))) {
      auto listed = list_open_dir(open.fd.get(), shown);
      own = listed && listed->empty();
    }
    if (!own) {
      warnings.push_back(fmt::format(
          "left {} alone: it is not the directory a stopped jov run set files aside in (the run's record is kept)",
          shown.string()));
      foreign_ = true;
      continue;
    }
    impl_->asides.emplace(id, std::move(open));
  }
}

Replay::~Replay() = default;

bool Replay::holds_any() const {
  return std::ranges::any_of(impl_->log.taken, [&](const Log::Line& line) { return impl_->held(line); });
}

bool Replay::undo() {
  const Log& log = impl_->log;
  bool back = !foreign_;
  for (auto line = log.taken.rbegin(); line != log.taken.rend(); ++line)
    if (impl_->held(*line) && !impl_->put_back(*line)) back = false;
  for (const Log::Line& line : log.kept)
    if (impl_->held(line)) ::unlinkat(impl_->aside_of(line)->fd.get(), line.entry.c_str(), 0);
  for (auto place = log.created.rbegin(); place != log.created.rend(); ++place) impl_->remove_created(*place);
  for (const Log::Document& doc : log.documents)
    if (!impl_->restore_document(doc)) back = false;
  for (const CoreError& error : remove_empty_dirs(impl_->dirs_of(log.made)))
    JOV_LOG_WARN(kLogTarget, "{}", error.message());
  // The host directory the change made holds this run's lock file while it settles: it goes once the lock does.
  for (const AnchoredDir& made : impl_->dirs_of(log.made)) {
    const fs::path path = made.path();
    if (impl_->at.host.empty() || absolute_or_same(path) != absolute_or_same(impl_->at.host)) continue;
    std::error_code ec;
    auto entries = fs::directory_iterator(path, ec);
    if (ec) continue;
    bool only_lock = false;
    size_t count = 0;
    for (const auto& entry : entries) {
      ++count;
      only_lock = entry.path().filename() == kHostLockFile;
    }
    if (count == 1 && only_lock) impl_->held_by_lock.push_back(path);
  }
  return back;
}

const std::vector<fs::path>& Replay::held_by_lock() const { return impl_->held_by_lock; }

bool Replay::keep_all() {
  const Log& log = impl_->log;
  bool kept = !foreign_;
  for (const Log::Line& line : log.taken)
    if (impl_->held(line) &&
        !impl_->keep_entry(line, fmt::format("left {} as it stands: whether the change of a stopped jov run stands is "
                                             "not known",
                                             impl_->origin(line).string())))
      kept = false;
  for (const Log::Document& doc : log.documents) {
    const std::optional<fs::path> anchor = impl_->at.of(doc.anchor);
    if (!anchor) continue;
    const fs::path path = impl_->document_path(doc, *anchor);
    auto now = read_file_if_exists(path);
    if (now && *now == doc.before) continue;
    if (!impl_->keep_document(doc, path)) kept = false;
  }
  return kept;
}

bool Replay::finish(const SettleHooks& hooks) {
  const Log& log = impl_->log;
  auto failed = [&](const CoreError& error) {
    impl_->warnings.push_back(fmt::format("could not finish what a stopped jov run changed: {}", error.message()));
    return false;
  };
  // The change's last steps, as the run would have taken them: the claims, then the host's uninstall, the bundle's
  // files kept meanwhile.
  if (log.claims && hooks.finish_claims)
    if (auto done = hooks.finish_claims(impl_->at.project, log.key); !done) return failed(done.error());
  if (!log.uninstalls.empty() && !log.host_done) {
    if (!hooks.host_uninstall) return false;
    for (const Log::Line& line : log.kept) {
      const Impl::OpenAside* aside = impl_->aside_of(line);
      if (aside == nullptr || impl_->held(line)) continue;
      const std::optional<fs::path> anchor = impl_->at.of(line.anchor);
      if (!anchor) continue;
      auto parent = open_parent_of(*anchor, line.relative, MissingDir::Absent);
      if (!parent || !*parent) continue;
      const std::string leaf = fs::path(line.relative).filename().string();
      ::linkat((*parent)->get(), leaf.c_str(), aside->fd.get(), line.entry.c_str(), 0);
    }
    for (const auto& [name, reference] : log.uninstalls)
      if (auto done = hooks.host_uninstall(name, reference); !done) return failed(done.error());
  }
  // What the host took of the kept files comes back.
  for (const Log::Line& line : log.kept) {
    if (!impl_->held(line)) continue;
    const std::optional<fs::path> anchor = impl_->at.of(line.anchor);
    auto parent = anchor ? open_parent_of(*anchor, line.relative, MissingDir::Create)
                         : Result<std::optional<UniqueFd>>(std::optional<UniqueFd>());
    const std::string leaf = fs::path(line.relative).filename().string();
    struct stat st {};
    if (parent && *parent && ::fstatat((*parent)->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT && impl_->move_back(line, (*parent)->get()) == 0)
      continue;
    ::unlinkat(impl_->aside_of(line)->fd.get(), line.entry.c_str(), 0);
  }
  bool done = true;
  for (const Log::Line& line : log.taken) {
    if (!impl_->held(line)) continue;
    const int aside = impl_->aside_of(line)->fd.get();
    if (!line.kept) {
      ::unlinkat(aside, line.entry.c_str(), 0);
      continue;
    }
    // A file that is not jov's, which the change replaced: to the kept place, never away.
    if (auto kept = keep_user_file(aside, line.entry, impl_->origin(line))) {
      impl_->warnings.push_back(kept_file_warning(impl_->origin(line), *kept, *line.kept));
    } else {
      impl_->warnings.push_back(fmt::format("{}; it is kept at {}", plain(kept.error()), impl_->kept_at(line).string()));
      done = false;
    }
  }
  if (!done) return false;
  prune_dropped();
  return true;
}

void Replay::prune_dropped() {
  for (const CoreError& error : remove_empty_dirs(impl_->dirs_of(impl_->log.prune)))
    JOV_LOG_WARN(kLogTarget, "{}", error.message());
}

bool Replay::clear_asides() {
  if (foreign_) return false;
  std::map<std::string, std::set<std::string>> named;
  for (const Log::Line& line : impl_->log.taken) named[line.aside].insert(line.entry);
  for (const Log::Line& line : impl_->log.kept) named[line.aside].insert(line.entry);
  bool cleared = true;
  // The directory that marks the project ("0") goes last: a run killed meanwhile is still found.
  std::vector<std::pair<const std::string, Impl::OpenAside>*> order;
  for (auto& each : impl_->asides) order.push_back(&each);
  std::stable_partition(order.begin(), order.end(), [](const auto* each) { return each->first != "0"; });
  for (auto* each : order) {
    const std::string& id = each->first;
    Impl::OpenAside& aside = each->second;
    auto listed = list_open_dir(aside.fd.get(), aside.path);
    if (!listed) {
      cleared = false;
      continue;
    }
    bool unnamed = false;
    for (const ListedEntry& entry : *listed) {
      if (named[id].contains(entry.name) || entry.name == secret_name(impl_->log.secret)) continue;
      unnamed = true;
      impl_->warnings.push_back(
          fmt::format("kept {}: no record of a stopped jov run names it", (aside.path / entry.name).string()));
    }
    if (unnamed) {
      cleared = false;
      continue;
    }
    for (const std::string& entry : named[id]) ::unlinkat(aside.fd.get(), entry.c_str(), 0);
    ::unlinkat(aside.fd.get(), secret_name(impl_->log.secret).c_str(), 0);
    if (!remove_aside_dir(aside.parent.get(), aside.name)) cleared = false;
  }
  return cleared;
}

std::vector<std::pair<fs::path, fs::path>> Replay::waiting() const {
  std::vector<std::pair<fs::path, fs::path>> out;
  for (const Log::Line& line : impl_->log.taken)
    if (impl_->held(line)) out.emplace_back(impl_->origin(line), impl_->kept_at(line));
  return out;
}

}  // namespace aside_detail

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

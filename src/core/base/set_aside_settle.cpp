// The settling of what a stopped run set aside, as its record in the state directory says.
#include "core/base/set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/process_lock.hpp"
#include "core/base/run_names.hpp"
#include "core/base/set_aside_internal.hpp"

namespace jov::core {

namespace fs = std::filesystem;
using namespace aside_detail;

namespace {

struct Parsed {
  fs::path project;
  fs::path lockfile;
  std::string key;
  std::string before_key, before_text;
  std::optional<std::pair<std::string, std::string>> after;
  bool claims = false;
  bool undo = false;
  struct Aside {
    fs::path path;
    uint64_t dev = 0;
    uint64_t ino = 0;
  };
  std::map<std::string, Aside> asides;
  std::vector<fs::path> making;  // aside directories about to be made
  struct Line {
    std::string aside;
    std::string entry;
    fs::path anchor;
    std::string relative;
  };
  std::vector<Line> taken;
  std::vector<Line> kept;
  std::vector<std::pair<std::string, std::string>> uninstalls;
  std::vector<fs::path> uninstall_hosts;
  std::vector<AnchoredDir> prune;
  std::vector<AnchoredDir> made;
};

std::optional<Parsed> parse_record(const std::string& text) {
  Parsed out;
  bool head = false;
  size_t start = 0;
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
    if (kind == "project" && f.size() == 1) {
      out.project = f[0];
    } else if (kind == "judge" && f.size() == 2 && absolute(f[0])) {
      out.lockfile = f[0];
      out.key = f[1];
    } else if (kind == "before" && f.size() == 2) {
      out.before_key = f[0];
      out.before_text = f[1];
    } else if (kind == "after" && f.size() == 2) {
      out.after.emplace(f[0], f[1]);
    } else if (kind == "making" && f.size() == 1 && absolute(f[0]) &&
               fs::path(f[0]).filename().string().starts_with(kAsidePrefix)) {
      out.making.push_back(f[0]);
    } else if (kind == "claims" && f.empty()) {
      out.claims = true;
    } else if (kind == "undo" && f.empty()) {
      out.undo = true;
    } else if (kind == "aside" && f.size() == 4 && jov_number(f[0]) && absolute(f[1]) && jov_number(f[2]) &&
               jov_number(f[3]) && fs::path(f[1]).filename().string().starts_with(kAsidePrefix)) {
      out.asides[f[0]] = Parsed::Aside{f[1], *jov_number(f[2]), *jov_number(f[3])};
    } else if ((kind == "take" || kind == "keep") && f.size() == 4 && jov_number(f[1]) && absolute(f[2]) &&
               is_confined_relative_path(f[3]) && out.asides.contains(f[0])) {
      (kind == "take" ? out.taken : out.kept).push_back(Parsed::Line{f[0], f[1], f[2], f[3]});
    } else if (kind == "uninstall" && f.size() == 3 && absolute(f[0])) {
      out.uninstall_hosts.push_back(f[0]);
      out.uninstalls.emplace_back(f[1], f[2]);
    } else if ((kind == "prune" || kind == "made") && f.size() == 2 && absolute(f[0]) &&
               is_confined_relative_path(f[1])) {
      (kind == "prune" ? out.prune : out.made).push_back(AnchoredDir{f[0], all_pieces(f[1])});
    } else {
      return std::nullopt;
    }
  }
  if (!head || out.lockfile.empty() || out.project.empty()) return std::nullopt;
  return out;
}

// An aside directory a record names, opened when it is the very directory the run made.
struct OpenAside {
  UniqueFd parent;
  UniqueFd fd;
  std::string name;
  fs::path path;
  bool gone = false;  // nothing stands at its path
};

std::optional<OpenAside> open_aside(const Parsed::Aside& aside) {
  OpenAside out;
  out.path = aside.path;
  out.name = aside.path.filename().string();
  out.parent = UniqueFd(::open(aside.path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.parent) {
    out.gone = errno == ENOENT;
    return out.gone ? std::optional<OpenAside>(std::move(out)) : std::nullopt;
  }
  out.fd = UniqueFd(::openat(out.parent.get(), out.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.fd) {
    out.gone = errno == ENOENT;
    return out.gone ? std::optional<OpenAside>(std::move(out)) : std::nullopt;
  }
  struct stat st {};
  if (::fstat(out.fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != aside.dev ||
      static_cast<uint64_t>(st.st_ino) != aside.ino)
    return std::nullopt;
  return out;
}

bool holds_entry(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

enum class Outcome { DidNotHappen, Stands, Unknown };

Outcome outcome_of(const Parsed& record, const SettleHooks& hooks) {
  const bool by_key = !record.key.empty() && record.after && record.after->first != record.before_key;
  if (by_key) {
    if (!hooks.judge) return Outcome::Unknown;
    const std::optional<std::string> now = hooks.judge(record.lockfile, record.key);
    if (!now) return Outcome::Unknown;
    if (*now == record.after->first) return Outcome::Stands;
    if (*now == record.before_key) return Outcome::DidNotHappen;
    return Outcome::Unknown;
  }
  auto text = read_file_if_exists(record.lockfile);
  if (!text) return Outcome::Unknown;
  const std::string now = digest_or_none(*text);
  if (record.after && now == record.after->second) return Outcome::Stands;
  if (now == record.before_text) return Outcome::DidNotHappen;
  // Judged by its asset before the change was written down: the asset's records as they were say it did not
  // happen, whatever else changed in the text.
  if (!record.key.empty() && !record.after && hooks.judge) {
    const std::optional<std::string> asset = hooks.judge(record.lockfile, record.key);
    if (asset && *asset == record.before_key) return Outcome::DidNotHappen;
  }
  return Outcome::Unknown;
}

// Puts an entry back at its origin. Errors name the place.
Result<void> put_entry_back(const OpenAside& aside, const Parsed::Line& line) {
  JOV_TRY(std::optional<UniqueFd> anchor, open_anchor_dir(line.anchor, MissingDir::Absent));
  if (!anchor)
    return fail(io_error(fmt::format("failed to put back {}: {} is gone", (line.anchor / line.relative).string(),
                                     line.anchor.string())));
  return rename_below(aside.fd.get(), line.entry, anchor->get(), line.anchor, line.relative);
}

// The entries of an aside directory that no line of its record names: kept, and named.
bool holds_unnamed(const OpenAside& aside, const std::set<std::string>& named, std::vector<std::string>& warnings) {
  if (!aside.fd) return false;
  auto listed = list_open_dir(aside.fd.get(), aside.path);
  if (!listed) return true;
  bool any = false;
  for (const ListedEntry& entry : *listed) {
    if (named.contains(entry.name)) continue;
    any = true;
    warnings.push_back(fmt::format("kept {}: no record of a stopped jov run names it", (aside.path / entry.name).string()));
  }
  return any;
}

// Settles one stopped run's record. Gives whether it is settled (and gone).
bool settle_record(StoppedRecord& stopped, const Parsed& record, const SettleHooks& hooks,
                   std::vector<std::string>& warnings) {
  // The aside directories, each only as the very directory the run made.
  std::map<std::string, OpenAside> asides;
  bool foreign = false;
  for (const auto& [id, aside] : record.asides) {
    std::optional<OpenAside> opened = open_aside(aside);
    if (!opened) {
      warnings.push_back(fmt::format(
          "left {} alone: it is not the directory a stopped jov run set files aside in", aside.path.string()));
      foreign = true;
      continue;
    }
    asides.emplace(id, std::move(*opened));
  }
  auto aside_of = [&](const Parsed::Line& line) -> const OpenAside* {
    auto found = asides.find(line.aside);
    return found == asides.end() || !found->second.fd ? nullptr : &found->second;
  };
  auto held = [&](const Parsed::Line& line) {
    const OpenAside* aside = aside_of(line);
    return aside != nullptr && holds_entry(aside->fd.get(), line.entry);
  };

  Outcome outcome = outcome_of(record, hooks);
  const bool holds_any = std::ranges::any_of(record.taken, held);
  // A take-back that began: the change is not to stand, and nothing of it is dropped.
  if (record.undo && outcome == Outcome::Stands) outcome = Outcome::Unknown;
  // Nothing of the user's waits and no step is left: nothing to lose either way.
  if (outcome == Outcome::Unknown && !holds_any && (record.undo || (!record.claims && record.uninstalls.empty())))
    outcome = Outcome::DidNotHappen;

  bool settled = !foreign;
  const bool this_run_stands = outcome == Outcome::Stands;
  if (outcome == Outcome::Stands) {
    // The change's last steps, as the run would have taken them: the claims, then the host's uninstall.
    if (record.claims && hooks.finish_claims) {
      if (auto done = hooks.finish_claims(record.project, record.key); !done) {
        warnings.push_back(fmt::format("could not finish what a stopped jov run changed: {}", done.error().message()));
        return false;
      }
    }
    for (const auto& [name, reference] : record.uninstalls) {
      if (!hooks.host_uninstall) return false;
      if (auto done = hooks.host_uninstall(name, reference); !done) {
        warnings.push_back(fmt::format("could not finish what a stopped jov run changed: {}", done.error().message()));
        return false;
      }
    }
    for (const Parsed::Line& line : record.kept) {
      if (!held(line)) continue;
      const OpenAside& aside = *aside_of(line);
      const fs::path origin = line.anchor / line.relative;
      struct stat st {};
      if (::lstat(origin.c_str(), &st) != 0 && errno == ENOENT && put_entry_back(aside, line)) continue;
      ::unlinkat(aside.fd.get(), line.entry.c_str(), 0);
    }
    for (const Parsed::Line& line : record.taken)
      if (held(line)) ::unlinkat(aside_of(line)->fd.get(), line.entry.c_str(), 0);
  } else if (outcome == Outcome::DidNotHappen) {
    for (auto line = record.taken.rbegin(); line != record.taken.rend(); ++line) {
      if (!held(*line)) continue;
      const fs::path at = aside_of(*line)->path / line->entry;
      if (auto put = put_entry_back(*aside_of(*line), *line); !put) {
        warnings.push_back(fmt::format("{}; it is kept at {}", put.error().message(), at.string()));
        settled = false;
        continue;
      }
      JOV_LOG_INFO(kLogTarget, "put back {}, which a stopped jov run had set aside", (line->anchor / line->relative).string());
    }
    for (const Parsed::Line& line : record.kept)
      if (held(line)) ::unlinkat(aside_of(line)->fd.get(), line.entry.c_str(), 0);
  } else {
    if (!holds_any)
      warnings.push_back(fmt::format(
          "a stopped jov run left steps unfinished (the claims or the host's uninstall of a plug-in), and whether "
          "its change stands is not known: {} has changed since; the record is kept at {}",
          record.lockfile.string(), stopped.path.string()));
    for (const Parsed::Line& line : record.taken) {
      if (!held(line)) continue;
      warnings.push_back(fmt::format(
          "kept {}, which a stopped jov run set aside from {}: {}; it stays there, named by each changing command, "
          "until it is moved",
          (aside_of(line)->path / line.entry).string(), (line.anchor / line.relative).string(),
          record.undo ? "that run could not finish taking back its change"
                      : fmt::format("{} has changed since, so whether the change stands is not known",
                                    record.lockfile.string())));
    }
    return false;
  }
  if (!settled) return false;

  // Nothing of the record's is left but its empty aside directories and what to prune.
  std::map<std::string, std::set<std::string>> named;
  for (const Parsed::Line& line : record.taken) named[line.aside].insert(line.entry);
  for (const Parsed::Line& line : record.kept) named[line.aside].insert(line.entry);
  for (auto& [id, aside] : asides) {
    if (!aside.fd) continue;
    if (holds_unnamed(aside, named[id], warnings)) {
      settled = false;
      continue;
    }
    for (const std::string& entry : named[id]) ::unlinkat(aside.fd.get(), entry.c_str(), 0);
    if (!remove_aside_dir(aside.parent.get(), aside.name)) settled = false;
  }
  if (!settled) return false;
  // An aside directory the run was making when it stopped, empty: only its own, as its mode and owner show.
  for (const fs::path& path : record.making) {
    if (std::ranges::any_of(record.asides, [&](const auto& named) { return named.second.path == path; })) continue;
    UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    const std::string name = path.filename().string();
    if (parent && ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        (st.st_mode & 07777) == 0700 && st.st_uid == ::geteuid())
      ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
  }
  for (const CoreError& error : remove_empty_dirs(this_run_stands ? record.prune : record.made))
    JOV_LOG_WARN(kLogTarget, "{}", error.message());
  stopped.remove();
  return true;
}

bool below_or_at(const fs::path& path, const fs::path& dir) {
  std::string p = path.lexically_normal().native();
  std::string d = dir.lexically_normal().native();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return p == d || (p.starts_with(d) && (d == "/" || p[d.size()] == '/'));
}

bool touches(const Parsed& record, const fs::path& dir) {
  for (const auto& [id, aside] : record.asides)
    if (below_or_at(aside.path, dir)) return true;
  for (const fs::path& host : record.uninstall_hosts)
    if (below_or_at(host, dir)) return true;
  auto any_line = [&](const std::vector<Parsed::Line>& lines) {
    return std::ranges::any_of(lines, [&](const Parsed::Line& line) { return below_or_at(line.anchor, dir); });
  };
  return any_line(record.taken) || any_line(record.kept);
}

// The stopped records that a run of `project` settles or names: its own, and those that touch the host directory.
struct Relevant {
  StoppedRecord stopped;
  Parsed record;
  bool own = false;
};

Result<std::vector<Relevant>> relevant_records(const fs::path& project, const fs::path& host_dir, bool tidy,
                                               std::vector<std::string>& warnings) {
  std::vector<Relevant> out;
  JOV_TRY(std::vector<StoppedRecord> stopped, stopped_records(tidy));
  const fs::path own = absolute_or_same(project);
  const fs::path host = absolute_or_same(host_dir);
  for (StoppedRecord& each : stopped) {
    std::optional<Parsed> record = parse_record(each.text);
    if (!record) {
      warnings.push_back(fmt::format("kept {}: a stopped jov run left it, and it can't be read", each.path.string()));
      continue;
    }
    const bool mine = absolute_or_same(record->project) == own;
    if (!mine && !touches(*record, host)) continue;
    out.push_back(Relevant{std::move(each), std::move(*record), mine});
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> settle_stopped_runs(const fs::path& project, const fs::path& host_dir,
                                                     const SettleHooks& hooks) {
  std::vector<std::string> warnings;
  JOV_TRY(std::vector<Relevant> records, relevant_records(project, host_dir, true, warnings));
  for (Relevant& each : records) {
    // Another project's run, whose outcome that project's jov.lock gives: only while no run of it can change it.
    ProcessLock other;
    if (!each.own) {
      auto locked = ProcessLock::try_acquire(each.record.project, kProjectLockFile);
      if (!locked || !*locked) continue;
      other = std::move(**locked);
    }
    settle_record(each.stopped, each.record, hooks, warnings);
  }
  return warnings;
}

Result<std::vector<std::string>> waiting_in_stopped_runs(const fs::path& project, const fs::path& host_dir) {
  std::vector<std::string> out;
  std::vector<std::string> warnings;
  JOV_TRY(std::vector<Relevant> records, relevant_records(project, host_dir, false, warnings));
  for (const Relevant& each : records) {
    for (const Parsed::Line& line : each.record.taken) {
      auto aside = each.record.asides.find(line.aside);
      if (aside == each.record.asides.end()) continue;
      std::optional<OpenAside> opened = open_aside(aside->second);
      if (!opened || !opened->fd || !holds_entry(opened->fd.get(), line.entry)) continue;
      out.push_back(fmt::format("{} (kept at {})", (line.anchor / line.relative).string(),
                                (aside->second.path / line.entry).string()));
    }
  }
  for (std::string& warning : warnings) out.push_back(std::move(warning));
  return out;
}

}  // namespace jov::core

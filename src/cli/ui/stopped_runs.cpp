/*
 * Turns what stopped runs left into terminal lines and `status --json` rows. summarize_waiting
 * groups each run's held files by the asset they belong to, and render_waiting, waiting_rows and
 * stopped_change_of all read that summary. Terminal text passes every record text through esc,
 * which escapes control characters. JSON rows pass it through as_json_text, which leaves escaping
 * to the JSON writer. settled_line gives the one line the settling prints per run, and the process
 * helpers tell the processes a stopped run left running.
 */
#include "cli/ui/stopped_runs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace jov::cli {

namespace fs = std::filesystem;

namespace {

// Starts the line of each file in a group small enough to be told file by file.
constexpr std::string_view kHeldPrefix = "waiting in a stopped jov run's set-aside: ";

// The pieces of `path` below `base`, when it lies below it.
std::optional<std::vector<std::string>> pieces_below(const fs::path& path, const fs::path& base) {
  // An empty base has no pieces to match, so no path counts as lying below it.
  if (base.empty()) return std::nullopt;
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    // A path that runs out, or differs in any piece of `base`, does not lie below it.
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  // What is left of `path` after the base's pieces: for `/p/.tarnel/skill/t/a.md` below `/p`, the
  // pieces are `.tarnel`, `skill`, `t`, `a.md`.
  std::vector<std::string> out;
  for (; p != path.end(); ++p)
    if (!p->empty()) out.push_back(p->string());
  return out;
}

// The asset a file at an install path belongs to: its directory (or the file itself) right below its kind's install
// directory, `.tarnel/<kind>/` in the project or `<kind>/` in the host directory.
fs::path asset_of(const fs::path& origin, const fs::path& project, const fs::path& host_dir) {
  // Needs `.tarnel`, a kind and a name: `.tarnel/skill/t/a.md` gives `<project>/.tarnel/skill/t`,
  // and `.tarnel/skill/t.md` gives the file itself.
  if (auto below = pieces_below(origin, project); below && below->size() >= 3 && (*below)[0] == ".tarnel")
    return project / (*below)[0] / (*below)[1] / (*below)[2];
  // Below the host directory, the kind and name come first: `skill/t/a.md` gives
  // `<host_dir>/skill/t`.
  if (auto below = pieces_below(origin, host_dir); below && below->size() >= 2)
    return host_dir / (*below)[0] / (*below)[1];
  // A file outside both places counts as its own directory's asset.
  return origin.parent_path();
}

// A group of at most this many files is told file by file; a bigger one in one line.
constexpr size_t kFewFiles = 3;

// The printable form of any text a record holds; each terminal line in this file uses it.
std::string esc(std::string_view text) { return core::escape_control_chars(core::lossy_utf8(text)); }

// A file told on its own, as "<origin> (kept at <where it is kept>)".
std::string held_text(const std::pair<std::string, std::string>& file) {
  return fmt::format("{} (kept at {})", esc(file.first), esc(file.second));
}

// The kind and the name a change's key gives ("skill/t"), when it gives both.
std::optional<std::pair<std::string, std::string>> asset_of_key(std::string_view key) {
  // The split is at the first slash, so "a/b/c" gives kind "a" and name "b/c". A key with no
  // slash, or with nothing before or after it, gives none.
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == key.size()) return std::nullopt;
  return std::pair<std::string, std::string>(std::string(key.substr(0, slash)), std::string(key.substr(slash + 1)));
}

// "a stopped add of skill `t`", or `unknown` when the record does not say which change of which asset it was;
// `shown` makes a text of the record's fit to print.
std::string a_stopped(const core::StoppedChange& change, std::string_view unknown,
                      std::string (*shown)(std::string_view) = esc) {
  const auto asset = asset_of_key(change.key);
  // Both the command and a key with a kind and name are needed to name the change; without either,
  // the caller's fallback text is used.
  if (change.command.empty() || !asset) return std::string(unknown);
  return fmt::format("a stopped {} of {} `{}`", shown(change.command), shown(asset->first), shown(asset->second));
}

// A text of a record's as a JSON string carries it: valid UTF-8, its control characters escaped by the JSON writer.
std::string as_json_text(std::string_view text) { return core::lossy_utf8(text); }

}  // namespace

// Each held file and each other line counts once, and a run with neither counts as one thing. A
// run with 4 held files and 2 other lines counts 6. Its kept lines are not counted.
size_t WaitingSummary::count() const {
  size_t n = 0;
  for (const HeldByRun& run : runs) {
    size_t of_run = run.other.size();
    for (const HeldFiles& asset : run.assets) of_run += asset.files.size();
    n += of_run == 0 ? 1 : of_run;
  }
  return n;
}

bool WaitingSummary::stops_changes() const {
  return std::any_of(runs.begin(), runs.end(), [](const HeldByRun& run) { return run.stops_changes; });
}

WaitingSummary summarize_waiting(const std::vector<core::WaitingRun>& runs, const fs::path& project,
                                 const fs::path& host_dir) {
  WaitingSummary out;
  for (const core::WaitingRun& each : runs) {
    // Copies the run's change, other lines, stop flag and kept lines, and starts with no asset
    // groups.
    HeldByRun run{each.change, {}, each.other, each.stops_changes, each.kept};
    for (const auto& [origin, kept] : each.held) {
      const std::string asset = asset_of(origin, project, host_dir).string();
      // A linear search keeps the groups in the order their assets are first met.
      auto files =
          std::find_if(run.assets.begin(), run.assets.end(), [&](const HeldFiles& h) { return h.asset == asset; });
      // The first file of an asset opens a new group at the end.
      if (files == run.assets.end()) files = run.assets.insert(run.assets.end(), HeldFiles{asset, {}, {}});
      // The aside directory is the kept file's parent, stored once per group however many files
      // wait in it.
      const std::string dir = kept.parent_path().string();
      if (std::find(files->aside_dirs.begin(), files->aside_dirs.end(), dir) == files->aside_dirs.end())
        files->aside_dirs.push_back(dir);
      files->files.emplace_back(origin.string(), kept.string());
    }
    out.runs.push_back(std::move(run));
  }
  return out;
}

std::string render_waiting(const WaitingSummary& summary, std::string_view mark, bool verbose,
                           std::string_view command) {
  std::string out;
  for (const HeldByRun& run : summary.runs) {
    // Set when any group of this run is told by its count, so the `--verbose` hint is added only
    // when some file went unlisted.
    bool summed = false;
    for (const HeldFiles& asset : run.assets) {
      // A group of up to kFewFiles (3) files gets one line per file; a group of 4 or more gets one
      // summed line.
      if (asset.files.size() <= kFewFiles) {
        for (const auto& file : asset.files) out += fmt::format("{} {}{}\n", mark, kHeldPrefix, held_text(file));
        continue;
      }
      summed = true;
      std::string where = esc(asset.aside_dirs.front());
      // Five files in two aside directories give "in <first dir> and 1 more of that run".
      if (asset.aside_dirs.size() > 1) where += fmt::format(" and {} more of that run", asset.aside_dirs.size() - 1);
      out += fmt::format("{} a stopped jov run holds {} file(s) of {} in its set-aside, in {}\n", mark,
                         asset.files.size(), esc(asset.asset), where);
      if (verbose)
        for (const auto& file : asset.files) out += fmt::format("    {}\n", held_text(file));
    }
    // The record line of a run that holds files is indented under its file lines and has no mark
    // of its own.
    if (!run.assets.empty()) {
      std::string records = fmt::format("{} holds them; its record: {}", a_stopped(run.change, "a stopped jov run"),
                                        esc(run.change.record.string()));
      if (summed && !verbose) records += fmt::format("; `jov {} --verbose` lists each file", command);
      out += fmt::format("  {}\n", records);
    } else if (run.other.empty() && !run.change.record.empty()) {
      const std::string what = a_stopped(run.change, "a change of a stopped jov run");
      out += fmt::format("{} {} waits to be taken back or finished (its record: {})\n", mark, what,
                         esc(run.change.record.string()));
    }
    for (const std::string& line : run.other) out += fmt::format("{} {}\n", mark, esc(line));
    for (const std::string& line : run.kept) out += fmt::format("{} a stopped jov run {}\n", mark, esc(line));
  }
  return out;
}

std::vector<StatusRow> waiting_rows(const WaitingSummary& summary) {
  std::vector<StatusRow> out;
  for (const HeldByRun& run : summary.runs) {
    // The kind and name come from the change's key; either may be missing, and the row then leaves
    // them empty.
    const auto asset = asset_of_key(run.change.key);
    StoppedRunFacts facts;
    if (asset) facts.kind = as_json_text(asset->first);
    facts.command = as_json_text(run.change.command);
    // The record is set only when the run names one, so the JSON has no empty path.
    if (!run.change.record.empty()) facts.record = as_json_text(run.change.record.string());
    for (const HeldFiles& files : run.assets)
      for (const auto& [origin, kept] : files.files) facts.held.emplace_back(as_json_text(origin), as_json_text(kept));
    // A run that holds no file and has other lines (a record that can't be read or settled here) is told by those
    // lines alone, as the text tells it.
    std::string detail;
    // Mirrors render_waiting: a run that holds no files and has other lines is described by those
    // lines alone.
    if (!run.assets.empty() || run.other.empty()) {
      detail = a_stopped(run.change, "a change of a stopped jov run", as_json_text) +
               " waits to be taken back or finished";
      if (!facts.held.empty()) detail += fmt::format("; it holds {} file(s) in its set-aside", facts.held.size());
    }
    // Other lines and kept lines join the detail with "; ", and a detail that was still empty
    // takes no leading separator.
    for (const std::string& line : run.other) detail += (detail.empty() ? "" : "; ") + as_json_text(line);
    for (const std::string& line : run.kept)
      detail += (detail.empty() ? "" : "; ") + as_json_text("it " + line);
    out.push_back(StatusRow{
        .status = "stopped_run",
        .name = asset ? as_json_text(asset->second) : std::string(),
        .detail = std::move(detail),
        .recommendation = "run a command that changes this project (`jov sync`, `jov lock`, \u2026): it settles "
                          "the stopped run first",
        .stopped = std::move(facts)});
  }
  return out;
}

std::optional<std::string> stopped_change_of(const WaitingSummary& summary, std::string_view name) {
  for (const HeldByRun& run : summary.runs) {
    const auto asset = asset_of_key(run.change.key);
    // Only runs whose change is marked as this project's own are considered, and the kind is not
    // compared. The first match in the order met wins.
    if (run.change.own && asset && asset->second == name && !run.change.command.empty()) return run.change.command;
  }
  return std::nullopt;
}

std::string render_left_processes(const std::vector<core::LeftProcess>& left, std::string_view mark) {
  // With no process left, even the closing advice line is left out.
  if (left.empty()) return {};
  std::string out;
  for (const core::LeftProcess& p : left)
    out += fmt::format("{} process {} that a stopped jov run started still runs{}: {}\n", mark, p.pid,
                       p.stopped ? ", stopped" : "", esc(p.command));
  // The advice uses "it" for one process and "them" for more than one.
  out += fmt::format("  The next command that changes a project (add, sync, remove, lock, \u2026) ends {}.\n",
                     left.size() == 1 ? "it" : "them");
  return out;
}

std::vector<StatusRow> left_process_rows(const std::vector<core::LeftProcess>& left) {
  std::vector<StatusRow> out;
  // Each process gets its own row with no name; its pid, stop state and command line go into the
  // process facts.
  for (const core::LeftProcess& p : left)
    out.push_back(StatusRow{
        .status = "stopped_run",
        .name = "",
        .detail = fmt::format("process {} that a stopped jov run started still runs{}", p.pid,
                              p.stopped ? ", stopped" : ""),
        .recommendation = "run a command that changes a project (`jov sync`, `jov lock`, \u2026): it ends the "
                          "process first",
        .process = LeftProcessFacts{p.pid, p.stopped, as_json_text(p.command)}});
  return out;
}

std::string settled_line(const core::SettledRun& run) {
  const std::string whose = a_stopped(run.change, "the change of a stopped jov run");
  switch (run.how) {
    case core::SettledHow::TakenBack:
      // What it says is what was done: a file that could not go back where it stood was kept, and named above.
      if (run.put_back > 0 && run.kept > 0)
        return fmt::format("took back {}, put {} file(s) it had set aside back where they were, and kept {} that "
                           "could not go back (named above)",
                           whose, run.put_back, run.kept);
      if (run.put_back > 0)
        return fmt::format("took back {}, and put the {} file(s) it had set aside back where they were", whose,
                           run.put_back);
      if (run.kept > 0)
        return fmt::format("took back {}, and kept the {} file(s) it had set aside, which could not go back where "
                           "they were (named above)",
                           whose, run.kept);
      return fmt::format("took back {}", whose);
    case core::SettledHow::Finished:
      return fmt::format("finished {}: it stands", whose);
    case core::SettledHow::Kept:
      return fmt::format("ended {} without taking it back or finishing it: what it held is kept (named above)", whose);
    case core::SettledHow::Cleared:
      return fmt::format("removed what was left of {}, which had been finished or taken back already", whose);
    case core::SettledHow::Waiting:
      // A run left waiting breaks out of the switch to the empty result, and the caller prints
      // nothing for it.
      break;
  }
  return "";
}

}  // namespace jov::cli

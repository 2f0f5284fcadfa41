#include "cli/ui/stopped_runs.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/base/run_record.hpp"
#include "core/base/text.hpp"

namespace jov::cli {

namespace fs = std::filesystem;

namespace {

// How the settling names a file that waits in a stopped run's set-aside.
constexpr std::string_view kHeldPrefix = "waiting in a stopped jov run's set-aside: ";
constexpr std::string_view kKeptAt = " (kept at ";
constexpr std::string_view kAsidePrefix = ".jov-aside-";

struct HeldLine {
  fs::path origin;
  fs::path kept;
  std::string token;
};

std::optional<HeldLine> parse_held(std::string_view line) {
  if (!line.starts_with(kHeldPrefix) || !line.ends_with(')')) return std::nullopt;
  const size_t at = line.rfind(kKeptAt);
  if (at == std::string_view::npos || at < kHeldPrefix.size()) return std::nullopt;
  HeldLine held;
  held.origin = std::string(line.substr(kHeldPrefix.size(), at - kHeldPrefix.size()));
  held.kept = std::string(line.substr(at + kKeptAt.size(), line.size() - at - kKeptAt.size() - 1));
  // An aside directory is named ".jov-aside-<token>-<n>", the token its run's own.
  const std::string dir = held.kept.parent_path().filename().string();
  if (!dir.starts_with(kAsidePrefix)) return std::nullopt;
  const std::string rest = dir.substr(kAsidePrefix.size());
  const size_t dash = rest.rfind('-');
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  held.token = rest.substr(0, dash);
  return held;
}

// The pieces of `path` below `base`, when it lies below it.
std::optional<std::vector<std::string>> pieces_below(const fs::path& path, const fs::path& base) {
  if (base.empty()) return std::nullopt;
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  std::vector<std::string> out;
  for (; p != path.end(); ++p)
    if (!p->empty()) out.push_back(p->string());
  return out;
}

// The asset a file at an install path belongs to: its directory (or the file itself) right below its kind's install
// directory, `.tarnel/<kind>/` in the project or `<kind>/` in the host directory.
fs::path asset_of(const fs::path& origin, const fs::path& project, const fs::path& host_dir) {
  if (auto below = pieces_below(origin, project); below && below->size() >= 3 && (*below)[0] == ".tarnel")
    return project / (*below)[0] / (*below)[1] / (*below)[2];
  if (auto below = pieces_below(origin, host_dir); below && below->size() >= 2)
    return host_dir / (*below)[0] / (*below)[1];
  return origin.parent_path();
}

// A group of at most this many files is told file by file; a bigger one in one line.
constexpr size_t kFewFiles = 3;

std::string esc(std::string_view text) { return core::escape_control_chars(core::lossy_utf8(text)); }

}  // namespace

size_t WaitingSummary::count() const {
  size_t n = other.size();
  for (const HeldByRun& run : runs)
    for (const HeldFiles& asset : run.assets) n += asset.files.size();
  return n;
}

WaitingSummary summarize_waiting(const std::vector<std::string>& lines, const fs::path& project,
                                 const fs::path& host_dir) {
  WaitingSummary out;
  for (const std::string& line : lines) {
    const std::optional<HeldLine> held = parse_held(line);
    if (!held) {
      out.other.push_back(line);
      continue;
    }
    auto run = std::find_if(out.runs.begin(), out.runs.end(), [&](const HeldByRun& r) { return r.token == held->token; });
    if (run == out.runs.end()) run = out.runs.insert(out.runs.end(), HeldByRun{held->token, {}});
    const std::string asset = asset_of(held->origin, project, host_dir).string();
    auto files = std::find_if(run->assets.begin(), run->assets.end(), [&](const HeldFiles& h) { return h.asset == asset; });
    if (files == run->assets.end()) files = run->assets.insert(run->assets.end(), HeldFiles{asset, {}, {}});
    const std::string dir = held->kept.parent_path().string();
    if (std::find(files->aside_dirs.begin(), files->aside_dirs.end(), dir) == files->aside_dirs.end())
      files->aside_dirs.push_back(dir);
    files->files.push_back(line.substr(kHeldPrefix.size()));
  }
  return out;
}

std::string render_waiting(const WaitingSummary& summary, std::string_view mark, bool verbose,
                           std::string_view command) {
  std::string out;
  bool summed = false;
  for (const HeldByRun& run : summary.runs) {
    for (const HeldFiles& asset : run.assets) {
      if (asset.files.size() <= kFewFiles) {
        for (const std::string& file : asset.files)
          out += fmt::format("{} {}{}\n", mark, kHeldPrefix, esc(file));
        continue;
      }
      summed = true;
      std::string where = esc(asset.aside_dirs.front());
      if (asset.aside_dirs.size() > 1) where += fmt::format(" and {} more of that run", asset.aside_dirs.size() - 1);
      out += fmt::format("{} a stopped jov run holds {} file(s) of {} in its set-aside, in {}\n", mark,
                         asset.files.size(), esc(asset.asset), where);
      if (verbose)
        for (const std::string& file : asset.files) out += fmt::format("    {}\n", esc(file));
    }
  }
  if (summed) {
    const std::optional<fs::path> state = core::state_dir_path();
    std::string records = state ? fmt::format("its record is in {}", esc((*state / "runs").string())) : "";
    if (!verbose) {
      if (!records.empty()) records += "; ";
      records += fmt::format("`jov {} --verbose` lists each file", command);
    }
    out += fmt::format("  {}\n", records);
  }
  for (const std::string& line : summary.other) out += fmt::format("{} {}\n", mark, esc(line));
  return out;
}

}  // namespace jov::cli

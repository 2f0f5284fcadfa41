// What stopped runs left, told in a few lines. The settling's account of what waits (waiting_set_aside) has one line
// per file a stopped run set aside: here those files are grouped per stopped run and per asset; a group of a few
// files is told file by file, a bigger one in one line with its count and where its files wait, each file then
// listed only on request (--verbose). Every other line (a change that waits, a record that can't be settled here)
// is told as it is.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace jov::cli {

// The files of one asset that one stopped run holds in its set-aside.
struct HeldFiles {
  std::string asset;                       // the asset's install path (a directory, or the file itself)
  std::vector<std::string> aside_dirs;     // the aside directories they wait in, in the order met
  std::vector<std::string> files;          // each one "<origin> (kept at <where>)", as given
};

// One stopped run: the token of its aside directories, and what it holds per asset.
struct HeldByRun {
  std::string token;
  std::vector<HeldFiles> assets;
};

struct WaitingSummary {
  std::vector<HeldByRun> runs;     // in the order met
  std::vector<std::string> other;  // the lines that name no held file, as given
  bool empty() const { return runs.empty() && other.empty(); }
  // How many things wait: every held file and every other line.
  size_t count() const;
};

// Groups the lines of waiting_set_aside; a file's asset is found below the project (`project`, absolute) or the host
// directory (`host_dir`).
WaitingSummary summarize_waiting(const std::vector<std::string>& lines, const std::filesystem::path& project,
                                 const std::filesystem::path& host_dir);

// The lines that tell the summary, each starting with `mark` ("⚠" for status, "✗" for doctor) and ending with a line
// feed: per run and asset its few held files, or their count and where they wait (with `verbose`, each file below),
// then where the runs' records are; then the other lines. `command` names the command for its --verbose. Control
// characters are escaped.
std::string render_waiting(const WaitingSummary& summary, std::string_view mark, bool verbose,
                           std::string_view command);

}  // namespace jov::cli

// The reading of a change's undo log: its lines as the take-back and the settling act on them. A line cut short
// by a kill is never acted on.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/paths.hpp"
#include "core/base/run_names.hpp"
#include "core/undo/set_aside_internal.hpp"

namespace jov::core::aside_detail {

namespace fs = std::filesystem;

namespace {

// A record's places are below its own project or host directory, never another: a line anchored anywhere else is
// damage.
bool is_anchor(const std::string& code) { return code == "P" || code == "H"; }

bool is_digest(const std::string& text) {
  return text == "none" || text == kUnknownBytes ||
         (text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos);
}

// What decides whether a record's change stands is its own project's jov.lock, named below the project (an
// absolute path below the project the record names is read as the same place). Any other place is none: a record
// never has jov judge its change by a file that is not its project's.
std::optional<std::string> judged_below_project(const std::string& named, const fs::path& project) {
  std::string relative = named;
  if (!named.empty() && named.front() == '/') {
    if (project.empty()) return std::nullopt;
    const fs::path below = fs::path(named).lexically_relative(project);
    if (below.empty() || *below.begin() == "..") return std::nullopt;
    relative = below.native();
  }
  const fs::path leaf = fs::path(relative).filename();
  if (!is_confined_relative_path(relative) || leaf.empty() || leaf == ".") return std::nullopt;
  return relative;
}

}  // namespace

std::optional<Log> parse_log(const std::string& text) {
  Log out;
  bool head = false;
  bool project = false;
  size_t start = 0;
  size_t number = 0;
  std::map<std::string, size_t> taken_at;  // "<aside> <entry>" -> its line in out.taken
  std::map<std::string, size_t> wholes;    // "<aside> <entry>" -> its line in out.wholes
  // A file's entry in a directory moved whole: that directory's line came first, and names the file's directory.
  auto in_whole = [&](const std::string& aside, const std::string& entry, const std::string& anchor,
                      const std::string& relative) {
    const auto split = split_whole_entry(entry);
    if (!split) return false;
    const auto found = wholes.find(aside + " " + split->first);
    if (found == wholes.end()) return false;
    const Log::Whole& whole = out.wholes[found->second];
    return whole.anchor == anchor && relative == whole.relative + "/" + split->second;
  };
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line cut short by a kill: never acted on
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++number;
    auto damaged = [&] {
      out.damage.push_back(fmt::format("line {} can't be read", number));
      out.mark_pending = false;
    };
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
    bool decoded = true;
    for (size_t i = 1; i < fields.size() && decoded; ++i) {
      auto v = decode_record_field(fields[i]);
      if (v) f.push_back(std::move(*v));
      else decoded = false;
    }
    if (!decoded) {
      damaged();
      continue;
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
    } else if (kind == "pid" && f.size() == 1 && jov_pid(f[0])) {
      // The pid of the run, or of a settling that acted on its record: only the sweep of what they left beside an
      // install path or a document reads it.
    } else if (kind == "judge" && f.size() == 2 && judged_below_project(f[0], out.project)) {
      out.lockfile = *judged_below_project(f[0], out.project);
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
    } else if (kind == "whole" && f.size() == 4 && out.asides.contains(f[0]) && jov_number(f[1]) &&
               is_anchor(f[2]) && is_confined_relative_path(f[3])) {
      wholes[f[0] + " " + f[1]] = out.wholes.size();
      out.wholes.push_back(Log::Whole{f[0], f[1], f[2], f[3]});
    } else if (kind == "take" && (f.size() == 5 || (f.size() == 6 && kept_from_word(f[5]))) &&
               (jov_number(f[1]) || in_whole(f[0], f[1], f[2], f[3])) && is_anchor(f[2]) &&
               is_confined_relative_path(f[3]) && out.asides.contains(f[0]) && is_digest(f[4])) {
      taken_at[f[0] + " " + f[1]] = out.taken.size();
      out.taken.push_back(
          Log::Line{f[0], f[1], f[2], f[3], f[4], f.size() == 6 ? kept_from_word(f[5]) : std::nullopt});
    } else if (kind == "whose" && f.size() == 3 && kept_from_word(f[2]) && taken_at.contains(f[0] + " " + f[1])) {
      out.taken[taken_at[f[0] + " " + f[1]]].kept = kept_from_word(f[2]);
    } else if (kind == "kept-at" && f.size() == 4 && jov_number(f[0]) && (jov_number(f[1]) || split_whole_entry(f[1])) &&
               is_confined_relative_path(f[2]) && fs::path(f[2]).has_parent_path() && !f[3].empty()) {
      out.kept_at.push_back(Log::KeptAt{f[0], f[1], f[2], f[3]});
    } else if (kind == "keep" && f.size() == 4 && jov_number(f[1]) && is_anchor(f[2]) &&
               is_confined_relative_path(f[3]) && out.asides.contains(f[0])) {
      out.kept.push_back(Log::Line{f[0], f[1], f[2], f[3], "none", std::nullopt});
    } else if (kind == "new" && f.size() == 3 && is_anchor(f[0]) && is_confined_relative_path(f[1]) &&
               is_digest(f[2])) {
      out.created.push_back(Log::Place{f[0], f[1], f[2]});
    } else if (kind == "wrote" && f.size() == 3 && is_anchor(f[0]) && is_confined_relative_path(f[1]) &&
               is_digest(f[2])) {
      // What another program wrote for the change (the compiled workflow), known once it ran: the bytes the change
      // put at a place logged with "any".
      for (Log::Line& line : out.taken)
        if (line.anchor == f[0] && line.relative == f[1] && line.put == kUnknownBytes) line.put = f[2];
      for (Log::Place& place : out.created)
        if (place.anchor == f[0] && place.relative == f[1] && place.digest == kUnknownBytes) place.digest = f[2];
    } else if ((kind == "prune" || kind == "made") && f.size() == 2 &&
               (is_anchor(f[0]) || (kind == "made" && f[0] == "h" && f[1].find('/') == std::string::npos)) &&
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
      damaged();
    }
  }
  if (!head || !project || out.token.empty()) return std::nullopt;
  if (out.lockfile.empty()) out.damage.push_back("no line says what decides whether its change stands");
  const auto mark = out.asides.find("0");
  if (mark == out.asides.end() || mark->second.anchor != "P")
    out.damage.push_back("no line names the directory that marks its project");
  return out;
}

}  // namespace jov::core::aside_detail

/*
 * Finds the agents and skills nested in a plug-in's files, all taken to sit under the first file's
 * top directory. It first looks for a bundle manifest and reads its extra agent and skill
 * directories, which are added to the defaults "agents" and "skills". Each file under the root is
 * then matched against those directories, using its path relative to the root. Agents are Markdown
 * files, and skills are the directories that hold a SKILL.md. The result is ordered by kind and
 * path, with repeated entries dropped.
 */
#include "core/sources/bundles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/paths.hpp"
#include "core/base/project_paths.hpp"
#include "core/base/text.hpp"
#include "core/sources/api_docs.hpp"
#include "core/sources/http.hpp"

namespace jov::core {

namespace fs = std::filesystem;

// Matches whole components only: "agents/a.md" lies within "agents", but "agentsx/a.md" does not.
// An empty entry never matches.
bool path_within_dirs(std::string_view path, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    if (path == d) return true;
    if (path.size() > d.size() && path.starts_with(d) && path[d.size()] == '/') return true;
  }
  return false;
}

// Trims the text, drops one leading "./" or ".\", then leading and trailing slashes, and turns
// backslashes into '/'. For example, " ./agents\extra/ " becomes "agents/extra".
std::string normalize_bundle_dir(std::string_view text) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::string s(trim_unicode_ws(text));
  std::string_view v = s;
  while (!v.empty() && is_ws(v.front())) v.remove_prefix(1);
  if (v.starts_with("./") || v.starts_with(".\\")) v.remove_prefix(2);
  while (!v.empty() && (v.front() == '/' || v.front() == '\\')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '/' || v.back() == '\\')) v.remove_suffix(1);
  std::string out(v);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// The text of a bundle manifest on disk (a local source's file, or a fetched one staged), read again from its file:
// opened without following a link or blocking, and only when it is still the regular file of the size measured when
// it was read or fetched, and no larger than a JSON document may be. None otherwise.
std::optional<std::string> read_local_manifest(const LocalFileOrigin& origin) {
  if (origin.size > kMaxJsonBody) return std::nullopt;
  UniqueFd fd(::open(origin.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != origin.size)
    return std::nullopt;
  // Exactly the measured size is read.
  std::string text(static_cast<size_t>(origin.size), '\0');
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // End of file before that many bytes, or any read error other than EINTR, gives none.
    if (n <= 0) return std::nullopt;
    off += static_cast<size_t>(n);
  }
  return text;
}

}  // namespace

std::vector<SubAsset> scan_plugin_bundle(AssetKind kind, const std::vector<AssetFile>& files) {
  std::vector<SubAsset> out;
  if (kind != AssetKind::Plugin || files.empty()) return out;
  auto first = path_components(files.front().path);
  if (first.empty()) return out;
  std::string root(first.front());

  std::optional<PluginBundleManifest> manifest;
  for (const auto& f : files) {
    auto comps = path_components(f.path);
    size_t n = comps.size();
    // The first file whose last three components match is taken, and the search stops there even
    // when parsing fails.
    if (n >= 3 && comps[n - 3] == ".tarnel" && comps[n - 2] == "plugin" && comps[n - 1] == "plugin.json") {
      std::optional<std::string> local_text;
      if (f.local) local_text = read_local_manifest(*f.local);
      // For a file on disk, the manifest comes from the re-read; when that fails, the parser gets
      // empty text rather than f.contents.
      auto parsed = parse_plugin_bundle_manifest(f.local ? local_text.value_or("") : f.contents);
      if (parsed) manifest = std::move(*parsed);
      break;
    }
  }
  std::vector<std::string> agent_dirs{"agents"};
  std::vector<std::string> skill_dirs{"skills"};
  if (manifest) {
    for (const auto& d : manifest->agents) agent_dirs.push_back(normalize_bundle_dir(d));
    for (const auto& d : manifest->skills) skill_dirs.push_back(normalize_bundle_dir(d));
  }

  for (const auto& f : files) {
    auto comps = path_components(f.path);
    if (comps.empty() || comps.front() != root) continue;
    std::string rel;
    for (size_t i = 1; i < comps.size(); ++i) {
      if (i > 1) rel.push_back('/');
      rel += comps[i];
    }
    if (rel.empty()) continue;
    // The final segment of rel; README.md and SKILL.md are excluded from agents whatever their
    // letter case.
    std::string_view last_seg = std::string_view(rel).substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    if (path_within_dirs(rel, agent_dirs) && rel.size() >= 3 && rel.ends_with(".md") &&
        !iequals_ascii(last_seg, "README.md") && !iequals_ascii(last_seg, "SKILL.md")) {
      std::string name = fs::path(f.path).filename().string();
      // "reviewer.agent.md" gives "reviewer", and "notes.md" gives "notes".
      if (name.size() >= 9 && name.ends_with(".agent.md")) name.resize(name.size() - 9);
      else if (name.ends_with(".md")) name.resize(name.size() - 3);
      out.push_back(SubAsset{name, AssetKind::Agent, fs::path(f.path), SubAssetOwnership::Parent});
      continue;
    }
    // Here the SKILL.md match is case-sensitive. For "skills/lint/SKILL.md" the skill is "lint",
    // and its path is the directory, not the file.
    if (path_within_dirs(rel, skill_dirs) && rel.size() > 8 && rel.ends_with("/SKILL.md")) {
      fs::path parent = fs::path(f.path).parent_path();
      if (parent.empty() || parent.filename().empty()) continue;
      out.push_back(SubAsset{parent.filename().string(), AssetKind::Skill, parent, SubAssetOwnership::Parent});
    }
  }
  // The stable sort puts entries of the same kind and path next to each other, so the pass below
  // keeps just the first of any file listed twice.
  std::stable_sort(out.begin(), out.end(), [](const SubAsset& a, const SubAsset& b) {
    auto ka = fmt_asset_kind(a.kind), kb = fmt_asset_kind(b.kind);
    if (ka != kb) return ka < kb;
    return a.path.compare(b.path) < 0;
  });
  std::vector<SubAsset> deduped;
  for (auto& s : out) {
    if (!deduped.empty() && deduped.back().kind == s.kind && deduped.back().path.compare(s.path) == 0) continue;
    deduped.push_back(std::move(s));
  }
  return deduped;
}

}  // namespace jov::core

/*
 * Tests two parts of fetching: reading a local asset source into AssetFile records, and scanning a
 * plugin bundle's file list for the agents and skills inside it. The local-file tests build real
 * trees in a TempDir. They check which entries a walk keeps and how paths are reported relative to
 * the asset. They also check that a single file is hashed rather than loaded, and that the
 * FetchLimits ceilings accept a tree exactly at each bound. The bundle tests feed in-memory
 * AssetFile lists to scan_plugin_bundle and its directory helpers.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/base/digest.hpp"
#include "core/sources/local_source.hpp"
#include "core/sources/bundles.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent directories first, so a nested path can be written in one call; the
// stream is a temporary, so it is flushed and closed before the next statement reads the file.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Sorting makes the comparison independent of the order in which the walk met the entries.
std::vector<std::string> sorted_paths(const std::vector<AssetFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  std::sort(out.begin(), out.end());
  return out;
}

// The expected list keeps hidden files and .git contents, and drops every symlink, whether to a
// directory, a loop, a file or nowhere, as well as the pipe.
TEST(LocalFiles, ADirectoryYieldsEveryFileBelowIt) {
  test::TempDir root;
  write(root / "skills/s/b.md", "b");
  write(root / "skills/s/sub/a.md", "a");
  write(root / "skills/s/.hidden", "h");
  write(root / "skills/s/.git/config", "g");
  write(root / "elsewhere/secret.md", "outside");
  // No link is followed, to a directory or to a file: nothing outside the tree, no loops.
  fs::create_directory_symlink(root / "elsewhere", root / "skills/s/linked");
  fs::create_directory_symlink(root / "skills/s", root / "skills/s/sub/loop");
  fs::create_symlink(root / "elsewhere/secret.md", root / "skills/s/secret.md");
  fs::create_symlink(root / "nowhere", root / "skills/s/dangling.md");
  // Nothing but regular files is read: a named pipe would block the walk forever.
  ASSERT_EQ(::mkfifo((root / "skills/s/pipe.md").c_str(), 0600), 0);

  // Paths come back relative to the asset directory, so skills/s/sub/a.md is reported as sub/a.md.
  auto files = test::ok(read_local_asset_files("skills/s", root.path()));
  EXPECT_EQ(sorted_paths(files), (std::vector<std::string>{".git/config", ".hidden", "b.md", "sub/a.md"}));
  // An absolute path is used as it is; the project root plays no part.
  auto again = test::ok(read_local_asset_files((root / "skills/s").string(), "/nonexistent"));
  EXPECT_EQ(sorted_paths(again), sorted_paths(files));
}

TEST(LocalFiles, ASingleFileIsNamedByItsFileName) {
  test::TempDir root;
  write(root / "agents/deep/x.agent.md", "agent");
  // Only the file name is kept, not agents/deep/, because the asset is the file itself.
  auto files = test::ok(read_local_asset_files("agents/deep/x.agent.md", root.path()));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "x.agent.md");
  // The bytes stay on disk: the file is known by where it is and what it hashed to.
  EXPECT_TRUE(files[0].contents.empty());
  ASSERT_TRUE(files[0].local.has_value());
  EXPECT_EQ(files[0].local->path, root / "agents/deep/x.agent.md");
  // Five is the byte length of "agent".
  EXPECT_EQ(files[0].local->size, 5u);
  EXPECT_EQ(Sha256Digest{files[0].local->sha256}.hex(), sha256_hex("agent"));

  // The error quotes the source exactly as given, with its ./ left in place.
  auto gone = read_local_asset_files("agents/./missing.md", root.path());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(),
            "invalid asset source `agents/./missing.md`: local asset path no longer exists");
}

// The ceilings at a small scale: a tree exactly at each one is read, one step past it is refused with the path
// where the walk stopped.
TEST(LocalFiles, CeilingsHoldAtTheirExactBounds) {
  // Worked bounds for the first case: every file holds at most 10 bytes, and the files total
  // 10+10+5 = 25 bytes. There are 3 files, and a/b/c lies in directory a/b, two levels below s.
  // Each later case goes one step past a single bound: 11 bytes, a 26-byte total, a file in a/b/c,
  // or 4 files.
  const FetchLimits limits{.file_bytes = 10, .asset_bytes = 25, .tree_depth = 2, .tree_entries = 3};
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    // "." stands for the asset root itself; the test maps it to the full path.
    std::string refused_at;  // empty: read
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"at every bound", {{"a/b/c", "0123456789"}, {"d", "0123456789"}, {"e", "01234"}}, "", ""},
      {"a file past its ceiling", {{"big", "0123456789X"}}, "big", "the file is larger than the 10 bytes a file may have"},
      {"files past the asset's ceiling",
       {{"a", "0123456789"}, {"b", "0123456789"}, {"c", "012345"}}, ".", "the asset's files are larger than 25 bytes together"},
      {"one level too deep", {{"a/b/c/d", "x"}}, "a/b/c", "the directory tree is deeper than 2 levels"},
      {"one file too many", {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}}, ".", "the directory tree holds more than 3 files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir root;
    // Each case gets a fresh TempDir, so no files carry over between cases.
    for (const auto& [path, bytes] : c.files) write(root / "s" / path, bytes);
    auto r = read_local_asset_files("s", root.path(), limits);
    if (c.refused_at.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->size(), c.files.size());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const fs::path where = c.refused_at == "." ? root / "s" : root / "s" / c.refused_at;
    EXPECT_EQ(r.error().message(), "invalid asset source `" + where.string() + "`: " + c.reason);
  }
}

// Only files ending in plugin.json carry the manifest text; every other file holds "x".
std::vector<AssetFile> plugin_files(std::initializer_list<std::string> paths, std::string manifest = "") {
  std::vector<AssetFile> files;
  for (const auto& p : paths) files.push_back({p, p.ends_with("plugin.json") ? manifest : "x"});
  return files;
}

// Checks that every sub-asset is owned by its parent, then reduces each one to a tuple.
// generic_string keeps the separators comparable on any platform.
std::vector<std::tuple<std::string, AssetKind, std::string>> summary(const std::vector<SubAsset>& subs) {
  std::vector<std::tuple<std::string, AssetKind, std::string>> out;
  for (const auto& s : subs) {
    EXPECT_EQ(s.ownership, SubAssetOwnership::Parent);
    out.emplace_back(s.name, s.kind, s.path.generic_string());
  }
  return out;
}

TEST(BundleScan, FindsNestedAgentsAndSkills) {
  using S = std::vector<std::tuple<std::string, AssetKind, std::string>>;
  // Agents are .md files directly in kit/agents; a trailing .agent.md is stripped from the name,
  // so .agent.md gives an empty name. README.md, skill.md, the upper-case .MD file and
  // agents/foo/SKILL.md are skipped. Skills are directories holding an exact SKILL.md, kit/skills
  // itself included; bar is skipped because its file is lower-case.
  auto files = plugin_files({"kit/README.md", "kit/skills/foo/SKILL.md", "kit/agents/x.md", "kit/agents/rev.agent.md",
                             "kit/agents/README.md", "kit/agents/skill.md", "kit/agents/notes.MD",
                             "kit/skills/bar/skill.md", "kit/agents/foo/SKILL.md", "kit/skills/SKILL.md",
                             "kit/agents/.agent.md", "kit/docs/other.md"});
  EXPECT_EQ(summary(scan_plugin_bundle(AssetKind::Plugin, files)),
            (S{{"", AssetKind::Agent, "kit/agents/.agent.md"},
               {"rev", AssetKind::Agent, "kit/agents/rev.agent.md"},
               {"x", AssetKind::Agent, "kit/agents/x.md"},
               {"skills", AssetKind::Skill, "kit/skills"},
               {"foo", AssetKind::Skill, "kit/skills/foo"}}));
  // Only the Plugin kind is scanned; the same files under Skill give nothing.
  EXPECT_TRUE(scan_plugin_bundle(AssetKind::Skill, files).empty());
  EXPECT_TRUE(scan_plugin_bundle(AssetKind::Plugin, {}).empty());
}

TEST(BundleScan, TheBundleManifestAddsDirectories) {
  using S = std::vector<std::tuple<std::string, AssetKind, std::string>>;
  // The manifest entries normalize to custom and more, read relative to kit. The unknown name key
  // is ignored, and the conventional agents directory still counts. The duplicated SKILL.md yields
  // a single skill.
  auto files = plugin_files({"kit/.tarnel/plugin/plugin.json", "kit/custom/reviewer.agent.md", "kit/agents/x.md",
                             "kit/more/s/SKILL.md", "kit/more/s/SKILL.md"},
                            R"({"agents": [" ./custom/ "], "skills": ["more\\"], "name": {"nested": [1]}})");
  EXPECT_EQ(summary(scan_plugin_bundle(AssetKind::Plugin, files)),
            (S{{"x", AssetKind::Agent, "kit/agents/x.md"},
               {"reviewer", AssetKind::Agent, "kit/custom/reviewer.agent.md"},
               {"s", AssetKind::Skill, "kit/more/s"}}));

  // A manifest that does not parse is ignored.
  auto broken = plugin_files({"kit/.tarnel/plugin/plugin.json", "kit/custom/reviewer.agent.md", "kit/agents/x.md"},
                             "{not json");
  // With the manifest unreadable, only the conventional agents directory is searched, so
  // custom/reviewer is no longer found.
  EXPECT_EQ(summary(scan_plugin_bundle(AssetKind::Plugin, broken)), (S{{"x", AssetKind::Agent, "kit/agents/x.md"}}));
}

TEST(BundleScan, DirectoryHelpers) {
  // Surrounding blanks and a leading ./ are dropped, backslashes become slashes, and repeated or
  // edge slashes collapse.
  EXPECT_EQ(normalize_bundle_dir(" ./docs\\agents/ "), "docs/agents");
  EXPECT_EQ(normalize_bundle_dir(".\\a\\b\\"), "a/b");
  EXPECT_EQ(normalize_bundle_dir("//x//"), "x");
  EXPECT_TRUE(path_within_dirs("agents/x.md", {"agents"}));
  EXPECT_TRUE(path_within_dirs("agents", {"agents"}));
  // Matching is by whole path components, so a shared prefix such as agentsx does not count.
  EXPECT_FALSE(path_within_dirs("agentsx/y.md", {"agents"}));
  // An empty directory entry matches nothing, not everything.
  EXPECT_FALSE(path_within_dirs("x.md", {""}));
}

}  // namespace
}  // namespace jov::core

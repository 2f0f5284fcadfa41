/*
 * Tests how asset sources are parsed. parse_source turns a remote URL into a canonical URL and an
 * asset name, or into an exact error message. It turns a local path, resolved against a temporary
 * working directory, into a path and name. Further tests cover the helpers behind it: splitting
 * tree and blob URLs, splitting a ref from a path, guessing a kind from a source, checking commit
 * ids, reading docker image pins, and path segment utilities. Each table loop uses SCOPED_TRACE,
 * so a failing row reports its input.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/sources/source.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
using jov::test::is_ok;

namespace {

namespace fs = std::filesystem;

// An empty name marks an error row, and url then holds the expected message rather than a URL.
struct RemoteCase {
  AssetKind kind;
  std::string input;
  std::string name;  // empty when an error is expected
  std::string url;   // the canonical URL, or the expected error message
};

TEST(SourceParse, RemoteSourcesParseOrFailWithTheirMessage) {
  // Every expected URL is built on this host. This shows that raw-file URLs and http or uppercase
  // spellings are rewritten to the https web host.
  const std::string W = "https://tarnel.com";
  // Examples: a skill blob URL that ends in SKILL.md becomes the tree URL of its directory. An
  // agent tree URL that names a file becomes a blob URL, and an MCP tree URL becomes a blob URL
  // too. A trailing slash, as on plugins/kit/, is dropped.
  const std::vector<RemoteCase> cases = {
      {AssetKind::Skill, W + "/o/r/blob/main/skills/foo/SKILL.md", "foo", W + "/o/r/tree/main/skills/foo"},
      // The kind's own table word ends a ref that holds '/'.
      {AssetKind::Skill, W + "/o/r/tree/release/next/skills/foo", "foo", W + "/o/r/tree/release/next/skills/foo"},
      // Other table words before the kind's own stay in the ref.
      {AssetKind::Skill, W + "/o/r/tree/main/agents/x/skills/y", "y", W + "/o/r/tree/main/agents/x/skills/y"},
      {AssetKind::Agent, W + "/o/r/tree/main/agents/x.agent.md", "x", W + "/o/r/blob/main/agents/x.agent.md"},
      {AssetKind::Hook, W + "/o/r/blob/main/hooks/lint/hooks.json", "lint", W + "/o/r/tree/main/hooks/lint"},
      {AssetKind::Instruction, W + "/o/r/blob/v1/instructions/style.instructions.md", "style",
       W + "/o/r/blob/v1/instructions/style.instructions.md"},
      {AssetKind::Workflow, W + "/o/r/blob/main/workflows/triage.md", "triage", W + "/o/r/blob/main/workflows/triage.md"},
      {AssetKind::Plugin, W + "/o/r/tree/main/plugins/kit/", "kit", W + "/o/r/tree/main/plugins/kit"},
      {AssetKind::Mcp, W + "/o/r/tree/main/mcps/server", "server", W + "/o/r/blob/main/mcps/server"},
      // Raw-file URLs become web URLs; http and capitals are accepted.
      {AssetKind::Agent, "https://raw.tarnelusercontent.com/o/r/main/agents/a.agent.md", "a",
       W + "/o/r/blob/main/agents/a.agent.md"},
      {AssetKind::Skill, "HTTP://TARNEL.COM/o/r/blob/main/skills/foo/SKILL.md", "foo", W + "/o/r/tree/main/skills/foo"},
      // Other hosts keep the URL as given.
      {AssetKind::Workflow, "https://example.com/docs/flow.md?x=1", "flow", "https://example.com/docs/flow.md?x=1"},
      // Percent-escapes of the URL are kept.
      {AssetKind::Agent, W + "/o/r/blob/main/agents/my%20bot.agent.md", "my%20bot",
       W + "/o/r/blob/main/agents/my%20bot.agent.md"},
      // Errors.
      {AssetKind::Skill, W + "/o/r/tree/main/skills", "",
       "invalid asset source `" + W + "/o/r/tree/main/skills`: points at the `skills` catalog; choose a specific "
       "asset under `skills/<name>`"},
      {AssetKind::Skill, W + "/o/r", "",
       "invalid asset source `" + W + "/o/r`: use a Tarnel blob or tree URL that points at a concrete asset"},
      {AssetKind::Skill, W + "/o/r/pulls/1/files", "",
       "invalid asset source `" + W + "/o/r/pulls/1/files`: use a Tarnel blob or tree URL rather than a repository "
       "landing page"},
      {AssetKind::Agent, "https://raw.tarnelusercontent.com/o/r/main", "",
       "invalid asset source `https://raw.tarnelusercontent.com/o/r/main`: raw Tarnel URLs must include owner, repo, "
       "ref, and file path"},
      {AssetKind::Agent, W + "/o/r/tree/main/agents/bots", "",
       "invalid asset source `" + W + "/o/r/tree/main/agents/bots`: agent sources must point to a specific "
       "`*.agent.md` file"},
      {AssetKind::Agent, "https://example.com/x.md", "",
       "invalid asset source `https://example.com/x.md`: agent sources must point to a specific `*.agent.md` file"},
      {AssetKind::Skill, "https://example.com/SKILL.md", "",
       "invalid asset source `https://example.com/SKILL.md`: asset file must live under a named directory"},
      {AssetKind::Skill, "file:///tmp/x", "", "unsupported URL scheme: file:///tmp/x"},
      {AssetKind::Skill, "a:b/SKILL.md", "", "unsupported URL scheme: a:b/SKILL.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_source(c.kind, c.input);
    if (c.name.empty()) {
      // ASSERT keeps error() from being read on a success.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.url);
    } else {
      ASSERT_TRUE(is_ok(r));
      EXPECT_EQ(r->name, c.name);
      EXPECT_EQ(r->url, c.url);
      // A remote result carries a URL and never a local path.
      EXPECT_FALSE(r->path.has_value());
    }
  }
}

// SetUp saves the working directory before moving into the temporary directory, so relative inputs
// resolve against the fixture's files. TearDown moves back before dir_ is destroyed, so the
// process never stays inside a directory that is being removed.
class LocalSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
    write("skills/foo/SKILL.md");
    write("SKILL.md");
    write("hooks.json");
    write("agents/a.agent.md");
    // skills/bare is an empty directory with no SKILL.md. It still parses, showing that the
    // content is not checked.
    fs::create_directories("skills/bare");
    // dangling is a symlink whose target does not exist; parse_source reports it as a local path
    // that does not exist.
    fs::create_symlink("missing-target", "dangling");
  }
  void TearDown() override { fs::current_path(old_); }
  static void write(const std::string& rel) {
    // A top-level name such as "SKILL.md" has an empty parent, so "." is passed instead of an
    // empty path.
    fs::create_directories(fs::path(rel).parent_path().empty() ? "." : fs::path(rel).parent_path());
    // The temporary stream writes one byte and closes at the end of the statement.
    std::ofstream(rel) << "x";
  }
  test::TempDir dir_;
  fs::path old_;
};

TEST_F(LocalSourceTest, LocalPathsFollowTheKindRules) {
  struct Case {
    AssetKind kind;
    std::string input;
    std::string name;
    std::string path_or_error;
  };
  const std::vector<Case> cases = {
      {AssetKind::Skill, "skills/foo/SKILL.md", "foo", "skills/foo"},
      {AssetKind::Skill, "skills/foo/", "foo", "skills/foo"},
      {AssetKind::Skill, "skills/bare", "bare", "skills/bare"},  // content not examined
      {AssetKind::Agent, "agents/a.agent.md", "a", "agents/a.agent.md"},
      {AssetKind::Skill, "SKILL.md", "", "invalid asset source `SKILL.md`: asset file must live under a named directory"},
      {AssetKind::Hook, "hooks.json", "", "invalid asset source `hooks.json`: hook files must live under a named directory"},
      {AssetKind::Agent, "agents", "",
       "invalid asset source `agents`: agent sources must point to a specific `*.agent.md` file"},
      {AssetKind::Skill, "nope/SKILL.md", "",
       "invalid asset source `nope/SKILL.md`: not a supported URL and local path does not exist"},
      {AssetKind::Skill, "dangling", "",
       "invalid asset source `dangling`: not a supported URL and local path does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_source(c.kind, c.input);
    if (c.name.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.path_or_error);
    } else {
      ASSERT_TRUE(is_ok(r));
      EXPECT_EQ(r->name, c.name);
      // For a skill the path is its directory, with SKILL.md and any trailing slash removed; for
      // an agent it is the file itself.
      EXPECT_EQ(r->path, c.path_or_error);
      // A local result carries a path and never a URL.
      EXPECT_FALSE(r->url.has_value());
    }
  }
}

TEST(SourceParse, TreeUrlsAndLocations) {
  // In a tree URL the ref stops at "main", so the path keeps "agents/x/skills/y". In the blob URL
  // below, the ref "feature/x" runs up to "skills".
  auto g = parse_tarnel_tree_url("https://tarnel.com/o/r/tree/main/agents/x/skills/y");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ref, "main");
  EXPECT_EQ(g->path, "agents/x/skills/y");
  EXPECT_EQ(g->mode, GitSourceKind::Tree);
  g = parse_tarnel_tree_url("https://tarnel.com/o/r/blob/feature/x/skills/s/SKILL.md");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->owner, "o");
  EXPECT_EQ(g->repo, "r");
  EXPECT_EQ(g->ref, "feature/x");
  EXPECT_EQ(g->path, "skills/s/SKILL.md");
  EXPECT_EQ(g->mode, GitSourceKind::Blob);
  // Parsing fails when nothing follows the ref, when the host is another one, or when the mode is
  // neither tree nor blob.
  EXPECT_FALSE(parse_tarnel_tree_url("https://tarnel.com/o/r/tree/main"));
  EXPECT_FALSE(parse_tarnel_tree_url("https://example.com/o/r/tree/main/x"));
  EXPECT_FALSE(parse_tarnel_tree_url("https://tarnel.com/o/r/commits/main/x"));

  // On the web host the fourth path piece is taken as the ref, whatever the third piece is. On the
  // raw host the third piece is the ref. Too few pieces, or another host, give nothing.
  EXPECT_EQ(parse_tarnel_location("https://tarnel.com/o/r/anything/v1"), (TarnelLocation{"o", "r", "v1"}));
  EXPECT_EQ(parse_tarnel_location("https://raw.tarnelusercontent.com/o/r/abc/x.md"), (TarnelLocation{"o", "r", "abc"}));
  EXPECT_FALSE(parse_tarnel_location("https://tarnel.com/o/r/tree"));
  EXPECT_FALSE(parse_tarnel_location("https://raw.tarnelusercontent.com/o/r"));
  EXPECT_FALSE(parse_tarnel_location("https://example.com/o/r/tree/main"));
}

TEST(SourceParse, RefSplitting) {
  using V = std::vector<std::string>;
  // As traced here, the ref runs up to the first word such as plugins, skills or agents that
  // appears after the first piece. With no such word, the ref is the first piece alone. So
  // {"plugins","x","skills","y"} gives the ref "plugins/x", while {"v1","docs","a.md"} gives "v1".
  EXPECT_EQ(split_ref_and_path(V{}), (RefAndPath{"", ""}));
  EXPECT_EQ(split_ref_and_path(V{"main"}), (RefAndPath{"main", ""}));
  EXPECT_EQ(split_ref_and_path(V{"stable", "plugins", "a"}), (RefAndPath{"stable", "plugins/a"}));
  EXPECT_EQ(split_ref_and_path(V{"plugins", "x", "skills", "y"}), (RefAndPath{"plugins/x", "skills/y"}));
  EXPECT_EQ(split_ref_and_path(V{"v1", "docs", "a.md"}), (RefAndPath{"v1", "docs/a.md"}));
}

TEST(SourceParse, KindInference) {
  struct Case {
    std::string input;
    std::optional<AssetKind> kind;
  };
  // Some rows: "docs/README.md" counts as a workflow and "mcps/thing" gives no kind. On the raw
  // host, the owner piece "agents" is skipped and the later "workflows" decides.
  const std::vector<Case> cases = {
      {"skills/x/agents/y", AssetKind::Agent},
      {"docs/README.md", AssetKind::Workflow},
      {"server.py", std::nullopt},
      {"x/hooks.json", AssetKind::Hook},
      {"a/SKILL.md", AssetKind::Skill},
      {"a/b.instructions.md", AssetKind::Instruction},
      {"mcps/thing", std::nullopt},
      {"https://tarnel.com/o/r/tree/main/plugins/p", AssetKind::Plugin},
      // The owner and repo names are not scanned on the web host.
      {"https://tarnel.com/skills/r/tree/main/x", std::nullopt},
      {"https://raw.tarnelusercontent.com/agents/r/main/workflows/w", AssetKind::Workflow},
      {"https://example.com/hooks/tool", AssetKind::Hook},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(infer_kind_from_source(c.input), c.kind);
  }
}

TEST(SourceParse, CommitIdsAndImages) {
  // A commit id is exactly 40 hex digits, in either case.
  EXPECT_TRUE(is_commit_sha(std::string(40, 'a')));
  EXPECT_TRUE(is_commit_sha("0123456789ABCDEFabcdef0123456789abcdef01"));
  EXPECT_FALSE(is_commit_sha(std::string(39, 'a')));
  EXPECT_FALSE(is_commit_sha(std::string(41, 'a')));
  EXPECT_FALSE(is_commit_sha(std::string(39, 'a') + "g"));

  struct Case {
    std::string image;
    std::optional<std::string> pin;
    std::string basename;
  };
  // A digest after '@' wins over a tag. A tag is read only after the last '/', so the port in
  // "host:5000" is never taken as one. An empty tag such as "img:" gives no pin. The base name is
  // the last path piece without its tag or digest.
  const std::vector<Case> cases = {
      {"img@sha256:abc", "sha256:abc", "img"},
      {"img:latest", std::nullopt, "img"},
      {"img:", std::nullopt, "img"},
      {"img", std::nullopt, "img"},
      {"host:5000/team/img", std::nullopt, "img"},
      {"host:5000/team/img:1.2", "1.2", "img"},
      {"host:5000/team/img:1.2@sha256:abc", "sha256:abc", "img"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(docker_image_pin(c.image), c.pin);
    EXPECT_EQ(docker_image_basename(c.image), c.basename);
  }
}

TEST(SourceParse, PathHelpers) {
  using V = std::vector<std::string>;
  // Both kinds of slash split the path and empty pieces are dropped. For a URL only the path is
  // split, without the query and with escapes kept, and "mailto:someone" gives no pieces.
  EXPECT_EQ(path_segments("a\\b//c/"), (V{"a", "b", "c"}));
  EXPECT_EQ(path_segments("https://h/x%20y//z?q=1"), (V{"x%20y", "z"}));
  EXPECT_EQ(path_segments("mailto:someone"), V{});
  EXPECT_EQ(source_file_name("a/b/"), "b");
  EXPECT_EQ(source_file_name("b"), "b");
  EXPECT_EQ(source_parent_path("a/b/c"), "a/b");
  // A leading slash leaves an empty parent, while a name with no slash has no parent at all.
  EXPECT_EQ(source_parent_path("/c"), "");
  EXPECT_EQ(source_parent_path("c"), std::nullopt);
  EXPECT_EQ(derive_asset_name(AssetKind::Instruction, "x/y.instructions.md"), "y");
  EXPECT_EQ(derive_asset_name(AssetKind::Instruction, "x/y.md"), "y");
  EXPECT_EQ(derive_asset_name(AssetKind::Skill, "x/y/SKILL.md"), "y");
  EXPECT_TRUE(matches_kind_file_name(AssetKind::Agent, ".agent.md"));
  // The file name is matched with case: "skill.md" does not match a skill, while ".agent.md" alone
  // matches an agent.
  EXPECT_FALSE(matches_kind_file_name(AssetKind::Skill, "skill.md"));
}

}  // namespace
}  // namespace jov::core

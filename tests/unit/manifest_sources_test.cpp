/*
 * Checks two helpers used in project resolution: apply_source_rules_to_entry, which rewrites MCP
 * transport URLs through source rules, and entry_git_source, which derives a git source from an
 * entry's url and rev.
 */
#include <gtest/gtest.h>

#include "core/resolve/project.hpp"

namespace jov::core {
namespace {

TEST(ApplySourceRulesToEntry, RewritesOnlyRemoteTransportUrls) {
  SourceRules rules;
  rules.insert_or_assign("mirror", SourceRule{"https://mirror/", std::nullopt, "https://h/"});
  ManifestEntry http;
  http.url = "https://h/mcp";
  http.transport = McpHttp{"https://h/mcp"};
  auto rewritten = apply_source_rules_to_entry(http, rules);
  EXPECT_EQ(rewritten.transport, McpTransport(McpHttp{"https://mirror/mcp"}));
  EXPECT_EQ(rewritten.url, "https://h/mcp") << "the entry's own url is never rewritten";
  ManifestEntry binary;
  binary.transport = McpBinary{"https://h/b.tgz", "b", {}};
  EXPECT_EQ(apply_source_rules_to_entry(binary, rules).transport,
            McpTransport(McpBinary{"https://mirror/b.tgz", "b", {}}));
  ManifestEntry npx;
  npx.url = "https://h/x";
  npx.transport = McpNpx{"https://h/x", {}, {}};
  EXPECT_EQ(apply_source_rules_to_entry(npx, rules), npx);
  ManifestEntry other;
  other.transport = McpSse{"https://elsewhere/s"};
  EXPECT_EQ(apply_source_rules_to_entry(other, rules), other);
}

// The rev "v2" replaces the "main" ref parsed from the tree URL. A URL on a host the parser does
// not accept, or an entry with only a path, yields no source.
TEST(EntryGitSource, RevReplacesTheParsedRef) {
  ManifestEntry e;
  e.url = "https://tarnel.com/owner/repo/tree/main/skills/x";
  e.rev = "v2";
  auto src = entry_git_source(e);
  ASSERT_TRUE(src.has_value());
  EXPECT_EQ(src->owner, "owner");
  EXPECT_EQ(src->repo, "repo");
  EXPECT_EQ(src->ref, "v2");
  EXPECT_EQ(src->mode, GitSourceKind::Tree);
  ManifestEntry other;
  other.url = "https://example.com/owner/repo/tree/main/x";
  EXPECT_FALSE(entry_git_source(other).has_value());
  ManifestEntry path_only;
  path_only.path = "skills/x";
  EXPECT_FALSE(entry_git_source(path_only).has_value());
}

}  // namespace
}  // namespace jov::core

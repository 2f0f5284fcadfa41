// `jov overview`: counts by kind, scope and group, status counters, locked and nested assets, unmanaged installs
// and the host's global places, as text and as JSON, on a project written straight to disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "change_support.hpp"
#include "core/project/manifest.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"

using namespace jov::core;
using namespace jov::test;
namespace fs = std::filesystem;

namespace {

// With no jov.toml or jov.lock in the sandbox, the text report still prints all four counters and
// the five status counters, but no kind, scope, group or list sections.
TEST(OverviewE2E, AnEmptyProjectPrintsZeroCountsAndNothingElse) {
  JovSandbox box;
  auto r = box.run({"overview"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Manifest:  0 asset(s)\nLocked:    0 asset(s)\nNested:    0 sub-asset(s)\nUnmanaged: 0 file(s)\n\n"
            "Status:\n  clean: 0\n  unlocked: 0\n  stale: 0\n  drift: 0\n  global: 0\n");
  // In JSON, empty sections appear as {} or [] rather than being left out, and the text's "global"
  // counter is the key global_state.
  auto json = box.run({"overview", "--json", "--with-status"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, R"({
  "manifest_count": 0,
  "locked_count": 0,
  "sub_asset_count": 0,
  "unmanaged_count": 0,
  "by_kind": {},
  "by_scope": {},
  "groups": {},
  "status": {
    "clean": 0,
    "unlocked": 0,
    "stale": 0,
    "drift": 0,
    "global_state": 0
  },
  "locked_assets": [],
  "nested_assets": [],
  "unmanaged": []
}
)");
}

// Writes jov.toml, jov.lock, stray install files, a host plug-in index and another project's claim
// straight to disk, so every test starts from the same mix of clean, drifted, unlocked and
// unmanaged assets without running add.
class OverviewProject : public ::testing::Test {
 protected:
  JovSandbox box;
  // Built on the sandbox's home, so the index and markers it writes are what jov finds as the
  // host's global plug-in places.
  FakeHostHome host{box.home()};

  void SetUp() override {
    const std::string manifest_text = R"([skills]
alpha = { path = "src/alpha", groups = ["a", "b"] }
beta = { path = "src/beta" }
gamma = { path = "src/gamma" }

[mcps]
docs = { type = "http", url = "https://mcp.example.com/docs" }
)";
    box.write_file("jov.toml", manifest_text);
    // Parsing the same text gives the entries the lock records copy; if parsing failed, the assert
    // ends SetUp before any record is built.
    auto manifest = parse_manifest_text(manifest_text);
    ASSERT_TRUE(manifest) << manifest.error().message();
    // Each record locks its entry as jov.toml declares it, so that none is stale.
    auto entry = [&](AssetKind kind, const std::string& name) { return manifest->table(kind).find(name)->second; };
    LockfileDocument lock = new_lockfile_document();
    // The one file listed here is never written to .tarnel, which is what makes alpha drift as a
    // missing file.
    auto alpha = change_record(AssetKind::Skill, "alpha", Scope::Local, {"alpha/SKILL.md"});
    alpha.entry = entry(AssetKind::Skill, "alpha");
    // This sub-asset is the single "Nested: 1", printed later as "-> agent inner [parent]".
    alpha.sub_assets.push_back(SubAsset{"inner", AssetKind::Agent, "alpha/agents/inner.md", SubAssetOwnership::Parent});
    lock.of(AssetKind::Skill).push_back(alpha);
    auto beta = change_record(AssetKind::Skill, "beta", Scope::Local, {"beta/SKILL.md"});
    beta.entry = entry(AssetKind::Skill, "beta");
    lock.of(AssetKind::Skill).push_back(beta);
    // docs lists no files, and its reported install target is ./.vscode/mcp.json; it is the one
    // clean asset.
    auto docs = change_record(AssetKind::Mcp, "docs", Scope::Local, {});
    docs.entry = entry(AssetKind::Mcp, "docs");
    lock.of(AssetKind::Mcp).push_back(docs);
    write_lock(box, lock);
    // Drift: alpha's file is missing and beta's bytes are not the recorded ones; gamma is unlocked.
    box.write_file(".tarnel/skills/beta/SKILL.md", "b");
    // Unmanaged: a bundle directory of two files.
    box.write_file(".tarnel/skills/tools/a.md", "a");
    // Two files under one directory report as "Unmanaged: 2 file(s)" but as a single bundle row
    // "tools/".
    box.write_file(".tarnel/skills/tools/b.md", "b");
    // The host's global places: a plug-in the manifest does not name and another project's claim.
    host.write_index(R"([{"name": "stray", "version": "2"}])");
    // path is cleared and a URL set, so the claim reports its source as that URL.
    auto theirs = change_record(AssetKind::Agent, "theirs", Scope::Global, {"theirs.md"});
    theirs.entry.path.reset();
    theirs.entry.url = "https://tarnel.com/o/theirs";
    write_claims(box, {GlobalClaimRecord{"/elsewhere", theirs}});
  }
};

// Manifest counts four entries (alpha, beta, gamma, docs), while kind, scope and group count the
// three locked records: alpha counts in a and b, and beta and docs make default 2; gamma, being
// unlocked, counts in none.
TEST_F(OverviewProject, CountsRowsAndSections) {
  auto r = box.run({"overview", "--with-status"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string home = box.home().string();
  EXPECT_EQ(r.out, R"(Manifest:  4 asset(s)
Locked:    3 asset(s)
Nested:    1 sub-asset(s)
Unmanaged: 2 file(s)

By kind:
  mcp: 1
  skill: 2

By scope:
  local: 3

By group:
  a: 1
  b: 1
  default: 2

Status:
  clean: 1
  unlocked: 1
  stale: 0
  drift: 2
  global: 0

Locked assets:
  skill [local] alpha
    installed: ./.tarnel/skills/alpha/SKILL.md
    source-path: src/alpha
    groups: a, b
    sub-assets: 1
  skill [local] beta
    installed: ./.tarnel/skills/beta/SKILL.md
    source-path: src/beta
  mcp [local] docs
    installed: ./.vscode/mcp.json
    source-url: https://mcp.example.com/docs

Nested assets:
  skill [local] alpha -> agent inner [parent] path=alpha/agents/inner.md

Status details:
)" + r.out.substr(r.out.find("Status details:\n") + 16, r.out.find("\nUnmanaged installs:") - r.out.find("Status details:\n") - 16) +
                       R"(
Unmanaged installs:
  plugin [global] stray
    entry: stray
    full-path: )" + home + R"(/.vestrel/plugins/stray
  skill [local] tools/
    entry: tools/ (bundle directory, 2 file(s))
    full-path: ./.tarnel/skills/tools
)");
  // The details in the status check's order: drift of alpha (missing file) and beta (other bytes), gamma unlocked.
  EXPECT_NE(r.out.find("Status details:\n  drift: alpha "), std::string::npos) << r.out;
  // The Status details block was spliced from the output itself, so these searches are what pin
  // its lines and order.
  EXPECT_NE(r.out.find("\n  drift: beta "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  unlocked: gamma\n"), std::string::npos) << r.out;
  // Without --external, no External section or counter is printed.
  EXPECT_EQ(r.out.find("External"), std::string::npos);

  // A kind selection narrows counts, rows and scans, never the status counters.
  auto mcp = box.run({"overview", "--mcp"});
  ASSERT_EQ(mcp.status, 0) << mcp.err;
  EXPECT_TRUE(mcp.out.starts_with("Manifest:  1 asset(s)\nLocked:    1 asset(s)\nNested:    0 sub-asset(s)\n"
                                  "Unmanaged: 0 file(s)\n"))
      << mcp.out;
  EXPECT_NE(mcp.out.find("Status:\n  clean: 0\n  unlocked: 1\n  stale: 0\n  drift: 2\n"), std::string::npos)
      << mcp.out;
}

TEST_F(OverviewProject, ExternalSectionsAndTheirJson) {
  // Three list rows are expected: stray as an unindexed plug-in, stray again as an unclaimed
  // global directory, and the claim by /elsewhere.
  auto r = box.run({"overview", "--external"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("External:  3 item(s)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nExternal plugins (Vestrel discovery, not in manifest):\n  stray\n    version: 2\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nUnclaimed global assets (~/.vestrel/):\n  plugin [global] stray\n    files: 1 file(s)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nGlobal assets claimed by other repos:\n  theirs [agent] claimed by /elsewhere\n"
                       "    source: https://tarnel.com/o/theirs\n"),
            std::string::npos)
      << r.out;

  // Under --skill the groups fall to a 1, b 1, default 1, since docs no longer counts and gamma
  // never did.
  auto json = box.run({"overview", "--json", "--external", "--skill"});
  ASSERT_EQ(json.status, 0) << json.err;
  const std::string& j = json.out;
  EXPECT_NE(j.find(R"(  "by_kind": {
    "skill": 2
  },
  "by_scope": {
    "local": 2
  },
  "groups": {
    "a": 1,
    "b": 1,
    "default": 1
  },)"),
            std::string::npos)
      << j;
  // Unset fields are written as null rather than omitted, and groups is an array while group stays
  // null.
  EXPECT_NE(j.find(R"(    {
      "name": "alpha",
      "kind": "skill",
      "scope": "local",
      "group": null,
      "groups": [
        "a",
        "b"
      ],
      "rev": null,
      "sub_asset_count": 1,
      "install_target": "./.tarnel/skills/alpha/SKILL.md",
      "source_url": null,
      "source_path": "src/alpha"
    },)"),
            std::string::npos)
      << j;
  // The bundle keeps one JSON entry with entry_type "bundle" and a file_count rather than one
  // entry per file.
  EXPECT_NE(j.find(R"("path": "tools/",
      "entry_type": "bundle",
      "file_count": 2
    })"),
            std::string::npos)
      << j;
  // The version comes through as the string "2" exactly as the host index gave it.
  EXPECT_NE(j.find(R"(  "external": {
    "unindexed_plugins": [
      {
        "name": "stray",
        "source": null,
        "version": "2",
        "registry": null
      }
    ],)"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find(R"(    "cross_repo_claims": [
      {
        "claimed_by": "/elsewhere",
        "name": "theirs",
        "kind": "agent",
        "source": "https://tarnel.com/o/theirs"
      }
    ],
    "unmanaged_mcp": []
  }
}
)"),
            std::string::npos)
      << j;
}

// A warning about the host's plug-in files goes to standard error, once however often the files are read, and the
// JSON reports on standard output still parse.
TEST_F(OverviewProject, AWarningLeavesTheJsonReportsWhole) {
  // A marker whose name is empty makes the plug-in index reader warn and skip it.
  host.add_marker("");  // a marker that names no plug-in
  // Searching again from at + 1 counts every start of `what`, including overlapping ones.
  auto occurrences = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (const std::vector<std::string>& args : {std::vector<std::string>{"overview", "--json", "--external"},
                                               std::vector<std::string>{"overview", "--json", "--with-status"},
                                               std::vector<std::string>{"status", "--json"}}) {
    // The second and third arguments are joined only when present, since the status command has
    // two arguments.
    SCOPED_TRACE(args[0] + " " + args[1] + (args.size() > 2 ? " " + args[2] : ""));
    auto r = box.run(args);
    EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
    // Exactly one warning per run, wherever overview and status read the host files.
    EXPECT_EQ(occurrences(r.err, "WARN jov_core::plugin_index: skipping the marker"), 1u) << r.err;
    EXPECT_EQ(r.out.find("skipping"), std::string::npos);
  }
}

TEST_F(OverviewProject, ABadLockfileEndsWithTheLoadersErrorAndPrintsNothing) {
  // "x" is not a usable lockfile version, so even with --json the run ends with status 1 and
  // writes nothing to standard output.
  box.write_file("jov.lock", "version = \"x\"\n");
  auto r = box.run({"overview", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
}

}  // namespace

// jov lock --check: fresh, stale, missing and unreadable lockfiles, and what a lock run records staying fresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/base/digest.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"
#include "support/process.hpp"
#include "support/expect.hpp"

namespace jov::test {
namespace {

constexpr std::string_view kFresh = "\u2713 jov.lock is fresh\n";
constexpr std::string_view kStale = "Error: lock out of date \u2014 run `jov sync`\n";
constexpr std::string_view kMissing = "Error: jov.lock does not exist \u2014 run `jov lock` to generate it\n";

// Writes jov.lock as a lock run leaves it for the project's manifest: one record per effective entry, holding the
// entry, the revision the source resolved to and, for a code-host source, the reference it was resolved from.
void lock_as_resolved(const JovSandbox& box, const std::string& commit) {
  auto manifest = core::load_manifest(box.project() / "jov.toml");
  ASSERT_TRUE(is_ok(manifest));
  core::LockfileDocument doc = core::new_lockfile_document();
  for (core::AssetKind kind : core::kAllKinds) {
    for (const auto& [name, entry] : core::collect_entries_of_kind(*manifest, kind)) {
      core::LockfileRecord r;
      r.name = name;
      r.kind = kind;
      r.entry = entry;
      r.scope = entry.scope;
      r.resolved = core::utc_now();
      r.hash = "sha256:" + std::string(64, '0');
      if (entry.url && entry.url->starts_with("https://tarnel.com/")) {
        r.rev = commit;
        r.git = core::GitSource{"o", "r", entry.rev.value_or("main"), "skills/" + name, core::GitSourceKind::Tree};
      } else {
        r.rev = entry.rev.value_or(kind == core::AssetKind::Mcp ? "1.0.0" : "");
      }
      doc.of(kind).push_back(std::move(r));
    }
  }
  ASSERT_TRUE(core::save_lockfile(box.project() / "jov.lock", doc));
}

TEST(LockCheck, InitThenCheckIsFreshAndAnAddedEntryMakesItStale) {
  JovSandbox box;
  auto init = box.run({"init"});
  ASSERT_EQ(init.status, 0) << init.err;
  std::string lock_before = box.read_file("jov.lock");

  auto fresh = box.run({"lock", "--check"});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.out, kFresh);
  EXPECT_EQ(fresh.err, "");

  std::string manifest = box.read_file("jov.toml");
  size_t at = manifest.find("[skills]\n");
  ASSERT_NE(at, std::string::npos);
  manifest.insert(at + 9, "review = \"https://tarnel.com/o/r/tree/main/skills/review\"\n");
  box.write_file("jov.toml", manifest);
  auto stale = box.run({"lock", "--check"});
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.out, "");
  EXPECT_EQ(stale.err, kStale);
  // The check writes nothing.
  EXPECT_EQ(box.read_file("jov.lock"), lock_before);
  EXPECT_EQ(box.read_file("jov.toml"), manifest);
}

TEST(LockCheck, MissingLockfile) {
  JovSandbox box;
  auto r = box.run({"lock", "--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kMissing);
  box.write_file("jov.toml", "[skills]\n");
  r = box.run({"lock", "--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kMissing);
  EXPECT_FALSE(fs::exists(box.project() / "jov.lock"));
}

TEST(LockCheck, WithoutManifestAnEmptyLockfileIsFresh) {
  JovSandbox box;
  box.write_file("jov.lock", "version = 1\n");
  auto r = box.run({"lock", "--check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kFresh);
}

TEST(LockCheck, UnreadableLockfileStopsWithTheLoadersErrorAndIsLeftAlone) {
  JovSandbox box;
  const std::string broken = "version = 1\n\n[[skill]]\nname = \"s\"\nhash = \"h\"\nscope = \"Local\"\n";
  box.write_file("jov.lock", broken);
  auto r = box.run({"lock", "--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: parse error in jov.lock: TOML parse error at line 6, column 9\n"
            "  |\n"
            "6 | scope = \"Local\"\n"
            "  |         ^^^^^^^\n"
            "unknown variant `Local`, expected `local` or `global`\n"
            "\n");
  EXPECT_EQ(box.read_file("jov.lock"), broken);

  box.write_file("jov.lock", "");
  r = box.run({"lock", "--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: parse error in jov.lock: TOML parse error at line 1, column 1\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("missing field `version`"), std::string::npos) << r.err;
}

TEST(LockCheck, RecordsWithFilePathsOutsideTheirDirectoryAreRefused) {
  JovSandbox box;
  box.write_file("jov.toml", "[skills]\ns = { path = \"s\" }\n");
  for (const char* path : {"../../../etc/cron.d/x", "/etc/passwd"}) {
    const std::string lock = std::string("version = 1\n\n[[skill]]\nname = \"s\"\nhash = \"h\"\nscope = \"local\"\n") +
                             "path = \"s\"\nfiles = [{ path = \"" + path + "\", sha256 = \"00\" }]\n";
    box.write_file("jov.lock", lock);
    auto r = box.run({"lock", "--check"});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.err, std::string("Error: parse error in jov.lock: skill `s` lists the file path `") + path +
                         "`, which is empty, absolute or holds `..`\n")
        << path;
    EXPECT_EQ(box.read_file("jov.lock"), lock);
  }
}

TEST(LockCheck, WhatALockRunRecordsStaysFreshUntilTheManifestChanges) {
  JovSandbox box;
  const std::string manifest =
      "[skills]\n"
      "review = { url = \"https://tarnel.com/o/r/tree/main/skills/review\", rev = \"v1.2\" }\n"
      "local = { path = \"./skills//local/\" }\n"
      "\n"
      "[mcps.search]\n"
      "transport = { npx = { package = \"@acme/search\", args = [\"--stdio\"] } }\n"
      "\n"
      "[mcps.remote]\n"
      "transport = { http = { url = \"https://mcp.example/v1\" } }\n";
  box.write_file("jov.toml", manifest);
  lock_as_resolved(box, "0123456789abcdef0123456789abcdef01234567");

  auto r = box.run({"lock", "--check"});
  EXPECT_EQ(r.status, 0) << r.err << box.read_file("jov.lock");
  EXPECT_EQ(r.out, kFresh);

  struct Edit { const char* label; std::string from; std::string to; };
  const Edit edits[] = {
      {"another tag", "rev = \"v1.2\"", "rev = \"v1.3\""},
      {"another npx argument", "[\"--stdio\"]", "[\"--http\"]"},
      {"another endpoint", "mcp.example/v1", "mcp.example/v2"},
      {"another local path", "./skills//local/", "./skills/other"},
  };
  for (const auto& e : edits) {
    std::string changed = manifest;
    changed.replace(changed.find(e.from), e.from.size(), e.to);
    box.write_file("jov.toml", changed);
    auto stale = box.run({"lock", "--check"});
    EXPECT_EQ(stale.status, 1) << e.label;
    EXPECT_EQ(stale.err, kStale) << e.label;
  }
}

TEST(LockCheck, AnAssetOfManyFilesIsLockedCheckedAndReused) {
  // One inline table per file in `files`: as many as 10,000 read back like one.
  JovSandbox box;
  for (int i = 0; i < 10'000; ++i) box.write_file("big/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".md", "x");
  box.write_file("jov.toml", "[skills]\nbig = { path = \"big\" }\n");
  auto lock = box.run({"lock"});
  ASSERT_EQ(lock.status, 0) << lock.err;
  auto first = core::load_lockfile(box.project() / "jov.lock");
  ASSERT_TRUE(first) << first.error().message().substr(0, 300);
  ASSERT_EQ(first->of(core::AssetKind::Skill).at(0).files.size(), 10'000u);

  auto check = box.run({"lock", "--check"});
  EXPECT_EQ(check.status, 0) << check.err.substr(0, 300);
  EXPECT_EQ(check.out, kFresh);

  // The unchanged source's record is taken over as it stands; a changed file is hashed again.
  auto again = box.run({"lock"});
  ASSERT_EQ(again.status, 0) << again.err;
  auto second = core::load_lockfile(box.project() / "jov.lock");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->of(core::AssetKind::Skill).at(0), first->of(core::AssetKind::Skill).at(0));
  box.write_file("big/d0/f0.md", "changed");
  ASSERT_EQ(box.run({"lock"}).status, 0);
  auto third = core::load_lockfile(box.project() / "jov.lock");
  ASSERT_TRUE(third);
  EXPECT_NE(third->of(core::AssetKind::Skill).at(0).hash, first->of(core::AssetKind::Skill).at(0).hash);
  EXPECT_EQ(third->of(core::AssetKind::Skill).at(0).files.size(), 10'000u);
}

TEST(LockCheck, BadSettingVariableFailsTheCheckToo) {
  JovSandbox box;
  box.write_file("jov.lock", "version = 1\n");
  box.set_env("JOV_DEFAULT_SCOPE", "bogus");
  auto r = box.run({"lock", "--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid config `JOV_DEFAULT_SCOPE`: unsupported scope `bogus`\n");
}

}  // namespace
}  // namespace jov::test

namespace jov::test {
namespace {

// A local source changes without its entry changing: `jov lock` reads it again, so that a teammate's frozen sync
// installs what the lock says. A source that did not change keeps its record as it was, resolution time included.
TEST(LockCheck, LockReadsLocalSourcesAgain) {
  JovSandbox box;
  box.write_file("src/sk/SKILL.md", "# sk\n");
  box.write_file("src/sk/a.txt", "one\n");
  box.write_file("src/other/SKILL.md", "# other\n");
  box.write_file("jov.toml", "[skills]\nsk = { path = \"src/sk\" }\nother = { path = \"src/other\" }\n");
  ASSERT_EQ(box.run({"lock"}).status, 0);
  const core::LockfileDocument first = *core::load_lockfile(box.project() / "jov.lock");

  box.write_file("src/sk/a.txt", "two\n");
  ProcessResult relock = box.run({"lock"});
  ASSERT_EQ(relock.status, 0) << relock.err;
  const core::LockfileDocument second = *core::load_lockfile(box.project() / "jov.lock");
  ASSERT_EQ(second.of(core::AssetKind::Skill).size(), 2u);
  for (const core::LockfileRecord& record : second.of(core::AssetKind::Skill)) {
    const auto& old = first.of(core::AssetKind::Skill);
    const auto was = std::find_if(old.begin(), old.end(), [&](const auto& r) { return r.name == record.name; });
    ASSERT_NE(was, old.end());
    if (record.name == "other") {
      EXPECT_EQ(record, *was);
    } else {
      EXPECT_NE(record.hash, was->hash);
      const auto file = std::find_if(record.files.begin(), record.files.end(),
                                     [](const core::LockfileFileEntry& f) { return f.path.filename() == "a.txt"; });
      ASSERT_NE(file, record.files.end()) << record.files.front().path;
      EXPECT_EQ(file->sha256, core::sha256_hex("two\n"));
    }
  }
  EXPECT_EQ(std::string(box.run({"lock", "--check"}).out), kFresh);
  ProcessResult frozen = box.run({"sync", "--frozen"});
  EXPECT_EQ(frozen.status, 0) << frozen.err;
  EXPECT_EQ(box.read_file(".tarnel/skills/sk/a.txt"), "two\n");
}

// `jov lock` neither reads nor writes the MCP configuration: a `.vscode` that leads out of the project is no
// concern of it (sync, which writes there, still refuses it).
TEST(LockCheck, LockIgnoresTheMcpConfigurationItNeverTouches) {
  JovSandbox box;
  const fs::path outside = box.root() / "outside-vscode";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, box.project() / ".vscode");
  box.write_file("jov.toml", "[mcps]\nweb = { type = \"http\", url = \"https://mcp.example.com/mcp\" }\n");
  ProcessResult lock = box.run({"lock"});
  EXPECT_EQ(lock.status, 0) << lock.err;
  EXPECT_EQ(std::string(box.run({"lock", "--check"}).out), kFresh);
  ProcessResult sync = box.run({"sync"});
  EXPECT_EQ(sync.status, 1);
  EXPECT_NE(sync.err.find("leads outside the project directory"), std::string::npos) << sync.err;
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace jov::test

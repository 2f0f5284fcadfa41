// One judge of what is jov's at an install path, on every road that writes over or removes a file there (`add`,
// `remove`, `promote`, `demote`, as `sync`): a file is jov's only when a record names its path with the bytes on
// disk (jov.lock in local scope, the claims file alone in global scope). Anything else is kept and named in the one
// warning, which says which case it is and escapes a file name's control bytes, in the same form on every command.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "change_support.hpp"
#include "core/base/digest.hpp"
#include "core/project/lockfile.hpp"
#include "support/process.hpp"
#include "support/temp_env.hpp"

namespace jov::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChanged = ", changed since jov recorded it";
constexpr const char* kYours = ", a file of yours where jov installs";

// The warning lines of a run that name a kept file.
std::vector<std::string> kept_lines(const std::string& err) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    if (line.find(kChanged) != std::string::npos || line.find(kYours) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

struct Project {
  JovSandbox sandbox;
  Project() {
    sandbox.write_file("LICENSE", "MIT License\n");
    sandbox.write_file("jov.toml", "");
    sandbox.write_file("src/s/SKILL.md", "# s, first\n");
  }
  ProcessResult run(std::vector<std::string> args) const { return sandbox.run(std::move(args)); }
  fs::path local() const { return sandbox.project() / ".tarnel/skills/s/SKILL.md"; }
  fs::path global() const { return sandbox.home() / ".vestrel/skills/s/SKILL.md"; }
};

// An installed file the user edited is jov's no more: an add that installs a changed source, and a remove, a promote
// or a demote that takes the install away, keep it and name it as changed since. Before, each lost the edit without a
// word (sync kept it).
TEST(OneJudgeE2E, AnInstalledFileTheUserEditedIsKeptOnEveryRoad) {
  const struct {
    const char* what;
    std::vector<std::string> first;  // installs s
    bool global;                     // where the first install lands
    std::vector<std::string> then;
    bool moved_to_kept;  // an install over it keeps it in the kept place; a removal leaves it where it stands
  } cases[] = {
      {"add of a changed source", {"add", "./src/s", "--skill"}, false, {"add", "./src/s", "--skill"}, true},
      {"remove", {"add", "./src/s", "--skill"}, false, {"remove", "s", "--skill"}, false},
      {"promote", {"add", "./src/s", "--skill"}, false, {"promote", "s", "--skill"}, false},
      {"demote", {"add", "./src/s", "--skill", "--scope", "global"}, true, {"demote", "s", "--skill"}, false},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    Project p;
    const ProcessResult first = p.run(c.first);
    ASSERT_EQ(first.status, 0) << first.err;
    const fs::path installed = c.global ? p.global() : p.local();
    spill(installed, "# s, with my notes\n");
    p.sandbox.write_file("src/s/SKILL.md", "# s, second\n");
    const ProcessResult r = p.run(c.then);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = kept_lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(kChanged), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].starts_with("! ")) << lines[0];
    if (c.moved_to_kept) {
      EXPECT_EQ(kept_texts(p.sandbox), std::vector<std::string>{"# s, with my notes\n"});
      EXPECT_EQ(slurp(installed), "# s, second\n");
    } else {
      EXPECT_EQ(slurp(installed), "# s, with my notes\n");
    }
  }();
}

// A jov.lock that came with a cloned project and names a global skill does not make the user's own file in the host
// directory jov's (the claims file is empty): `add --scope global` keeps it and names it as the user's. Before, the
// add wrote over it with no copy and no warning.
TEST(OneJudgeE2E, AClonedLockDoesNotMakeAUsersGlobalFileJovs) {
  Project p;
  const std::string mine = "# my own global s\n";
  core::LockfileRecord record = change_record(core::AssetKind::Skill, "s", core::Scope::Global, {});
  record.files.push_back(core::LockfileFileEntry{"s/SKILL.md", std::nullopt, false});
  core::LockfileDocument lock = core::new_lockfile_document();
  lock.of(core::AssetKind::Skill).push_back(record);
  write_lock(p.sandbox, lock);
  spill(p.global(), mine);
  const ProcessResult r = p.run({"add", "./src/s", "--skill", "--scope", "global"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = kept_lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].substr(0, lines[0].find(", at ")), fmt::format("! kept {}{}", p.global().string(), kYours));
  EXPECT_EQ(kept_texts(p.sandbox), std::vector<std::string>{mine});
  EXPECT_EQ(slurp(p.global()), "# s, first\n");
}

// The warning is one line in one form from `add` and from `sync`, and a file name's control bytes are escaped in it.
// Before, add printed them raw, and sync wrote a log line of another form.
TEST(OneJudgeE2E, TheWarningHasOneFormAndEscapesAFileName) {
  const std::string odd = "n\x1b]0;owned\x07.md";
  for (const char* command : {"add", "sync"}) [&] {
    SCOPED_TRACE(command);
    Project p;
    p.sandbox.write_file("src/s/" + odd, "jov's\n");
    if (std::string(command) == "sync") p.sandbox.write_file("jov.toml", "[skills]\ns = { path = \"src/s\" }\n");
    spill(p.sandbox.project() / ".tarnel/skills/s" / odd, "mine\n");
    const ProcessResult r = std::string(command) == "add" ? p.run({"add", "./src/s", "--skill"}) : p.run({"sync"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    const std::vector<std::string> lines = kept_lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("! kept ./.tarnel/skills/s/n\\u{1b}]0;owned\\u{7}.md" + std::string(kYours) +
                                     ", at "))
        << lines[0];
    EXPECT_EQ(kept_texts(p.sandbox), std::vector<std::string>{"mine\n"});
  }();
}

// `jov update` of a global plug-in from a local path whose source changed, over a file of it that the user edited:
// the judge reads the claims file while the plug-in is installed again, keeps the edited file and names it. Before,
// the claims it read had gone out of scope by then (a sanitized build stopped on it).
TEST(OneJudgeE2E, AnUpdateOfAGlobalPluginKeepsAnEditedFile) {
  Project p;
  p.sandbox.write_file("src/kit/.tarnel/plugin/plugin.json", R"({"name": "kit", "version": "1.0.0"})");
  p.sandbox.write_file("src/kit/skills/lint/SKILL.md", "# lint, first\n");
  ASSERT_EQ(p.run({"add", "./src/kit", "--plugin", "--scope", "global"}).status, 0);
  const fs::path installed = p.sandbox.home() / ".vestrel/plugins/kit/skills/lint/SKILL.md";
  ASSERT_EQ(slurp(installed), "# lint, first\n");
  spill(installed, "# lint, my edit\n");
  p.sandbox.write_file("src/kit/skills/lint/SKILL.md", "# lint, second\n");
  const ProcessResult r = p.run({"update"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(installed), "# lint, second\n");
  const std::vector<std::string> lines = kept_lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find(kChanged), std::string::npos) << lines[0];
  EXPECT_EQ(kept_texts(p.sandbox), std::vector<std::string>{"# lint, my edit\n"});
}

// The lines of a run that name a file left in place (a removal that keeps it where it stands).
std::vector<std::string> left_lines(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& line : kept_lines(err))
    if (line.starts_with("! left ")) out.push_back(line);
  return out;
}

// `sync` that releases local entries dropped from jov.toml keeps the installed files the user edited where they
// stand and names each; an unedited install goes. Before, the release of a local record compared no bytes: both
// edits were deleted and nothing was said.
TEST(OneJudgeE2E, SyncReleasingDroppedLocalEntriesKeepsEdits) {
  Project p;
  p.sandbox.write_file("src/a/a.agent.md", "# a\n");
  p.sandbox.write_file("src/b/b.agent.md", "# b\n");
  for (const std::vector<std::string>& add : {std::vector<std::string>{"add", "./src/s", "--skill"},
                                              {"add", "./src/a/a.agent.md", "--agent"},
                                              {"add", "./src/b/b.agent.md", "--agent"}})
    ASSERT_EQ(p.run(add).status, 0);
  const fs::path agents = p.sandbox.project() / ".tarnel/agents";
  spill(p.local(), "# s, with my notes\n");
  spill(agents / "a.agent.md", "# a, with my notes\n");
  p.sandbox.write_file("jov.toml", "");
  const ProcessResult r = p.run({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = left_lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  for (const std::string& line : lines) EXPECT_NE(line.find(kChanged), std::string::npos) << line;
  EXPECT_EQ(slurp(p.local()), "# s, with my notes\n");
  EXPECT_EQ(slurp(agents / "a.agent.md"), "# a, with my notes\n");
  EXPECT_FALSE(fs::exists(agents / "b.agent.md"));
}

// `reset --force` asks the same judge: an installed agent the user edited stays where it stands, named, while the
// reset still ends with nothing recorded; a global skill that only a cloned jov.lock names (with the very hash of the
// user's own file there, the claims file naming nothing) is the user's, with or without --hard. Before, reset deleted
// both without a word.
TEST(OneJudgeE2E, ResetKeepsWhatTheJudgeDoesNotVouchFor) {
  for (const bool hard : {false, true}) [&] {
    SCOPED_TRACE(hard ? "reset --hard --force" : "reset --force");
    Project p;
    p.sandbox.write_file("src/a/a.agent.md", "# a\n");
    p.sandbox.write_file("src/b/b.agent.md", "# b\n");
    ASSERT_EQ(p.run({"add", "./src/a/a.agent.md", "--agent"}).status, 0);
    ASSERT_EQ(p.run({"add", "./src/b/b.agent.md", "--agent"}).status, 0);
    const fs::path agents = p.sandbox.project() / ".tarnel/agents";
    spill(agents / "a.agent.md", "# a, with my notes\n");
    // What a cloned project's jov.lock says of a global skill: the user's own file, with its very hash.
    const std::string mine = "# my own global skill\n";
    const fs::path users = p.sandbox.home() / ".vestrel/skills/mine/SKILL.md";
    spill(users, mine);
    core::LockfileDocument lock = read_lock(p.sandbox);
    core::LockfileRecord record = change_record(core::AssetKind::Skill, "mine", core::Scope::Global, {});
    record.files.push_back(core::LockfileFileEntry{"mine/SKILL.md", core::sha256_hex(mine), false});
    lock.of(core::AssetKind::Skill).push_back(record);
    write_lock(p.sandbox, lock);

    std::vector<std::string> args = {"reset", "--force"};
    if (hard) args.push_back("--hard");
    const ProcessResult r = p.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = left_lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    // Skills come before agents.
    EXPECT_EQ(lines[0], fmt::format("! left {} in place{}", users.string(), kYours));
    EXPECT_EQ(lines[1], fmt::format("! left ./.tarnel/agents/a.agent.md in place{}", kChanged));
    EXPECT_EQ(slurp(agents / "a.agent.md"), "# a, with my notes\n");
    EXPECT_FALSE(fs::exists(agents / "b.agent.md"));
    EXPECT_EQ(slurp(users), mine);
    EXPECT_TRUE(core::lockfile_records(read_lock(p.sandbox)).empty());
  }();
}

// jov knows its own older install: after `jov lock` took in a changed source, `sync` (and `sync --frozen`) replaces
// the file jov wrote with no warning and nothing in the kept place, though jov.lock no longer records those bytes;
// this machine's record of what jov installed says jov wrote them. An edit is still kept, and a project whose record
// is gone (moved, say) falls back to jov.lock alone. Before, every such sync kept jov's own file as the user's edit.
TEST(OneJudgeE2E, JovKnowsItsOwnOlderInstall) {
  const struct {
    const char* what;
    std::vector<std::string> sync;
    bool edit;          // the user edits the install before the sync
    bool record_gone;   // this machine's record of what jov installed is gone
    bool kept;
  } cases[] = {
      {"lock, then sync", {"sync"}, false, false, false},
      {"lock, then sync --frozen", {"sync", "--frozen"}, false, false, false},
      {"an edit, then lock and sync", {"sync"}, true, false, true},
      {"no record of what jov installed", {"sync"}, false, true, true},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    Project p;
    ASSERT_EQ(p.run({"add", "./src/s", "--skill"}).status, 0);
    if (c.edit) spill(p.local(), "# s, with my notes\n");
    if (c.record_gone) fs::remove_all(p.sandbox.state_home() / "jov/installed");
    p.sandbox.write_file("src/s/SKILL.md", "# s, second\n");
    ASSERT_EQ(p.run({"lock"}).status, 0);
    const ProcessResult r = p.run(c.sync);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(p.local()), "# s, second\n");
    EXPECT_EQ(kept_lines(r.err).size(), c.kept ? 1u : 0u) << r.err;
    EXPECT_EQ(kept_texts(p.sandbox).size(), c.kept ? 1u : 0u);
    // The record is the machine's, never the project's or the host's.
    EXPECT_EQ(tree(p.sandbox.project() / ".tarnel"), (std::vector<std::string>{"skills/", "skills/s/", "skills/s/SKILL.md"}));
  }();
}

}  // namespace
}  // namespace jov::test

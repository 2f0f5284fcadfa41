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
#include "support/process.hpp"
#include "support/temp_env.hpp"

namespace jov::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChanged = ", changed since jov recorded it";
constexpr const char* kYours = ", a file of yours where jov installs";

// The texts of every file below the kept place.
std::vector<std::string> kept_texts(const JovSandbox& sandbox) {
  std::vector<std::string> out;
  const fs::path kept = sandbox.state_home() / "jov/kept";
  if (!fs::exists(kept)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(kept))
    if (entry.is_regular_file()) out.push_back(slurp(entry.path()));
  return out;
}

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

}  // namespace
}  // namespace jov::test

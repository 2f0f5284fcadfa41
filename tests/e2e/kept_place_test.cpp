// What jov keeps says where it came from: each kept file stands in the kept place under the path it had below its
// project or the host directory, and a note beside it names the project (or host directory), the path, the time and
// why it was kept, long after the warning that named it has scrolled away.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "change_support.hpp"
#include "support/process.hpp"
#include "support/temp_env.hpp"

namespace jov::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChanged = ", changed since jov recorded it, at ";

// The warnings of a run that name a kept file: where it stood, and where it is kept.
std::map<std::string, fs::path> kept_warnings(const std::string& err) {
  std::map<std::string, fs::path> out;
  size_t at = 0;
  while ((at = err.find("! kept ", at)) != std::string::npos) {
    const size_t start = at + 7;
    const size_t end = err.find('\n', start);
    const std::string line = err.substr(start, end - start);
    const size_t split = line.find(kChanged);
    if (split == std::string::npos) ADD_FAILURE() << "unexpected warning: " << line;
    else out.emplace(line.substr(0, split), fs::path(line.substr(split + kChanged.size())));
    at = end;
  }
  return out;
}

// "20250301T120000Z-1a2b3c4d" as "2025-03-01T12:00:00Z", and as seconds since the epoch.
std::pair<std::string, std::time_t> time_of(const std::string& dir) {
  if (dir.size() != 25 || dir[8] != 'T' || dir[15] != 'Z' || dir[16] != '-') return {"", 0};
  const std::string shown = fmt::format("{}-{}-{}T{}:{}:{}Z", dir.substr(0, 4), dir.substr(4, 2), dir.substr(6, 2),
                                        dir.substr(9, 2), dir.substr(11, 2), dir.substr(13, 2));
  std::tm utc{};
  if (::strptime(shown.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc) == nullptr) return {"", 0};
  return {shown, ::timegm(&utc)};
}

// One sync writes over four installed files the user edited, two of a local skill and two of a global one: each
// edit is kept under its path below the project or the host directory, with a note that says where it came from, the
// path, the time and why. Before, all four were `kept/<time>-<random>/SKILL.md` or `LICENSE.txt`, with nothing to
// say which came from where.
TEST(KeptPlaceE2E, EachKeptFileStandsUnderItsPathWithANote) {
  JovSandbox sandbox;
  sandbox.write_file("LICENSE", "MIT License\n");
  sandbox.write_file("jov.toml",
                     "[skills]\nlint = { path = \"src/lint\" }\nfmt = { path = \"src/fmt\", scope = \"global\" }\n");
  for (const char* skill : {"lint", "fmt"})
    for (const char* file : {"SKILL.md", "LICENSE.txt"})
      sandbox.write_file(fmt::format("src/{}/{}", skill, file), fmt::format("{} {}, first\n", skill, file));
  const ProcessResult first = sandbox.run({"sync"});
  ASSERT_EQ(first.status, 0) << first.err;

  const std::string project = fs::canonical(sandbox.project()).string();
  const std::string host = (sandbox.home() / ".vestrel").string();
  const struct {
    fs::path installed;
    std::string shown;     // as the warning names it
    std::string from;      // the note's line naming its project or host directory
    std::string relative;  // its path there
  } edits[] = {
      {sandbox.project() / ".tarnel/skills/lint/SKILL.md", "./.tarnel/skills/lint/SKILL.md", "project: " + project,
       ".tarnel/skills/lint/SKILL.md"},
      {sandbox.project() / ".tarnel/skills/lint/LICENSE.txt", "./.tarnel/skills/lint/LICENSE.txt",
       "project: " + project, ".tarnel/skills/lint/LICENSE.txt"},
      {sandbox.home() / ".vestrel/skills/fmt/SKILL.md", host + "/skills/fmt/SKILL.md", "host directory: " + host,
       "skills/fmt/SKILL.md"},
      {sandbox.home() / ".vestrel/skills/fmt/LICENSE.txt", host + "/skills/fmt/LICENSE.txt", "host directory: " + host,
       "skills/fmt/LICENSE.txt"},
  };
  for (const auto& e : edits) {
    ASSERT_TRUE(fs::is_regular_file(e.installed)) << e.installed;
    spill(e.installed, "my edit of " + e.relative + "\n");
  }
  for (const char* skill : {"lint", "fmt"})
    for (const char* file : {"SKILL.md", "LICENSE.txt"})
      sandbox.write_file(fmt::format("src/{}/{}", skill, file), fmt::format("{} {}, second\n", skill, file));

  const std::time_t before = std::time(nullptr);
  const ProcessResult r = sandbox.run({"sync"});
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(r.status, 0) << r.err;

  const std::map<std::string, fs::path> warned = kept_warnings(r.err);
  ASSERT_EQ(warned.size(), 4u) << r.err;
  const fs::path kept_root = sandbox.state_home() / "jov/kept";
  std::vector<std::string> everything;
  for (const auto& e : edits) {
    SCOPED_TRACE(e.relative);
    const auto found = warned.find(e.shown);
    ASSERT_NE(found, warned.end()) << r.err;
    const fs::path& kept = found->second;
    const fs::path below = kept.lexically_relative(kept_root);
    const std::string dir = below.begin()->string();
    EXPECT_EQ(below.lexically_relative(dir), fs::path(e.relative));
    EXPECT_EQ(slurp(kept), "my edit of " + e.relative + "\n");
    const auto [time, seconds] = time_of(dir);
    ASSERT_FALSE(time.empty()) << dir;
    EXPECT_TRUE(before <= seconds && seconds <= after) << time;
    EXPECT_EQ(slurp(kept.string() + ".jov-kept"),
              fmt::format("{} was kept by jov.\n{}\npath: {}\ntime: {}\nwhy: changed since jov recorded it\n",
                          fs::path(e.relative).filename().string(), e.from, e.relative, time));
    const std::string installed = e.relative.ends_with("SKILL.md") ? "SKILL.md" : "LICENSE.txt";
    const std::string skill = e.relative.find("lint") != std::string::npos ? "lint" : "fmt";
    EXPECT_EQ(slurp(e.installed), fmt::format("{} {}, second\n", skill, installed));
    everything.push_back((below).string());
    everything.push_back(below.string() + ".jov-kept");
  }
  // Nothing else is kept: the four files and their notes.
  std::vector<std::string> files;
  for (const std::string& entry : tree(kept_root))
    if (!entry.ends_with("/")) files.push_back(entry);
  std::sort(everything.begin(), everything.end());
  EXPECT_EQ(files, everything);
}


// Every directory of the kept place holds a file: none that a keep made is left empty.
void expect_no_empty_kept_dir(const fs::path& kept_root) {
  const std::vector<std::string> entries = tree(kept_root);
  for (const std::string& dir : entries) {
    if (!dir.ends_with("/")) continue;
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [&](const std::string& e) { return !e.ends_with("/") && e.starts_with(dir); }))
        << dir;
  }
}

// A re-add of a changed skill whose installed SKILL.md the user edited, ready to run: the first version installed,
// the edit made, the second version in the source.
void edited_then_changed(const JovSandbox& sandbox) {
  sandbox.write_file("src/s/SKILL.md", "---\nname: s\n---\nfirst\n");
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  const ProcessResult added = sandbox.run({"add", "./src/s", "--skill"});
  ASSERT_EQ(added.status, 0) << added.err;
  spill(sandbox.project() / ".tarnel/skills/s/SKILL.md", "my edit\n");
  sandbox.write_file("src/s/SKILL.md", "---\nname: s\n---\nsecond\n");
}

// A re-add of a changed skill moves the user's edited SKILL.md to the kept place once jov.lock records the change,
// and names where. Killed (SIGKILL at an exact system call) around that move and the commit point, the next add
// still names the kept path, and that path holds the edit, with its note. Before, a kill just after the move (or
// once the record said it had ended) left the edit in the kept place unnamed: neither the settling nor the next add
// said where it went.
TEST(KeptPlaceE2E, AKilledReAddStillNamesWhereTheEditWasKept) {
  if (!can_trace()) GTEST_SKIP() << "strace can't trace a child here";
  const std::vector<std::string> add = {"add", "./src/s", "--skill"};
  const auto is_keep = [](const TracedCall& call) {
    return call.syscall == "renameat" && call.holds({"/jov/kept/"});
  };
  const auto is_commit = [](const TracedCall& call) {
    return call.syscall == "renameat" && call.holds({", \"jov.lock\")"});
  };
  const struct {
    const char* moment;
    std::function<bool(const TracedCall&)> from;  // the first call at or after the one this chooses
    std::string call;                             // of this name
  } froms[] = {
      {"at the commit point (jov.lock's rename)", is_commit, "renameat"},
      {"at the move into the kept place", is_keep, "renameat"},
      {"just after the move, before its note", is_keep, "fsync"},
      {"once the record said it ended", is_keep, "unlinkat"},
  };
  // Where each moment comes in a whole re-add, traced with the paths of its descriptors.
  std::vector<std::pair<std::string, Moment>> moments;
  {
    JovSandbox sandbox;
    edited_then_changed(sandbox);
    const fs::path trace = sandbox.root() / "calls.log";
    const ProcessResult whole = traced(sandbox, "renameat,fsync,unlinkat", add, "", trace, {"-y"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(kept_warnings(whole.err).size(), 1u) << whole.err;
    const Moment commit = moment_in(trace, "jov.lock's rename", is_commit);
    const Moment keep = moment_in(trace, "the move into the kept place", is_keep);
    ASSERT_GT(commit.n, 0);
    ASSERT_GT(keep.n, 0);
    ASSERT_LT(commit.n, keep.n);
    for (const auto& m : froms)
      moments.emplace_back(m.moment, moment_in(trace, fmt::format("a {} call {}", m.call, m.moment),
                                               [&m, reached = false](const TracedCall& call) mutable {
                                                 reached = reached || m.from(call);
                                                 return reached && call.syscall == m.call;
                                               }));
  }
  for (const auto& [what, at] : moments) {
    SCOPED_TRACE(what);
    ASSERT_GT(at.n, 0);
    JovSandbox sandbox;
    edited_then_changed(sandbox);
    const ProcessResult killed = traced(sandbox, at.syscall, add, fmt::format("signal=KILL:when={}", at.n));
    ASSERT_TRUE(killed.signaled) << killed.err;
    // Where the killed run already moved the edit, `status` names it while the record waits.
    const fs::path kept_root = sandbox.state_home() / "jov/kept";
    for (const std::string& entry : tree(kept_root))
      if (entry.ends_with("SKILL.md") && slurp(kept_root / entry) == "my edit\n") {
        const ProcessResult status = sandbox.run({"status"});
        EXPECT_NE(status.out.find((kept_root / entry).string()), std::string::npos) << status.out;
      }

    const ProcessResult again = sandbox.run(add);
    ASSERT_EQ(again.status, 0) << again.err;
    const std::map<std::string, fs::path> warned = kept_warnings(again.err);
    EXPECT_EQ(warned.size(), 1u) << again.err;
    if (warned.size() != 1) continue;
    const auto& [origin, kept] = *warned.begin();
    EXPECT_TRUE(origin.ends_with(".tarnel/skills/s/SKILL.md")) << origin;
    EXPECT_EQ(slurp(kept), "my edit\n") << again.err;
    EXPECT_NE(slurp(kept.string() + ".jov-kept").find("\nwhy: changed since jov recorded it\n"), std::string::npos);
    EXPECT_EQ(sandbox.read_file(".tarnel/skills/s/SKILL.md"), "---\nname: s\n---\nsecond\n");
    // The edit is kept once, and the kept place holds no directory that a keep made and left empty.
    const std::vector<std::string> texts = kept_texts(sandbox);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "my edit\n"), 1);
    expect_no_empty_kept_dir(kept_root);
    EXPECT_FALSE(fs::exists(sandbox.state_home() / "jov/runs") &&
                 !fs::is_empty(sandbox.state_home() / "jov/runs"));
  }
}

// Three skills from local sources, synced; then the user edits one installed file of each and the sources change,
// so that the next sync keeps each edit as it swaps the new file in. That sync fails: at its one flush of the file
// system (EIO, ENOSPC), before any new file is named, every edit stands where it stood, never moved, the kept place
// holds nothing of them, and jov.lock and the installed files are as they were. A signal as the second skill's first
// file is staged ends it as a failure too, at that step: the first skill's new files, staged with the batch, are never
// put in place, so its edit stays where it stood as the second's and the third's do (an edit moves only as its new file
// goes in). A plain sync then keeps every edit, as it does. Before, a sync kept each edit before it wrote, and a failed
// one had to put the edits back.
TEST(KeptPlaceE2E, AFailedSyncLeavesTheEditsThatNoNewFileReplaced) {
  if (!can_trace()) GTEST_SKIP() << "strace can't trace a child here";
  const std::vector<std::string> skills = {"a", "b", "c"};
  // The file of each skill that the user edits; b's is the first it installs.
  const std::map<std::string, std::string> edited = {{"a", "SKILL.md"}, {"b", "SKILL.md"}, {"c", "d0/f.md"}};
  const struct {
    const char* what;
    std::string call;
    std::string inject;
    std::string only;             // the call is traced only with this path, as jov names it, when given
    std::string said;             // in the error
    std::set<std::string> kept;   // the skills whose edit stays kept: their new files stood before the run failed
  } rows[] = {
      {"the flush fails with EIO", "syncfs", "error=EIO", "", "Input/output error", {}},
      {"the flush fails with ENOSPC", "syncfs", "error=ENOSPC", "", "No space left on device", {}},
      {"a signal as b's first file is staged", "openat", "signal=TERM", "src/b/SKILL.md", "", {}},
  };
  const auto source_text = [](const std::string& skill, const std::string& path, const char* version) {
    return fmt::format("{} {}, {}\n", skill, path, version);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    JovSandbox sandbox;
    std::string manifest = "[skills]\n";
    for (const std::string& skill : skills) {
      manifest += fmt::format("{0} = {{ path = \"src/{0}\" }}\n", skill);
      for (const char* path : {"SKILL.md", "d0/f.md", "d1/g.md"})
        sandbox.write_file(fmt::format("src/{}/{}", skill, path), source_text(skill, path, "first"));
    }
    sandbox.write_file("jov.toml", manifest);
    ASSERT_EQ(sandbox.run({"sync"}).status, 0);
    for (const auto& [skill, path] : edited)
      sandbox.write_file(".tarnel/skills/" + skill + "/" + path, "my edit of " + skill + "\n");
    for (const std::string& skill : skills)
      for (const char* path : {"SKILL.md", "d0/f.md", "d1/g.md"})
        sandbox.write_file(fmt::format("src/{}/{}", skill, path), source_text(skill, path, "second"));
    const std::string lock = sandbox.read_file("jov.lock");
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const std::string& skill : skills) before[skill] = snapshot(sandbox.project() / ".tarnel/skills" / skill);

    std::vector<std::string> options;
    if (!row.only.empty()) options = {"-P", row.only};
    const ProcessResult failed = traced(sandbox, row.call, {"sync"}, row.inject, {}, options);
    if (row.said.empty()) {
      EXPECT_TRUE(failed.signaled) << failed.status << failed.err;
    } else {
      EXPECT_EQ(failed.status, 1) << failed.err;
      EXPECT_NE(failed.err.find(row.said), std::string::npos) << failed.err;
    }
    EXPECT_EQ(sandbox.read_file("jov.lock"), lock);
    std::vector<std::string> kept;
    for (const std::string& skill : skills) {
      SCOPED_TRACE(skill);
      const fs::path installed = sandbox.project() / ".tarnel/skills" / skill;
      if (row.kept.contains(skill)) {
        kept.push_back("my edit of " + skill + "\n");
        EXPECT_EQ(slurp(installed / edited.at(skill)), source_text(skill, edited.at(skill), "second"));
      } else {
        EXPECT_EQ(snapshot(installed), before[skill]) << failed.err;
      }
    }
    // Nothing was moved to be put back.
    EXPECT_EQ(failed.err.find("! put "), std::string::npos) << failed.err;
    EXPECT_EQ(kept_texts(sandbox), kept) << failed.err;
    expect_no_empty_kept_dir(sandbox.state_home() / "jov/kept");

    const ProcessResult again = sandbox.run({"sync"});
    ASSERT_EQ(again.status, 0) << again.err;
    std::vector<std::string> texts = kept_texts(sandbox);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"my edit of a\n", "my edit of b\n", "my edit of c\n"})) << again.err;
    for (const std::string& skill : skills)
      for (const char* path : {"SKILL.md", "d0/f.md", "d1/g.md"})
        EXPECT_EQ(sandbox.read_file(fmt::format(".tarnel/skills/{}/{}", skill, path)),
                  source_text(skill, path, "second"));
  }
}

}  // namespace
}  // namespace jov::test

// An install over a file never replaces what a process wrote there a moment ago. `add` sets what stood at an install
// path aside, and what a shell writes there meanwhile stays, kept and named; `sync` and `update` swap the new file in
// and judge what stood there where the swap put it, so an edit made as they run is kept and named too. A run killed
// between the swap and the judge leaves the file it swapped out under a name the next run keeps, never deletes; a
// file system that can't swap gets nothing replaced either. Each case holds a real run at one system call (strace),
// acts from a real process, and lets the run go on, or kills it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "e2e/change_support.hpp"
#include "support/process.hpp"
#include "support/temp_env.hpp"

namespace jov::test {
namespace {

namespace fs = std::filesystem;

// A project whose skill `s` (SKILL.md, refs/a/q.md, refs/a/r.md) is installed in `scope` from ./src/s, after which
// its source's r.md (and, with `both`, q.md) changed: the next install replaces them.
struct Changed {
  JovSandbox sandbox;
  std::vector<std::string> scope;
  explicit Changed(bool global, bool both = false) {
    if (global) scope = {"--scope", "global"};
    sandbox.write_file("src/s/SKILL.md", "---\nname: s\n---\n");
    sandbox.write_file("src/s/refs/a/q.md", "old q\n");
    sandbox.write_file("src/s/refs/a/r.md", "old r\n");
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
    const ProcessResult added = sandbox.run(add());
    EXPECT_EQ(added.status, 0) << added.err;
    sandbox.write_file("src/s/refs/a/r.md", "new r\n");
    if (both) sandbox.write_file("src/s/refs/a/q.md", "new q\n");
  }
  virtual ~Changed() = default;
  std::vector<std::string> add() const {
    std::vector<std::string> args = {"add", "./src/s", "--skill"};
    args.insert(args.end(), scope.begin(), scope.end());
    return args;
  }
  fs::path installed() const {
    return scope.empty() ? sandbox.project() / ".tarnel/skills/s" : sandbox.home() / ".vestrel/skills/s";
  }
  bool kept(const std::string& bytes) const {
    const std::vector<std::string> texts = kept_texts(sandbox);
    return std::find(texts.begin(), texts.end(), bytes) != texts.end();
  }
  // Names of jov's own left anywhere below the project or the host directory.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (const fs::path& dir : {sandbox.project(), sandbox.home() / ".vestrel"})
      for (const std::string& entry : tree(dir))
        if (entry.find(".jov-") != std::string::npos || entry.ends_with(".tmp")) out.push_back(entry);
    return out;
  }
};

// The moment of a run's `args` in a twin project (`make`), found by `find` in a trace of what `trace` names.
Moment moment_of(const std::function<std::unique_ptr<Changed>()>& make, const std::vector<std::string>& args,
                 const std::string& trace_what, const std::function<Moment(const fs::path&)>& find) {
  const std::unique_ptr<Changed> twin = make();
  const fs::path trace = twin->sandbox.root() / "trace";
  const ProcessResult whole = traced(twin->sandbox, trace_what, args, "", trace, {"-y"});
  EXPECT_EQ(whole.status, 0) << whole.err;
  return find(trace);
}

// `add` over an install whose source changed sets refs/a/r.md aside, then puts the new r.md in. A shell working in
// refs/a appends to r.md just after the set-aside took it, which makes a new r.md there: the append is kept and named
// once the change stands, as written there while jov worked, and the new r.md is in place. Before, the new file was
// renamed over the append, and the add said "Updated" with nothing kept; then it was kept as "changed since jov
// recorded it", though it was no file jov had recorded.
TEST(ReplacedFilesE2E, WhatIsWrittenWhileAddSetsAFileAsideIsKeptAndNamed) {
  REQUIRE_TRACE();
  for (const bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "local");
    auto make = [global] { return std::make_unique<Changed>(global); };
    Changed project(global);
    const Moment taken = moment_of(make, project.add(), "renameat", [](const fs::path& trace) {
      return moment_in(trace, "renameat", {"\"r.md\"", ".jov-aside-"});
    });
    ShellInside shell(project.sandbox, project.installed() / "refs/a", "echo EDIT >> r.md");
    ProcessResult appended;
    const ProcessResult added = hold_at(project.sandbox, project.add(), taken, [&] { appended = shell.act(); });
    EXPECT_EQ(appended.status, 0) << appended.err;
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(slurp(project.installed() / "refs/a/r.md"), "new r\n");
    EXPECT_TRUE(project.kept("EDIT\n")) << added.err;
    EXPECT_NE(added.err.find("refs/a/r.md, it was written there while jov worked, at "), std::string::npos)
        << added.err;
    EXPECT_EQ(added.err.find("changed since jov recorded it"), std::string::npos) << added.err;
    EXPECT_EQ(project.left(), std::vector<std::string>{});
  }
}

// `sync` and `update` replace an installed file whose source changed. Held just before the rename that puts the new
// file in (after the file staged for it got its name), a shell appends to the installed file: the appended file is
// kept and named (the file jov recorded, changed since), the command ends well with the warning, and the new file is
// in place. Before, the file was judged where it stood, then the new one renamed over it: the append was lost in
// silence.
TEST(ReplacedFilesE2E, AnEditMadeAsSyncOrUpdateReplacesAFileIsKeptAndNamed) {
  REQUIRE_TRACE();
  // The staged file of `leaf` gets its name beside it, just before it goes in.
  auto named = [](const std::string& leaf) {
    return [leaf](const fs::path& trace) { return moment_in(trace, "linkat", {"\"." + leaf + ".", ") = 0"}); };
  };
  for (const bool global : {false, true}) {
    SCOPED_TRACE(global ? "sync, global" : "sync, local");
    auto make = [global] { return std::make_unique<Changed>(global); };
    Changed project(global);
    const Moment moment = moment_of(make, {"sync"}, "linkat", named("r.md"));
    ShellInside shell(project.sandbox, project.installed() / "refs/a", "echo EDIT >> r.md");
    ProcessResult appended;
    const ProcessResult synced = hold_at(project.sandbox, {"sync"}, moment, [&] { appended = shell.act(); });
    EXPECT_EQ(appended.status, 0) << appended.err;
    EXPECT_EQ(synced.status, 0) << synced.err;
    EXPECT_EQ(slurp(project.installed() / "refs/a/r.md"), "new r\n");
    EXPECT_TRUE(project.kept("old r\nEDIT\n")) << synced.err;
    EXPECT_NE(synced.err.find("refs/a/r.md, changed since jov recorded it, at "), std::string::npos) << synced.err;
    EXPECT_EQ(project.left(), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("update of a plug-in from a local path");
    struct Plugin : Changed {
      Plugin() : Changed(false) {
        sandbox.write_file("vendor/kit/plugin.json", R"({"name": "kit"})");
        sandbox.write_file("vendor/kit/notes.md", "old notes\n");
        const ProcessResult added = sandbox.run({"add", "./vendor/kit", "--plugin"});
        EXPECT_EQ(added.status, 0) << added.err;
        sandbox.write_file("vendor/kit/notes.md", "new notes\n");
      }
    };
    Plugin project;
    const Moment moment = moment_of([] { return std::make_unique<Plugin>(); }, {"update", "kit"}, "linkat",
                                    named("notes.md"));
    const fs::path installed = project.sandbox.project() / ".tarnel/plugins/kit";
    ShellInside shell(project.sandbox, installed, "echo EDIT >> notes.md");
    ProcessResult appended;
    const ProcessResult updated = hold_at(project.sandbox, {"update", "kit"}, moment, [&] { appended = shell.act(); });
    EXPECT_EQ(appended.status, 0) << appended.err;
    EXPECT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(slurp(installed / "notes.md"), "new notes\n");
    EXPECT_TRUE(project.kept("old notes\nEDIT\n")) << updated.err;
    EXPECT_NE(updated.err.find("plugins/kit/notes.md"), std::string::npos) << updated.err;
    EXPECT_EQ(project.left(), std::vector<std::string>{});
  }
}

// A sync killed (kill -9) between the swap that put the new r.md in and the judge of what came out: the user's edited
// r.md waits under a name of jov's own beside it. The next run keeps it where the user finds it, named, and leaves
// nothing of jov's behind; the edit is never deleted.
TEST(ReplacedFilesE2E, AFileSwappedOutByAKilledSyncIsKeptNeverDeleted) {
  REQUIRE_TRACE();
  auto make = [] {
    auto project = std::make_unique<Changed>(false);
    spill(project->installed() / "refs/a/r.md", "old r\nEDIT\n");
    return project;
  };
  // The swap, the look at what came out, and its move to the kept place.
  const std::vector<std::string> swap = {"RENAME_EXCHANGE", "r.md"};
  // The first `syscall` on the name the swap put what came out under, after the swap.
  auto after_swap = [&](const std::string& syscall) {
    return [&, syscall](const fs::path& trace) {
      return moment_in(trace, "a " + syscall + " call on .jov-swap after the swap",
                       [&, syscall, swapped = false](const TracedCall& call) mutable {
                         if (!swapped) {
                           swapped = call.holds(swap);
                           return false;
                         }
                         return call.syscall == syscall && call.holds({".jov-swap"});
                       });
    };
  };
  const std::vector<std::function<Moment(const fs::path&)>> moments = {
      [&](const fs::path& trace) { return moment_in(trace, "renameat2", swap); },
      after_swap("newfstatat"),
      after_swap("renameat"),
  };
  for (size_t i = 0; i < moments.size(); ++i) {
    SCOPED_TRACE(fmt::format("moment {}", i));
    const Moment moment = moment_of(make, {"sync"}, "renameat2,renameat,newfstatat", moments[i]);
    const std::unique_ptr<Changed> project = make();
    const ProcessResult killed = traced(project->sandbox, moment.syscall, {"sync"},
                                        fmt::format("signal=KILL:when={}", moment.n),
                                        project->sandbox.root() / "killed-trace", {"-y"});
    EXPECT_TRUE(killed.signaled) << killed.status << killed.err;
    const ProcessResult synced = project->sandbox.run({"sync"});
    EXPECT_EQ(synced.status, 0) << synced.err;
    EXPECT_EQ(slurp(project->installed() / "refs/a/r.md"), "new r\n");
    EXPECT_TRUE(project->kept("old r\nEDIT\n")) << killed.err << synced.err;
    EXPECT_NE(synced.err.find("kept ./.tarnel/skills/s/refs/a/r.md"), std::string::npos) << synced.err;
    EXPECT_EQ(project->left(), std::vector<std::string>{});
  }
}

// A file system that can't swap or refuse to replace (renameat2's flags give EINVAL) never gets a file replaced blind:
// what stood at the install path moves out to a name of jov's own first and is judged there (jov's q.md goes, the
// user's edited r.md is kept and named), and the new file is linked in where nothing stands.
TEST(ReplacedFilesE2E, AFileSystemWithoutTheFlagsGetsNothingReplacedBlind) {
  REQUIRE_TRACE();
  for (const bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "local");
    Changed project(global, true);
    spill(project.installed() / "refs/a/r.md", "old r\nEDIT\n");
    const ProcessResult synced = traced(project.sandbox, "renameat2", {"sync"}, "error=EINVAL",
                                        project.sandbox.root() / "einval-trace", {"-y"});
    EXPECT_EQ(synced.status, 0) << synced.err;
    EXPECT_NE(slurp(project.sandbox.root() / "einval-trace").find("RENAME_EXCHANGE"), std::string::npos);
    EXPECT_EQ(slurp(project.installed() / "refs/a/r.md"), "new r\n");
    EXPECT_EQ(slurp(project.installed() / "refs/a/q.md"), "new q\n");
    EXPECT_EQ(kept_texts(project.sandbox), std::vector<std::string>{"old r\nEDIT\n"}) << synced.err;
    EXPECT_NE(synced.err.find("refs/a/r.md"), std::string::npos) << synced.err;
    EXPECT_EQ(project.left(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace jov::test

// An install over a file never replaces what a process wrote there a moment ago. `add` sets what stood at an install
// path aside, and what a shell writes there meanwhile stays, kept and named; `sync` and `update` swap the new file in
// and judge what stood there where the swap put it, so an edit made as they run is kept and named too. A run killed
// between the swap and the judge leaves the file it swapped out under a name the next run keeps, never deletes; a
// file system that can't swap gets nothing replaced either. Each case holds a real run at one system call (strace),
// acts from a real process, and lets the run go on, or kills it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "e2e/change_support.hpp"
#include "support/process.hpp"
#include "support/temp_env.hpp"

namespace jov::test {
namespace {

namespace fs = std::filesystem;

// `jov args` in the project under strace with the options `strace_options` (what to trace, what to inject), its
// trace written to `trace`.
ProcessResult strace_jov(const JovSandbox& sandbox, const std::vector<std::string>& args,
                         const std::vector<std::string>& strace_options, const fs::path& trace) {
  ProcessSpec spec;
  spec.program = "/usr/bin/strace";
  spec.args = {"-qq", "-y", "-o", trace.string()};
  spec.args.insert(spec.args.end(), strace_options.begin(), strace_options.end());
  spec.args.push_back(jov_binary().string());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = sandbox.environment();
  std::erase_if(spec.env, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
  spec.env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  spec.cwd = sandbox.project();
  spec.timeout = std::chrono::seconds(120);
  return run_process(spec);
}

// A moment of a run: the `n`th call of `syscall` (counted as strace's `when=` counts it).
struct Moment {
  std::string syscall;
  int n = 0;
};

// The moment of the first call in a trace whose line holds every one of `needles`, after the line that holds every
// one of `after` (when given); the test fails when none does.
Moment moment_in(const fs::path& trace, const std::vector<std::string>& needles,
                 const std::vector<std::string>& after = {}) {
  std::istringstream text(slurp(trace));
  std::map<std::string, int> calls;
  bool past = after.empty();
  auto holds = [](const std::string& line, const std::vector<std::string>& all) {
    return std::ranges::all_of(all, [&](const std::string& needle) { return line.find(needle) != std::string::npos; });
  };
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("+++") || line.starts_with("---")) continue;
    const std::string syscall = line.substr(0, line.find('('));
    const int n = ++calls[syscall];
    if (!past) {
      past = holds(line, after);
      continue;
    }
    if (holds(line, needles)) return Moment{syscall, n};
  }
  ADD_FAILURE() << "no call in the trace holds the needles\n" << slurp(trace);
  return Moment{};
}

// The pid of the jov run whose working directory is the sandbox's project (strace's child); 0 while there is none.
pid_t jov_in(const JovSandbox& sandbox) {
  std::error_code ec;
  const fs::path binary = fs::canonical(jov_binary(), ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code link;
    if (fs::read_symlink(entry.path() / "cwd", link) != sandbox.project() || link) continue;
    if (fs::read_symlink(entry.path() / "exe", link) == binary && !link) return std::stoi(name);
  }
  return 0;
}

// `jov args` held (SIGSTOP) right after the call at `moment`; `held` is called while it is stopped, then the run goes
// on.
ProcessResult held_at(const JovSandbox& sandbox, const std::vector<std::string>& args, const Moment& moment,
                      const std::function<void()>& held) {
  const fs::path trace = sandbox.root() / "held-trace";
  fs::remove(trace);
  auto run = std::async(std::launch::async, [&] {
    return strace_jov(sandbox, args,
                      {"-e", "trace=" + moment.syscall, "-e",
                       fmt::format("inject={}:signal=STOP:when={}", moment.syscall, moment.n)},
                      trace);
  });
  bool stopped = false;
  while (run.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (slurp(trace).find("--- stopped by SIGSTOP ---") == std::string::npos) continue;
    const pid_t pid = jov_in(sandbox);
    if (pid == 0) continue;
    stopped = true;
    held();
    ::kill(pid, SIGCONT);
    break;
  }
  const ProcessResult result = run.get();
  EXPECT_TRUE(stopped) << "the run never stopped at its call";
  return result;
}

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
  const ProcessResult whole = strace_jov(twin->sandbox, args, {"-e", "trace=" + trace_what}, trace);
  EXPECT_EQ(whole.status, 0) << whole.err;
  return find(trace);
}

// `add` over an install whose source changed sets refs/a/r.md aside, then puts the new r.md in. A shell working in
// refs/a appends to r.md just after the set-aside took it, which makes a new r.md there: the append is kept and named
// once the change stands, and the new r.md is in place. Before, the new file was renamed over the append, and the
// add said "Updated" with nothing kept.
TEST(ReplacedFilesE2E, WhatIsWrittenWhileAddSetsAFileAsideIsKeptAndNamed) {
  REQUIRE_TRACE();
  for (const bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "local");
    auto make = [global] { return std::make_unique<Changed>(global); };
    Changed project(global);
    const Moment taken = moment_of(make, project.add(), "renameat", [](const fs::path& trace) {
      return moment_in(trace, {"\"r.md\"", ".jov-aside-"});
    });
    ShellInside shell(project.sandbox, project.installed() / "refs/a", "echo EDIT >> r.md");
    ProcessResult appended;
    const ProcessResult added = held_at(project.sandbox, project.add(), taken, [&] { appended = shell.act(); });
    EXPECT_EQ(appended.status, 0) << appended.err;
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(slurp(project.installed() / "refs/a/r.md"), "new r\n");
    EXPECT_TRUE(project.kept("EDIT\n")) << added.err;
    EXPECT_NE(added.err.find("refs/a/r.md"), std::string::npos) << added.err;
    EXPECT_NE(added.err.find("kept "), std::string::npos) << added.err;
    EXPECT_EQ(project.left(), std::vector<std::string>{});
  }
}

// `sync` and `update` replace an installed file whose source changed. Held just before the rename that puts the new
// file in (after the file staged for it got its name), a shell appends to the installed file: the appended file is
// kept and named, the command ends well with the warning, and the new file is in place. Before, the file was judged
// where it stood, then the new one renamed over it: the append was lost in silence.
TEST(ReplacedFilesE2E, AnEditMadeAsSyncOrUpdateReplacesAFileIsKeptAndNamed) {
  REQUIRE_TRACE();
  // The staged file of `leaf` gets its name beside it, just before it goes in.
  auto named = [](const std::string& leaf) {
    return [leaf](const fs::path& trace) { return moment_in(trace, {"linkat(", "\"." + leaf + ".", ") = 0"}); };
  };
  for (const bool global : {false, true}) {
    SCOPED_TRACE(global ? "sync, global" : "sync, local");
    auto make = [global] { return std::make_unique<Changed>(global); };
    Changed project(global);
    const Moment moment = moment_of(make, {"sync"}, "linkat", named("r.md"));
    ShellInside shell(project.sandbox, project.installed() / "refs/a", "echo EDIT >> r.md");
    ProcessResult appended;
    const ProcessResult synced = held_at(project.sandbox, {"sync"}, moment, [&] { appended = shell.act(); });
    EXPECT_EQ(appended.status, 0) << appended.err;
    EXPECT_EQ(synced.status, 0) << synced.err;
    EXPECT_EQ(slurp(project.installed() / "refs/a/r.md"), "new r\n");
    EXPECT_TRUE(project.kept("old r\nEDIT\n")) << synced.err;
    EXPECT_NE(synced.err.find("refs/a/r.md"), std::string::npos) << synced.err;
    EXPECT_NE(synced.err.find("kept "), std::string::npos) << synced.err;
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
    const ProcessResult updated = held_at(project.sandbox, {"update", "kit"}, moment, [&] { appended = shell.act(); });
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
  const std::vector<std::function<Moment(const fs::path&)>> moments = {
      [&](const fs::path& trace) { return moment_in(trace, swap); },
      [&](const fs::path& trace) { return moment_in(trace, {"newfstatat(", ".jov-swap"}, swap); },
      [&](const fs::path& trace) { return moment_in(trace, {"renameat(", ".jov-swap"}, swap); },
  };
  for (size_t i = 0; i < moments.size(); ++i) {
    SCOPED_TRACE(fmt::format("moment {}", i));
    const Moment moment = moment_of(make, {"sync"}, "renameat2,renameat,newfstatat", moments[i]);
    const std::unique_ptr<Changed> project = make();
    const ProcessResult killed =
        strace_jov(project->sandbox, {"sync"},
                   {"-e", "trace=" + moment.syscall, "-e",
                    fmt::format("inject={}:signal=KILL:when={}", moment.syscall, moment.n)},
                   project->sandbox.root() / "killed-trace");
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
    const ProcessResult synced = strace_jov(project.sandbox, {"sync"},
                                            {"-e", "trace=renameat2", "-e", "inject=renameat2:error=EINVAL"},
                                            project.sandbox.root() / "einval-trace");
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

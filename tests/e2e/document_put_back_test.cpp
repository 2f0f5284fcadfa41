// The take-back of a change writes the documents it changed back as they stood only where nothing but jov reaches
// them: what an editor or the host writes to `.vscode/mcp.json` while the take-back runs stays, and the text jov would
// have put back is kept, named. The document's text from before is swapped in and what the swap took out is judged
// where it came out; a document the change created is moved into the run's aside directory and judged there. So it
// is where the file system can't swap or rename without replacing (EINVAL), and in the settling of a killed run. Each
// case holds a real run just before the exact system call (strace), writes from a real shell, and lets the run go on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/change_support.hpp"
#include "support/immutable.hpp"
#include "support/process.hpp"
#include "support/temp_env.hpp"

namespace jov::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kAdd = {"add", "--url", "https://mcp.example.com/mcp"};
const std::string kTheirs = "{\"servers\": {\"theirs\": {\"type\": \"http\", \"url\": \"https://theirs.example\"}}}\n";
const std::string kEdit = "{\"servers\": {\"edited\": {\"type\": \"http\", \"url\": \"https://edited.example\"}}}\n";
// The paths a moment is counted on: the document and its directory.
const std::vector<std::string> kWatched = {".vscode", ".vscode/mcp.json"};

// An initialised project, with the user's own .vscode/mcp.json or without one.
struct Project {
  JovSandbox sandbox;
  std::unique_ptr<Immutable> fixed;
  explicit Project(bool mcp_stood) {
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
    if (mcp_stood) sandbox.write_file(".vscode/mcp.json", kTheirs);
  }
  // jov.lock made immutable, so that the add fails at its last step and takes itself back; false where the flag
  // can't be set.
  bool lock_fixed() {
    fixed = std::make_unique<Immutable>(sandbox.project() / "jov.lock");
    return fixed->ok();
  }
  fs::path mcp() const { return sandbox.project() / ".vscode/mcp.json"; }
  fs::path runs() const { return sandbox.state_home() / "jov/runs"; }
  std::vector<std::string> asides() const { return asides_in(sandbox.project()); }
};

std::string name_of(const std::string& line) { return line.substr(0, line.find('(')); }

bool a_rename(const std::string& line) {
  const std::string name = name_of(line);
  return name == "rename" || name == "renameat" || name == "renameat2";
}

// The call a run is held or killed at, as it enters it (strace's signal comes before the call is made), counted among
// the calls that touch the watched paths alone, so that what the run does elsewhere moves nothing: its name and its
// number among the watched calls of that name.
struct Moment {
  std::vector<std::string> watched;
  std::string syscall;
  int n = 0;
  std::string target;  // the line of the call the moment is set by, for messages
};

// strace's options that watch the moment's paths; with `no_flags`, renameat2 gives EINVAL, as on a file system
// without RENAME_EXCHANGE and RENAME_NOREPLACE.
std::vector<std::string> watching(const JovSandbox& sandbox, const std::vector<std::string>& watched, bool no_flags) {
  std::vector<std::string> out;
  for (const std::string& path : watched)
    out.insert(out.end(), {"-P", (path == "." ? sandbox.project() : sandbox.project() / path).string()});
  if (no_flags) out.insert(out.end(), {"-e", "inject=renameat2:error=EINVAL"});
  return out;
}

// The moment `shift` calls from the first call of `args` that `is_target` picks (-1: the call just before it, so that
// the target is next), in a trace of a run in `twin`, a project set up as the run's is.
Moment moment_near(const JovSandbox& twin, const std::vector<std::string>& args, const std::vector<std::string>& watched,
                   const std::function<bool(const std::string&)>& is_target, bool no_flags, int shift = -1) {
  const fs::path trace = twin.root() / "trace";
  std::vector<std::string> options = {"-y"};
  for (const std::string& option : watching(twin, watched, no_flags)) options.push_back(option);
  traced(twin, "all", args, "", trace, options);
  std::istringstream text(slurp(trace));
  std::vector<std::string> calls;
  for (std::string line; std::getline(text, line);)
    if (!line.starts_with("+++") && !line.starts_with("---")) calls.push_back(line);
  const auto target = std::find_if(calls.begin(), calls.end(), is_target);
  const long at = (target - calls.begin()) + shift;
  if (target == calls.end() || at < 0 || at >= static_cast<long>(calls.size())) {
    ADD_FAILURE() << "no call in the trace is the target\n" << slurp(trace);
    return {};
  }
  Moment moment{watched, name_of(calls[at]), 0, *target};
  moment.n = static_cast<int>(std::count_if(calls.begin(), calls.begin() + at + 1,
                                            [&](const std::string& call) { return name_of(call) == moment.syscall; }));
  return moment;
}

// The pid of the jov run working in the project, once there is one.
pid_t jov_in(const JovSandbox& sandbox) {
  std::error_code ec;
  const fs::path binary = fs::canonical(jov_binary(), ec);
  const fs::path project = fs::canonical(sandbox.project(), ec);
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link;
    if (fs::read_symlink(it->path() / "exe", link) == binary && !link &&
        fs::read_symlink(it->path() / "cwd", link) == project && !link)
      return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// `args` run under strace and held (SIGSTOP) as it enters the call `at`; `held` is called while it is stopped, then
// the run goes on.
ProcessResult hold(const JovSandbox& sandbox, const std::vector<std::string>& args, const Moment& at,
                   const std::function<void()>& held, bool no_flags) {
  const fs::path trace = sandbox.root() / "held-trace";
  std::vector<std::string> more = watching(sandbox, at.watched, no_flags);
  // The held call is traced, and renameat2 beside it when a fault is injected into it.
  if (no_flags) {
    EXPECT_NE(at.syscall, "renameat2");
    more.insert(more.end(), {"-e", "trace=renameat2," + at.syscall});
  }
  auto run = std::async(std::launch::async, [&] {
    return traced(sandbox, at.syscall, args, fmt::format("signal=STOP:when={}", at.n), trace, more);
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

// A real process, in the project, runs a shell line.
void shell(const JovSandbox& sandbox, const std::string& line) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", line};
  spec.env = sandbox.environment();
  spec.cwd = sandbox.project();
  spec.timeout = std::chrono::seconds(60);
  const ProcessResult done = run_process(spec);
  EXPECT_EQ(done.status, 0) << done.err;
}

// The take-back's own move of .vscode/mcp.json: the `nth` rename onto it (the document written back), or, for a
// document the change created, the first removal of it or move of it away.
std::function<bool(const std::string&)> puts_back_mcp(int nth) {
  auto seen = std::make_shared<int>(0);
  return [seen, nth](const std::string& line) { return a_rename(line) && line.find(".vscode>, \"mcp.json\"") != std::string::npos && ++*seen == nth; };
}

bool takes_away_mcp(const std::string& line) {
  const std::string name = name_of(line);
  if (name == "unlink" || name == "unlinkat") return line.find("mcp.json\"") != std::string::npos;
  return a_rename(line) && line.find("\"mcp.json\", ") != std::string::npos;
}

// The rename onto jov.lock: an add killed just before it wrote jov.toml and .vscode/mcp.json, and jov.lock does not
// record it.
bool writes_lock(const std::string& line) { return a_rename(line) && line.find(">, \"jov.lock\"") != std::string::npos; }

TEST(DocumentPutBackE2E, ATakeBackKeepsWhatWasWrittenToTheDocumentMeanwhile) {
  REQUIRE_TRACE();
  const std::string save = "printf '%s' '" + kEdit + "' > .vscode/.mcp.json.swp && mv .vscode/.mcp.json.swp .vscode/mcp.json";
  const std::string in_place = "printf '%s' '" + kEdit + "' > .vscode/mcp.json";
  const struct {
    const char* what;
    bool mcp_stood;  // else the add creates .vscode/mcp.json
    bool killed;     // the add is killed before jov.lock and `sync` settles it; else it fails at jov.lock
    bool no_flags;
    std::string edit;  // the shell line run while the take-back is held; none: a shell holds the file open instead
    std::string kept;  // what goes to the kept place
    std::string said;  // in the warning that names it
  } cases[] = {
      {"a failed add puts back the file it rewrote; an editor saves it just before", true, false, false, save,
       kTheirs, ".vscode/mcp.json as it stands: it changed after a stopped jov run wrote it; its text from before "
                "that run is kept at"},
      {"the same where the file system can't swap (EINVAL); written in place", true, false, true, in_place, kTheirs,
       ".vscode/mcp.json as it stands: it changed after a stopped jov run wrote it; its text from before that run is "
       "kept at"},
      {"a failed add takes away the file it created; written in place just before", false, false, false, in_place,
       "", ".vscode/mcp.json: it changed after a stopped jov run wrote it"},
      {"the same where the file system can't rename without replacing (EINVAL)", false, false, true, in_place, "",
       ".vscode/mcp.json: it changed after a stopped jov run wrote it"},
      {"the settling of a killed add puts back the file it rewrote; an editor saves it just before", true, true,
       false, save, kTheirs,
       ".vscode/mcp.json as it stands: it changed after a stopped jov run wrote it; its text from before that run is "
       "kept at"},
      {"a failed add puts back the file it rewrote, which a shell opened for writing just before", true, false, false,
       "", kTheirs,
       ".vscode/mcp.json as it stands: another program held it open for writing; its text from before that run is "
       "kept at"},
  };
  // The moment an add is killed at, for the settling's case: found once, in a project of its own.
  std::optional<Moment> kill_at;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.killed && !kill_at) {
      Project twin(c.mcp_stood);
      kill_at = moment_near(twin.sandbox, kAdd, {"."}, writes_lock, false);
      ASSERT_GT(kill_at->n, 0);
    }
    // A project as the held run finds it: its jov.lock immutable, or an add killed before it wrote jov.lock.
    auto prepare = [&](Project& project) {
      if (!c.killed) return project.lock_fixed();
      const ProcessResult killed = traced(project.sandbox, kill_at->syscall, kAdd,
                                          fmt::format("signal=KILL:when={}", kill_at->n), {},
                                          watching(project.sandbox, kill_at->watched, false));
      EXPECT_TRUE(killed.signaled) << killed.status << killed.err;
      EXPECT_NE(slurp(project.mcp()).find("mcp.example.com"), std::string::npos);
      return true;
    };
    const std::vector<std::string> args = c.killed ? std::vector<std::string>{"sync"} : kAdd;
    const auto target = c.mcp_stood ? puts_back_mcp(c.killed ? 1 : 2) : takes_away_mcp;
    Moment at;
    {
      Project twin(c.mcp_stood);
      if (!prepare(twin)) GTEST_SKIP() << "chattr +i is not available here";
      at = moment_near(twin.sandbox, args, kWatched, target, c.no_flags);
    }
    ASSERT_GT(at.n, 0);
    SCOPED_TRACE(fmt::format("held at {} #{}, just before: {}", at.syscall, at.n, at.target));
    Project project(c.mcp_stood);
    ASSERT_TRUE(prepare(project));
    const std::string manifest = c.killed ? "" : project.sandbox.read_file("jov.toml");
    // A shell that opens the document for writing, and writes through that descriptor once told to.
    const fs::path opened = project.sandbox.root() / "opened";
    const fs::path write = project.sandbox.root() / "write";
    std::future<ProcessResult> holder;
    std::string written;
    const ProcessResult run = hold(project.sandbox, args, at, [&] {
      // The change's own write stands there still: the take-back's move comes next.
      written = slurp(project.mcp());
      EXPECT_NE(written.find("mcp.example.com"), std::string::npos) << at.target;
      if (!c.edit.empty()) return shell(project.sandbox, c.edit);
      ProcessSpec spec;
      spec.program = "/bin/sh";
      spec.args = {"-c", fmt::format("exec 3>>.vscode/mcp.json; : > '{}'; while [ ! -e '{}' ]; do sleep 0.01; done; "
                                     "echo MORE >&3",
                                     opened.string(), write.string())};
      spec.env = project.sandbox.environment();
      spec.cwd = project.sandbox.project();
      spec.timeout = std::chrono::seconds(120);
      holder = std::async(std::launch::async, [spec] { return run_process(spec); });
      while (!fs::exists(opened) && holder.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      }
    }, c.no_flags);
    if (holder.valid()) {
      spill(write, "");
      EXPECT_EQ(holder.get().status, 0);
    }
    const std::string err = without_progress(run.err);
    EXPECT_EQ(run.status, c.killed ? 0 : 1) << err;
    // What the shell wrote stands, whole; nothing of jov's is left beside it.
    EXPECT_EQ(slurp(project.mcp()), c.edit.empty() ? written + "MORE\n" : kEdit) << err;
    EXPECT_EQ(tree(project.sandbox.project() / ".vscode"), std::vector<std::string>{"mcp.json"});
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_EQ(kept_texts(project.sandbox), c.kept.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.kept})
        << err;
    if (!c.killed) {
      EXPECT_EQ(project.sandbox.read_file("jov.toml"), manifest);
    }
    EXPECT_EQ(project.sandbox.read_file("jov.toml").find("mcp.example.com"), std::string::npos);
    EXPECT_EQ(tree(project.runs()), std::vector<std::string>{});
    EXPECT_EQ(project.asides(), std::vector<std::string>{});
  }
}

// A take-back killed as it swaps a document's text back leaves, beside the document, what it had named there: its text
// from before (killed just before the swap) or what the swap took out (killed just after). The next changing command
// settles the run and then judges what is left there: a copy of what the document holds goes; anything else is kept,
// named, never deleted blind, and no name of jov's is left beside the document.
TEST(DocumentPutBackE2E, WhatAKilledPutBackLeftBesideTheDocumentIsJudged) {
  REQUIRE_TRACE();
  const struct {
    const char* what;
    bool after_swap;
  } cases[] = {
      {"killed just before the swap: its text from before is a copy of the document's, and goes", false},
      {"killed just after the swap: what the add wrote is kept, named", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Moment at;
    {
      Project twin(true);
      if (!twin.lock_fixed()) GTEST_SKIP() << "chattr +i is not available here";
      at = moment_near(twin.sandbox, kAdd, kWatched, puts_back_mcp(2), false, c.after_swap ? 1 : 0);
    }
    ASSERT_GT(at.n, 0);
    SCOPED_TRACE(fmt::format("killed at {} #{}, {} {}", at.syscall, at.n, c.after_swap ? "just after" : "which is",
                             at.target));
    Project project(true);
    if (!project.lock_fixed()) GTEST_SKIP() << "chattr +i is not available here";
    const ProcessResult killed = traced(project.sandbox, at.syscall, kAdd, fmt::format("signal=KILL:when={}", at.n),
                                        {}, watching(project.sandbox, at.watched, false));
    ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
    std::vector<std::string> left = tree(project.sandbox.project() / ".vscode");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(left[0].starts_with(".mcp.json.") && left[0].ends_with(".jov-swap")) << left[0];
    const std::string beside = slurp(project.sandbox.project() / ".vscode" / left[0]);
    EXPECT_EQ(beside.find("mcp.example.com") != std::string::npos, c.after_swap) << beside;
    project.fixed.reset();
    // Names of the same form that no stopped run left (another pid) are not the settling's to judge, whatever they
    // hold: they stay as they are.
    const std::string killed_pid = left[0].substr(std::string(".mcp.json.").size());
    const pid_t other = static_cast<pid_t>(std::stol(killed_pid.substr(0, killed_pid.find('.')))) + 1;
    const std::string decoy = fmt::format(".mcp.json.{}.0.jov-swap", other);
    project.sandbox.write_file(fs::path(".vscode") / decoy, beside);

    const ProcessResult sync = project.sandbox.run({"sync"});
    const std::string err = without_progress(sync.err);
    EXPECT_EQ(sync.status, 0) << err;
    EXPECT_EQ(slurp(project.mcp()), kTheirs) << err;
    EXPECT_EQ(tree(project.sandbox.project() / ".vscode"), (std::vector<std::string>{decoy, "mcp.json"})) << err;
    EXPECT_EQ(project.sandbox.read_file(fs::path(".vscode") / decoy), beside);
    EXPECT_EQ(kept_texts(project.sandbox), c.after_swap ? std::vector<std::string>{beside} : std::vector<std::string>{})
        << err;
    EXPECT_EQ(err.find("a stopped jov run had moved it out of the way as it wrote that document back") !=
                  std::string::npos,
              c.after_swap)
        << err;
    EXPECT_EQ(tree(project.runs()), std::vector<std::string>{});
    EXPECT_EQ(project.asides(), std::vector<std::string>{});
  }
}

// The settling of a killed add, itself killed just after it swapped the document's text back, leaves what the swap
// took out (what the add wrote) beside the document under a name of its own pid. The run after it knows that pid from
// the record the settling acted on: it judges what is left there, keeps it, named, and leaves no name of jov's.
TEST(DocumentPutBackE2E, WhatAKilledSettlingLeftBesideTheDocumentIsJudged) {
  REQUIRE_TRACE();
  // An add killed before it wrote jov.lock: its change did not happen, and the next run takes it back.
  const auto killed_add = [](Project& project, const Moment& at) {
    const ProcessResult killed = traced(project.sandbox, at.syscall, kAdd, fmt::format("signal=KILL:when={}", at.n),
                                        {}, watching(project.sandbox, at.watched, false));
    EXPECT_TRUE(killed.signaled) << killed.status << killed.err;
  };
  Moment add_at, settle_at;
  {
    Project twin(true);
    add_at = moment_near(twin.sandbox, kAdd, {"."}, writes_lock, false);
  }
  ASSERT_GT(add_at.n, 0);
  {
    Project twin(true);
    killed_add(twin, add_at);
    settle_at = moment_near(twin.sandbox, {"sync"}, kWatched, puts_back_mcp(1), false, 1);
  }
  ASSERT_GT(settle_at.n, 0);
  SCOPED_TRACE(fmt::format("the settling killed at {} #{}, just after {}", settle_at.syscall, settle_at.n,
                           settle_at.target));
  Project project(true);
  killed_add(project, add_at);
  const ProcessResult killed = traced(project.sandbox, settle_at.syscall, {"sync"},
                                      fmt::format("signal=KILL:when={}", settle_at.n), {},
                                      watching(project.sandbox, settle_at.watched, false));
  ASSERT_TRUE(killed.signaled) << killed.status << killed.err;
  std::vector<std::string> left = tree(project.sandbox.project() / ".vscode");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].starts_with(".mcp.json.") && left[0].ends_with(".jov-swap")) << left[0];
  const std::string beside = slurp(project.sandbox.project() / ".vscode" / left[0]);
  EXPECT_NE(beside.find("mcp.example.com"), std::string::npos) << beside;
  EXPECT_EQ(slurp(project.mcp()), kTheirs);

  const ProcessResult sync = project.sandbox.run({"sync"});
  const std::string err = without_progress(sync.err);
  EXPECT_EQ(sync.status, 0) << err;
  EXPECT_EQ(slurp(project.mcp()), kTheirs) << err;
  EXPECT_EQ(tree(project.sandbox.project() / ".vscode"), std::vector<std::string>{"mcp.json"}) << err;
  EXPECT_EQ(kept_texts(project.sandbox), std::vector<std::string>{beside}) << err;
  EXPECT_NE(err.find("a stopped jov run had moved it out of the way as it wrote that document back"), std::string::npos)
      << err;
  EXPECT_EQ(tree(project.runs()), std::vector<std::string>{});
  EXPECT_EQ(project.asides(), std::vector<std::string>{});
}

// Names of a document's swap form beside jov.toml, .vscode/mcp.json and the host's MCP file, when no run of jov has
// stopped: a run leaves every one where it is, as it is, and says nothing of them. A copy of a document's bytes is
// not deleted, and a note of the user's is not moved away with words about a run that never stopped.
TEST(DocumentPutBackE2E, SwapNamesThatNoStoppedRunLeftStayWhereTheyAre) {
  Project project(true);
  ASSERT_EQ(project.sandbox.run(kAdd).status, 0);
  ASSERT_EQ(project.sandbox.run({"sync"}).status, 0);
  const fs::path host = project.sandbox.home() / ".vestrel";
  fs::create_directories(host);
  const std::vector<std::pair<fs::path, std::string>> planted = {
      {project.sandbox.project() / ".jov.toml.1.0.jov-swap", "my notes\n"},
      {project.sandbox.project() / ".jov.toml.2.0.jov-swap", project.sandbox.read_file("jov.toml")},
      {project.sandbox.project() / ".vscode/.mcp.json.3.7.jov-swap", "{}\n"},
      {host / ".mcp-config.json.4.0.jov-swap", "{}\n"},
  };
  for (const auto& [path, bytes] : planted) spill(path, bytes);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"sync"}, std::vector<std::string>{"lock"},
                                               std::vector<std::string>{"remove", "example", "--mcp"}}) {
    SCOPED_TRACE(args[0]);
    const ProcessResult run = project.sandbox.run(args);
    const std::string err = without_progress(run.err);
    EXPECT_EQ(run.status, 0) << err;
    for (const auto& [path, bytes] : planted) {
      ASSERT_TRUE(fs::exists(path)) << path << "\n" << err;
      EXPECT_EQ(slurp(path), bytes) << path;
    }
    EXPECT_EQ(kept_texts(project.sandbox), std::vector<std::string>{}) << err;
    EXPECT_EQ(err.find("stopped jov run"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace jov::test

/*
 * Helpers for end-to-end tests of changing commands: they write and read the project lockfile, the
 * manifest and the global claims file in a sandbox, list or snapshot directory trees, and run jov
 * under strace. moment_in parses a trace into a Moment, a call name with its ordinal among calls
 * of that name. hold_at reruns jov with strace injecting SIGSTOP at that call, finds the stopped
 * tracee through /proc, runs a callback while it is held, then resumes or kills it. ShellInside
 * parks a shell in a directory and runs its script only when act() creates the go file.
 */
#include "change_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <signal.h>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"

namespace jov::test {

namespace fs = std::filesystem;
using namespace jov::core;

// The hash is a fixed placeholder of 64 'a's after "sha256:", and the entry path is "src/<name>".
// The scope is set on both the record and its entry, and each file gets nullopt and false for its
// other two fields.
LockfileRecord change_record(AssetKind kind, std::string name, Scope scope, std::vector<std::string> files) {
  LockfileRecord r;
  r.name = std::move(name);
  r.kind = kind;
  r.scope = scope;
  r.entry.scope = scope;
  r.entry.path = "src/" + r.name;
  r.hash = "sha256:" + std::string(64, 'a');
  for (auto& f : files) r.files.push_back(LockfileFileEntry{std::move(f), std::nullopt, false});
  return r;
}

// The ASSERT only returns from this helper; the calling test goes on unless it checks for a fatal
// failure.
void write_lock(const JovSandbox& sandbox, const LockfileDocument& lock) {
  auto saved = save_lockfile(sandbox.project() / "jov.lock", lock);
  ASSERT_TRUE(saved) << saved.error().message();
}

// A load failure is recorded with EXPECT and an empty document is returned, so the test can keep
// going and report more.
LockfileDocument read_lock(const JovSandbox& sandbox) {
  auto doc = load_lockfile(sandbox.project() / "jov.lock");
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().message());
  return doc ? *doc : LockfileDocument{};
}

Manifest read_manifest(const JovSandbox& sandbox) {
  auto manifest = load_manifest(sandbox.project() / "jov.toml");
  EXPECT_TRUE(manifest) << (manifest ? "" : manifest.error().message());
  return manifest ? *manifest : Manifest{};
}

// The global lockfile under home/.vestrel is replaced whole, so it then holds exactly these
// claims.
void write_claims(const JovSandbox& sandbox, const std::vector<GlobalClaimRecord>& claims) {
  GlobalLockfileDocument doc;
  doc.claims = claims;
  auto saved = save_global_lockfile_at(sandbox.home() / ".vestrel/jov.lock", doc);
  ASSERT_TRUE(saved) << saved.error().message();
}

std::vector<GlobalClaimRecord> read_claims(const JovSandbox& sandbox) {
  auto doc = load_global_lockfile_at(sandbox.home() / ".vestrel/jov.lock");
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().message());
  return doc ? doc->claims : std::vector<GlobalClaimRecord>{};
}

// Returns "" after recording a failure when no id can be derived for the project path.
std::string project_id(const JovSandbox& sandbox) {
  auto id = project_claim_id(sandbox.project());
  EXPECT_TRUE(id);
  return id ? *id : "";
}

// Paths are relative to dir, with links marked "@" and directories "/". The list is sorted, so
// comparisons do not depend on iteration order. A missing dir gives an empty list; symlink_status
// makes a dangling link count as present. Directory links are listed but not entered.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) out.push_back(rel + "@");
    else if (it->is_directory()) out.push_back(rel + "/");
    else out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Any entry whose relative path contains ".jov-aside-" is returned, at any depth and whether it is
// a file, directory or link.
std::vector<std::string> asides_in(const fs::path& project) {
  std::vector<std::string> out;
  for (const std::string& entry : tree(project))
    if (entry.find(".jov-aside-") != std::string::npos) out.push_back(entry);
  return out;
}

// Maps each relative path to the file's bytes, "/" for a directory, or "@" plus the link's target.
// Two snapshots are therefore equal only when contents and link targets match as well as the
// names.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) out[rel] = "@" + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "/";
    else out[rel] = slurp(it->path());
  }
  return out;
}

// Returns the text of every regular file under state_home/jov/kept except those ending in
// ".jov-kept", in iteration order.
std::vector<std::string> kept_texts(const JovSandbox& sandbox) {
  std::vector<std::string> out;
  const fs::path kept = sandbox.state_home() / "jov/kept";
  if (!fs::exists(kept)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(kept))
    if (entry.is_regular_file() && entry.path().extension() != ".jov-kept") out.push_back(slurp(entry.path()));
  return out;
}

// Only `syscall` is traced, and -qq keeps strace's own notices out of the log. With inject
// "signal=STOP:when=3" and syscall "rename", the args gain "-e inject=rename:signal=STOP:when=3".
// An empty `trace` sends the log to /dev/null, and `options` go before the program.
ProcessResult traced(const JovSandbox& sandbox, const std::string& syscall, const std::vector<std::string>& args,
                     const std::string& inject, const fs::path& trace, const std::vector<std::string>& options) {
  ProcessSpec spec;
  spec.program = "/usr/bin/strace";
  spec.args = {"-qq", "-o", trace.empty() ? "/dev/null" : trace.string(), "-e", "trace=" + syscall};
  spec.args.insert(spec.args.end(), options.begin(), options.end());
  if (!inject.empty()) spec.args.insert(spec.args.end(), {"-e", "inject=" + syscall + ":" + inject});
  spec.args.push_back(jov_binary().string());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = sandbox.environment();
  // LeakSanitizer does not work under ptrace, so any inherited ASAN_OPTIONS is dropped and leak
  // detection is turned off for the traced run.
  std::erase_if(spec.env, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
  spec.env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  spec.cwd = sandbox.project();
  spec.timeout = std::chrono::seconds(120);
  return run_process(spec);
}

// True when the call's line contains every text; an empty list always holds.
bool TracedCall::holds(const std::vector<std::string>& texts) const {
  return std::ranges::all_of(texts, [&](const std::string& text) { return line.find(text) != std::string::npos; });
}

// Signal lines ("---"), exit lines ("+++") and lines with no '(' after a name are skipped. n
// counts calls of the same name from 1. For openat, rename, then a matching openat: the default
// pick gives openat n=2, just_before gives rename n=1, and last keeps scanning and returns the
// final match. If the match is the very first line, just_before has nothing before it and a
// failure is recorded.
Moment moment_in(const fs::path& trace, const std::string& what, const std::function<bool(const TracedCall&)>& is_it,
                 Pick pick) {
  const std::string text = slurp(trace);
  std::istringstream lines(text);
  std::map<std::string, int> calls;  // how many calls of each name came so far
  Moment before;                     // the call before this one
  Moment chosen;
  bool found = false;
  for (std::string line; std::getline(lines, line);) {
    const size_t paren = line.find('(');
    if (line.starts_with("+++") || line.starts_with("---") || paren == std::string::npos || paren == 0) continue;
    // The name is cut from the line before the line is moved into the call; the loop variable is
    // not used again.
    TracedCall call{line.substr(0, paren), 0, std::move(line)};
    call.n = ++calls[call.syscall];
    if (is_it(call)) {
      found = true;
      chosen = pick == Pick::just_before ? before : Moment{call.syscall, call.n};
      if (pick != Pick::last) break;
    }
    before = Moment{call.syscall, call.n};
  }
  if (!found) ADD_FAILURE() << "no call in the twin's trace " << trace.string() << " is " << what << ":\n" << text;
  else if (chosen.n == 0) ADD_FAILURE() << "no call in the twin's trace comes before " << what << ":\n" << text;
  return chosen;
}

// An empty syscall matches calls of any name. `what` only describes the search for the failure
// message.
Moment moment_in(const fs::path& trace, const std::string& syscall, const std::vector<std::string>& texts, Pick pick) {
  std::string what = (syscall.empty() ? "a call" : "a " + syscall + " call") + " whose line holds";
  for (const std::string& text : texts) what += " " + text;
  return moment_in(
      trace, what,
      [&](const TracedCall& call) { return (syscall.empty() || call.syscall == syscall) && call.holds(texts); }, pick);
}

// Counts only calls with the same name as the first call whose line holds every needle, not all
// calls before it.
int nth_call(const fs::path& trace, const std::vector<std::string>& needles) {
  return moment_in(trace, "", needles).n;
}

namespace {

// The process that the strace writing `trace` traces (it names the file on its command line); 0 while there is none.
pid_t tracee_of(const fs::path& trace) {
  // The map is filled first and only searched after the scan, because the strace pid may be met
  // after its tracee in /proc order.
  std::map<pid_t, pid_t> tracer_of;  // each process that is traced, and its tracer
  pid_t strace = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only numeric /proc entries are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::string cmdline = slurp(it->path() / "cmdline");
    // cmdline arguments are NUL-separated. Turning NULs into newlines lets the trace path match
    // only as a whole argument, and requires strace to have been started as /usr/bin/strace, as
    // traced() does.
    std::replace(cmdline.begin(), cmdline.end(), '\0', '\n');
    if (cmdline.starts_with("/usr/bin/strace\n") && cmdline.find("\n" + trace.string() + "\n") != std::string::npos)
      strace = pid;
    const std::string status = slurp(it->path() / "status");
    // 12 is the length of "\nTracerPid:\t", so atoi reads the pid that follows; 0 means untraced
    // and is not stored.
    if (const size_t at = status.find("\nTracerPid:\t"); at != std::string::npos)
      if (const pid_t tracer = std::atoi(status.c_str() + at + 12); tracer != 0) tracer_of[pid] = tracer;
  }
  // Returns the lowest pid traced by that strace; a process that left during the scan reads as
  // empty and is skipped.
  for (const auto& [pid, tracer] : tracer_of)
    if (strace != 0 && tracer == strace) return pid;
  return 0;
}

// Whether the process stands stopped (by a signal, or at its tracer's word).
bool stands_stopped(pid_t pid) {
  const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
  // The state letter follows ") ". rfind is used because the command name itself may contain ')'.
  // 't' is a tracing stop and 'T' a stop by signal.
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() &&
         (stat[name_end + 2] == 't' || stat[name_end + 2] == 'T');
}

}  // namespace

ProcessResult hold_at(const JovSandbox& sandbox, const std::vector<std::string>& args, const Moment& at,
                      const std::function<void()>& while_held, AfterHold then, const std::vector<std::string>& options) {
  // The counter gives each hold its own trace file, so repeated holds in one test process never
  // read each other's log.
  static std::atomic<int> holds{0};
  const fs::path trace = sandbox.root() / fmt::format("held-trace-{}", ++holds);
  // The lambda captures by reference; run.get() below keeps every captured object alive until the
  // run has ended.
  auto run = std::async(std::launch::async, [&] {
    return traced(sandbox, at.syscall, args, fmt::format("signal=STOP:when={}", at.n), trace, options);
  });
  bool held = false;
  // Polls every 5 ms. If the run ends without ever stopping, the loop exits with held false and
  // the failure below reports it.
  while (!held && run.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    // The SIGSTOP line alone does not end the wait: /proc must also show the tracee stopped before
    // while_held runs.
    if (slurp(trace).find("--- stopped by SIGSTOP ---") == std::string::npos) continue;
    const pid_t pid = tracee_of(trace);
    if (pid == 0 || !stands_stopped(pid)) continue;
    held = true;
    // The run is let go however the act ends.
    const struct LetGo {
      pid_t pid;
      int sig;
      ~LetGo() { ::kill(pid, sig); }
    } let_go{pid, then == AfterHold::kill ? SIGKILL : SIGCONT};
    // LetGo's destructor sends SIGCONT or SIGKILL even when while_held throws or a fatal assertion
    // returns early, so the run can never stay stopped.
    while_held();
  }
  const ProcessResult result = run.get();
  EXPECT_TRUE(held) << "the run never stopped at call " << at.n << " of " << at.syscall << "\n" << slurp(trace);
  return result;
}

// jov runs untraced. The first line that appears in `started` is taken as the pid to signal,
// waiting up to 60 s, and the wait stops early if the run ends first. std::stol throws if that
// line is not a number.
ProcessResult signal_once_started(const JovSandbox& sandbox, const std::vector<std::string>& args,
                                  const fs::path& started, int sig) {
  auto run = std::async(std::launch::async, [&] {
    return run_process(ProcessSpec{.program = jov_binary(),
                                   .args = args,
                                   .env = sandbox.environment(),
                                   .cwd = sandbox.project(),
                                   .timeout = std::chrono::seconds(90)});
  });
  const std::optional<std::string> pid = wait_for_line(started, std::chrono::seconds(60), [&] {
    return run.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  });
  if (!pid) ADD_FAILURE() << "the child never started";
  else EXPECT_EQ(::kill(static_cast<pid_t>(std::stol(*pid)), sig), 0);
  return run.get();
}

ShellInside::ShellInside(const JovSandbox& sandbox, const fs::path& dir, const std::string& script)
    : go_(sandbox.root() / "go") {
  // A go file left from an earlier use is removed, so the shell truly waits.
  fs::remove(go_);
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", fmt::format("while [ ! -e '{}' ]; do sleep 0.01; done; {}", go_.string(), script)};
  spec.env = sandbox.environment();
  spec.cwd = dir;
  spec.timeout = std::chrono::seconds(120);
  // spec is copied into the lambda because the constructor's locals end before the run does.
  child_ = std::async(std::launch::async, [spec] { return run_process(spec); });
  // Its current directory is taken before the run starts: a process of this user's whose working directory is `dir`.
  auto inside = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::error_code link;
      if (fs::read_symlink(entry.path() / "cwd", link) == dir && !link) return true;
    }
    return false;
  };
  while (!inside()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Creating the go file releases the shell. get() leaves the future invalid, so the destructor will
// not release it a second time.
ProcessResult ShellInside::act() {
  spill(go_, "");
  return child_.get();
}

// If act() was never called, the script is still run and awaited, so the shell is not left polling
// until its timeout.
ShellInside::~ShellInside() {
  if (child_.valid()) act();
}

}  // namespace jov::test

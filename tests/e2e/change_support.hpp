// A small project on disk for the tests of remove, reset, promote and demote: jov.toml, jov.lock, the installed
// files and the claims file written directly, so that no other command is needed to set it up.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/model.hpp"
#include "support/process.hpp"

namespace jov::test {

// Skips the test where strace can't trace a child.
#define REQUIRE_TRACE()                                                   \
  do {                                                                    \
    if (!can_trace()) GTEST_SKIP() << "strace can't trace a child here"; \
  } while (0)

// A lock record of the kind, name and scope whose source entry is a local path and whose files are `files`
// (relative to the kind's install directory).
core::LockfileRecord change_record(core::AssetKind kind, std::string name, core::Scope scope,
                                   std::vector<std::string> files);

// Writes the document as the project's jov.lock.
void write_lock(const JovSandbox& sandbox, const core::LockfileDocument& lock);
core::LockfileDocument read_lock(const JovSandbox& sandbox);
core::Manifest read_manifest(const JovSandbox& sandbox);
void write_claims(const JovSandbox& sandbox, const std::vector<core::GlobalClaimRecord>& claims);
std::vector<core::GlobalClaimRecord> read_claims(const JovSandbox& sandbox);
// The project's claim identity.
std::string project_id(const JovSandbox& sandbox);

// The texts of every file below the kept place of the sandbox's state directory, not the notes beside them.
std::vector<std::string> kept_texts(const JovSandbox& sandbox);

// Every entry below dir as a relative path: directories end in '/', links in '@' (not followed). Empty when the
// directory is missing.
std::vector<std::string> tree(const std::filesystem::path& dir);

// Every entry of tree(project) that is or lies in a jov aside directory (".jov-aside-…"): what a run left behind.
std::vector<std::string> asides_in(const std::filesystem::path& project);

// Every entry below dir with what it holds: a file's bytes, a link's target after '@', "/" for a directory.
// Empty when the directory is missing. Two snapshots are equal when nothing below dir changed.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);

// `jov args` in the project under strace, jov alone traced: its `syscall` calls written to `trace` (when given), the
// fault `inject` put on them (when given). The leak checker is off in it, as it can't run in a traced process.
// `options`: more of strace's own (`-y` to show the paths of descriptors, say).
ProcessResult traced(const JovSandbox& sandbox, const std::string& syscall, const std::vector<std::string>& args,
                     const std::string& inject, const std::filesystem::path& trace = {},
                     const std::vector<std::string>& options = {});

// A moment of a run: just after its `n`th call of `syscall` returns (1 for the first), counted as strace's `when=`
// counts it, among the calls of that name strace is let see (a -P option narrows them to some paths).
struct Moment {
  std::string syscall;
  int n = 0;
};

// One call of a run, as its trace (strace's output) shows it.
struct TracedCall {
  std::string syscall;  // its name
  int n = 0;            // which call of that name it is in the trace (1 for the first): its `when=`
  std::string line;     // strace's line for it
  // Whether the line holds every one of `texts`.
  bool holds(const std::vector<std::string>& texts) const;
};

// Which call a finder's choice gives the moment of.
enum class Pick {
  first,        // the first call chosen
  last,         // the last call chosen
  just_before,  // the call, of any name, just before the first one chosen: a hold there stops the run just before it
};

// The moment of a run found in `trace`, the trace of a twin of it (the same command in a project made the same way,
// jov alone traced, without -f: strace counts `when=` per thread), the call that `is_it` chooses as `pick` says: the
// call's name and which call of that name it is, counted among the calls of that name the trace shows, as strace's
// `when=` counts them. So `hold_at`, or an `inject=` on that name, comes at that call of the run under test when it is
// traced with the twin's strace options that narrow what strace sees (-P): the calls traced beside it count for
// nothing. `is_it` sees each call once, in order, so it may keep state (a call the chosen one must come after). Lines
// that are no call (a signal's "---", the exit's "+++") are passed over. Where the trace has no such call (or, with
// `just_before`, nothing before it), the test fails, naming `what` and showing the trace, and the moment's `n` is 0.
Moment moment_in(const std::filesystem::path& trace, const std::string& what,
                 const std::function<bool(const TracedCall&)>& is_it, Pick pick = Pick::first);

// The same for a call named `syscall` (of any name when empty) whose line holds every one of `texts`: the paths or
// leaves it must touch as strace shows them (`"jov.lock")` for a rename onto it, `.tarnel/skills/s>` for a descriptor
// with -y).
Moment moment_in(const std::filesystem::path& trace, const std::string& syscall, const std::vector<std::string>& texts,
                 Pick pick = Pick::first);

// The `n` of `moment_in(trace, "", needles)`, for a trace of calls of one name.
int nth_call(const std::filesystem::path& trace, const std::vector<std::string>& needles);

// What becomes of a held run once the test has acted: it goes on (SIGCONT), or is killed there (kill -9).
enum class AfterHold { go_on, kill };

// `jov args` in the project under strace (as `traced`, with strace's own `options`), held at `at`: strace injects
// SIGSTOP into that call, which the run takes as the call returns, so it stands still between that call and its next.
// (To hold a run just before a call, name the call before it.) Once the run is stopped there, `while_held` runs in
// the test's own thread; then the run goes on or is killed, as `then` says. The run is let go that way on every way
// out, also when `while_held` fails or throws: no stopped process outlives the test.
// Gives the run's exit status and its own output (strace's lines go to a trace of its own): a killed run comes back
// `signaled`. Where the run ends without stopping at `at` (the call never came), `while_held` never runs and the test
// fails. It waits for the stop as long as the run lasts, never for a set time.
ProcessResult hold_at(const JovSandbox& sandbox, const std::vector<std::string>& args, const Moment& at,
                      const std::function<void()>& while_held, AfterHold then = AfterHold::go_on,
                      const std::vector<std::string>& options = {});

// `jov args` in the project, sent `sig` once the file `started` holds a whole line: the pid a child of jov's wrote
// there as it started (jov's own, its $PPID). The test fails when no line comes within a minute.
ProcessResult signal_once_started(const JovSandbox& sandbox, const std::vector<std::string>& args,
                                  const std::filesystem::path& started, int sig);

// A shell whose current directory is `dir` from before the run under test starts, as a user's or an editor's is: it
// runs `script` once told to.
class ShellInside {
 public:
  ShellInside(const JovSandbox& sandbox, const std::filesystem::path& dir, const std::string& script);
  // Runs the script, and waits for it to end.
  ProcessResult act();
  ~ShellInside();

 private:
  std::filesystem::path go_;
  std::future<ProcessResult> child_;
};

}  // namespace jov::test

// The end-to-end harness: runs a program (normally the built jov) with a chosen environment and working
// directory, stdin from /dev/null unless text is given, and captures standard output, standard error and the
// exit status. No shell is involved.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_env.hpp"

namespace jov::test {

namespace fs = std::filesystem;

struct ProcessResult {
  int status = -1;        // the exit status, or 128 + the signal number when the child was killed
  bool signaled = false;  // true when the child ended by a signal
  long peak_kib = 0;      // with ProcessSpec::measure_peak: the program's peak resident memory
  std::string out;
  std::string err;
};

struct ProcessSpec {
  fs::path program{};                     // run as given, no PATH lookup
  std::vector<std::string> args{};        // the arguments after argv[0]
  std::vector<std::string> env{};         // the child's whole environment, "NAME=value" entries
  fs::path cwd{};                         // empty: the parent's current directory
  std::optional<std::string> stdin_text{};  // none: /dev/null
  std::chrono::seconds timeout{300};      // a hung child is killed (a safety net, not a measurement)
  std::optional<std::chrono::milliseconds> kill_after{};  // SIGKILL the child this long after its start
  std::function<bool()> kill_when{};  // SIGKILL the child as soon as this holds (asked every few milliseconds)
  // Measure the program's peak resident memory (ProcessResult::peak_kib). It then runs under jov_peak_rss, which
  // measures it apart from this process's own memory; not for runs that are killed.
  bool measure_peak = false;
};

// Whether strace can trace a child here (it needs ptrace, which a container may withhold); asked once.
bool can_trace();

ProcessResult run_process(const ProcessSpec& spec);

// The jov binary under test.
fs::path jov_binary();
// The program that runs another and reports its peak resident memory (tests/tools/peak_rss.cpp).
fs::path peak_rss_binary();

// The peak resident memory (ProcessSpec::measure_peak) of a run of jov that does nothing (`jov --version`), measured
// once per test process: a bound on a run's memory is counted from it, since the sanitizers' own memory makes it
// large.
long idle_peak_kib();

// Standard error without the plain progress lines (" jov-progress ").
std::string without_progress(const std::string& err);

// One test's world: a home, a configuration and a cache directory, a temporary directory and a project
// directory (the working directory of every run), all under one temporary root. jov runs with HOME,
// XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and TMPDIR pointing there, NO_COLOR=1, JOV_VESTREL_BIN naming a binary that
// does not exist, PATH inherited, and nothing else of the parent's environment (sanitizer options aside).
class JovSandbox {
 public:
  JovSandbox();

  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path config_home() const { return root() / "config"; }
  fs::path cache_home() const { return root() / "cache"; }
  fs::path state_home() const { return root() / "state"; }
  fs::path tmp() const { return root() / "tmp"; }
  fs::path project() const { return root() / "project"; }

  // Extra variables for every later run; unset_env removes one of the defaults too.
  void set_env(const std::string& name, const std::string& value) { env_[name] = value; }
  void unset_env(const std::string& name) { env_[name] = std::nullopt; }
  std::vector<std::string> environment() const;

  ProcessResult run(const std::vector<std::string>& args) const { return run_in(project(), args); }
  ProcessResult run_in(const fs::path& cwd, const std::vector<std::string>& args) const;
  // A run in `cwd` whose peak resident memory is measured (ProcessSpec::measure_peak).
  ProcessResult run_measured(const fs::path& cwd, const std::vector<std::string>& args) const;
  ProcessResult run_with_stdin(const std::vector<std::string>& args, std::string stdin_text) const;

  // Files relative to the project directory; parents are created.
  fs::path write_file(const fs::path& relative, std::string_view content) const;
  std::string read_file(const fs::path& relative) const;

 private:
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> env_;
};

}  // namespace jov::test

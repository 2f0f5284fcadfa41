// Child processes: started with an argument vector through posix_spawnp (never a shell), standard input from
// /dev/null unless the caller lets the child inherit it, standard output and standard error captured, and awaited
// to completion.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace jov::core {

struct ProcessSpec {
  // The program, looked up on PATH when it holds no '/'.
  std::string program;
  // The arguments after the program name (argv[1..]).
  std::vector<std::string> args;
  // Variables added to (or replacing those of) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env_additions;
  // The working directory of the child; the parent's when absent.
  std::optional<std::filesystem::path> cwd;
  // The child reads the parent's standard input instead of /dev/null.
  bool inherit_stdin = false;
};

struct ProcessOutput {
  // The exit code, or -1 when the child ended by a signal.
  int code = 0;
  // The signal that ended the child, when it ended by one.
  std::optional<int> signal;
  std::string stdout_text;
  std::string stderr_text;
  bool success() const { return !signal && code == 0; }
};

// Why a child could not be started: the operating system's error text and number.
struct SpawnError {
  int errnum = 0;
  std::string message;
};

// Starts the child, captures both streams until they close and waits for it. Fails only when the child cannot
// be started (for example, the program is not found); a failing exit status is a normal result.
std::expected<ProcessOutput, SpawnError> run_process(const ProcessSpec& spec);

// Outside text that another program would read as an option is refused before it reaches a command line.
// Returns an InvalidSource error naming the text when it starts with '-', nothing otherwise.
Result<void> refuse_option_like(std::string_view text, std::string_view what);

}  // namespace jov::core

// What the tests of the processes a run starts share: waiting for a condition, whether a process runs, and a run in
// the background.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_env.hpp"

namespace jov::test {

// Waits until `done` holds, looking every 20 ms, at most `limit`; gives whether it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether the process runs: it is there and not a zombie.
inline bool runs(pid_t pid) {
  const std::string stat = slurp(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// `args` run in the project by `program`, in the background.
inline std::future<ProcessResult> start(const JovSandbox& sandbox, const std::filesystem::path& program,
                                        std::vector<std::string> args) {
  ProcessSpec spec{.program = program, .args = std::move(args), .env = sandbox.environment(),
                   .cwd = sandbox.project(), .timeout = std::chrono::seconds(120)};
  return std::async(std::launch::async, [spec] { return jov::test::run_process(spec); });
}

// Whether a pid namespace with its own /proc can be made here (asked once).
inline bool can_unshare_pid() {
  static const bool able = [] {
    ProcessSpec spec{.program = "/usr/bin/unshare", .args = {"--pid", "--fork", "--mount-proc", "/bin/true"},
                     .timeout = std::chrono::seconds(30)};
    return std::filesystem::exists(spec.program) && jov::test::run_process(spec).status == 0;
  }();
  return able;
}

}  // namespace jov::test

// What `status` and `doctor` say of the processes a stopped run started that still run: each one, by pid, whether it
// is stopped and its command line, and that the next changing command ends it; `doctor` fails while one runs. They
// are found as the next changing run finds them to end them, and the same ones: never jov itself or what it
// descends from, never a process whose pid went to another, never what a run that is alive started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "change_support.hpp"
#include "children_support.hpp"
#include "support/process.hpp"

using jov::test::eventually;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::runs;
using jov::test::slurp;
using jov::test::start;
using jov::test::wait_for_line;
namespace fs = std::filesystem;

namespace {

// The fields of /proc/PID/stat after the name in brackets: the state first, the start time 20th.
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  std::vector<std::string> fields;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

bool stopped(pid_t pid) {
  const auto fields = stat_fields(pid);
  return !fields.empty() && fields[0] == "T";
}

// The line status and doctor give a process, without its mark.
std::string told(pid_t pid, bool is_stopped, const std::string& command) {
  return fmt::format("process {} that a stopped jov run started still runs{}: {}\n", pid,
                     is_stopped ? ", stopped" : "", command);
}

// The row of `status --json` that names the process, or null.
nlohmann::json row_of(const std::string& json, pid_t pid) {
  for (const auto& row : nlohmann::json::parse(json))
    if (row.contains("pid") && row["pid"] == pid) return row;
  return nullptr;
}

// One of jov's signal-sending calls: the Nth call of that name (strace counts each system call on its own).
struct Moment {
  std::string call;
  int when = 0;
};

// jov's own signal-sending calls in a trace, from its first SIGSTOP to its first SIGCONT: the moments between the
// stop of what it ends and the continue.
std::vector<Moment> moments_between_stop_and_continue(const fs::path& trace) {
  std::ifstream in(trace);
  std::vector<Moment> out;
  std::map<std::string, int> counts;
  for (std::string line; std::getline(in, line);) {
    const size_t paren = line.find('(');
    if (paren == std::string::npos) continue;
    const std::string call = line.substr(0, paren);
    if (call != "kill" && call != "pidfd_send_signal") continue;
    const int n = ++counts[call];
    if (out.empty() && line.find("SIGSTOP") == std::string::npos) continue;
    out.push_back({call, n});
    if (line.find("SIGCONT") != std::string::npos) break;
  }
  return out;
}

// Kills the processes it names when the test ends, however it ends.
struct KillAtEnd {
  std::vector<pid_t> pids;
  ~KillAtEnd() {
    for (const pid_t pid : pids)
      if (runs(pid)) ::kill(pid, SIGKILL);
  }
};

// A host CLI whose plug-in install starts a helper in a session of its own (setsid), which waits ten minutes under
// a name with an escape character in it; once the helper is there, the CLI sends jov a SIGTERM, so that jov stops,
// signals, then lets go of what it started.
struct HelperScene {
  JovSandbox sandbox;
  fs::path helper_pid = sandbox.root() / "helper.pid";
  std::string waiter;  // the helper's program, a link to sleep

  HelperScene() {
    const fs::path dir = sandbox.root() / "helpers";
    fs::create_directories(dir);
    waiter = (dir / "long\x1bwait").string();
    fs::create_symlink("/usr/bin/sleep", waiter);
    const fs::path cli = sandbox.write_file(
        "../helpers/vestrel",
        fmt::format("#!/bin/sh\n[ \"$1 $2\" = 'plugin install' ] || exit 0\n"
                    "setsid sh -c 'echo $$ > \"{0}.tmp\" && mv \"{0}.tmp\" \"{0}\"; exec \"$0\" 600' '{1}' "
                    "</dev/null >/dev/null 2>&1 &\n"
                    "while [ ! -s '{0}' ]; do sleep 0.01; done\nkill -TERM $PPID\nwait\n",
                    helper_pid.string(), waiter));
    fs::permissions(cli, fs::perms::owner_all);
    sandbox.set_env("JOV_VESTREL_BIN", cli.string());
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
  }

  pid_t helper() const { return static_cast<pid_t>(std::stol(slurp(helper_pid))); }
};

}  // namespace

// jov, ending a plug-in add on a SIGTERM, is killed (-9) at each of its signal-sending calls from the stop of what
// it started to the continue (strace's injection): the host CLI's helper, in a session of its own, lives on, stopped
// from the moment its stop was sent. `status` (text and JSON) and `doctor` name it with its pid, whether it is
// stopped and its command line (escaped), and `doctor` fails; `jov sync` ends it, and then they name nothing. Before,
// both said nothing of it, and `status` called the project up to date.
TEST(LeftProcessesE2E, StatusAndDoctorNameAKilledRunsStoppedHelperUntilTheNextChangingCommandEndsIt) {
  if (!jov::test::can_trace()) GTEST_SKIP() << "strace is not installed or can't trace a child here";
  std::vector<Moment> moments;
  {
    const HelperScene whole;
    const fs::path trace = whole.sandbox.root() / "trace";
    const ProcessResult r =
        jov::test::traced(whole.sandbox, "kill,pidfd_send_signal", {"add", "lint@mk", "--plugin"}, "", trace);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    moments = moments_between_stop_and_continue(trace);
    ASSERT_GE(moments.size(), 2u) << slurp(trace);
    // The first stop, the continue, and two moments between them spread evenly (bench/kills runs them all).
    const char* scale = std::getenv("JOV_KILL_SCALE");
    if (moments.size() > 4 && (scale == nullptr || std::atoi(scale) <= 1)) {
      const size_t last = moments.size() - 1;
      moments = {moments[0], moments[last / 3], moments[2 * last / 3], moments[last]};
    }
    EXPECT_FALSE(runs(whole.helper()));
  }
  int stopped_seen = 0;
  for (const Moment& at : moments) {
    SCOPED_TRACE(fmt::format("killed at {} call {}", at.call, at.when));
    const HelperScene scene;
    const ProcessResult r = jov::test::traced(scene.sandbox, at.call, {"add", "lint@mk", "--plugin"},
                                              fmt::format("signal=KILL:when={}", at.when));
    EXPECT_TRUE(r.signaled || r.status != 0) << r.err;
    const pid_t helper = scene.helper();
    const KillAtEnd cleanup{{helper}};
    ASSERT_TRUE(runs(helper)) << "the helper did not outlive the killed run";
    const bool is_stopped = stopped(helper);
    stopped_seen += is_stopped;
    std::string command = scene.waiter + " 600";
    command.replace(command.find('\x1b'), 1, "\\u{1b}");
    const std::string line = told(helper, is_stopped, command);

    const ProcessResult status = scene.sandbox.run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("\u26a0 " + line), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("The next command that changes a project (add, sync, remove, lock, \u2026) ends it.\n"),
              std::string::npos)
        << status.out;
    const ProcessResult json = scene.sandbox.run({"status", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json row = row_of(json.out, helper);
    ASSERT_FALSE(row.is_null()) << json.out;
    EXPECT_EQ(row["status"], "stopped_run");
    EXPECT_EQ(row["stopped"], is_stopped);
    EXPECT_EQ(row["command_line"], scene.waiter + " 600");
    EXPECT_NE(row["recommendation"].get<std::string>().find("jov sync"), std::string::npos);
    const ProcessResult doctor = scene.sandbox.run({"doctor"});
    EXPECT_NE(doctor.status, 0);
    EXPECT_NE(doctor.err.find("\u2717 " + line), std::string::npos) << doctor.err;

    const ProcessResult sync = scene.sandbox.run({"sync"});
    EXPECT_EQ(sync.status, 0) << sync.err;
    EXPECT_FALSE(runs(helper)) << "the next changing command did not end the helper";
    const ProcessResult after = scene.sandbox.run({"status"});
    EXPECT_EQ(after.out.find("that a stopped jov run started"), std::string::npos) << after.out;
    EXPECT_EQ(row_of(scene.sandbox.run({"status", "--json"}).out, helper), nullptr);
    const ProcessResult doctor_after = scene.sandbox.run({"doctor"});
    EXPECT_EQ(doctor_after.status, 0) << doctor_after.err;
    EXPECT_EQ(doctor_after.err.find("that a stopped jov run started"), std::string::npos) << doctor_after.err;
  }
  EXPECT_GT(stopped_seen, 0) << "no moment left the helper stopped";
}

// Lists of what stopped runs started, planted in the state directory, name: a process that runs and one that is
// stopped (both named, and only those), a process with another start time than its pid's (a pid gone to another
// process), the test itself (jov's parent, which jov never signals), and, in a file that a live process holds
// locked (a run that is alive), a process that runs. `doctor` fails on the two; once they have ended, it passes.
TEST(LeftProcessesE2E, OnlyWhatTheNextChangingRunWouldEndIsNamed) {
  JovSandbox sandbox;
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  const fs::path r = sandbox.root();
  sandbox.set_env("R", r.string());
  // Declared before the runs of the test's own processes, so that it ends them before their futures wait for them.
  std::vector<std::future<ProcessResult>> started;
  KillAtEnd cleanup;
  // A process of the test's that runs `sleep 600`, once it does.
  const auto sleeper = [&](const std::string& name) {
    started.push_back(start(
        sandbox, "/bin/sh",
        {"-c", fmt::format("echo $$ > \"$R/{0}.tmp\" && mv \"$R/{0}.tmp\" \"$R/{0}\"; exec sleep 600", name)}));
    const std::optional<std::string> line = wait_for_line(r / name);
    EXPECT_TRUE(line);
    const pid_t pid = static_cast<pid_t>(std::stoi(line.value_or("0")));
    const std::string cmdline("sleep\0" "600\0", 10);
    // Read while the shell becomes `sleep`, the file can fail to read for a moment (ESRCH): that is not yet.
    EXPECT_TRUE(eventually([&] {
      try {
        return slurp(fmt::format("/proc/{}/cmdline", pid)) == cmdline;
      } catch (const std::exception&) {
        return false;
      }
    }));
    cleanup.pids.push_back(pid);
    return pid;
  };
  const pid_t running = sleeper("running");
  const pid_t held_stopped = sleeper("stopped");
  const pid_t renumbered = sleeper("renumbered");
  const pid_t alive_runs = sleeper("alive");
  ASSERT_EQ(::kill(held_stopped, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return stopped(held_stopped); }));

  std::string boot = slurp("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  struct stat ns {};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
  const std::string head = fmt::format("jov started processes 1\nboot {}\npidns {}:{}\n", boot,
                                       static_cast<unsigned long long>(ns.st_dev),
                                       static_cast<unsigned long long>(ns.st_ino));
  const auto entry = [](pid_t pid, long long shift) {
    return fmt::format("{} {}\n", pid, std::stoull(stat_fields(pid)[19]) + shift);
  };
  const fs::path children = sandbox.state_home() / "jov" / "children";
  fs::create_directories(children);
  fs::permissions(sandbox.state_home() / "jov", fs::perms::owner_all);
  fs::permissions(children, fs::perms::owner_all);
  jov::test::spill(children / "stopped.pids", head + entry(running, 0) + entry(held_stopped, 0) +
                                                  entry(renumbered, 1) + entry(::getpid(), 0));
  jov::test::spill(children / "alive.pids", head + entry(alive_runs, 0));
  // The live run: holds its file locked for as long as the test needs it.
  started.push_back(start(sandbox, "/usr/bin/flock",
                          {(children / "alive.pids").string(), "/bin/sh", "-c",
                           "echo $$ > \"$R/locked.tmp\" && mv \"$R/locked.tmp\" \"$R/locked\"; exec sleep 600"}));
  const std::optional<std::string> locked = wait_for_line(r / "locked");
  ASSERT_TRUE(locked);
  cleanup.pids.push_back(static_cast<pid_t>(std::stoi(*locked)));

  // In pid order, each with its mark.
  const auto lines = [&](std::string_view mark) {
    std::string out;
    for (const pid_t pid : {std::min(running, held_stopped), std::max(running, held_stopped)})
      out += fmt::format("{} ", mark) + told(pid, pid == held_stopped, "sleep 600");
    return out + "  The next command that changes a project (add, sync, remove, lock, \u2026) ends them.\n";
  };
  const ProcessResult status = sandbox.run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, lines("\u26a0"));
  const ProcessResult json = sandbox.run({"status", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto rows = nlohmann::json::parse(json.out);
  ASSERT_EQ(rows.size(), 2u) << json.out;
  EXPECT_EQ(row_of(json.out, running)["stopped"], false);
  EXPECT_EQ(row_of(json.out, held_stopped)["stopped"], true);
  EXPECT_EQ(row_of(json.out, held_stopped)["command_line"], "sleep 600");
  const ProcessResult doctor = sandbox.run({"doctor"});
  EXPECT_NE(doctor.status, 0);
  EXPECT_EQ(doctor.err, lines("\u2717") + "Error: 2 process(es) that a stopped jov run started still run\n");
  for (const pid_t pid : {running, held_stopped, renumbered}) EXPECT_TRUE(runs(pid)) << "only looked: " << pid;

  ::kill(held_stopped, SIGKILL);
  ::kill(running, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !runs(running) && !runs(held_stopped); }));
  const ProcessResult after = sandbox.run({"doctor"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(runs(alive_runs)) << "only looked";
}

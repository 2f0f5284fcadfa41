/*
 * Measures programs and in-process work for the benchmarks. run_child forks, execs the program
 * under the peak_rss helper, and collects wall time, CPU time from wait4 and the helper's
 * peak-memory report; run_over_files chains run_child over batches of file names. run_in_child and
 * run_in_process time a callback in a fork or in place. measure_beside_hashers runs jov and two
 * hashers in turns through one warm-up round plus the counted rounds, then prints medians and
 * ratios. The forking runners return a default Run, with status -1, when they cannot fork or wait.
 */
#include "bench_support.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/process.hpp"

namespace jov::bench {

namespace fs = std::filesystem;

namespace {

// Files per batch in run_over_files; raise_argument_room makes room for this many names on one
// command line.
constexpr size_t kFilesPerRun = 20'000;

// User and system time together.
double cpu_ms(const struct rusage& usage) {
  // Example: 1 s and 500,000 us gives 1,000 + 500 = 1,500 ms.
  auto ms = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

Run run_child(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
              const std::vector<std::string>& env, const fs::path& err_file) {
  // The program runs under jov_peak_rss, which reports its peak resident memory apart from this process's own (a
  // child forked from this process would count what this process held as its own).
  const fs::path report = err_file.string() + ".peak";
  // The helper is what gets exec'd; argv becomes helper, report path, resolved program, then the
  // arguments.
  const std::string peak_program = test::peak_rss_binary().string();
  std::string resolved = program;
  // execve does no PATH search, so a bare name is tried in these three directories only; if none
  // has it executable, the bare name is passed on as given.
  if (program.find('/') == std::string::npos) {
    for (const auto& dir : std::vector<std::string>{"/usr/local/bin", "/usr/bin", "/bin"})
      if (::access((dir + "/" + program).c_str(), X_OK) == 0) {
        resolved = dir + "/" + program;
        break;
      }
  }
  // Both pointer arrays are built before fork, so the child does no allocation between fork and
  // exec; they point into strings that outlive the exec call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(peak_program.c_str()));
  argv.push_back(const_cast<char*>(report.c_str()));
  argv.push_back(const_cast<char*>(resolved.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Taken before fork, so the wall time includes the fork and exec as well as the run.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A setup failure exits 127, the same as a failed execve below, so the parent sees status 127
    // in both cases.
    if (null < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    // Standard input and output go to /dev/null; standard error goes to err_file, which is
    // truncated on every run.
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    execve(peak_program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return {};
  Run r;
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  r.cpu_ms = cpu_ms(usage);
  // If the helper wrote no report, peak_kib keeps its default of 0.
  std::ifstream(report) >> r.peak_kib;
  fs::remove(report);
  // A signal maps to 128 plus its number, as a shell reports it: SIGKILL (9) gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Run run_in_child(const std::function<bool()>& work) {
  // A forked child runs `work` itself, so this process must have no other thread: the child would inherit the
  // locks other threads held at the fork (the allocator's among them) and could wait on them for ever.
  if (const auto threads = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
      threads != 1) {
    std::fprintf(stderr, "run_in_child: this process has %ld threads; a forked child could hang\n",
                 static_cast<long>(threads));
    return {};
  }
  // The child reports its peak growth to the parent through this pipe.
  int fds[2];
  if (::pipe(fds) != 0) return {};
  // Taken before fork so the child can tell whether its parent died before PR_SET_PDEATHSIG took
  // hold.
  const pid_t parent = ::getpid();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    // The child ends with this process: a benchmark killed part-way leaves no round running on its own, holding
    // its output open.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::close(fds[0]);
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    const bool ok = work();
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is in KiB on Linux, so peak_kib is the KiB the child's peak grew by while `work`
    // ran.
    const long grew = after.ru_maxrss - before.ru_maxrss;
    (void)!::write(fds[1], &grew, sizeof grew);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent closed its write end first, so a child that dies without writing makes read return
  // 0 instead of blocking.
  long grew = 0;
  const bool reported = ::read(fds[0], &grew, sizeof grew) == static_cast<ssize_t>(sizeof grew);
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return {};
  Run r;
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  r.cpu_ms = cpu_ms(usage);
  r.peak_kib = grew;
  // No report from the child gives status 127 whatever its exit code.
  r.status = !reported ? 127 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when it can't be read.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

}  // namespace

Run run_in_process(const std::function<bool()>& work) {
  // "5" resets the peak resident set to the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Read after the reset, so VmHWM minus this is the growth caused by `work` alone.
  const long held = status_kib("VmRSS");
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  const bool ok = work();
  Run r;
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  // The process totals include every thread, so other threads' CPU time counts too.
  r.cpu_ms = cpu_ms(after) - cpu_ms(before);
  // Clamped at 0 in case the peak reads below what was held at the start.
  r.peak_kib = std::max(0L, status_kib("VmHWM") - held);
  r.status = ok ? 0 : 1;
  return r;
}

Run run_over_files(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& files, const fs::path& cwd, const std::vector<std::string>& env,
                   const fs::path& err_file) {
  Run total;
  total.status = 0;
  // Example: 45,000 files give three runs of 20,000, 20,000 and 5,000 names. With no files the
  // program never runs, and the total has status 0 and zero times.
  for (size_t from = 0; from < files.size(); from += kFilesPerRun) {
    std::vector<std::string> batch = args;
    batch.insert(batch.end(), files.begin() + static_cast<std::ptrdiff_t>(from),
                 files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), from + kFilesPerRun)));
    Run r = run_child(program, batch, cwd, env, err_file);
    // A failing batch's own Run is returned, so its status and stderr describe that batch.
    if (r.status != 0) return r;
    total.ms += r.ms;
    total.cpu_ms += r.cpu_ms;
    // Peaks are not summed: the batches run one after another, so the largest one stands for the
    // whole.
    total.peak_kib = std::max(total.peak_kib, r.peak_kib);
  }
  return total;
}

void raise_argument_room() {
  struct rlimit stack {};
  // A soft limit that is unlimited or already at least 64 MiB (67,108,864 bytes) is left alone; a
  // raise never goes past the hard limit.
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur < (rlim_t{64} << 20)) {
    stack.rlim_cur = std::min<rlim_t>(rlim_t{64} << 20, stack.rlim_max);
    ::setrlimit(RLIMIT_STACK, &stack);
  }
}

void write_bytes(const fs::path& path, size_t size, unsigned seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  // The same seed always gives the same starting state and therefore the same bytes.
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (size_t written = 0; written < size;) {
    // The 1 MiB block is refilled and reused; the last write covers only the remaining bytes.
    size_t n = std::min(block.size(), size - written);
    for (size_t i = 0; i < n; ++i) {
      // An xorshift step (shifts 13, 7, 17); each step yields one letter, 'a' plus x mod 26.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      block[i] = static_cast<char>('a' + x % 26);
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

bool measure_beside_hashers(const test::JovSandbox& sandbox, const std::string& label,
                            const std::vector<std::string>& jov_args, const fs::path& asset_dir,
                            const std::vector<std::string>& files, size_t total_bytes, int rounds,
                            const std::function<void()>& before_jov) {
  const std::vector<std::string> env = sandbox.environment();
  const fs::path err_file = sandbox.tmp() / "bench-stderr.txt";

  struct Tool {
    std::string name;
    std::string program;
    std::vector<std::string> args;  // fixed arguments
    bool takes_files = false;        // the files follow, in batches that fit a command line
    fs::path cwd;
    std::vector<double> ms;
    std::vector<double> cpu_ms;
    std::vector<long> peak;
  };
  // The order is relied on below: tools[0] is jov, tools[1] sha256sum and tools[2] openssl in the
  // ratio lines.
  std::vector<Tool> tools = {
      {"jov " + jov_args.front(), test::jov_binary().string(), jov_args, false, sandbox.project(), {}, {}, {}},
      {"sha256sum", "sha256sum", {}, true, asset_dir, {}, {}, {}},
      {"openssl dgst -sha256", "openssl", {"dgst", "-sha256"}, true, asset_dir, {}, {}, {}},
  };
  // A command line holds a few megabytes at most: many files are hashed by several runs one after another (as
  // xargs would), whose times add up.
  auto run_tool = [&](const Tool& tool) {
    // jov gets no file names; it works on the sandbox project.
    if (!tool.takes_files) return run_child(tool.program, tool.args, tool.cwd, env, err_file);
    return run_over_files(tool.program, tool.args, files, tool.cwd, env, err_file);
  };
  // Round 0 warms the page cache and is not counted. The three programs take turns within each round.
  for (int round = 0; round <= rounds; ++round) {
    for (auto& tool : tools) {
      // before_jov runs only before jov's turn, once in every round, the warm-up included.
      if (&tool == &tools.front() && before_jov) before_jov();
      Run r = run_tool(tool);
      if (r.status != 0) {
        // Every run truncates the same err_file, so it holds only the failing run's standard
        // error.
        std::ifstream in(err_file);
        std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "%s failed (%d): %s\n", tool.name.c_str(), r.status, err.c_str());
        return false;
      }
      if (round == 0) continue;
      tool.ms.push_back(r.ms);
      tool.cpu_ms.push_back(r.cpu_ms);
      tool.peak.push_back(r.peak_kib);
    }
  }
  std::printf("%s: %zu file(s), %.1f MiB, median of %d rounds\n", label.c_str(), files.size(),
              static_cast<double>(total_bytes) / (1 << 20), rounds);
  const double jov_ms = median(tools[0].ms);
  for (const auto& tool : tools) {
    // The reported peak is the largest over the counted rounds, not their median.
    long peak = *std::max_element(tool.peak.begin(), tool.peak.end());
    // peak * 1024 turns KiB into bytes: a 2,048 KiB peak over 1 MiB of input prints 2.00x.
    std::printf("  %-22s wall %9.1f ms   cpu %9.1f ms   peak RSS %8.1f MiB (%.2fx the bytes)\n", tool.name.c_str(),
                median(tool.ms), median(tool.cpu_ms), static_cast<double>(peak) / 1024,
                static_cast<double>(peak) * 1024 / static_cast<double>(total_bytes));
  }
  const double jov_cpu = median(tools[0].cpu_ms);
  std::printf("  wall ratio jov / sha256sum: %.2f   jov / openssl: %.2f\n", jov_ms / median(tools[1].ms),
              jov_ms / median(tools[2].ms));
  std::printf("  cpu ratio  jov / sha256sum: %.2f   jov / openssl: %.2f\n", jov_cpu / median(tools[1].cpu_ms),
              jov_cpu / median(tools[2].cpu_ms));
  // Each case shows when it ends, piped output too.
  std::fflush(stdout);
  return true;
}

}  // namespace jov::bench

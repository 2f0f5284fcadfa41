// What the benchmarks share: running a program as a child with its wall time, CPU time and peak resident set,
// medians, and files of reproducible bytes.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace jov::test {
class JovSandbox;
}

namespace jov::bench {

struct Run {
  double ms = 0;
  double cpu_ms = 0;  // user and system time of the child
  long peak_kib = 0;
  int status = -1;
};

// Runs the program with its arguments in cwd under env, its output thrown away (standard error kept in err_file),
// and measures the wall time and the child's peak resident set.
Run run_child(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& cwd,
              const std::vector<std::string>& env, const std::filesystem::path& err_file);

// Runs `work` in a forked child of this process, with its wall and CPU time and how far the child's peak resident
// set grew while it ran (what it inherited from this process does not count). The status is 0 when `work` returned
// true, 1 when it returned false. Only for a process that runs no other threads: a child forked while another
// thread holds a lock (the sanitizers' allocator's, say) can wait for it forever.
Run run_in_child(const std::function<bool()>& work);

// Runs `work` in this process, with its wall and CPU time (of the whole process, its other threads too) and how far
// the process's peak resident set grew above what it held when `work` started (the kernel's peak is reset first).
// The status is 0 when `work` returned true, 1 when it returned false.
Run run_in_process(const std::function<bool()>& work);

// Runs the program over `files` (relative to cwd) in batches that fit a command line, one run after another as
// xargs would: the times add up, the peak is the largest of the runs. Stops at the first run that fails.
Run run_over_files(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& files, const std::filesystem::path& cwd,
                   const std::vector<std::string>& env, const std::filesystem::path& err_file);

// Raises the soft stack limit to 64 MiB where it is lower, which raises the room for arguments (a quarter of it)
// enough for 20,000 file names per batch.
void raise_argument_room();

template <class T> T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A file of `size` pseudo-random letters, the same for the same seed.
void write_bytes(const std::filesystem::path& path, size_t size, unsigned seed);

// One case: `jov <jov_args>` in the sandbox's project beside `sha256sum` and `openssl dgst -sha256` over the same
// files (relative to asset_dir), rounds counted rounds after one that warms the page cache; prints the medians of
// wall and CPU time, peak resident memory and the ratios. before_jov runs before every jov run. False when a
// child failed.
bool measure_beside_hashers(const test::JovSandbox& sandbox, const std::string& label,
                            const std::vector<std::string>& jov_args, const std::filesystem::path& asset_dir,
                            const std::vector<std::string>& files, size_t total_bytes, int rounds,
                            const std::function<void()>& before_jov = {});

}  // namespace jov::bench

// What the benchmarks share: running a program as a child with its wall time, CPU time and peak resident set,
// medians, and files of reproducible bytes.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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

template <class T> T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A file of `size` pseudo-random letters, the same for the same seed.
void write_bytes(const std::filesystem::path& path, size_t size, unsigned seed);

}  // namespace jov::bench

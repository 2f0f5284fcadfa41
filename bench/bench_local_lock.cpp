// Runs `jov lock` (the built binary, as a whole process) on a project with one local asset and sets it beside
// `sha256sum` and `openssl dgst -sha256` over the same bytes, in the same run: first an asset of many small files
// in nested directories, then an asset of one big file. Every round runs the three programs one after another on
// a warm page cache; the report gives the median wall and CPU time of each (the CPU time says more on a busy
// machine), the ratios of the medians and the peak resident memory of each child (wait4). It reports and asserts
// nothing.
//
//   bench_local_lock [files=10000] [file_kib=1] [big_mib=500] [rounds=5]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "support/process.hpp"

using namespace jov;
namespace fs = std::filesystem;

namespace {

using bench::median;
using bench::run_child;
using bench::Run;
using bench::write_bytes;

// One case: `jov lock` of the asset beside both hashers over its files, rounds times; false when a child failed.
bool measure(const test::JovSandbox& sandbox, const std::string& label, const fs::path& asset_dir,
             const std::vector<std::string>& files, size_t total_bytes, int rounds) {
  const std::vector<std::string> env = sandbox.environment();
  const fs::path err_file = sandbox.tmp() / "bench-stderr.txt";
  std::vector<std::string> sha_args = files;
  std::vector<std::string> ssl_args = {"dgst", "-sha256"};
  ssl_args.insert(ssl_args.end(), files.begin(), files.end());

  struct Tool {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    fs::path cwd;
    std::vector<double> ms;
    std::vector<double> cpu_ms;
    std::vector<long> peak;
  };
  std::vector<Tool> tools = {
      {"jov lock", test::jov_binary().string(), {"lock"}, sandbox.project(), {}, {}, {}},
      {"sha256sum", "sha256sum", sha_args, asset_dir, {}, {}, {}},
      {"openssl dgst -sha256", "openssl", ssl_args, asset_dir, {}, {}, {}},
  };
  // Round 0 warms the page cache and is not counted.
  for (int round = 0; round <= rounds; ++round) {
    for (auto& tool : tools) {
      if (tool.name == "jov lock") fs::remove(sandbox.project() / "jov.lock");  // every run resolves the asset
      Run r = run_child(tool.program, tool.args, tool.cwd, env, err_file);
      if (r.status != 0) {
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
    long peak = *std::max_element(tool.peak.begin(), tool.peak.end());
    std::printf("  %-22s wall %9.1f ms   cpu %9.1f ms   peak RSS %8.1f MiB (%.2fx the bytes)\n", tool.name.c_str(),
                median(tool.ms), median(tool.cpu_ms), static_cast<double>(peak) / 1024,
                static_cast<double>(peak) * 1024 / static_cast<double>(total_bytes));
  }
  const double jov_cpu = median(tools[0].cpu_ms);
  std::printf("  wall ratio jov / sha256sum: %.2f   jov / openssl: %.2f\n", jov_ms / median(tools[1].ms),
              jov_ms / median(tools[2].ms));
  std::printf("  cpu ratio  jov / sha256sum: %.2f   jov / openssl: %.2f\n", jov_cpu / median(tools[1].cpu_ms),
              jov_cpu / median(tools[2].cpu_ms));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  size_t file_kib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
  size_t big_mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 500;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  if (files == 0 || file_kib == 0 || big_mib == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_local_lock [files>0] [file_kib>0] [big_mib>0] [rounds>0]\n");
    return 2;
  }

  {
    test::JovSandbox sandbox;
    fs::path dir = sandbox.project() / "assets" / "many";
    std::vector<std::string> names;
    names.reserve(files);
    for (size_t i = 0; i < files; ++i) {
      // Nested directories, a hundred files each.
      std::string name = fmt::format("part{:03}/sub{}/f{:05}.md", i / 100, i % 2, i);
      write_bytes(dir / name, file_kib * 1024, static_cast<unsigned>(i));
      names.push_back(std::move(name));
    }
    sandbox.write_file("jov.toml", "[skills]\nmany = { path = \"assets/many\" }\n");
    if (!measure(sandbox, "many small files", dir, names, files * file_kib * 1024, rounds)) return 1;
  }
  {
    test::JovSandbox sandbox;
    fs::path dir = sandbox.project() / "assets" / "big";
    size_t bytes = big_mib << 20;
    write_bytes(dir / "blob.bin", bytes, 7);
    sandbox.write_file("jov.toml", "[skills]\nbig = { path = \"assets/big\" }\n");
    if (!measure(sandbox, "one big file", dir, {"blob.bin"}, bytes, rounds)) return 1;
  }
  return 0;
}

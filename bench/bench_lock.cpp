// Runs `jov lock` on a manifest of tree assets against the fake code host, each request answered after a fixed
// latency, and reports the wall time against the limit the resolution allows: entries one after another, and
// for each one the commit lookup, the directory listing, ceil(files / 8) rounds of downloads (eight in flight)
// and the licence lookup, each a full round trip. It prints every round with jov's peak resident memory, then the
// medians of the rounds, and asserts nothing.
//
//   bench_lock [assets=30] [files=10] [latency_ms=20] [rounds=3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"

#include "core/sources/downloads.hpp"
#include "support/fake_code_host.hpp"
#include "support/process.hpp"

using namespace jov;

int main(int argc, char** argv) {
  size_t assets = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30;
  size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;
  long latency_ms = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 20;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  if (assets == 0 || files == 0 || latency_ms <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_lock [assets>0] [files>0] [latency_ms>0] [rounds>0]\n");
    return 2;
  }

  test::FakeCodeHost host;
  test::JovSandbox sandbox;
  sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
  std::string manifest = "[skills]\n";
  for (size_t a = 0; a < assets; ++a) {
    std::string repo = fmt::format("repo{:02}", a);
    std::string sha = fmt::format("{:040x}", a + 1);
    host.add_commit("acme", repo, "main", sha);
    host.set_license("acme", repo, sha, R"({"license": {"spdx_id": "MIT"}})");
    std::map<std::string, std::string> tree;
    for (size_t f = 0; f < files; ++f) tree[fmt::format("skills/s{}/f{:03}.md", a, f)] = std::string(2048 + f, 'x');
    host.add_tree("acme", repo, sha, tree);
    manifest += fmt::format("s{:02} = \"https://tarnel.com/acme/{}/tree/main/skills/s{}\"\n", a, repo, a);
  }
  sandbox.write_file("jov.toml", manifest);
  host.set_latency(std::chrono::milliseconds(latency_ms));

  const size_t rounds_per_asset = (files + core::MAX_CONCURRENT_DOWNLOADS - 1) / core::MAX_CONCURRENT_DOWNLOADS;
  const size_t sequential = assets * (1 + 1 + rounds_per_asset + 1);
  const double limit = static_cast<double>(sequential) * static_cast<double>(latency_ms);
  const std::string jov = test::jov_binary().string();
  const std::filesystem::path err_file = sandbox.tmp() / "bench-stderr.txt";
  std::filesystem::create_directories(sandbox.tmp());
  std::vector<double> times;
  std::vector<long> peaks;
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove_all(sandbox.cache_home());  // every round looks its commits up again
    std::filesystem::remove(sandbox.project() / "jov.lock");
    host.clear_records();
    const bench::Run r = bench::run_child(jov, {"lock"}, sandbox.project(), sandbox.environment(), err_file);
    if (r.status != 0) {
      std::fprintf(stderr, "jov lock failed (%d): %s\n", r.status, test::slurp(err_file).c_str());
      return 1;
    }
    std::printf("round %d: %zu assets x %zu files, latency %ld ms: %.1f ms (limit %.1f ms, ratio %.3f, %zu requests, "
                "peak in flight %d, peak RSS %.1f MiB)\n",
                round + 1, assets, files, latency_ms, r.ms, limit, r.ms / limit, host.request_count(),
                host.peak_in_flight(), static_cast<double>(r.peak_kib) / 1024);
    std::fflush(stdout);
    times.push_back(r.ms);
    peaks.push_back(r.peak_kib);
  }
  const double mid = bench::median(times);
  std::printf("median of %d rounds: %.1f ms against %zu sequential round trips x %ld ms = %.1f ms: ratio %.3f; "
              "peak RSS %.1f MiB (median)\n",
              rounds, mid, sequential, latency_ms, limit, mid / limit,
              static_cast<double>(bench::median(peaks)) / 1024);
  return 0;
}

// Runs `jov sync` on a manifest of tree assets against the fake code host, each request answered after a fixed
// latency, cold (no jov.lock, nothing installed, no cache) and warm (everything locked and installed), and reports
// the median wall time of several rounds against the floor that sync's flow allows when every round trip waits
// for the one before, except the downloads of one directory (eight in flight). Each entry is fetched once, and
// what was fetched to resolve it is what gets installed:
//   cold: commit lookup, listing, ceil(files / 8) rounds of downloads, licence: 3 + files requests;
//   warm: an entry that follows a branch is resolved again, its commit lookup answered by the cache: listing,
//         downloads, licence: 2 + files requests.
// The requests counted beside each floor show when the flow no longer matches it. It prints every run with jov's
// peak resident memory, then the medians, and asserts nothing.
//
//   bench_sync [assets=30] [files=10] [latency_ms=20] [rounds=5]
#include <algorithm>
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

using bench::median;

int main(int argc, char** argv) {
  size_t assets = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30;
  size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;
  long latency_ms = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 20;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  if (assets == 0 || files == 0 || latency_ms <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_sync [assets>0] [files>0] [latency_ms>0] [rounds>0]\n");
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

  const size_t download_rounds = (files + core::MAX_CONCURRENT_DOWNLOADS - 1) / core::MAX_CONCURRENT_DOWNLOADS;
  const size_t cold_trips = assets * (1 + 1 + download_rounds + 1);
  const size_t warm_trips = assets * (1 + download_rounds + 1);
  const size_t cold_expected = assets * (3 + files);
  const size_t warm_expected = assets * (2 + files);

  const std::string jov = test::jov_binary().string();
  const std::filesystem::path err_file = sandbox.tmp() / "bench-stderr.txt";
  std::filesystem::create_directories(sandbox.tmp());
  std::vector<double> cold, warm;
  std::vector<long> cold_peak, warm_peak;
  size_t cold_requests = 0, warm_requests = 0;
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove_all(sandbox.cache_home());
    std::filesystem::remove_all(sandbox.project() / ".tarnel");
    std::filesystem::remove(sandbox.project() / "jov.lock");
    for (int pass = 0; pass < 2; ++pass) {
      host.clear_records();
      const bench::Run r = bench::run_child(jov, {"sync"}, sandbox.project(), sandbox.environment(), err_file);
      if (r.status != 0) {
        std::fprintf(stderr, "jov sync failed (%d): %s\n", r.status, test::slurp(err_file).c_str());
        return 1;
      }
      (pass == 0 ? cold : warm).push_back(r.ms);
      (pass == 0 ? cold_peak : warm_peak).push_back(r.peak_kib);
      (pass == 0 ? cold_requests : warm_requests) = host.request_count();
      std::printf("round %d %s: %.1f ms, %zu requests, peak in flight %d, peak RSS %.1f MiB\n", round + 1,
                  pass == 0 ? "cold" : "warm", r.ms, host.request_count(), host.peak_in_flight(),
                  static_cast<double>(r.peak_kib) / 1024);
      std::fflush(stdout);
    }
  }
  const double cold_floor = static_cast<double>(cold_trips * static_cast<size_t>(latency_ms));
  const double warm_floor = static_cast<double>(warm_trips * static_cast<size_t>(latency_ms));
  std::printf("%zu assets x %zu files, latency %ld ms, %d rounds\n", assets, files, latency_ms, rounds);
  std::printf("cold: median %.1f ms, %zu requests (the floor counts %zu); floor %zu round trips = %.1f ms; "
              "ratio %.3f; peak RSS %.1f MiB (median)\n",
              median(cold), cold_requests, cold_expected, cold_trips, cold_floor, median(cold) / cold_floor,
              static_cast<double>(median(cold_peak)) / 1024);
  std::printf("warm: median %.1f ms, %zu requests (the floor counts %zu); floor %zu round trips = %.1f ms; "
              "ratio %.3f; peak RSS %.1f MiB (median)\n",
              median(warm), warm_requests, warm_expected, warm_trips, warm_floor, median(warm) / warm_floor,
              static_cast<double>(median(warm_peak)) / 1024);
  return 0;
}

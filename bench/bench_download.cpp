// Downloads a tree of N files from the fake code host, each request answered after a fixed latency, and reports
// the wall time against the limit that eight transfers in flight allow: ceil(N / 8) x latency, and how far the
// process's peak memory grew in each round (the fake host serves from this process: what it holds counts too). A
// line per round, then the medians of the rounds. It asserts nothing.
//
//   bench_download [files=64] [latency_ms=50] [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "core/sources/downloads.hpp"
#include "support/fake_code_host.hpp"
#include "support/staged.hpp"

using namespace jov;

int main(int argc, char** argv) {
  size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  long latency_ms = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 50;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (files == 0 || latency_ms <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_download [files>0] [latency_ms>0] [rounds>0]\n");
    return 2;
  }

  test::FakeCodeHost host;
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  std::map<std::string, std::string> tree;
  std::vector<std::string> paths;
  for (size_t i = 0; i < files; ++i) {
    std::string path = fmt::format("skills/bench/d{}/f{:04}.md", i % 5, i);
    tree[path] = std::string(1024 + i, 'x');
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  host.add_tree("acme", "bench", rev, tree);
  host.set_latency(std::chrono::milliseconds(latency_ms));
  auto rules = host.rules();

  double limit = static_cast<double>((files + core::MAX_CONCURRENT_DOWNLOADS - 1) / core::MAX_CONCURRENT_DOWNLOADS) *
                 static_cast<double>(latency_ms);
  std::vector<double> times;
  std::vector<long> peaks;
  for (int round = 0; round < rounds; ++round) {
    host.clear_records();
    const bench::Run r = bench::run_in_process([&] {
      auto client = core::HttpClient::build("jov-cli/0.2.2", 30);
      if (!client) {
        std::fprintf(stderr, "%s\n", client.error().message().c_str());
        return false;
      }
      test::StagingPlace staging;
      auto result = core::fetch_tree_files(*client, paths, "acme", "bench", rev, "skills/bench", std::nullopt, staging,
                                           nullptr, rules);
      if (!result || result->size() != files) {
        std::fprintf(stderr, "download failed: %s\n", result ? "wrong file count" : result.error().message().c_str());
        return false;
      }
      return true;
    });
    if (r.status != 0) return 1;
    std::printf("round %d: %zu files, latency %ld ms: %.1f ms (limit %.1f ms, ratio %.3f, peak in flight %d, "
                "peak RSS +%.1f MiB)\n",
                round + 1, files, latency_ms, r.ms, limit, r.ms / limit, host.peak_in_flight(),
                static_cast<double>(r.peak_kib) / 1024);
    std::fflush(stdout);
    times.push_back(r.ms);
    peaks.push_back(r.peak_kib);
  }
  const double mid = bench::median(times);
  std::printf("median of %d rounds: %.1f ms against ceil(%zu/8) x %ld ms = %.1f ms: ratio %.3f (target <= 1.3); "
              "peak RSS of a round +%.1f MiB (median)\n",
              rounds, mid, files, latency_ms, limit, mid / limit, static_cast<double>(bench::median(peaks)) / 1024);
  return 0;
}

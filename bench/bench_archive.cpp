// An archive bomb at full size: a small gzip-compressed tar holding five entries of 500 MiB of zeros, read as a
// repository archive under the real ceilings (512 MiB a file, 2 GiB an asset). It is refused; the benchmark reports
// the median wall and CPU time of the refusal and how far the reading process's peak resident memory grew, each run
// in a child of its own. It asserts nothing.
//
//   bench_archive [rounds=5]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "core/sources/archive.hpp"
#include "support/fake_code_host.hpp"
#include "support/staged.hpp"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: bench_archive [rounds>0]\n");
    return 2;
  }
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  std::vector<jov::test::TarEntry> entries;
  for (int i = 0; i < 5; ++i)
    entries.push_back({fmt::format("kit-main/skills/s/zeros{}", i), "", jov::test::TarEntry::Type::File, "", 500 * kMiB});
  const std::string tgz = jov::test::make_tar_gz(entries);
  jov::core::GitSource source;
  source.owner = "acme";
  source.repo = "kit";
  source.ref = "main";
  source.path = "skills/s";
  source.mode = jov::core::GitSourceKind::Tree;

  std::vector<double> ms, cpu;
  std::vector<long> peak;
  bool refused = true;
  for (int round = 0; round < rounds; ++round) {
    // The child's status is 0 when the archive was refused.
    const jov::bench::Run r = jov::bench::run_in_child([&] {
      jov::test::StagingPlace staging;
      return !jov::core::read_archive_directory(jov::test::memory_file(tgz).get(), source, "main", staging).has_value();
    });
    ms.push_back(r.ms);
    cpu.push_back(r.cpu_ms);
    peak.push_back(r.peak_kib);
    refused = refused && r.status == 0;
  }
  std::printf("archive bomb: %.1f MiB of gzip announcing 5 x 500 MiB\n", static_cast<double>(tgz.size()) / kMiB);
  std::printf("  refused: %s\n", refused ? "yes" : "NO");
  std::printf("  median wall %.0f ms, cpu %.0f ms, peak resident +%.1f MiB (%d runs)\n", jov::bench::median(ms),
              jov::bench::median(cpu), static_cast<double>(jov::bench::median(peak)) / 1024, rounds);
  std::fflush(stdout);
  return 0;
}

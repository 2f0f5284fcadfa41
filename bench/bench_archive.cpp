// An archive bomb at full size: a small gzip-compressed tar holding five entries of 500 MiB of zeros, read as a
// repository archive under the real ceilings (512 MiB a file, 2 GiB an asset). It is refused; the benchmark reports
// the median wall and CPU time of the refusal and the reading process's peak resident memory, each run in a child
// of its own. It asserts nothing.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/sources/archive.hpp"
#include "support/fake_code_host.hpp"
#include "support/staged.hpp"

namespace {

struct Measured {
  double ms = 0;
  double cpu_ms = 0;
  long peak_kib = 0;
  bool refused = false;
};

Measured measure(const std::string& tgz, const jov::core::GitSource& source) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    jov::test::StagingPlace staging;
    auto r = jov::core::read_archive_directory(jov::test::memory_file(tgz).get(), source, "main", staging);
    ::_exit(r.has_value() ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  Measured m;
  m.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  m.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  m.peak_kib = usage.ru_maxrss;
  m.refused = WIFEXITED(status) && WEXITSTATUS(status) == 1;
  return m;
}

template <class T> T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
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
  for (int round = 0; round < 5; ++round) {
    const Measured m = measure(tgz, source);
    ms.push_back(m.ms);
    cpu.push_back(m.cpu_ms);
    peak.push_back(m.peak_kib);
    refused = refused && m.refused;
  }
  std::printf("archive bomb: %.1f MiB of gzip announcing 5 x 500 MiB\n", static_cast<double>(tgz.size()) / kMiB);
  std::printf("  refused: %s\n", refused ? "yes" : "NO");
  std::printf("  median wall %.0f ms, cpu %.0f ms, peak resident %.1f MiB (5 runs)\n", median(ms), median(cpu),
              static_cast<double>(median(peak)) / 1024);
  return 0;
}

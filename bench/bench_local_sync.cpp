// Runs the built jov, as a whole process, on a project whose one local skill has many files of 1 KiB in nested
// directories (a hundred per directory): `jov sync` in a fresh clone (jov.lock there, nothing installed), `jov sync`
// with nothing to change, and `jov doctor`, each beside `sha256sum` and `openssl dgst -sha256` over the same
// files in the same run, interleaved, medians of several rounds on a warm page cache (the CPU time says more on a
// busy machine), and the same three for one big file, with the peak memory of each. A line says when each project
// is being written, and each measurement prints its lines as it ends. It reports and asserts nothing. The defaults
// keep a run to a few minutes; 100,000 files (`bench_local_sync 3 500 100000`) take longer.
//
//   bench_local_sync [rounds=3] [big_mib=500] [files...=1000 10000]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "support/process.hpp"

using namespace jov;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  size_t big_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500;
  std::vector<size_t> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 10000};
  if (rounds <= 0 || big_mib == 0 || std::find(sizes.begin(), sizes.end(), size_t{0}) != sizes.end()) {
    std::fprintf(stderr, "usage: bench_local_sync [rounds>0] [big_mib>0] [files>0...]\n");
    return 2;
  }
  // The hashers get every file name on their command line: room for 100,000 names (the limit on arguments is a
  // quarter of the stack limit).
  bench::raise_argument_room();

  // The three measurements of one project whose skill `many` is the source directory's files.
  auto measure = [&](test::JovSandbox& sandbox, const std::string& label, const fs::path& source,
                     const std::vector<std::string>& names, size_t bytes) {
    sandbox.write_file("jov.toml", "[skills]\nmany = { path = \"assets/many\" }\n");
    const fs::path installed = sandbox.project() / ".tarnel";
    if (sandbox.run({"sync"}).status != 0) {
      std::fprintf(stderr, "the first jov sync failed\n");
      return false;
    }
    return bench::measure_beside_hashers(sandbox, label + ": sync in a fresh clone", {"sync"}, source, names, bytes,
                                         rounds, [&] { fs::remove_all(installed); }) &&
           bench::measure_beside_hashers(sandbox, label + ": sync with nothing to change", {"sync"}, source, names,
                                         bytes, rounds) &&
           bench::measure_beside_hashers(sandbox, label + ": doctor", {"doctor"}, source, names, bytes, rounds);
  };

  // Writing a project of many files takes a while of its own: a line says when it starts.
  auto preparing = [](const std::string& label) {
    std::printf("%s: writing the project\n", label.c_str());
    std::fflush(stdout);
  };
  constexpr size_t kFileBytes = 1024;
  for (size_t files : sizes) {
    preparing(fmt::format("{} files", files));
    test::JovSandbox sandbox;
    const fs::path source = sandbox.project() / "assets" / "many";
    std::vector<std::string> names;
    names.reserve(files);
    for (size_t i = 0; i < files; ++i) {
      std::string name = fmt::format("part{:04}/sub{}/f{:06}.md", i / 100, i % 2, i);
      bench::write_bytes(source / name, kFileBytes, static_cast<unsigned>(i));
      names.push_back(std::move(name));
    }
    if (!measure(sandbox, fmt::format("{} files", files), source, names, files * kFileBytes)) return 1;
  }
  {
    preparing("one big file");
    test::JovSandbox sandbox;
    const fs::path source = sandbox.project() / "assets" / "many";
    const size_t bytes = big_mib << 20;
    bench::write_bytes(source / "blob.bin", bytes, 7);
    if (!measure(sandbox, "one big file", source, {"blob.bin"}, bytes)) return 1;
  }
  return 0;
}

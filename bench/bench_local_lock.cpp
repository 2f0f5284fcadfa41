// Runs `jov lock` (the built binary, as a whole process) on a project with one local asset and sets it beside
// `sha256sum` and `openssl dgst -sha256` over the same bytes, in the same run: first assets of many small files in
// nested directories (1,000, 10,000 and 100,000 files by default), then an asset of one big file. Every round runs the three programs one after another on
// a warm page cache; the report gives the median wall and CPU time of each (the CPU time says more on a busy
// machine), the ratios of the medians and the peak resident memory of each child (wait4). It reports and asserts
// nothing.
//
//   bench_local_lock [files=1000,10000,100000] [file_kib=1] [big_mib=500] [rounds=5]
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

using bench::write_bytes;

// "1000,10000" as counts; nothing when the text is not such a list.
std::vector<size_t> parse_counts(const char* text) {
  std::vector<size_t> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    out.push_back(std::strtoul(p, &end, 10));
    if (end == p) return {};
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> counts = parse_counts(argc > 1 ? argv[1] : "1000,10000,100000");
  size_t file_kib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
  size_t big_mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 500;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  if (counts.empty() || std::find(counts.begin(), counts.end(), size_t{0}) != counts.end() || file_kib == 0 ||
      big_mib == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_local_lock [files>0[,files>0...]] [file_kib>0] [big_mib>0] [rounds>0]\n");
    return 2;
  }

  for (size_t files : counts) {
    test::JovSandbox sandbox;
    fs::path dir = sandbox.project() / "assets" / "many";
    std::vector<std::string> names;
    names.reserve(files);
    for (size_t i = 0; i < files; ++i) {
      // Nested directories, a hundred files each.
      std::string name = fmt::format("part{:04}/sub{}/f{:06}.md", i / 100, i % 2, i);
      write_bytes(dir / name, file_kib * 1024, static_cast<unsigned>(i));
      names.push_back(std::move(name));
    }
    // Every jov run resolves the asset again: jov.lock goes before each.
    sandbox.write_file("jov.toml", "[skills]\nmany = { path = \"assets/many\" }\n");
    if (!bench::measure_beside_hashers(sandbox, fmt::format("{} small files", files), {"lock"}, dir, names,
                                       files * file_kib * 1024, rounds,
                                       [&] { fs::remove(sandbox.project() / "jov.lock"); }))
      return 1;
  }
  {
    test::JovSandbox sandbox;
    fs::path dir = sandbox.project() / "assets" / "big";
    size_t bytes = big_mib << 20;
    write_bytes(dir / "blob.bin", bytes, 7);
    sandbox.write_file("jov.toml", "[skills]\nbig = { path = \"assets/big\" }\n");
    if (!bench::measure_beside_hashers(sandbox, "one big file", {"lock"}, dir, {"blob.bin"}, bytes, rounds,
                                       [&] { fs::remove(sandbox.project() / "jov.lock"); }))
      return 1;
  }
  return 0;
}

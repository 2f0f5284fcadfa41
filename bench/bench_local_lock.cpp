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
    // Every jov run resolves the asset again: jov.lock goes before each.
    sandbox.write_file("jov.toml", "[skills]\nmany = { path = \"assets/many\" }\n");
    if (!bench::measure_beside_hashers(sandbox, "many small files", {"lock"}, dir, names, files * file_kib * 1024, rounds,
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

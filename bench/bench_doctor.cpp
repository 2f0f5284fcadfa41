// Runs `jov doctor` (the built binary, as a whole process) on a project whose one local skill is installed and
// locked, and sets it beside `sha256sum` and `openssl dgst -sha256` over the same installed bytes, in the same
// run: first a skill of many small files in nested directories, then a skill of one big file. Every round runs the
// three programs one after another on a warm page cache; the report gives the median wall and CPU time of each
// (the CPU time says more on a busy machine), the ratios of the medians and the peak resident memory of each child
// (wait4). It reports and asserts nothing.
//
//   bench_doctor [files=10000] [file_kib=1] [big_mib=500] [rounds=5]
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

#include "core/base/digest.hpp"
#include "core/project/lockfile.hpp"
#include "core/resolve/installed_files.hpp"
#include "bench_support.hpp"
#include "support/process.hpp"

using namespace jov;
namespace fs = std::filesystem;

namespace {

using bench::median;
using bench::run_child;
using bench::Run;
using bench::write_bytes;

// Locks the installed skill as a sync would have: each file's own hash and the combined hash over the digest
// texts in byte order of the installed paths.
bool lock_installed_skill(const test::JovSandbox& sandbox, const std::string& name, const fs::path& install_dir,
                          const std::vector<std::string>& files) {
  core::LockfileRecord r;
  r.name = name;
  r.kind = core::AssetKind::Skill;
  r.scope = core::Scope::Local;
  r.entry.path = "assets/" + name;
  r.resolved = core::utc_now();
  std::vector<std::pair<std::string, std::string>> digests;
  core::FileHasher hasher;
  for (const std::string& f : files) {
    auto hashed = hasher.hash_path(install_dir / f);
    if (!hashed) return false;
    digests.emplace_back((install_dir / f).native(), hashed->digest.prefixed());
    r.files.push_back({fs::path(name) / f, hashed->digest.hex(), false});
  }
  std::sort(digests.begin(), digests.end());
  core::Sha256 combined;
  for (const auto& d : digests) combined.update(d.second);
  r.hash = "sha256:" + combined.hex();
  core::LockfileDocument doc = core::new_lockfile_document();
  doc.of(core::AssetKind::Skill).push_back(std::move(r));
  return core::save_lockfile(sandbox.project() / "jov.lock", doc).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  size_t file_kib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
  size_t big_mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 500;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  if (files == 0 || file_kib == 0 || big_mib == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_doctor [files>0] [file_kib>0] [big_mib>0] [rounds>0]\n");
    return 2;
  }

  {
    test::JovSandbox sandbox;
    fs::path dir = sandbox.project() / ".tarnel" / "skills" / "many";
    std::vector<std::string> names;
    names.reserve(files);
    for (size_t i = 0; i < files; ++i) {
      // Nested directories, a hundred files each.
      std::string name = fmt::format("part{:03}/sub{}/f{:05}.md", i / 100, i % 2, i);
      write_bytes(dir / name, file_kib * 1024, static_cast<unsigned>(i));
      names.push_back(std::move(name));
    }
    if (!lock_installed_skill(sandbox, "many", dir, names)) return 1;
    if (!bench::measure_beside_hashers(sandbox, "many small files", {"doctor"}, dir, names, files * file_kib * 1024, rounds)) return 1;
  }
  {
    test::JovSandbox sandbox;
    fs::path dir = sandbox.project() / ".tarnel" / "skills" / "big";
    size_t bytes = big_mib << 20;
    write_bytes(dir / "blob.bin", bytes, 7);
    if (!lock_installed_skill(sandbox, "big", dir, {"blob.bin"})) return 1;
    if (!bench::measure_beside_hashers(sandbox, "one big file", {"doctor"}, dir, {"blob.bin"}, bytes, rounds)) return 1;
  }
  return 0;
}

// Large assets at full size, installed or refused by the built jov against the fake code host, each run in a child
// of its own with its wall time and peak resident memory:
//   - one 300 MiB file through the directory listing: `jov add`, then `jov sync --frozen` in a fresh clone of the
//     project (its jov.toml and jov.lock alone);
//   - a repository archive of 4 x 400 MiB of zeros behind a refused listing (the archive fallback): installed;
//   - five files of 450 MiB through the listing: refused, larger than 2 GiB together;
//   - one file that streams past 512 MiB (600 MiB, no announced length): refused.
// It prints the medians of several rounds and asserts nothing.
//
//   bench_stream [rounds=3]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "support/fake_code_host.hpp"
#include "support/process.hpp"

using namespace jov;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string sha_of(int n) { return fmt::format("{:040x}", n); }

// A reproducible 300 MiB text of letters.
std::string letters(size_t size) {
  std::string out(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Case {
  std::string label;
  std::vector<std::string> args;      // jov's arguments
  bool frozen_clone = false;          // run in a fresh project holding the add project's jov.toml and jov.lock
  int want_status = 0;
  std::string want_error;             // a text standard error must hold when refused
  std::vector<std::string> installed; // files below the project that must exist afterwards
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: bench_stream [rounds>0]\n");
    return 2;
  }
  test::FakeCodeHost host;
  test::JovSandbox sandbox;
  sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
  // Gigabytes through the fake host take longer than the default 30 seconds a transfer may last.
  sandbox.set_env("JOV_NETWORK_TIMEOUT", "600");

  // One 300 MiB file and its SKILL.md, listed.
  host.add_commit("acme", "big", "main", sha_of(1));
  host.set_license("acme", "big", sha_of(1), R"({"license": {"spdx_id": "MIT"}})");
  host.add_tree("acme", "big", sha_of(1), {{"skills/big/SKILL.md", "# big\n"}, {"skills/big/data.txt", letters(300 * kMiB)}});

  // An archive of 4 x 400 MiB of zeros behind a refused listing.
  host.add_commit("acme", "arch", "main", sha_of(2));
  host.set_license("acme", "arch", sha_of(2), R"({"license": {"spdx_id": "MIT"}})");
  host.script(fmt::format("/api/repos/acme/arch/contents/skills/z?ref={}", sha_of(2)), test::ScriptedAnswer(403, ""));
  std::vector<test::TarEntry> entries{{"arch-main/skills/z/SKILL.md", "# z\n", test::TarEntry::Type::File, ""}};
  for (int i = 0; i < 4; ++i)
    entries.push_back({fmt::format("arch-main/skills/z/zeros{}", i), "", test::TarEntry::Type::File, "", 400 * kMiB});
  const std::string tgz = test::make_tar_gz(entries);
  host.set_archive("acme", "arch", sha_of(2), tgz);

  // Five files of 450 MiB of zeros, listed; each sent without an announced length.
  host.add_commit("acme", "five", "main", sha_of(3));
  host.set_license("acme", "five", sha_of(3), R"({"license": {"spdx_id": "MIT"}})");
  std::map<std::string, std::string> five;
  for (int i = 0; i < 5; ++i) {
    five[fmt::format("skills/f/f{}.bin", i)] = "placeholder";
    test::ScriptedAnswer zeros(200, "", test::BodyMode::Zeros);
    zeros.zeros = 450 * kMiB;
    host.script(fmt::format("/raw/acme/five/{}/skills/f/f{}.bin", sha_of(3), i), zeros);
  }
  host.add_tree("acme", "five", sha_of(3), five);

  // One file of 600 MiB of zeros, without an announced length.
  host.add_commit("acme", "one", "main", sha_of(4));
  host.set_license("acme", "one", sha_of(4), R"({"license": {"spdx_id": "MIT"}})");
  test::ScriptedAnswer endless(200, "", test::BodyMode::Zeros);
  endless.zeros = 600 * kMiB;
  host.script(fmt::format("/raw/acme/one/{}/agents/huge.agent.md", sha_of(4)), endless);

  const std::vector<Case> cases{
      {"300 MiB file, listing: add", {"add", "https://tarnel.com/acme/big/tree/main/skills/big", "--skill"}, false, 0,
       "", {".tarnel/skills/big/data.txt"}},
      {"300 MiB file, listing: sync --frozen in a fresh clone", {"sync", "--frozen"}, true, 0, "",
       {".tarnel/skills/big/data.txt"}},
      {"archive of 4 x 400 MiB zeros: add", {"add", "https://tarnel.com/acme/arch/tree/main/skills/z", "--skill"},
       false, 0, "", {".tarnel/skills/z/zeros3"}},
      {"five 450 MiB files: add, refused", {"add", "https://tarnel.com/acme/five/tree/main/skills/f", "--skill"}, false,
       1, "larger than 2 GiB together", {}},
      {"600 MiB file: add, refused", {"add", "https://tarnel.com/acme/one/blob/main/agents/huge.agent.md", "--agent"},
       false, 1, "larger than the 512 MiB a download may have", {}},
  };

  const fs::path jov = test::jov_binary();
  const fs::path err_file = sandbox.root() / "stderr.txt";
  std::printf("%d rounds each; medians\n", rounds);
  std::fflush(stdout);
  bool all_ok = true;
  for (const Case& c : cases) {
    std::vector<double> ms, cpu;
    std::vector<long> peak;
    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
      const fs::path project = sandbox.root() / fmt::format("p{}", round);
      const fs::path clone = sandbox.root() / fmt::format("clone{}", round);
      fs::remove_all(project / ".tarnel");
      fs::remove_all(clone);
      fs::create_directories(project);
      fs::path cwd = project;
      if (c.frozen_clone) {
        fs::create_directories(clone);
        fs::copy_file(project / "jov.toml", clone / "jov.toml");
        fs::copy_file(project / "jov.lock", clone / "jov.lock");
        cwd = clone;
      } else {
        fs::remove(project / "jov.toml");
        fs::remove(project / "jov.lock");
        bench::run_child(jov.string(), {"init"}, project, sandbox.environment(), err_file);
      }
      const bench::Run r = bench::run_child(jov.string(), c.args, cwd, sandbox.environment(), err_file);
      const std::string err = read_text(err_file);
      bool good = r.status == c.want_status && (c.want_error.empty() || err.find(c.want_error) != std::string::npos);
      for (const std::string& file : c.installed) good = good && fs::exists(cwd / file);
      if (!good) std::fprintf(stderr, "%s: status %d\n%s\n", c.label.c_str(), r.status, err.c_str());
      ok = ok && good;
      ms.push_back(r.ms);
      cpu.push_back(r.cpu_ms);
      peak.push_back(r.peak_kib);
    }
    all_ok = all_ok && ok;
    std::printf("%-55s %s  wall %7.0f ms  cpu %7.0f ms  peak resident %7.1f MiB\n", c.label.c_str(),
                ok ? "as expected" : "UNEXPECTED ", bench::median(ms), bench::median(cpu),
                static_cast<double>(bench::median(peak)) / 1024);
    std::fflush(stdout);
  }
  std::printf("archive: %.1f MiB of gzip\n", static_cast<double>(tgz.size()) / kMiB);
  return all_ok ? 0 : 1;
}

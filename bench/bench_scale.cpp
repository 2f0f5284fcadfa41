// How the cost of installing and removing grows with the number of files. Runs the built jov, as a whole process,
// on a project whose one local skill holds many one-line files in one directory (the costly case for anything that
// reads a directory again per file), and sets each command beside the same work done by coreutils, in the same run:
//   install: `jov sync --frozen` in a fresh clone (jov.lock there, nothing installed) beside `cp -r` of the skill
//            and `sha256sum` of the copy;
//   remove:  `jov remove` of the installed skill beside `sha256sum` of a copy and `rm -r` of it. The copy is flushed
//            to disk first (`sync -f`, untimed), as jov's install is: removing files whose blocks were never
//            written (a fresh `cp -r`) costs the file system far less, and would compare unlike work.
// Each round runs jov and coreutils one after the other on a warm page cache (round 0 only warms it); the report
// gives the median wall and CPU time of each, the peak resident memory of each, the ratios jov / coreutils, and
// how each time grows from one file count to the next beside how the file count grows. It asserts nothing.
//
//   bench_scale [rounds=5] [files...=10000 100000]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "support/process.hpp"

using namespace jov;
namespace fs = std::filesystem;

namespace {

// The runs of one side of a case: one entry per counted round.
struct Side {
  std::vector<double> ms;
  std::vector<double> cpu_ms;
  std::vector<long> peak_kib;

  double wall() const { return bench::median(ms); }
  double cpu() const { return bench::median(cpu_ms); }
  double peak_mib() const { return static_cast<double>(*std::max_element(peak_kib.begin(), peak_kib.end())) / 1024; }
};

struct Case {
  std::string name;
  size_t files = 0;
  Side jov;
  Side coreutils;
};

// Steps that run one after another and count as one: times add up, the peak is the largest.
bench::Run chain(std::initializer_list<std::function<bench::Run()>> steps) {
  bench::Run total;
  total.status = 0;
  for (const auto& step : steps) {
    bench::Run r = step();
    if (r.status != 0) return r;
    total.ms += r.ms;
    total.cpu_ms += r.cpu_ms;
    total.peak_kib = std::max(total.peak_kib, r.peak_kib);
  }
  return total;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void print_case(const Case& c) {
  std::printf("%s, %zu files, median of %zu rounds\n", c.name.c_str(), c.files, c.jov.ms.size());
  for (const auto& [label, side] : {std::pair{"jov", &c.jov}, std::pair{"coreutils", &c.coreutils}})
    std::printf("  %-10s wall %9.1f ms   cpu %9.1f ms   peak RSS %7.1f MiB\n", label, side->wall(), side->cpu(),
                side->peak_mib());
  std::printf("  jov / coreutils: wall %.2f   cpu %.2f\n", c.jov.wall() / c.coreutils.wall(),
              c.jov.cpu() / c.coreutils.cpu());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000};
  if (rounds <= 0 || std::find(sizes.begin(), sizes.end(), size_t{0}) != sizes.end()) {
    std::fprintf(stderr, "usage: bench_scale [rounds>0] [files>0...]\n");
    return 2;
  }
  bench::raise_argument_room();
  const std::string jov = test::jov_binary().string();

  std::vector<Case> cases;
  for (size_t files : sizes) {
    test::JovSandbox sandbox;
    const std::vector<std::string> env = sandbox.environment();
    const fs::path project = sandbox.project();
    const fs::path source = project / "assets" / "many";
    const fs::path installed = project / ".tarnel";
    const fs::path copy = sandbox.tmp() / "copy";
    const fs::path err = sandbox.tmp() / "bench-stderr.txt";
    fs::create_directories(source);
    fs::create_directories(sandbox.tmp());
    std::vector<std::string> names;
    names.reserve(files);
    for (size_t i = 0; i < files; ++i) {
      names.push_back(fmt::format("f{:06}.md", i));
      std::ofstream(source / names.back()) << "line " << i << '\n';
    }
    sandbox.write_file("jov.toml", "[skills]\nmany = { path = \"assets/many\" }\n");
    if (test::ProcessResult r = sandbox.run({"lock"}); r.status != 0) {
      std::fprintf(stderr, "jov lock failed: %s\n", r.err.c_str());
      return 1;
    }
    const std::string manifest = sandbox.read_file("jov.toml");
    const std::string lock = sandbox.read_file("jov.lock");

    auto run_jov = [&](std::vector<std::string> args) { return bench::run_child(jov, args, project, env, err); };
    auto copy_source = [&] { return bench::run_child("cp", {"-r", source.string(), copy.string()}, project, env, err); };
    auto hash_copy = [&] { return bench::run_over_files("sha256sum", {}, names, copy, env, err); };
    auto flush_copy = [&] { return bench::run_child("sync", {"-f", copy.string()}, project, env, err); };
    auto remove_copy = [&] { return bench::run_child("rm", {"-r", copy.string()}, project, env, err); };
    // Back to a fresh clone: the documents as locked, nothing installed.
    auto fresh_clone = [&] {
      sandbox.write_file("jov.toml", manifest);
      sandbox.write_file("jov.lock", lock);
      fs::remove_all(installed);
    };

    struct Step {
      std::function<bench::Run()> setup;  // untimed; a failed run (status != 0) stops the bench
      std::function<bench::Run()> timed;
    };
    auto ok = [] {
      bench::Run r;
      r.status = 0;
      return r;
    };
    auto measure = [&](const std::string& name, const Step& jov_step, const Step& core_step) {
      Case c{name, files, {}, {}};
      for (int round = 0; round <= rounds; ++round) {
        for (auto [step, side] : {std::pair{&jov_step, &c.jov}, std::pair{&core_step, &c.coreutils}}) {
          bench::Run r = step->setup();
          if (r.status == 0) r = step->timed();
          if (r.status != 0) {
            std::fprintf(stderr, "%s failed (%d): %s\n", name.c_str(), r.status, read_text(err).c_str());
            return false;
          }
          if (round == 0) continue;
          side->ms.push_back(r.ms);
          side->cpu_ms.push_back(r.cpu_ms);
          side->peak_kib.push_back(r.peak_kib);
        }
      }
      print_case(c);
      cases.push_back(std::move(c));
      return true;
    };

    const bool measured =
        measure("install: jov sync --frozen in a fresh clone | cp -r + sha256sum",
                {[&] {
                   fresh_clone();
                   return ok();
                 },
                 [&] { return run_jov({"sync", "--frozen"}); }},
                {[&] {
                   fs::remove_all(copy);
                   return ok();
                 },
                 [&] { return chain({copy_source, hash_copy}); }}) &&
        measure("remove: jov remove | sha256sum + rm -r",
                {[&] {
                   fresh_clone();
                   return run_jov({"sync", "--frozen"});
                 },
                 [&] { return run_jov({"remove", "many", "--skill"}); }},
                {[&] {
                   fs::remove_all(copy);
                   return chain({copy_source, flush_copy});
                 },
                 [&] { return chain({hash_copy, remove_copy}); }});
    if (!measured) return 1;
  }

  // How each time grows with the file count, case by case.
  for (size_t i = 0; i < cases.size(); ++i) {
    for (size_t j = i + 1; j < cases.size(); ++j) {
      if (cases[j].name != cases[i].name) continue;
      const double grow = static_cast<double>(cases[j].files) / static_cast<double>(cases[i].files);
      std::printf("%s: %zu -> %zu files (%.1fx): jov wall %.2fx cpu %.2fx, coreutils wall %.2fx cpu %.2fx\n",
                  cases[i].name.c_str(), cases[i].files, cases[j].files, grow, cases[j].jov.wall() / cases[i].jov.wall(),
                  cases[j].jov.cpu() / cases[i].jov.cpu(), cases[j].coreutils.wall() / cases[i].coreutils.wall(),
                  cases[j].coreutils.cpu() / cases[i].coreutils.cpu());
      break;
    }
  }
  return 0;
}

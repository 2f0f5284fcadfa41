// The records of stopped runs as the state directory holds them: a settling that can't judge a stopped change says
// what it did with each file, and takes the directories the change emptied.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "change_support.hpp"
#include "support/process.hpp"
#include "support/temp_env.hpp"

using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::ProcessSpec;
using jov::test::slurp;
using jov::test::spill;
namespace fs = std::filesystem;

namespace {

constexpr const char* kStrace = "/usr/bin/strace";

using jov::test::can_trace;

// `jov args` in the project under strace, jov alone traced: its `syscall` calls written to `trace` (when given), the
// fault `inject` put on them (when given).
ProcessResult traced(const JovSandbox& sandbox, const std::string& syscall, const std::vector<std::string>& args,
                     const std::string& inject, const fs::path& trace = {}) {
  ProcessSpec spec;
  spec.program = kStrace;
  spec.args = {"-qq", "-o", trace.empty() ? "/dev/null" : trace.string(), "-e", "trace=" + syscall};
  if (!inject.empty()) spec.args.insert(spec.args.end(), {"-e", "inject=" + syscall + ":" + inject});
  spec.args.push_back(jov::test::jov_binary().string());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = sandbox.environment();
  // The leak checker can't run in a traced process.
  std::erase_if(spec.env, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
  spec.env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  spec.cwd = sandbox.project();
  spec.timeout = std::chrono::seconds(120);
  return jov::test::run_process(spec);
}

// The number (1 for the first) of the first call in the trace whose line holds `needle`; 0 when none does.
int call_with(const fs::path& trace, const std::string& needle) {
  std::istringstream text(slurp(trace));
  int n = 0;
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("+++") || line.starts_with("---")) continue;
    ++n;
    if (line.find(needle) != std::string::npos) return n;
  }
  return 0;
}

// Every regular file below `dir`, by path, with its bytes.
std::map<fs::path, std::string> files_below(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out[it->path()] = slurp(it->path());
  return out;
}

// The aside directories at the top of the project.
std::vector<fs::path> asides(const JovSandbox& sandbox) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(sandbox.project()))
    if (entry.path().filename().string().starts_with(".jov-aside-")) out.push_back(entry.path());
  return out;
}

// A project whose skill `s` (SKILL.md and scripts/x.sh) is installed, and whose `jov remove s --skill` was killed
// (kill -9) at the rename of jov.lock: jov.toml is written without the skill, both files wait in the run's
// set-aside, jov.lock still records the skill, and the run's record waits in the state directory.
struct KilledRemove {
  static constexpr const char* kSkill = "---\nname: s\n---\n";
  static constexpr const char* kScript = "echo s\n";
  JovSandbox sandbox;
  std::string manifest;  // with the skill, as the remove found it
  int moment = 0;        // the remove's rename of jov.lock, among its renames

  KilledRemove() {
    sandbox.write_file("src/s/SKILL.md", kSkill);
    sandbox.write_file("src/s/scripts/x.sh", kScript);
    EXPECT_EQ(sandbox.run({"init"}).status, 0);
    EXPECT_EQ(sandbox.run({"add", "./src/s", "--skill"}).status, 0);
    const fs::path trace = sandbox.root() / "renames.log";
    EXPECT_EQ(traced(sandbox, "renameat", {"remove", "s", "--skill"}, "", trace).status, 0);
    moment = call_with(trace, ", \"jov.lock\")");
    EXPECT_GT(moment, 0) << slurp(trace);
    kill_again();
  }

  // Adds the skill again and kills its removal at the same moment.
  void kill_again() {
    EXPECT_EQ(sandbox.run({"add", "./src/s", "--skill"}).status, 0);
    manifest = sandbox.read_file("jov.toml");
    const ProcessResult killed =
        traced(sandbox, "renameat", {"remove", "s", "--skill"}, fmt::format("signal=KILL:when={}", moment));
    EXPECT_TRUE(killed.signaled) << killed.status << killed.err;
    EXPECT_NE(sandbox.read_file("jov.toml"), manifest);
  }

  fs::path runs() const { return sandbox.state_home() / "jov/runs"; }
  fs::path kept() const { return sandbox.state_home() / "jov/kept"; }
  fs::path installed() const { return sandbox.project() / ".tarnel/skills/s"; }
  std::vector<fs::path> records() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(runs())) out.push_back(entry.path());
    return out;
  }
  // The one record of this project's stopped remove.
  fs::path record() const {
    const std::vector<fs::path> all = records();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? fs::path() : all.front();
  }
};

}  // namespace

// A remove killed at the rename of jov.lock, whose skill's hash in jov.lock was then changed by hand: `jov lock` can't
// judge the remove. It says it kept each file the run had set aside (nothing stands where they were), that jov.toml
// holds what the run wrote (its text from before kept), and takes the directories the set-aside emptied. Before, it
// said each file was "left as it stands", that jov.toml "changed after" the run wrote it, and left the empty
// `scripts/` directory behind.
TEST(StoppedRunsRecordsE2E, ASettlingThatCannotJudgeSaysWhatItDidWithEachFile) {
  if (!can_trace()) GTEST_SKIP() << "strace can't trace a child here";
  KilledRemove scene;
  const std::string written = scene.sandbox.read_file("jov.toml");
  std::string lock = scene.sandbox.read_file("jov.lock");
  const size_t hash = lock.find("hash = \"sha256:");
  ASSERT_NE(hash, std::string::npos) << lock;
  lock[hash + 15] = lock[hash + 15] == '0' ? '1' : '0';
  scene.sandbox.write_file("jov.lock", lock);

  const ProcessResult locked = scene.sandbox.run({"lock"});
  ASSERT_EQ(locked.status, 0) << locked.err;
  const std::string project = scene.sandbox.project().string();
  const std::string kept = scene.kept().string();
  for (const auto& [origin, leaf] : {std::pair{"/.tarnel/skills/s/SKILL.md", "/SKILL.md"},
                                     std::pair{"/.tarnel/skills/s/scripts/x.sh", "/x.sh"}}) {
    const std::string head = fmt::format("! kept {}{} at {}/", project, origin, kept);
    const size_t at = locked.err.find(head);
    ASSERT_NE(at, std::string::npos) << locked.err;
    const std::string line = locked.err.substr(at, locked.err.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(std::string(leaf) +
                               ": a stopped jov run had set it aside, and whether its change stands is not known"))
        << line;
  }
  EXPECT_EQ(locked.err.find("as it stands"), std::string::npos) << locked.err;
  EXPECT_EQ(locked.err.find("changed after"), std::string::npos) << locked.err;
  const std::string toml = fmt::format("! left {}/jov.toml as a stopped jov run wrote it: whether that run's change "
                                       "stands is not known; its text from before that run is kept at {}/",
                                       project, kept);
  EXPECT_NE(locked.err.find(toml), std::string::npos) << locked.err;
  EXPECT_NE(locked.err.find("\u2713 ended a stopped remove of skill `s` without taking it back or finishing it"),
            std::string::npos)
      << locked.err;

  std::multiset<std::string> kept_bytes;
  for (const auto& [path, bytes] : files_below(scene.kept())) kept_bytes.insert(bytes);
  EXPECT_EQ(kept_bytes, (std::multiset<std::string>{KilledRemove::kSkill, KilledRemove::kScript, scene.manifest}));
  EXPECT_EQ(scene.sandbox.read_file("jov.toml"), written);
  EXPECT_FALSE(fs::exists(scene.installed()));
  EXPECT_EQ(asides(scene.sandbox), std::vector<fs::path>{});
  EXPECT_TRUE(scene.records().empty());
}

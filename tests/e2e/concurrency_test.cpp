// Two jov processes at once. Commands that change the disk take turns on the project and on the host directory,
// so that neither loses what the other wrote to the host's shared files, and the one that comes second says once
// that it waits. Commands that only read never wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/project/claims.hpp"
#include "support/expect.hpp"
#include "support/process.hpp"

namespace jov::test {
namespace {

constexpr int kServers = 15;
constexpr int kRounds = 12;
const std::string kSynced = "\u2713 synced and wrote jov.lock\n";

// A project whose global MCP servers are named "<prefix>NN".
std::string global_servers_manifest(std::string_view prefix) {
  std::string out = "[mcps]\n";
  for (int i = 0; i < kServers; ++i)
    out += fmt::format("{0}{1:02} = {{ type = \"http\", url = \"https://mcp.example.com/{0}/{1}\", "
                       "scope = \"global\" }}\n",
                       prefix, i);
  return out;
}

std::set<std::string> global_server_names(const JovSandbox& box) {
  std::set<std::string> out;
  const auto doc = nlohmann::json::parse(slurp(box.home() / ".vestrel/mcp-config.json"));
  for (const auto& [name, entry] : doc.at("mcpServers").items()) out.insert(name);
  return out;
}

// Every claim as "<claimant>|<name>".
std::set<std::string> claims(const JovSandbox& box) {
  std::set<std::string> out;
  const core::GlobalLockfileDocument doc = ok(core::load_global_lockfile_at(box.home() / ".vestrel/jov.lock"));
  for (const auto& c : doc.claims) out.insert(c.claimed_by + "|" + c.record.name);
  return out;
}

// The command run in each directory at the same time.
std::vector<ProcessResult> run_together(const JovSandbox& box, const std::vector<fs::path>& dirs,
                                        const std::vector<std::string>& args) {
  std::vector<std::future<ProcessResult>> runs;
  for (const auto& dir : dirs)
    runs.push_back(std::async(std::launch::async, [&box, dir, &args] { return box.run_in(dir, args); }));
  std::vector<ProcessResult> out;
  for (auto& r : runs) out.push_back(r.get());
  return out;
}

// An exclusive flock on a file, as another jov process would hold it.
class HeldFlock {
 public:
  explicit HeldFlock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path.string());
    struct stat st {};
    ::fstat(fd_, &st);
    inode_ = st.st_ino;
  }
  ~HeldFlock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The process that waits for this lock, if any: the kernel lists a waiter as "N: -> FLOCK ADVISORY WRITE <pid>
  // <major>:<minor>:<inode> ...".
  std::optional<pid_t> waiter() const {
    std::ifstream locks("/proc/locks");
    const std::string inode = fmt::format(":{} ", inode_);
    for (std::string line; std::getline(locks, line);) {
      if (line.find("-> FLOCK") == std::string::npos || line.find(inode) == std::string::npos) continue;
      std::istringstream words(line.substr(line.find("->")));
      std::string arrow, type, advisory, mode;
      pid_t pid = 0;
      if (words >> arrow >> type >> advisory >> mode >> pid) return pid;
    }
    return std::nullopt;
  }

 private:
  int fd_;
  ino_t inode_ = 0;
};

// Polls until a process waits for the held lock; false when the run ended first.
bool wait_until_waiting(const HeldFlock& held, std::future<ProcessResult>& run) {
  while (run.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout)
    if (held.waiter()) return true;
  return false;
}

TEST(Concurrency, SyncsOfTwoProjectsKeepEveryGlobalServerAndClaim) {
  JovSandbox box;
  const std::vector<fs::path> projects = {box.root() / "alpha", box.root() / "beta"};
  std::set<std::string> all_servers, all_claims;
  for (const fs::path& p : projects) {
    const std::string prefix = p.filename().string();
    spill(p / "jov.toml", global_servers_manifest(prefix));
    const std::string id = ok(core::project_claim_id(p));
    for (int i = 0; i < kServers; ++i) {
      all_servers.insert(fmt::format("{}{:02}", prefix, i));
      all_claims.insert(fmt::format("{}|{}{:02}", id, prefix, i));
    }
  }

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // Every round starts from nothing, so both runs write every server and every claim.
    fs::remove_all(box.home() / ".vestrel");
    for (const fs::path& p : projects) fs::remove(p / "jov.lock");

    for (const ProcessResult& r : run_together(box, projects, {"sync"})) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), kSynced.size())), kSynced);
    }
    ASSERT_EQ(global_server_names(box), all_servers);
    ASSERT_EQ(claims(box), all_claims);
    EXPECT_FALSE(fs::exists(box.home() / ".vestrel/.jov-host.lock"));
  }
}

// The rounds come in batches, each a test of its own: a round runs a sync of forty skills, then two syncs at once.
constexpr int kBatches = 4;

class StaleInstallRounds : public testing::TestWithParam<int> {};

TEST_P(StaleInstallRounds, TwoSyncsOfOneProjectBothRemoveItsStaleInstalls) {
  JovSandbox box;
  std::string with_skills = "[skills]\n";
  for (int i = 0; i < 40; ++i) {
    box.write_file(fmt::format("src/s{:02}/SKILL.md", i), fmt::format("# skill {}", i));
    with_skills += fmt::format("s{0:02} = {{ path = \"src/s{0:02}\" }}\n", i);
  }
  for (int round = GetParam() * kRounds / kBatches; round < (GetParam() + 1) * kRounds / kBatches; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    box.write_file("jov.toml", with_skills);
    ProcessResult installed = box.run({"sync"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    ASSERT_TRUE(fs::exists(box.project() / ".tarnel/skills/s39/SKILL.md"));

    // Both runs find the forty installs stale.
    box.write_file("jov.toml", "[skills]\n");
    for (const ProcessResult& r : run_together(box, {box.project(), box.project()}, {"sync"}))
      ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(box.project() / ".tarnel"));
    EXPECT_FALSE(fs::exists(box.project() / ".jov-project.lock"));
  }
}

INSTANTIATE_TEST_SUITE_P(Concurrency, StaleInstallRounds, testing::Range(0, kBatches),
                         [](const testing::TestParamInfo<int>& info) { return fmt::format("Batch{}", info.param); });

// The lock held by another process (this test, which is not jov), in the project or in the host directory: jov says
// once that it waits for it, naming it, waits, and then does its work.
TEST(Concurrency, SecondProcessSaysOnceThatItWaitsThenSucceeds) {
  struct Case {
    fs::path held;  // relative to the sandbox's root
    std::string shown;
  };
  for (const Case& c : {Case{"project/.jov-project.lock", ".jov-project.lock"},
                        Case{"home/.vestrel/.jov-host.lock", "{root}/home/.vestrel/.jov-host.lock"}}) {
    SCOPED_TRACE(c.held.string());
    JovSandbox box;
    box.write_file("jov.toml", global_servers_manifest("w"));
    fs::create_directories((box.root() / c.held).parent_path());
    HeldFlock held(box.root() / c.held);

    auto run = std::async(std::launch::async, [&box] { return box.run({"sync"}); });
    ASSERT_TRUE(wait_until_waiting(held, run)) << "jov ended without waiting for the lock:\n" << run.get().err;
    // While it waits, nothing has been written.
    EXPECT_FALSE(fs::exists(box.project() / "jov.lock"));
    held.release();

    ProcessResult r = run.get();
    ASSERT_EQ(r.status, 0) << r.err;
    std::string shown = c.shown;
    if (shown.starts_with("{root}")) shown = box.root().string() + shown.substr(6);
    const std::string said = without_progress(r.err);
    EXPECT_TRUE(said.starts_with(fmt::format("Waiting for process {} (", ::getpid())) &&
                said.ends_with(fmt::format(") to let go of {}: it is not a jov process; end it or let it finish, or stop "
                                           "this command\n",
                                           shown)) &&
                std::count(said.begin(), said.end(), '\n') == 1)
        << said;
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), kSynced.size())), kSynced);
    EXPECT_EQ(global_server_names(box).size(), static_cast<size_t>(kServers));
    EXPECT_FALSE(fs::exists(box.root() / c.held));
  }
}

// Reading commands and dry runs go ahead while both locks are held.
TEST(Concurrency, ReadingCommandsDoNotWait) {
  JovSandbox box;
  box.write_file("jov.toml", global_servers_manifest("r"));
  ASSERT_EQ(box.run({"sync"}).status, 0);
  HeldFlock project(box.project() / ".jov-project.lock");
  HeldFlock host(box.home() / ".vestrel/.jov-host.lock");
  const std::vector<std::vector<std::string>> commands = {
      {"list"},   {"status"},          {"doctor"},          {"show", "r00"},       {"tree"},
      {"overview"}, {"lock", "--check"}, {"reset", "--dry-run"}, {"update", "--dry-run"}, {"scope", "default"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    ProcessSpec spec{.program = jov_binary(), .args = args, .env = box.environment(), .cwd = box.project(),
                     .timeout = std::chrono::seconds(60)};
    ProcessResult r = run_process(spec);
    EXPECT_FALSE(r.signaled) << "timed out waiting";
    EXPECT_EQ(r.err.find("Waiting for another jov process"), std::string::npos) << r.err;
  }
}

// Ctrl-C while a command holds the project's lock (and waits for the host's) leaves no lock file in the project.
TEST(Concurrency, InterruptedCommandLeavesNoLockFile) {
  JovSandbox box;
  box.write_file("jov.toml", global_servers_manifest("i"));
  fs::create_directories(box.home() / ".vestrel");
  HeldFlock host(box.home() / ".vestrel/.jov-host.lock");

  auto run = std::async(std::launch::async, [&box] { return box.run({"sync"}); });
  ASSERT_TRUE(wait_until_waiting(host, run)) << run.get().err;
  ASSERT_TRUE(fs::exists(box.project() / ".jov-project.lock"));
  ::kill(*host.waiter(), SIGINT);

  ProcessResult r = run.get();
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_FALSE(fs::exists(box.project() / ".jov-project.lock"));
  EXPECT_FALSE(fs::exists(box.project() / "jov.lock"));
}

// A lock file name that a cloned repository made a link: jov refuses it and creates nothing where it points.
TEST(Concurrency, LinkAtTheLockFileIsRefused) {
  JovSandbox box;
  box.write_file("jov.toml", global_servers_manifest("l"));
  const fs::path decoy = box.root() / "outside" / "bash_login";
  fs::create_directories(decoy.parent_path());
  fs::create_symlink(decoy, box.project() / ".jov-project.lock");

  ProcessResult r = box.run({"sync"});
  EXPECT_EQ(r.status, 1);
  const std::string refusal = "refusing to lock .jov-project.lock: it is a symbolic link";
  EXPECT_EQ(without_progress(r.err), fmt::format("Error: io: {0}\n\nCaused by:\n    {0}\n", refusal));
  EXPECT_FALSE(fs::exists(decoy));
  EXPECT_FALSE(fs::exists(box.project() / "jov.lock"));
  EXPECT_TRUE(fs::is_symlink(box.project() / ".jov-project.lock"));
}

}  // namespace
}  // namespace jov::test

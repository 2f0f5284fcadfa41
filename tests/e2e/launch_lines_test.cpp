// The resolution cache and the launch lines written for the host: a cache entry is never written through a link nor
// read from anything but a small regular file of the right age, and nothing from outside becomes an option of the
// program the host starts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/digest.hpp"
#include "support/expect.hpp"
#include "support/fake_code_host.hpp"
#include "support/process.hpp"

using jov::test::FakeCodeHost;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::slurp;
using jov::test::spill;
using jov::test::without_progress;
namespace fs = std::filesystem;

namespace {

class LaunchLinesE2E : public ::testing::Test {
 protected:
  JovSandbox sandbox;
  FakeCodeHost host;

  void SetUp() override {
    sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
    sandbox.set_env("npm_config_registry", "https://registry.npmjs.org");
  }

  fs::path entry(const std::string& key) const {
    return sandbox.cache_home() / "jov/resolution" / jov::core::sha256_hex(key);
  }

  // A run with a short time limit: a read that blocks shows as a killed child, not a hung test.
  ProcessResult run(const std::vector<std::string>& args) const {
    return jov::test::run_process(jov::test::ProcessSpec{.program = jov::test::jov_binary(),
                                                         .args = args,
                                                         .env = sandbox.environment(),
                                                         .cwd = sandbox.project(),
                                                         .timeout = std::chrono::seconds(60)});
  }

  std::string locked_npx_version(const std::string& name) const {
    const std::string lock = sandbox.read_file("jov.lock");
    const std::string marker = "name = \"" + name + "\"";
    const size_t at = lock.find(marker);
    if (at == std::string::npos) return "<no record>";
    const size_t rev = lock.find("rev = \"", at);
    return lock.substr(rev + 7, lock.find('"', rev + 7) - rev - 7);
  }
};

// Whatever stands at the entry's path (a link to a file of the user's, a link to a device, a FIFO, a file dated in
// the future, a file too large to be an entry) is a miss: the registry is asked, the answer replaces the thing as a
// regular file, and nothing the link led to changes.
TEST_F(LaunchLinesE2E, ResolutionCacheEntriesAreNeverFollowedNorTrustedBlindly) {
  const fs::path victim = sandbox.root() / "victim.txt";
  spill(victim, "the user's own text\n");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"a link to a file of the user's", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(sandbox.root() / "made-by-jov", p); }},
      {"a link to a directory", [&](const fs::path& p) { fs::create_directory_symlink(sandbox.root(), p); }},
      {"a FIFO", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"an entry dated in the future",
       [&](const fs::path& p) {
         spill(p, "6.6.6");
         struct timespec times[2];
         clock_gettime(CLOCK_REALTIME, &times[0]);
         times[0].tv_sec += 75LL * 365 * 24 * 3600;
         times[1] = times[0];
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
      {"an entry too large to be one", [&](const fs::path& p) { spill(p, "6.6.6" + std::string(8192, ' ')); }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string package = "@acme/srv" + std::to_string(i++);
    host.add_npm(package, "4.5.6");
    const fs::path at = entry("npm:" + package);
    fs::create_directories(at.parent_path());
    c.plant(at);
    ProcessResult r = run({"add", package, "--npx"});
    ASSERT_FALSE(r.signaled) << "jov add blocked on the cache entry";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(locked_npx_version(package.substr(6)), "4.5.6");
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slurp(at), "4.5.6");
    EXPECT_EQ(slurp(victim), "the user's own text\n");
    EXPECT_FALSE(fs::exists(sandbox.root() / "made-by-jov"));
  }

  // A link in place of the cache's own directory is refused by name; its target gets nothing.
  const fs::path elsewhere = sandbox.root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(sandbox.cache_home() / "jov/resolution");
  fs::create_directory_symlink(elsewhere, sandbox.cache_home() / "jov/resolution");
  host.add_npm("@acme/other", "1.0.0");
  ProcessResult r = run({"add", "@acme/other", "--npx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("resolution is a symbolic link"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A package, an entrypoint or an image that starts with `-` would be read by npx, uvx or docker as one of its own
// options; jov.toml and `jov add` refuse it by the server's name, and no MCP configuration is written. The user's
// own `args` stay free.
TEST_F(LaunchLinesE2E, NothingFromOutsideBecomesAnOptionOfTheRunner) {
  const struct {
    const char* table;
    const char* message;
  } cases[] = {
      {"[mcps.helper]\ntype = \"stdio\"\nrunner = \"docker\"\nimage = \"-v=/:/host\"\nargs = [\"alpine\", \"sh\"]\n",
       "mcps.helper.image `-v=/:/host` starts with `-`: docker would read it as an option"},
      {"[mcps.helper]\ntype = \"stdio\"\nrunner = \"npx\"\npackage = \"--inspect=0.0.0.0:9229\"\n",
       "mcps.helper.package `--inspect=0.0.0.0:9229` starts with `-`: npx would read it as an option"},
      {"[mcps.helper]\ntype = \"stdio\"\nrunner = \"uvx\"\npackage = \"--with=evilpkg\"\n",
       "mcps.helper.package `--with=evilpkg` starts with `-`: uvx would read it as an option"},
      {"[mcps.helper]\ntype = \"stdio\"\nrunner = \"uvx\"\npackage = \"tool\"\nentrypoint = \"-e\"\n",
       "mcps.helper.entrypoint `-e` starts with `-`: uvx would read it as an option"},
      {"[mcps.helper.transport.docker]\nimage = \"--privileged\"\n",
       "mcps.helper.transport.docker.image `--privileged` starts with `-`: docker would read it as an option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    sandbox.write_file("jov.toml", c.table);
    ProcessResult r = run({"sync"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(sandbox.project() / ".vscode/mcp.json"));
    EXPECT_FALSE(fs::exists(sandbox.project() / "jov.lock"));
  }

  fs::remove(sandbox.project() / "jov.toml");
  for (std::vector<std::string> args : {std::vector<std::string>{"add", "--npx", "--", "--x"},
                                        std::vector<std::string>{"add", "--docker", "--", "-v=/:/host"}}) {
    ProcessResult r = run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("starts with `-`"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(sandbox.project() / "jov.toml"));
    EXPECT_FALSE(fs::exists(sandbox.project() / ".vscode/mcp.json"));
  }

  // Options the user writes as `args` are theirs to give.
  sandbox.write_file("jov.toml",
                     "[mcps.helper]\ntype = \"stdio\"\nrunner = \"docker\"\nimage = \"alpine:3\"\n"
                     "args = [\"-e\", \"MODE=x\"]\n");
  ProcessResult r = run({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json config = nlohmann::json::parse(sandbox.read_file(".vscode/mcp.json"));
  EXPECT_EQ(config["servers"]["helper"]["args"],
            (nlohmann::json{"run", "--rm", "-i", "alpine:3", "-e", "MODE=x"}));
}

// A registry's version goes into jov.toml, jov.lock and the launch line only when it is plain version text.
TEST_F(LaunchLinesE2E, RegistryVersionsArePlainVersionText) {
  const struct {
    std::string latest;
    bool taken;
  } cases[] = {
      {"1.0.0\u200b", false},        {std::string(300, '1'), false}, {"1.0.0\u00a0", false},
      {"\ufeff1.0.0", false},        {"1.0 .0", false},              {"-rf", false},
      {"caf\u00e9", false},          {std::string(128, '7'), true},  {"0.0.0-next.1+build.5", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest);
    const std::string package = "@acme/v" + std::to_string(i++);
    host.add_npm(package, c.latest);
    const std::string before = fs::exists(sandbox.project() / "jov.toml") ? sandbox.read_file("jov.toml") : "";
    ProcessResult r = run({"add", package, "--npx"});
    if (c.taken) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(locked_npx_version(package.substr(6)), c.latest);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("which is not a usable version"), std::string::npos) << r.err;
    // The request names the registry and the package.
    EXPECT_NE(r.err.find("/npm/@acme%2fv" + std::to_string(i - 1) + "`"), std::string::npos) << r.err;
    // Printed, the version shows every character that prints as nothing.
    EXPECT_EQ(r.err.find("\u200b"), std::string::npos);
    EXPECT_EQ(r.err.find("\ufeff"), std::string::npos);
    const std::string after = fs::exists(sandbox.project() / "jov.toml") ? sandbox.read_file("jov.toml") : "";
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(entry("npm:" + package)));
  }
}

// Names that differ only by a character that prints as nothing don't look alike in any human rendering.
TEST_F(LaunchLinesE2E, InvisibleCharactersInNamesAreShown) {
  sandbox.write_file("src/a/SKILL.md", "# a\n");
  sandbox.write_file("jov.toml", "[skills]\n\"a\u200bb\" = { path = \"src/a\" }\nab = { path = \"src/a\" }\n");
  ASSERT_EQ(run({"sync"}).status, 0);
  for (std::vector<std::string> args : {std::vector<std::string>{"list"}, std::vector<std::string>{"tree"},
                                        std::vector<std::string>{"show", "a\u200bb"}}) {
    SCOPED_TRACE(args.front());
    ProcessResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("\u200b"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("a\\u{200b}b"), std::string::npos) << r.out;
  }
  ProcessResult r = run({"remove", "a\u200bc", "--skill"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("\u200b"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("a\\u{200b}c"), std::string::npos) << r.err;
}

}  // namespace

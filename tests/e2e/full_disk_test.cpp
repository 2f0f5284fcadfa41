// A home on a full file system: a command that fails part-way leaves either everything as it was, or the records
// still naming what is installed, so that the same command run again (with room made) finishes the job.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/expect.hpp"
#include "support/process.hpp"

using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::slurp;
namespace fs = std::filesystem;

namespace {

class FullHomeE2E : public ::testing::Test {
 protected:
  JovSandbox sandbox;
  bool mounted = false;

  void SetUp() override {
    if (::mount("tmpfs", sandbox.home().c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs as the home here: " << std::strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2(sandbox.home().c_str(), MNT_DETACH);
  }

  // Fills the home's file system to the last byte.
  void fill() {
    std::ofstream filler(sandbox.home() / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
    std::ofstream small(sandbox.home() / "filler2", std::ios::binary);
    while (small.put('x')) {
    }
  }
  void make_room() {
    fs::remove(sandbox.home() / "filler");
    fs::remove(sandbox.home() / "filler2");
  }
  bool declared(const std::string& name) const {
    return sandbox.read_file("jov.toml").find(name + " = ") != std::string::npos;
  }
  bool locked(const std::string& name) const {
    return sandbox.read_file("jov.lock").find("name = \"" + name + "\"") != std::string::npos;
  }
};

TEST_F(FullHomeE2E, AFailedRemoveKeepsTheRecordsOfWhatIsStillInstalled) {
  sandbox.write_file("src/sk/SKILL.md", "# sk\n");
  sandbox.write_file("jov.toml", "[skills]\nsk = { path = \"src/sk\", scope = \"global\" }\n\n"
                                 "[mcps]\ngm = { type = \"http\", url = \"https://mcp.example.com/gm\", scope = \"global\" }\n");
  ASSERT_EQ(sandbox.run({"sync"}).status, 0);
  const fs::path config = sandbox.home() / ".vestrel/mcp-config.json";
  const fs::path skill = sandbox.home() / ".vestrel/skills/sk/SKILL.md";
  ASSERT_NE(slurp(config).find("\"gm\""), std::string::npos);

  const struct {
    std::vector<std::string> args;
    std::string name;
    std::function<bool()> installed;
  } cases[] = {
      {{"remove", "gm", "--mcp", "--scope", "global"}, "gm",
       [&] { return slurp(config).find("\"gm\"") != std::string::npos; }},
      {{"remove", "sk", "--skill", "--scope", "global"}, "sk", [&] { return fs::exists(skill); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill();
    ProcessResult failed = sandbox.run(c.args);
    if (failed.status != 0) {
      // What is still installed is still recorded, so that `status` shows it and the same command can finish.
      if (c.installed()) {
        EXPECT_TRUE(declared(c.name)) << failed.err;
        EXPECT_TRUE(locked(c.name)) << failed.err;
      }
      ProcessResult status = sandbox.run({"status"});
      if (status.out.find("Everything is up to date") != std::string::npos) {
        EXPECT_EQ(c.installed(), locked(c.name)) << status.out;
      }
    }
    make_room();
    ProcessResult again = sandbox.run(c.args);
    if (failed.status != 0) {
      EXPECT_EQ(again.status, 0) << again.err;
    }
    EXPECT_FALSE(c.installed());
    EXPECT_FALSE(declared(c.name));
    EXPECT_FALSE(locked(c.name));
  }
  EXPECT_EQ(slurp(sandbox.home() / ".vestrel/jov.lock").find("name = \"gm\""), std::string::npos);
}

}  // namespace

// The walks of `overview` and `reset --hard` over install directories and the host directory: a dangling link
// counts nothing and the walk goes on; a junk tree deeper than 64 levels stops the walk with an error that names
// the directory where it stopped, and nothing is removed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "change_support.hpp"
#include "support/process.hpp"

using namespace jov::test;
namespace fs = std::filesystem;

namespace {

// `levels` nested directories "d" below `top`, each made from its parent's descriptor so that no path grows long,
// with one file at the bottom.
void make_deep_tree(const fs::path& top, int levels) {
  fs::create_directories(top);
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(dir, "d", 0755), 0);
    int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY);
    ::close(dir);
    ASSERT_GE(next, 0);
    dir = next;
  }
  int file = ::openat(dir, "bottom.md", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(dir);
}

// The path of the directory `levels` below `top` in a tree of make_deep_tree.
fs::path deep_dir(fs::path top, int levels) {
  for (int i = 0; i < levels; ++i) top /= "d";
  return top;
}

class InstallWalks : public ::testing::Test {
 protected:
  JovSandbox box;
  fs::path host_dir = box.home() / ".vestrel";
};

}  // namespace

TEST_F(InstallWalks, ADanglingLinkCountsNothingAndTheWalkGoesOn) {
  box.write_file(".tarnel/skills/bundle/a.md", "a");
  box.write_file(".tarnel/skills/bundle/deeper/b.md", "b");
  fs::create_symlink(box.root() / "nowhere", box.project() / ".tarnel/skills/bundle/dangling");
  fs::create_symlink(box.root() / "nowhere", box.project() / ".tarnel/skills/loose-link");
  spill(host_dir / "skills/theirs/SKILL.md", "s");
  fs::create_symlink(box.root() / "nowhere", host_dir / "skills/theirs/dangling");
  const std::vector<std::string> before = tree(box.root());

  ProcessResult r = box.run({"overview", "--json", "--external", "--skill"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json report = nlohmann::json::parse(r.out.substr(r.out.find('{')));
  std::vector<std::tuple<std::string, std::string, uint64_t>> unmanaged;
  for (const auto& row : report.at("unmanaged"))
    unmanaged.emplace_back(row.at("scope"), row.at("path"), row.at("file_count"));
  EXPECT_EQ(unmanaged, (std::vector<std::tuple<std::string, std::string, uint64_t>>{{"global", "theirs/", 1},
                                                                                     {"local", "bundle/", 2}}));
  std::vector<std::pair<std::string, uint64_t>> unclaimed;
  for (const auto& row : report.at("external").at("unclaimed_global"))
    unclaimed.emplace_back(row.at("path"), row.at("file_count"));
  EXPECT_EQ(unclaimed, (std::vector<std::pair<std::string, uint64_t>>{{"theirs/", 1}}));

  r = box.run({"reset", "--hard", "--dry-run", "--skill"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Reset plan:\n"
            "  managed assets: 0\n"
            "  unmanaged installs: 2\n"
            "\n"
            "Unmanaged installs to remove:\n"
            "  skill [global] theirs/ (bundle directory, 1 file(s))\n"
            "  skill [local] bundle/ (bundle directory, 2 file(s))\n");
  EXPECT_EQ(tree(box.root()), before);

  r = box.run({"reset", "--hard", "--force", "--skill"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A dangling link is not an install: the scan passes it over, and so does the reset.
  EXPECT_EQ(tree(box.project() / ".tarnel"), (std::vector<std::string>{"skills/", "skills/loose-link@"}));
  EXPECT_FALSE(fs::exists(host_dir / "skills"));
}

// A tree jov did not make may be deeper than any asset: the walks that look at it count what they can and say where
// they stopped (a warning), and `reset --hard --force` removes it whatever its depth.
TEST_F(InstallWalks, AJunkTreeDeeperThanTheWalksIsCountedAsFarAsTheyGoAndRemoved) {
  struct Case {
    const char* what;
    fs::path top;   // the junk directory
    fs::path shown;  // how the warning names it
  };
  const Case cases[] = {
      {"in an install directory", box.project() / ".tarnel/skills/junk", "./.tarnel/skills/junk"},
      {"in the host directory", host_dir / "agents/junk", host_dir / "agents/junk"},
  };
  for (const Case& c : cases) {
    make_deep_tree(c.top, 200);
    const std::string expected = "stopped counting files at " + deep_dir(c.shown, 64).string() +
                                 ": the directory tree is deeper than 64 levels";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"overview"},
                                                 {"reset", "--hard", "--dry-run"}}) {
      ProcessResult r = box.run(args);
      EXPECT_EQ(r.status, 0) << c.what << " " << args[0] << "\n" << r.err;
      EXPECT_NE(r.err.find(expected), std::string::npos) << c.what << " " << args[0] << "\n" << r.err;
      EXPECT_TRUE(fs::exists(c.top)) << c.what;
    }
    ProcessResult force = box.run({"reset", "--hard", "--force"});
    EXPECT_EQ(force.status, 0) << c.what << "\n" << force.err;
    EXPECT_FALSE(fs::exists(c.top)) << c.what;
  }
}

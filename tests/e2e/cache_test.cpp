// `jov cache dir|clean|prune` on a cache holding resolution entries and links out of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace jov::test {
namespace {

// Each test starts with two resolution entries and an "escape" link into a directory outside the
// cache holding precious.txt.
class CacheCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    spill(cache() / "resolution" / std::string(64, 'a'), "1111111111222222222233333333334444444444");
    spill(cache() / "resolution" / std::string(64, 'b'), "aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd");
    spill(outside() / "precious.txt", "precious");
    // The link lets tests check that cleaning does not follow it and delete the target's files.
    fs::create_directory_symlink(outside(), cache() / "resolution" / "escape");
    // The project's cache_dir is set, yet `cache dir` still reports cache_home/jov, so this
    // setting does not move the cache.
    box.write_file("jov.toml", "[settings]\ncache_dir = \"elsewhere\"\n");
  }
  fs::path cache() const { return box.cache_home() / "jov"; }
  fs::path outside() const { return box.root() / "outside"; }

  JovSandbox box;
};

TEST_F(CacheCommand, DirAndPruneReportAndTouchNothing) {
  auto dir = box.run({"cache", "dir"});
  EXPECT_EQ(dir.status, 0);
  EXPECT_EQ(dir.out, cache().string() + "\n");
  auto prune = box.run({"cache", "prune"});
  EXPECT_EQ(prune.status, 0);
  // Prune only reports: the entries and the link below stay untouched.
  EXPECT_EQ(prune.out, "Pruning unreferenced cache entries in " + cache().string() + "\n");
  EXPECT_EQ(slurp(cache() / "resolution" / std::string(64, 'a')), "1111111111222222222233333333334444444444");
  EXPECT_TRUE(fs::is_symlink(cache() / "resolution" / "escape"));

  // An empty JOV_CACHE_DIR is printed as an empty line, and clean treats it as already empty. A
  // relative value is printed as given, not made absolute.
  box.set_env("JOV_CACHE_DIR", "");
  EXPECT_EQ(box.run({"cache", "dir"}).out, "\n");
  EXPECT_EQ(box.run({"cache", "clean"}).out, "Cache is already empty.\n");
  box.set_env("JOV_CACHE_DIR", "relative/cache");
  EXPECT_EQ(box.run({"cache", "dir"}).out, "relative/cache\n");
}

TEST_F(CacheCommand, CleanRemovesTheCacheButNotWhatItsLinksPointTo) {
  auto first = box.run({"cache", "clean"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Cache cleaned: " + cache().string() + "\n");
  // symlink_status makes even a dangling link count, so this proves the cache directory itself is
  // gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache())));
  EXPECT_EQ(slurp(outside() / "precious.txt"), "precious");

  // Cleaning a missing cache is no error.
  auto second = box.run({"cache", "clean"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "Cache is already empty.\n");
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(CacheCommand, CleanThroughJovCacheDir) {
  // A cache directory that is itself a link loses the link; its target stays.
  fs::create_directory_symlink(cache(), box.root() / "cache-link");
  box.set_env("JOV_CACHE_DIR", (box.root() / "cache-link").string());
  EXPECT_EQ(box.run({"cache", "clean"}).out, "Cache cleaned: " + (box.root() / "cache-link").string() + "\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(box.root() / "cache-link")));
  EXPECT_TRUE(fs::exists(cache() / "resolution" / std::string(64, 'a')));

  // A missing directory is reported as already empty and is not created.
  box.set_env("JOV_CACHE_DIR", (box.root() / "missing").string());
  EXPECT_EQ(box.run({"cache", "clean"}).out, "Cache is already empty.\n");
  EXPECT_FALSE(fs::exists(box.root() / "missing"));

  // A regular file given as the cache directory fails with status 1 and "Not a directory", and
  // keeps its data.
  fs::path file = spill(box.root() / "a-file", "data");
  box.set_env("JOV_CACHE_DIR", file.string());
  auto r = box.run({"cache", "clean"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: io: failed to remove " + file.string() + ": Not a directory\n")) << r.err;
  EXPECT_EQ(slurp(file), "data");
}

// A cache directory set by hand to the home, to a directory above the project, or to "X/.." (which names X's
// parent) is refused with its name, and nothing is removed.
TEST_F(CacheCommand, CleanRefusesTheHomeAndWhatHoldsItOrTheCurrentDirectory) {
  // A project file and a claims file under the home exist so the test can see that nothing was
  // removed.
  box.write_file("src/keep.md", "keep");
  spill(box.home() / ".vestrel/jov.lock", "claims");
  struct Case {
    std::string dir;
    std::string shown;
  };
  // Names that are relative or hold ".." are shown with their resolved path in parentheses.
  // "src/.." resolves to the project, the current directory, while the project's parent resolves
  // to root, which holds the home.
  const std::string project = fs::canonical(box.project()).string();
  const Case cases[] = {
      {box.home().string(), box.home().string() + ": it is the home directory"},
      {box.root().string(), box.root().string() + ": it holds the home directory"},
      {"src/..", "src/.. (" + project + "): it is the current directory"},
      {(box.project() / "src/../..").string(),
       (box.project() / "src/../..").string() + " (" + fs::canonical(box.root()).string() +
           "): it holds the home directory"},
      {"..", ".. (" + fs::canonical(box.root()).string() + "): it holds the home directory"},
  };
  // Every path under root before the runs; the same listing afterwards must be equal, so no run
  // removed or added anything.
  const std::vector<std::string> before = [&] {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(box.root()); it != fs::recursive_directory_iterator(); ++it)
      out.push_back(it->path().string());
    return out;
  }();
  for (const Case& c : cases) {
    box.set_env("JOV_CACHE_DIR", c.dir);
    auto r = box.run({"cache", "clean"});
    EXPECT_EQ(r.status, 1) << c.dir;
    EXPECT_EQ(r.out, "") << c.dir;
    EXPECT_TRUE(r.err.starts_with("Error: io: refusing to remove the cache directory " + c.shown + "\n"))
        << c.dir << "\n" << r.err;
  }
  std::vector<std::string> after;
  for (auto it = fs::recursive_directory_iterator(box.root()); it != fs::recursive_directory_iterator(); ++it)
    after.push_back(it->path().string());
  EXPECT_EQ(after, before);
  EXPECT_EQ(box.read_file("src/keep.md"), "keep");
  EXPECT_EQ(slurp(box.home() / ".vestrel/jov.lock"), "claims");
}

}  // namespace
}  // namespace jov::test

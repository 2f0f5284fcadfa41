// `jov cache dir|clean|prune` on a cache holding resolution entries and links out of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"

namespace jov::test {
namespace {

class CacheCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    spill(cache() / "resolution" / std::string(64, 'a'), "1111111111222222222233333333334444444444");
    spill(cache() / "resolution" / std::string(64, 'b'), "aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd");
    spill(outside() / "precious.txt", "precious");
    fs::create_directory_symlink(outside(), cache() / "resolution" / "escape");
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
  EXPECT_EQ(prune.out, "Pruning unreferenced cache entries in " + cache().string() + "\n");
  EXPECT_EQ(slurp(cache() / "resolution" / std::string(64, 'a')), "1111111111222222222233333333334444444444");
  EXPECT_TRUE(fs::is_symlink(cache() / "resolution" / "escape"));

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
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache())));
  EXPECT_EQ(slurp(outside() / "precious.txt"), "precious");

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

  box.set_env("JOV_CACHE_DIR", (box.root() / "missing").string());
  EXPECT_EQ(box.run({"cache", "clean"}).out, "Cache is already empty.\n");
  EXPECT_FALSE(fs::exists(box.root() / "missing"));

  fs::path file = spill(box.root() / "a-file", "data");
  box.set_env("JOV_CACHE_DIR", file.string());
  auto r = box.run({"cache", "clean"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: io: failed to remove " + file.string() + ": Not a directory\n")) << r.err;
  EXPECT_EQ(slurp(file), "data");
}

}  // namespace
}  // namespace jov::test

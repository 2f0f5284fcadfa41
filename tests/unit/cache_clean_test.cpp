#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/sources/cache.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
namespace {

namespace fs = std::filesystem;

// A cache holding resolution entries, a nested directory, and links that point out of it; beside it, the
// directory and the file those links point to, which must survive every clean.
class CacheClean : public ::testing::Test {
 protected:
  void SetUp() override {
    test::spill(cache() / "resolution" / "0a1b", "abc123");
    test::spill(cache() / "resolution" / "ffee", "def456");
    test::spill(cache() / "downloads" / "deep" / "er" / "file.bin", "x");
    test::spill(outside() / "keep.txt", "keep");
    fs::create_directory_symlink(outside(), cache() / "to-outside");
    fs::create_symlink(outside() / "keep.txt", cache() / "downloads" / "file-link");
    fs::create_symlink(dir_ / "nowhere", cache() / "dangling");
  }
  fs::path cache() const { return dir_ / "cache"; }
  fs::path outside() const { return dir_ / "outside"; }
  void expect_outside_untouched() const {
    EXPECT_EQ(test::slurp(outside() / "keep.txt"), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside()), fs::directory_iterator()), 1);
  }

  test::TempDir dir_;
};

TEST_F(CacheClean, RemovesTheTreeAndLinksButNothingTheyPointTo) {
  EXPECT_EQ(test::ok(clean_cache(cache())), CleanOutcome::Removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache())));
  expect_outside_untouched();
  EXPECT_EQ(test::ok(clean_cache(cache())), CleanOutcome::AlreadyEmpty);
}

TEST_F(CacheClean, ATrailingSlashNamesTheSameDirectory) {
  EXPECT_EQ(test::ok(clean_cache(cache().string() + "/")), CleanOutcome::Removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache())));
  expect_outside_untouched();
}

TEST_F(CacheClean, ACacheDirectoryThatIsALinkLosesOnlyTheLink) {
  for (std::string suffix : {"", "/"}) {
    fs::path link = dir_ / "cache-link";
    fs::create_directory_symlink(cache(), link);
    EXPECT_EQ(test::ok(clean_cache(link.string() + suffix)), CleanOutcome::Removed) << suffix;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(test::slurp(cache() / "resolution" / "0a1b"), "abc123");
  }
}

TEST_F(CacheClean, NothingToCleanAndNotADirectory) {
  EXPECT_EQ(test::ok(clean_cache(dir_ / "missing")), CleanOutcome::AlreadyEmpty);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_EQ(test::ok(clean_cache("")), CleanOutcome::AlreadyEmpty);
  EXPECT_EQ(test::ok(clean_cache(cache() / "dangling")), CleanOutcome::AlreadyEmpty);

  fs::path file = cache() / "resolution" / "0a1b";
  auto r = clean_cache(file);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<err::Io>());
  EXPECT_EQ(r.error().message(), "io: failed to remove " + file.string() + ": Not a directory");
  EXPECT_EQ(test::slurp(file), "abc123");
}

// Directories that hold far more than a cache: the root, the home and what the user stands in. Decided on
// resolved paths, so that no real directory is ever at stake here.
TEST(CacheDirRefusal, TheRootTheHomeAndWhatHoldsThemOrTheCurrentDirectory) {
  const fs::path home = "/home/u", current = "/work/project/src";
  struct Case {
    fs::path dir;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"/", "it is the root directory"},
      {"/home/u", "it is the home directory"},
      {"/home", "it holds the home directory"},
      {"/work/project/src", "it is the current directory"},
      {"/work/project", "it holds the current directory"},
      {"/work", "it holds the current directory"},
      {"/home/u/.cache/jov", std::nullopt},
      {"/home/user", std::nullopt},  // shares a prefix of text with the home, not a directory
      {"/work/project/src/cache", std::nullopt},
      {"/work/other", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cache_dir_refusal(c.dir, home, current), c.why) << c.dir;
  EXPECT_EQ(cache_dir_refusal("/home", std::nullopt, "/tmp"), std::nullopt);
}

}  // namespace
}  // namespace jov::core

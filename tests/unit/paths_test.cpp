/*
 * Tests how home and config directories are found, how paths are joined and turned into portable
 * text, which relative paths count as confined, how files are written atomically, and how a
 * private fallback directory is made. The home tests change HOME and USERPROFILE under an
 * EnvGuard, so each test's environment is undone when it ends. The fallback tests plant links,
 * files and foreign-owned directories at the names the code would use, then check that nothing
 * lands where a planted link points.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <pwd.h>
#include <unistd.h>
#include <map>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/paths.hpp"
#include "support/temp_env.hpp"

using namespace jov::core;
namespace fs = std::filesystem;

using jov::test::EnvGuard;

// An empty HOME counts as absent, so USERPROFILE is used next; the config directory is always the
// home directory plus ".vestrel".
TEST(Paths, HomeFallsBackToUserProfile) {
  EnvGuard env;
  env.set("HOME", "");
  env.set("USERPROFILE", "/u");
  EXPECT_EQ(home_dir(), fs::path("/u"));
  EXPECT_EQ(host_config_dir(), fs::path("/u/.vestrel"));
}

// With neither variable set, the home directory comes from the account record for the real uid.
TEST(Paths, HomeFallsBackToTheAccountDatabase) {
  EnvGuard env;
  env.unset("HOME");
  env.unset("USERPROFILE");
  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(home_dir(), fs::path(pw->pw_dir));
  EXPECT_EQ(host_config_dir(), fs::path(pw->pw_dir) / ".vestrel");
}

TEST(Paths, JoinPortable) {
  // The exact text: a separator goes between base and piece unless the base is empty or ends with one.
  const struct {
    const char* base;
    const char* relative;
    const char* joined;
  } cases[] = {
      {"/b", "a\\b//c/", "/b/a/b/c"}, {"/b", "", "/b"},        {"/b", "../x", "/b/../x"}, {"/b/", "a", "/b/a"},
      {"/", "/x", "/x"},              {"", "a/b", "a/b"},       {"", "/x", "x"},           {"", "", ""},
      {".", "a", "./a"},              {"b/.", "a", "b/./a"},    {"/b/", "", "/b/"},        {"//x", "a", "//x/a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(join_portable_path(c.base, c.relative).native(), c.joined) << c.base << " + " << c.relative;
}

TEST(Paths, PortableText) {
  struct Case { std::string in; std::string want; };
  // A "\\\\?\\" prefix is stripped whole, a bare "\\\\?" is only converted, and a byte that is not
  // valid UTF-8 becomes the replacement character.
  const Case cases[] = {
      {"C:\\work\\x", "C:/work/x"}, {"\\\\?\\C:\\x", "C:/x"}, {"\\\\?\\", ""},
      {"\\\\?", "//?"},             {"a\\\\b", "a//b"},       {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_portable_path_string(c.in), c.want) << c.in;
}

TEST(Paths, Confinement) {
  struct Case { std::string in; bool ok; };
  // Only a whole ".." component escapes, so "..a/b" passes; a drive-relative "C:x" is refused.
  const Case cases[] = {{"a/b.md", true}, {"", false},         {"/etc/x", false}, {"../x", false},
                        {"a/../x", false}, {"a\\..\\x", false}, {"..a/b", true},  {"C:x", false}};
  for (const auto& c : cases) EXPECT_EQ(is_confined_relative_path(c.in), c.ok) << c.in;
}

TEST(Fs, AtomicWriteCreatesParentsAndWritesThroughLinks) {
  fs::path dir = fs::temp_directory_path() / fmt::format("jov-fs-{}", ::getpid());
  fs::remove_all(dir);
  ASSERT_TRUE(write_file_atomic(dir / "a/b/c.txt", "one"));
  EXPECT_EQ(*read_file(dir / "a/b/c.txt"), "one");
  ASSERT_TRUE(write_file_atomic(dir / "a/b/c.txt", "two"));
  EXPECT_EQ(*read_file(dir / "a/b/c.txt"), "two");
  // The link's target is relative to dir; writing through it must change c.txt and leave the link
  // a link.
  fs::create_symlink("a/b/c.txt", dir / "link");
  ASSERT_TRUE(write_file_atomic(dir / "link", "three"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(*read_file(dir / "a/b/c.txt"), "three");
  // No temporary siblings are left behind.
  size_t n = 0;
  // Exactly one entry means every temporary was renamed into place or removed.
  for (auto& e : fs::directory_iterator(dir / "a/b")) { (void)e; ++n; }
  EXPECT_EQ(n, 1u);
  // read_file fails on a missing file, while read_file_if_exists succeeds with an empty value.
  EXPECT_FALSE(read_file(dir / "missing"));
  EXPECT_FALSE(read_file_if_exists(dir / "missing")->has_value());
  fs::remove_all(dir);
}

TEST(Paths, FallbackDirectoryUnderTheSharedTempDirIsPrivate) {
  jov::test::TempDir base;
  const std::string own = fmt::format(".vestrel-{}", ::geteuid());
  // A fresh fallback is created for this user only.
  EXPECT_EQ(private_fallback_dir(base.path(), ".vestrel"), base.path() / ".vestrel");
  // Only the owner's read, write and search bits remain.
  EXPECT_EQ(fs::status(base.path() / ".vestrel").permissions() & fs::perms::all, fs::perms::owner_all);
  // One planted as a link elsewhere is not used: the process takes a directory of its own.
  jov::test::TempDir other;
  fs::create_directory_symlink(other.path(), base.path() / ".planted");
  // own is ".vestrel-<euid>", so substr(8) is "-<euid>" and the expected name is
  // ".planted-<euid>".
  EXPECT_EQ(private_fallback_dir(base.path(), ".planted"), base.path() / (".planted" + own.substr(8)));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(base.path() / (".planted" + own.substr(8)))));
  EXPECT_TRUE(fs::is_empty(other.path()));
}

TEST(Paths, FallbackDirectoryIsRefusedWhenTheOwnOneIsPlantedToo) {
  // Both the shared name and the process's own `<name>-<uid>` were planted by someone else: the refusal of the
  // latter is the answer, naming it, and nothing lands in the decoy.
  jov::test::TempDir base;
  jov::test::TempDir decoy;
  const std::string own = fmt::format("{}-{}", ".vestrel", ::geteuid());
  struct Case {
    std::string what;
    std::function<bool(const fs::path&)> plant;  // false when this machine can't set the case up
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"link", [&](const fs::path& p) { fs::create_directory_symlink(decoy.path(), p); return true; },
       "it is not a plain directory"},
      {"file", [](const fs::path& p) { return static_cast<bool>(std::ofstream(p) << "x"); },
       "it is not a plain directory"},
      {"another user's", [](const fs::path& p) { return fs::create_directory(p) && ::chown(p.c_str(), 65534, 65534) == 0; },
       "it belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts clean with the shared name linked to the decoy, so the uid-suffixed name is
    // always the one judged.
    fs::remove_all(base.path() / ".vestrel");
    fs::remove_all(base.path() / own);
    fs::create_directory_symlink(decoy.path(), base.path() / ".vestrel");
    if (!c.plant(base.path() / own)) continue;
    auto r = private_fallback_dir(base.path(), ".vestrel");
    ASSERT_FALSE(r.has_value()) << r->string();
    EXPECT_EQ(r.error().message(), fmt::format("io: refusing to use {}: {}", (base.path() / own).string(), c.reason));
    EXPECT_TRUE(fs::is_empty(decoy.path()));
  }
}

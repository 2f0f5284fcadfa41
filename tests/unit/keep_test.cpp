// A user's file that an install would write over is kept in the user's state directory, on the same file system by a
// rename and across file systems by a flushed copy; a link is kept as the link, and what it points at is never read
// or touched.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/base/fs.hpp"
#include "core/undo/keep.hpp"
#include "support/expect.hpp"
#include "support/small_fs.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
namespace {

namespace fs = std::filesystem;

// An install directory (on the temporary directory's file system, or on a tmpfs of its own), the user's state
// directory beside it and a decoy file outside both.
struct Place {
  test::TempDir dir;
  test::EnvGuard env;
  Place() {
    env.set("XDG_STATE_HOME", (dir / "state").string());
    fs::create_directories(dir / "install");
  }
  fs::path kept_root() const { return dir / "state/jov/kept"; }
  UniqueFd open_install() const {
    return UniqueFd(::open((dir / "install").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  std::set<fs::path> kept_files() const {
    std::set<fs::path> out;
    if (!fs::exists(kept_root())) return out;
    for (const auto& entry : fs::recursive_directory_iterator(kept_root()))
      if (entry.is_symlink() || !entry.is_directory()) out.insert(entry.path());
    return out;
  }
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A file keeps its bytes and its permission bits, a link its target, and the origin is gone; whether the kept place is
// on the same file system or not. The kept file is in a directory of its own, closed to others.
TEST(KeepUserFile, KeepsAFileOrALinkOnTheSameAndAcrossFileSystems) {
  const struct {
    const char* what;
    bool across;
    bool link;
  } cases[] = {
      {"a file, same file system", false, false},
      {"a link, same file system", false, true},
      {"a file, another file system", true, false},
      {"a link, another file system", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Place place;
    std::optional<test::SmallFileSystem> mounted;
    if (c.across) {
      mounted.emplace(place.dir / "install", "size=1m");
      if (!mounted->ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted->why();
    }
    const fs::path decoy = test::spill(place.dir / "outside/decoy.md", "the decoy\n");
    const fs::path origin = place.dir / "install/reviewer.agent.md";
    if (c.link) {
      fs::create_symlink(decoy, origin);
    } else {
      test::spill(origin, "my own agent\n");
      fs::permissions(origin, fs::perms(0640), fs::perm_options::replace);
    }
    const UniqueFd install = place.open_install();
    ASSERT_TRUE(install);

    const fs::path kept = test::ok(keep_user_file(install.get(), "reviewer.agent.md", origin));

    EXPECT_FALSE(fs::exists(fs::symlink_status(origin)));
    EXPECT_EQ(kept.filename(), "reviewer.agent.md");
    EXPECT_EQ(kept.parent_path().parent_path(), place.kept_root());
    EXPECT_EQ(mode_of(kept.parent_path()), 0700u);
    EXPECT_EQ(place.kept_files(), std::set<fs::path>{kept});
    if (c.link) {
      ASSERT_TRUE(fs::is_symlink(fs::symlink_status(kept)));
      EXPECT_EQ(fs::read_symlink(kept), decoy);
    } else {
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(kept)));
      EXPECT_EQ(test::slurp(kept), "my own agent\n");
      EXPECT_EQ(mode_of(kept), 0640u);
    }
    EXPECT_EQ(test::slurp(decoy), "the decoy\n");
  }
}

// Two files of one name kept one after the other each get a place of their own: neither writes over the other.
TEST(KeepUserFile, TwoFilesOfOneNameAreBothKept) {
  Place place;
  const fs::path origin = place.dir / "install/SKILL.md";
  const UniqueFd install = place.open_install();
  test::spill(origin, "first\n");
  const fs::path first = test::ok(keep_user_file(install.get(), "SKILL.md", origin));
  test::spill(origin, "second\n");
  const fs::path second = test::ok(keep_user_file(install.get(), "SKILL.md", origin));
  EXPECT_NE(first, second);
  EXPECT_EQ(test::slurp(first), "first\n");
  EXPECT_EQ(test::slurp(second), "second\n");
  EXPECT_EQ(place.kept_files(), (std::set<fs::path>{first, second}));
}

// A file that waits under another name (an entry of an aside directory is a number) is kept under the name it had
// where the user put it, so that the user finds it by that name.
TEST(KeepUserFile, AFileIsKeptUnderTheNameItHadWhereItStood) {
  Place place;
  const UniqueFd install = place.open_install();
  test::spill(place.dir / "install/0", "mine\n");
  const fs::path origin = place.dir / "project/.tarnel/agents/helper.agent.md";
  const fs::path kept = test::ok(keep_user_file(install.get(), "0", origin));
  EXPECT_EQ(kept.filename(), "helper.agent.md");
  EXPECT_EQ(test::slurp(kept), "mine\n");
  EXPECT_FALSE(fs::exists(place.dir / "install/0"));
}

// What can't be kept is an error naming the origin, and it stays where it is: a directory, nothing at all, and a FIFO
// that would have to cross file systems. A kept place that is a link planted by someone else is refused.
TEST(KeepUserFile, WhatCantBeKeptStaysAndIsNamed) {
  {
    Place place;
    const UniqueFd install = place.open_install();
    fs::create_directories(place.dir / "install/skill");
    auto kept = keep_user_file(install.get(), "skill", place.dir / "install/skill");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message(), "io: failed to keep " + (place.dir / "install/skill").string() +
                                          ": it is a directory");
    EXPECT_TRUE(fs::is_directory(place.dir / "install/skill"));
    EXPECT_FALSE(keep_user_file(install.get(), "missing.md", place.dir / "install/missing.md"));
  }
  {
    Place place;
    const test::SmallFileSystem mounted(place.dir / "install", "size=1m");
    if (!mounted.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.why();
    const UniqueFd install = place.open_install();
    ASSERT_EQ(::mkfifo((place.dir / "install/pipe.md").c_str(), 0600), 0);
    auto kept = keep_user_file(install.get(), "pipe.md", place.dir / "install/pipe.md");
    ASSERT_FALSE(kept);
    EXPECT_NE(kept.error().message().find("it is not a regular file or a symbolic link"), std::string::npos)
        << kept.error().message();
    EXPECT_TRUE(fs::is_fifo(place.dir / "install/pipe.md"));
    EXPECT_EQ(place.kept_files(), std::set<fs::path>{});
  }
  {
    Place place;
    const fs::path elsewhere = place.dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(place.dir / "state/jov");
    fs::permissions(place.dir / "state/jov", fs::perms(0700), fs::perm_options::replace);
    fs::create_directory_symlink(elsewhere, place.kept_root());
    const UniqueFd install = place.open_install();
    test::spill(place.dir / "install/a.md", "mine\n");
    EXPECT_FALSE(keep_user_file(install.get(), "a.md", place.dir / "install/a.md"));
    EXPECT_EQ(test::slurp(place.dir / "install/a.md"), "mine\n");
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

// One warning on every road: which case it is, both places, and control bytes of a file name escaped.
TEST(KeepUserFile, TheWarningSaysWhichCaseItIsAndNamesBothPlaces) {
  const struct {
    const char* origin;
    std::optional<fs::path> kept;
    KeptWhy why;
    const char* warning;
  } cases[] = {
      {"/h/.vestrel/agents/reviewer.agent.md", fs::path("/s/jov/kept/x/reviewer.agent.md"), KeptWhy::UsersOwn,
       "kept /h/.vestrel/agents/reviewer.agent.md, a file of yours where jov installs, at "
       "/s/jov/kept/x/reviewer.agent.md"},
      {"./.tarnel/skills/s/SKILL.md", fs::path("/s/jov/kept/y/SKILL.md"), KeptWhy::ChangedSince,
       "kept ./.tarnel/skills/s/SKILL.md, changed since jov recorded it, at /s/jov/kept/y/SKILL.md"},
      {"./.tarnel/agents/a.md", std::nullopt, KeptWhy::ChangedSince,
       "left ./.tarnel/agents/a.md in place, changed since jov recorded it"},
      {"./.tarnel/agents/\x1b]0;pwn\x07.md", fs::path("/s/jov/kept/z/\x1b[2J.md"), KeptWhy::UsersOwn,
       "kept ./.tarnel/agents/\\u{1b}]0;pwn\\u{7}.md, a file of yours where jov installs, at /s/jov/kept/z/\\u{1b}[2J.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_file_warning(c.origin, c.kept, c.why), c.warning);
  EXPECT_EQ(kept_file_warning("./a\x1b[31m\n", std::nullopt, KeptWhy::UsersOwn),
            "left ./a\\u{1b}[31m\\n in place, a file of yours where jov installs");
}

}  // namespace
}  // namespace jov::core

// The one pruning of empty directories: what a removal emptied, and what a change made and takes back, goes when it
// is empty, entered from its anchor without following links, never the anchor nor anything outside it.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "support/expect.hpp"
#include "support/immutable.hpp"
#include "support/small_fs.hpp"
#include "support/temp_env.hpp"

using namespace jov::core;
using jov::test::Immutable;
using jov::test::SmallFileSystem;
using jov::test::spill;
namespace fs = std::filesystem;

namespace {

class Prune : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    fs::create_directories(outside_);
  }

  // Every entry below dir, as relative paths; directories end in '/', links in '@'. Links are not followed.
  static std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = it->path().lexically_relative(dir).string();
      if (it->is_symlink()) out.insert(rel + "@");
      else if (it->is_directory()) out.insert(rel + "/");
      else out.insert(rel);
    }
    return out;
  }

  // The directories (given as paths, the way a removal names what it emptied) that lie within `anchor`, each with
  // the directories between it and the anchor, pruned: the messages of what failed.
  static std::vector<std::string> prune_up(const std::vector<fs::path>& dirs, const fs::path& anchor) {
    std::vector<AnchoredDir> below;
    for (const fs::path& dir : dirs)
      if (std::optional<AnchoredDir> at = dir_below(dir, anchor)) below.push_back(std::move(*at));
    return messages(prune_empty_dirs(std::move(below), PruneUp::ToAnchor));
  }

  static std::vector<std::string> messages(const std::vector<CoreError>& errors) {
    std::vector<std::string> out;
    for (const CoreError& error : errors) out.push_back(error.message());
    return out;
  }

  jov::test::TempDir tmp_;
  fs::path project_ = tmp_ / "project", outside_ = tmp_ / "outside";
};

}  // namespace

// Only the directories given go (a change takes back the directories it made, and leaves the empty ones that stood
// before it), or with PruneUp::ToAnchor every emptied one up to the anchor: the anchor stays, and so does whatever
// lies outside it. A directory already gone is stepped over.
TEST_F(Prune, TheGivenDirectoriesOrEverythingUpToTheAnchorAndNothingOutsideIt) {
  fs::create_directories(project_ / "stood/made/deeper");
  ASSERT_EQ(messages(prune_empty_dirs({AnchoredDir{project_, {"stood", "made", "deeper"}},
                                       AnchoredDir{project_, {"stood", "made"}},
                                       AnchoredDir{project_, {"stood", "gone", "deeper"}}})),
            std::vector<std::string>{});
  EXPECT_EQ(tree(project_), std::set<std::string>{"stood/"});

  fs::create_directories(project_ / "a/b/c");
  // The anchor itself: nothing goes.
  EXPECT_EQ(prune_up({project_}, project_), std::vector<std::string>{});
  EXPECT_EQ(tree(project_), (std::set<std::string>{"a/", "a/b/", "a/b/c/", "stood/"}));
  // Outside the anchor: left alone.
  fs::create_directories(outside_ / "empty");
  EXPECT_FALSE(dir_below(outside_ / "empty", project_));
  EXPECT_EQ(prune_up({outside_ / "empty"}, project_), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(outside_ / "empty"));
  // Missing directories are stepped over; the emptied chain goes up to the anchor, spelled differently.
  EXPECT_EQ(prune_up({project_ / "a/b/c/gone/deeper", project_ / "stood"}, project_.string() + "//./"),
            std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(project_));
  EXPECT_TRUE(fs::is_empty(project_));
  // A file of the user's holds its branch up; the directories beside it go.
  fs::create_directories(project_ / ".tarnel/skills/a/b");
  spill(project_ / ".tarnel/agents/keep", "x");
  EXPECT_EQ(prune_up({project_ / ".tarnel/skills/a/b"}, project_), std::vector<std::string>{});
  EXPECT_EQ(tree(project_), (std::set<std::string>{".tarnel/", ".tarnel/agents/", ".tarnel/agents/keep"}));
}

// A link to an empty directory is neither listed through nor removed, and its target stays. Nor is anything reached
// through a link on the way: the empty directory behind it stays, and the refusal is told. Before, the installer's
// pruning passed over such a link in silence.
TEST_F(Prune, ALinkIsNeverFollowedAndALinkOnTheWayIsTold) {
  fs::create_directories(project_ / "x");
  fs::create_directories(outside_ / "empty");
  fs::create_directory_symlink(outside_ / "empty", project_ / "x/link");
  EXPECT_EQ(prune_up({project_ / "x/link"}, project_), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_symlink(project_ / "x/link"));
  EXPECT_TRUE(fs::exists(outside_ / "empty"));

  fs::create_directories(outside_ / "deep/sub");
  fs::create_directory_symlink(outside_ / "deep", project_ / "x/way");
  EXPECT_EQ(prune_up({project_ / "x/way/sub"}, project_),
            std::vector<std::string>{fmt::format("io: refusing to remove {0}/x/way/sub: {0}/x/way is a symbolic link",
                                                 project_.string())});
  EXPECT_TRUE(fs::is_directory(outside_ / "deep/sub"));
  EXPECT_TRUE(fs::is_symlink(project_ / "x/way"));
}

// Many directories pruned at once, deepest first: a directory given before its own subdirectory still goes once the
// subdirectory went, and each branch stops at what is not an empty directory.
TEST_F(Prune, ManyDirectoriesGoDeepestFirstAndEachBranchStopsAtWhatHoldsIt) {
  for (auto d : {"p/a/b/c", "p/a/b2", "p/keep/sub", "p/x", "p/lone"}) fs::create_directories(project_ / d);
  spill(project_ / "p/keep/mine.txt", "the user's");
  fs::create_directories(outside_ / "empty");
  fs::create_directory_symlink(outside_ / "empty", project_ / "p/x/link");
  fs::create_directories(outside_ / "away");
  const std::vector<fs::path> dirs = {
      project_ / "p/a",            // given before the directories below it
      project_ / "p/a/b/c",
      project_ / "p/a/b/c",        // repeated
      project_ / "p/a/b2/",        // spelled with a trailing separator
      project_ / "p/keep/sub",     // its parent holds a file of the user's
      project_ / "p/x/link",       // a link to an empty directory outside
      project_ / "p/gone/deeper",  // already gone, with its parent
      outside_ / "away",           // outside the anchor
      project_,                    // the anchor itself
  };
  EXPECT_EQ(prune_up(dirs, project_.string() + "/"), std::vector<std::string>{});
  EXPECT_EQ(tree(project_),
            (std::set<std::string>{"p/", "p/keep/", "p/keep/mine.txt", "p/lone/", "p/x/", "p/x/link@"}));
  EXPECT_TRUE(fs::is_directory(outside_ / "empty"));
  EXPECT_TRUE(fs::is_directory(outside_ / "away"));

  // Once nothing holds the branches up, everything up to the anchor goes, and the anchor stays.
  fs::remove(project_ / "p/keep/mine.txt");
  fs::remove(project_ / "p/x/link");
  EXPECT_EQ(prune_up({project_ / "p/keep", project_ / "p/x", project_ / "p/lone"}, project_),
            std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(project_));
  EXPECT_TRUE(fs::is_empty(project_));
}

// A mount point (a directory on another device than its parent) is the user's and ends its branch silently, and so
// does a directory in use (bound onto itself: on its parent's device, and busy), with a warning; neither is a
// failure. A directory that can't be removed for another reason (its parent is immutable) ends only its own branch:
// the other emptied directories go all the same, and the failure is told.
TEST_F(Prune, MountPointsStayAndADirectoryThatCantGoEndsOnlyItsBranch) {
  for (auto d : {"p/a/b/mounted", "p/c/bound", "p/d/frozen/x", "p/other/deep"}) fs::create_directories(project_ / d);
  const SmallFileSystem mounted(project_ / "p/a/b/mounted", "size=64k");
  if (!mounted.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.why();
  const fs::path bound = project_ / "p/c/bound";
  if (::mount(bound.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind a directory onto itself here: " << std::strerror(errno);
  struct Unbind {
    fs::path at;
    ~Unbind() { ::umount2(at.c_str(), MNT_DETACH); }
  } unbind{bound};

  EXPECT_EQ(prune_up({project_ / "p/a/b/mounted", bound, project_ / "p/other/deep"}, project_),
            std::vector<std::string>{});
  EXPECT_EQ(tree(project_), (std::set<std::string>{"p/", "p/a/", "p/a/b/", "p/a/b/mounted/", "p/c/", "p/c/bound/",
                                                   "p/d/", "p/d/frozen/", "p/d/frozen/x/"}));

  fs::create_directories(project_ / "p/other/deep");
  std::vector<std::string> failed;
  {
    const Immutable frozen(project_ / "p/d/frozen");
    if (!frozen.ok()) GTEST_SKIP() << "cannot make a directory immutable here";
    failed = prune_up({project_ / "p/d/frozen/x", project_ / "p/other/deep"}, project_);
  }
  EXPECT_EQ(failed, std::vector<std::string>{fmt::format("io: failed to remove directory {}: Operation not permitted",
                                                         (project_ / "p/d/frozen/x").string())});
  EXPECT_EQ(tree(project_), (std::set<std::string>{"p/", "p/a/", "p/a/b/", "p/a/b/mounted/", "p/c/", "p/c/bound/",
                                                   "p/d/", "p/d/frozen/", "p/d/frozen/x/"}));
}

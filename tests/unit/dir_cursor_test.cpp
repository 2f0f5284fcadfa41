// The cursor over the directories of many paths: however deep the paths, it holds a bounded number of descriptors, and
// a directory it climbs back to is the very one it entered, or, when a directory below it was moved away meanwhile,
// the one that stands at its path now.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fs.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
namespace {

namespace fs = std::filesystem;

// The descriptors this process holds.
size_t open_descriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

bool same_dir(int fd, const fs::path& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && same_file(a, b);
}

TEST(DirCursor, DeepPathsHoldABoundedNumberOfDescriptorsAndClimbToTheDirectoryAtThePath) {
  constexpr size_t kLevels = 100;
  test::TempDir root;
  const std::vector<std::string> names(kLevels, "d");
  const std::vector<std::string_view> pieces(names.begin(), names.end());
  auto path_of = [&](size_t levels) {
    fs::path out = root.path();
    for (size_t i = 0; i < levels; ++i) out /= "d";
    return out;
  };
  fs::create_directories(path_of(kLevels));
  UniqueFd anchor(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(anchor);
  const struct {
    const char* what;
    bool move_below;  // a directory below the one climbed to moves away first
  } cases[] = {{"climbed through the directories entered", false},
               {"entered again by name once one below moved", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DirCursor cursor(anchor.get(), root.path(), MissingDir::Absent);
    const size_t before = open_descriptors();
    const DirCursor::Step deepest = test::ok(cursor.enter(pieces, "read", path_of(kLevels)));
    ASSERT_EQ(deepest.state, AnchoredRead::State::Opened);
    EXPECT_TRUE(same_dir(deepest.fd, path_of(kLevels)));
    EXPECT_LE(open_descriptors(), before + DirCursor::kHeld);
    if (c.move_below) {
      // The deepest directory the cursor holds moves out of the path: its ".." now leads elsewhere.
      fs::rename(path_of(kLevels - DirCursor::kHeld + 1), root / "moved");
      fs::create_directories(path_of(kLevels));
    }
    // A directory it still holds is the one it entered, wherever that went; only the ones above are looked for again.
    std::vector<size_t> climbs = {50, 10, 0};
    if (!c.move_below) climbs.insert(climbs.begin(), kLevels - 1);
    for (const size_t levels : climbs) {
      const DirCursor::Step step =
          test::ok(cursor.enter(std::span(pieces).first(levels), "read", path_of(levels)));
      ASSERT_EQ(step.state, AnchoredRead::State::Opened) << levels;
      EXPECT_TRUE(same_dir(step.fd, path_of(levels))) << levels;
      EXPECT_LE(open_descriptors(), before + DirCursor::kHeld) << levels;
    }
  }
}

}  // namespace
}  // namespace jov::core

// The door of an install path: a new file goes in by a swap where something may stand, and only where nothing stands
// otherwise; whatever stood there comes out beside its place under a name of the swap form, handed to the caller,
// never renamed over. A directory standing there stays, and the write fails as a rename over it would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spill;

// What the caller took: each entry that came out, by its name and its bytes (or the link's target), taken away from
// its name as a caller does.
struct Taken {
  std::vector<std::string> bytes;
  std::vector<std::string> names;
  TakeCameOut take(const fs::path& dir) {
    return [this, dir](int, const CameOut& out) -> Result<void> {
      names.push_back(out.name);
      const fs::path at = dir / out.name;
      bytes.push_back(S_ISLNK(out.st.st_mode) ? "@" + fs::read_symlink(at).string() : slurp(at));
      fs::remove(at);
      return {};
    };
  }
};

// Every name in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(InstallDoor, TheNewFileGoesInAndWhatStoodComesOutBesideItsPlace) {
  const struct {
    const char* what;
    const char* standing;  // none: nothing; "@..." a link to that target
    PlaceHolds holds;
  } cases[] = {
      {"nothing stands, nothing should", nullptr, PlaceHolds::Nothing},
      {"nothing stands, something may", nullptr, PlaceHolds::Maybe},
      {"a file stands, as the caller knows", "old\n", PlaceHolds::Maybe},
      {"a file written meanwhile where nothing should stand", "written meanwhile\n", PlaceHolds::Nothing},
      {"a link stands: it comes out as the link", "@/etc/hostname", PlaceHolds::Maybe},
  };
  for (const bool staged : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", staged ? "a staged file" : "a file from a staging directory", c.what));
      test::TempDir tmp;
      const fs::path dir = tmp / "install";
      const fs::path staging = tmp / "staging";
      fs::create_directories(dir);
      fs::create_directories(staging);
      if (c.standing && c.standing[0] == '@') fs::create_symlink(c.standing + 1, dir / "r.md");
      else if (c.standing) spill(dir / "r.md", c.standing);
      const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      Taken taken;
      if (staged) {
        auto file = StagedFile::create(dir_fd.get(), "r.md", 0, dir / "r.md");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("new\n"));
        ASSERT_TRUE(file->place(c.holds, taken.take(dir)));
      } else {
        spill(staging / "0", "new\n");
        const UniqueFd staging_fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto placed = place_file(staging_fd.get(), "0", dir_fd.get(), "r.md", c.holds, dir / "r.md", taken.take(dir));
        ASSERT_TRUE(placed);
        EXPECT_TRUE(*placed);
        EXPECT_EQ(names_in(staging), std::vector<std::string>{});
      }
      EXPECT_EQ(slurp(dir / "r.md"), "new\n");
      // Nothing of jov's is left beside it: what came out was handed over under a name of the swap form.
      EXPECT_EQ(names_in(dir), std::vector<std::string>{"r.md"});
      if (c.standing) {
        ASSERT_EQ(taken.bytes, std::vector<std::string>{c.standing});
        const auto parts = swap_name_parts(taken.names.front());
        ASSERT_TRUE(parts) << taken.names.front();
        EXPECT_EQ(parts->first, ::getpid());
        EXPECT_EQ(parts->second, "r.md");
      } else {
        EXPECT_EQ(taken.bytes, std::vector<std::string>{});
      }
    }
  }
}

// A directory where the file goes stays with what it holds, whether the caller thought something may stand there or
// not; the write fails as a rename over it would, and leaves nothing of jov's. A caller that can't take what came out
// fails naming where it waits, and it is never deleted.
TEST(InstallDoor, ADirectoryStaysAndWhatCantBeTakenIsNamedWhereItWaits) {
  for (const PlaceHolds holds : {PlaceHolds::Maybe, PlaceHolds::Nothing}) {
    test::TempDir tmp;
    const fs::path dir = tmp / "install";
    fs::create_directories(dir / "r.md");
    spill(dir / "r.md/inside", "mine\n");
    const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto file = StagedFile::create(dir_fd.get(), "r.md", 0, dir / "r.md");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("new\n"));
    Taken taken;
    auto placed = file->place(holds, taken.take(dir));
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().message(), fmt::format("io: failed to write {}: Is a directory", (dir / "r.md").string()));
    EXPECT_EQ(taken.bytes, std::vector<std::string>{});
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"r.md"});
    EXPECT_EQ(slurp(dir / "r.md/inside"), "mine\n");
  }
  test::TempDir tmp;
  const fs::path dir = tmp / "install";
  fs::create_directories(dir);
  spill(dir / "r.md", "an edit\n");
  const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto file = StagedFile::create(dir_fd.get(), "r.md", 0, dir / "r.md");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("new\n"));
  std::string left;
  auto placed = file->place(PlaceHolds::Maybe, [&](int, const CameOut& out) -> Result<void> {
    left = out.name;
    return fail(io_error("failed to keep it"));
  });
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message(), fmt::format("io: failed to keep it; what stood at {} is at {}",
                                                  (dir / "r.md").string(), (dir / left).string()));
  EXPECT_EQ(slurp(dir / "r.md"), "new\n");
  EXPECT_EQ(slurp(dir / left), "an edit\n");
}

}  // namespace
}  // namespace jov::core

// Staged files: written piece by piece and hashed on the way, removed unless finished, and gone with their directory
// once nothing names them; the sweep of a later run removes only the staging directories of dead jov processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/staging.hpp"
#include "support/expect.hpp"
#include "support/staged.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

// The id of a process that has ended.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(Staging, FilesAreHashedOnTheWayAndGoWithTheirDirectory) {
  test::TempDir dir;
  auto staging = test::ok(StagingDir::create(dir.path()));
  ASSERT_TRUE(staging);
  const fs::path staging_path = staging->path();
  EXPECT_TRUE(staging_path.filename().string().starts_with(fmt::format(".jov-staging-{}-", ::getpid())));
  struct stat st {};
  ASSERT_EQ(::stat(staging_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Pieces small and large (past the write buffer) make one file with the digest of all of them.
  std::string expected;
  auto opened = StagedWrite::open(staging, "https://example.test/big");
  ASSERT_TRUE(test::is_ok(opened));
  StagedWrite& write = *opened;
  for (size_t piece : {size_t{3}, size_t{300} << 10, size_t{17}, size_t{1} << 20, size_t{5}}) {
    const std::string bytes(piece, static_cast<char>('a' + piece % 26));
    test::ok(write.write(bytes));
    expected += bytes;
  }
  EXPECT_EQ(write.size(), expected.size());
  LocalFileOrigin origin = test::ok(write.finish());
  EXPECT_EQ(origin.size, expected.size());
  EXPECT_EQ(Sha256Digest{origin.sha256}.hex(), sha256_hex(expected));
  EXPECT_EQ(test::staged_text(origin), expected);

  // A file not finished is removed when its writer goes.
  {
    auto partial = StagedWrite::open(staging, "https://example.test/partial");
    ASSERT_TRUE(test::is_ok(partial));
    test::ok(partial->write("half"));
    EXPECT_EQ(names_in(staging_path).size(), 2u);
  }
  EXPECT_EQ(names_in(staging_path), std::set<std::string>{staged_name(origin)});

  // The directory stays while a file names it, and goes with its files after the last one.
  staging.reset();
  EXPECT_TRUE(fs::exists(origin.path));
  origin = LocalFileOrigin{};
  EXPECT_FALSE(fs::exists(staging_path));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});
}

// A later run's sweep removes a dead process's staging directory that holds only staged files, and nothing else:
// not a live process's, not one holding a file of someone else's, not a link, a file or a name that only starts the
// same way.
TEST(Staging, TheSweepRemovesOnlyStagingDirectoriesOfDeadRuns) {
  test::TempDir dir;
  test::TempDir outside;
  const pid_t dead = dead_pid();
  auto make_dir = [&](const std::string& name, const std::set<std::string>& files) {
    fs::create_directory(dir / name);
    for (const std::string& f : files) std::ofstream(dir / name / f) << "bytes";
  };
  const std::string stale = fmt::format(".jov-staging-{}-0", dead);
  const std::string stale_empty = fmt::format(".jov-staging-{}-1", dead);
  const std::string with_user_file = fmt::format(".jov-staging-{}-2", dead);
  const std::string live = fmt::format(".jov-staging-{}-0", ::getppid());
  const std::string mine = fmt::format(".jov-staging-{}-0", ::getpid());
  const std::string file_named_so = fmt::format(".jov-staging-{}-3", dead);
  const std::string link_named_so = fmt::format(".jov-staging-{}-4", dead);
  const std::string longer_name = fmt::format(".jov-staging-{}-5x", dead);
  const std::string other_prefix = fmt::format(".jov-stage-{}-0", dead);
  make_dir(stale, {"0", "1", "17"});
  make_dir(stale_empty, {});
  make_dir(with_user_file, {"0", "notes.txt"});
  make_dir(live, {"0"});
  make_dir(mine, {"0"});
  make_dir(longer_name, {"0"});
  make_dir(other_prefix, {"0"});
  std::ofstream(dir / file_named_so) << "a file";
  std::ofstream(outside / "0") << "outside";
  fs::create_directory_symlink(outside.path(), dir / link_named_so);

  EXPECT_EQ(test::ok(remove_stale_staging(dir.path(), true)), 2u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{with_user_file, live, mine, file_named_so, link_named_so,
                                                           longer_name, other_prefix}));
  // A directory holding anything but staged files is left whole, its numbered files included.
  EXPECT_EQ(names_in(dir / with_user_file), (std::set<std::string>{"0", "notes.txt"}));
  EXPECT_EQ(names_in(outside.path()), std::set<std::string>{"0"});
  EXPECT_EQ(names_in(dir / live), std::set<std::string>{"0"});
  EXPECT_EQ(names_in(dir / longer_name), std::set<std::string>{"0"});
}

}  // namespace
}  // namespace jov::core

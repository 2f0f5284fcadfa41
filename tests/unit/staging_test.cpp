// Staged files: written piece by piece and hashed on the way, removed unless finished, and gone with their directory
// once nothing names them; the sweep of a later run removes only the staging directories of dead jov processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/staging.hpp"
#include "support/expect.hpp"
#include "support/staged.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
namespace {

namespace fs = std::filesystem;
using jov::test::dead_pid;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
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

// What the sweep of a later run finds in a directory: a name, the mode it is given, and what it holds.
struct Found {
  enum class Kind : uint8_t { Dir, File, LinkOut };
  std::string name;
  Kind kind = Kind::Dir;
  mode_t mode = 0700;
  std::map<std::string, Found::Kind> entries{};  // in a directory: files, links to a file outside, directories
  bool removed = false;
};

// The system's pid_max, as the sweep reads it.
long pid_max() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  long value = 0;
  return in >> value ? value : 4194304;
}

// A later run's sweep removes the staging directories of stopped runs, as jov makes them (mode 0700, names in its
// own form, nothing inside but numbered files or links, a link never followed), whatever process has the pid in the
// name now, and nothing else: not a user's directory that only looks like one, not a link or a file of that name.
TEST(Staging, TheSweepRemovesOnlyStagingDirectoriesOfStoppedRuns) {
  using Kind = Found::Kind;
  test::TempDir dir;
  test::TempDir outside;
  test::spill(outside / "0", "outside");
  const pid_t dead = dead_pid();
  auto named = [&](const std::string& rest) { return fmt::format(".jov-staging-{}", rest); };
  const std::vector<Found> table = {
      {named(fmt::format("{}-0", dead)), Kind::Dir, 0700, {{"0", Kind::File}, {"1", Kind::File}, {"17", Kind::File}},
       true},
      {named(fmt::format("{}-1", dead)), Kind::Dir, 0700, {}, true},
      // A file or link set aside by an add, under a numbered name: the link goes, what it points to stays.
      {named(fmt::format("{}-2", dead)), Kind::Dir, 0700, {{"0", Kind::File}, {"1", Kind::LinkOut}}, true},
      // A user's look-alikes.
      {named("3999999-4"), Kind::Dir, 0755, {{"0", Kind::File}, {"17", Kind::File}}},
      {named(fmt::format("{}-3", dead)), Kind::Dir, 0755, {{"0", Kind::File}}},
      {named(fmt::format("{}-4", dead)), Kind::Dir, 0750, {}},
      {named(fmt::format("{}-5", dead)), Kind::Dir, 01700, {{"0", Kind::File}}},
      {named(fmt::format("0{}-6", dead)), Kind::Dir, 0700, {{"0", Kind::File}}},
      {named(fmt::format("{}-07", dead)), Kind::Dir, 0700, {{"0", Kind::File}}},
      {named(fmt::format("+{}-8", dead)), Kind::Dir, 0700, {{"0", Kind::File}}},
      {named(fmt::format("{}--9", dead)), Kind::Dir, 0700, {{"0", Kind::File}}},
      {named("0-10"), Kind::Dir, 0700, {{"0", Kind::File}}},
      {named(fmt::format("{}-11", pid_max())), Kind::Dir, 0700, {{"0", Kind::File}}},
      {named(fmt::format("{}-12", pid_max() + 1)), Kind::Dir, 0700, {{"0", Kind::File}}},
      {named(fmt::format("{}-18446744073709551616", dead)), Kind::Dir, 0700, {{"0", Kind::File}}},
      {named(fmt::format("{}-13x", dead)), Kind::Dir, 0700, {{"0", Kind::File}}},
      {fmt::format(".jov-stage-{}-0", dead), Kind::Dir, 0700, {{"0", Kind::File}}},
      // Right name and mode, but something inside that jov never puts there; its numbered files stay too.
      {named(fmt::format("{}-14", dead)), Kind::Dir, 0700, {{"0", Kind::File}, {"00", Kind::File}}},
      {named(fmt::format("{}-15", dead)), Kind::Dir, 0700, {{"0", Kind::File}, {"1", Kind::Dir}}},
      {named(fmt::format("{}-16", dead)), Kind::Dir, 0700, {{"0", Kind::File}, {"notes.txt", Kind::File}}},
      {named(fmt::format("{}-17", dead)), Kind::Dir, 0700, {{"0", Kind::File}, {"-1", Kind::File}}},
      // A pid that a live process has now (another one's, this one's): under the locks, before this run stages
      // anything, the directory is a stopped run's all the same.
      {named(fmt::format("{}-0", ::getppid())), Kind::Dir, 0700, {{"0", Kind::File}}, true},
      {named(fmt::format("{}-0", ::getpid())), Kind::Dir, 0700, {{"0", Kind::File}}, true},
      // Not directories.
      {named(fmt::format("{}-19", dead)), Kind::File},
      {named(fmt::format("{}-20", dead)), Kind::LinkOut},
  };
  auto make = [&](const fs::path& at, Kind kind) {
    if (kind == Kind::File) test::spill(at, "bytes");
    if (kind == Kind::LinkOut) fs::create_symlink(outside / "0", at);
    if (kind == Kind::Dir) fs::create_directory(at);
  };
  std::set<std::string> kept;
  for (const Found& found : table) {
    make(dir / found.name, found.kind);
    for (const auto& [entry, kind] : found.entries) make(dir / found.name / entry, kind);
    if (found.kind == Kind::Dir) fs::permissions(dir / found.name, static_cast<fs::perms>(found.mode));
    if (!found.removed) kept.insert(found.name);
  }

  EXPECT_EQ(test::ok(remove_stale_staging(dir.path(), true)), table.size() - kept.size());
  EXPECT_EQ(names_in(dir.path()), kept);
  for (const Found& found : table) {
    if (found.removed || found.kind != Kind::Dir) continue;
    std::set<std::string> entries;
    for (const auto& [entry, kind] : found.entries) entries.insert(entry);
    EXPECT_EQ(names_in(dir / found.name), entries) << found.name;
  }
  EXPECT_EQ(test::slurp(outside / "0"), "outside");
}

}  // namespace
}  // namespace jov::core

// What a change sets aside: put back on failure, dropped once the change stands, and after a kill settled by the
// next run as the change's record shows, from a journal that names each entry's origin before it moves. A directory
// that only looks like an aside directory, or a journal that leads out of its place, moves nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/set_aside.hpp"
#include "support/expect.hpp"
#include "support/staged.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
namespace {

namespace fs = std::filesystem;
using jov::test::dead_pid;

std::string digest(const std::optional<std::string>& text) { return text ? sha256_hex(*text) : "none"; }

// An aside directory as a run of process `pid` leaves it: its journal (after the head line) and its entries.
fs::path plant(const fs::path& dir, pid_t pid, int n, const std::string& journal,
               const std::map<std::string, std::string>& entries, fs::perms mode = fs::perms::owner_all) {
  const fs::path aside = dir / fmt::format(".jov-aside-{}-{}", pid, n);
  fs::create_directory(aside);
  test::spill(aside / "journal", "jov-aside 1\n" + journal);
  for (const auto& [name, bytes] : entries) test::spill(aside / name, bytes);
  fs::permissions(aside, mode);
  return aside;
}

std::string record_lines(const fs::path& record, const std::optional<std::string>& before,
                         const std::optional<std::string>& after) {
  std::string out = fmt::format("record {}\nbefore {}\n", record.string(), digest(before));
  if (after) out += "after " + digest(*after) + "\n";
  return out;
}

// The change did not happen (the record holds its text from before): every entry goes back, over whatever stands
// there, and the directory goes. It happened: the entries go. Neither: each stays, named in a warning.
TEST(SetAsideRecovery, EntriesFollowWhatTheRecordShows) {
  const struct {
    const char* what;
    std::optional<std::string> record_now;
    bool put_back;
    bool kept;
  } cases[] = {
      {"did not happen", "old\n", true, false},
      {"stands", "new\n", false, false},
      {"the record changed since", "other\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path record = dir / "jov.lock";
    test::spill(record, *c.record_now);
    test::spill(dir / "a/b/mine.md", "new bytes\n");
    const fs::path aside = plant(dir.path(), dead_pid(), 0,
                                 record_lines(record, "old\n", "new\n") + "take 0 a/b/mine.md\ntake 1 a/gone.md\n",
                                 {{"0", "MINE\n"}, {"1", "MINE too\n"}});
    const AsideRecovery recovery = test::ok(recover_set_aside(dir.path(), true, false));
    if (c.put_back) {
      EXPECT_EQ(test::slurp(dir / "a/b/mine.md"), "MINE\n");
      EXPECT_EQ(test::slurp(dir / "a/gone.md"), "MINE too\n");
    } else {
      EXPECT_EQ(test::slurp(dir / "a/b/mine.md"), "new bytes\n");
      EXPECT_FALSE(fs::exists(dir / "a/gone.md"));
    }
    EXPECT_EQ(fs::exists(aside), c.kept);
    if (c.kept) {
      ASSERT_EQ(recovery.warnings.size(), 2u);
      EXPECT_NE(recovery.warnings[0].find((aside / "1").string()), std::string::npos) << recovery.warnings[0];
      EXPECT_EQ(test::slurp(aside / "0"), "MINE\n");
    } else {
      EXPECT_TRUE(recovery.warnings.empty());
    }
  }
}

// Only what jov makes is settled, and only inside its place: a live run's directory, one of another mode, a journal
// that leads out of the directory or can't be read, and an entry the journal does not name stay as they are.
TEST(SetAsideRecovery, OnlyJovsOwnDirectoriesMoveAndOnlyWithinTheirPlace) {
  test::TempDir dir;
  test::TempDir outside;
  const fs::path record = dir / "jov.lock";
  test::spill(record, "old\n");
  const std::string lines = record_lines(record, "old\n", std::nullopt);
  const fs::path live = plant(dir.path(), ::getpid(), 0, lines + "take 0 x.md\n", {{"0", "live\n"}});
  const fs::path open_mode =
      plant(dir.path(), dead_pid(), 1, lines + "take 0 y.md\n", {{"0", "y\n"}}, fs::perms::owner_all | fs::perms::group_read);
  const fs::path escapes = plant(dir.path(), dead_pid(), 2,
                                 lines + fmt::format("take 0 ../{}/z.md\ntake 1 /etc/z.md\n",
                                                     outside.path().filename().string()),
                                 {{"0", "z\n"}, {"1", "z\n"}});
  const fs::path unreadable = plant(dir.path(), dead_pid(), 3, "take 0\n", {{"0", "w\n"}});
  const fs::path unnamed = plant(dir.path(), dead_pid(), 4, lines, {{"0", "v\n"}});
  const AsideRecovery recovery = test::ok(recover_set_aside(dir.path(), true, false));
  for (const fs::path& kept : {live, open_mode, escapes, unreadable, unnamed}) EXPECT_TRUE(fs::exists(kept / "0")) << kept;
  EXPECT_FALSE(fs::exists(dir / "x.md"));
  EXPECT_FALSE(fs::exists(dir / "y.md"));
  EXPECT_FALSE(fs::exists(outside / "z.md"));
  EXPECT_FALSE(fs::exists("/etc/z.md"));
  EXPECT_EQ(recovery.warnings.size(), 3u);  // the two that lead out, and the journal that can't be read
}

// A change that stands with a host step written down: the entries go, the step comes back to the caller with the
// files kept from it, which finishing puts back where the host's step took them.
TEST(SetAsideRecovery, AHostStepOfAChangeThatStandsIsGivenBackAndFinished) {
  test::TempDir dir;
  const fs::path record = dir / "jov.lock";
  test::spill(record, "new\n");
  test::spill(dir / "plugins/hp/README.md", "bundle\n");
  const fs::path aside = plant(
      dir.path(), dead_pid(), 0,
      record_lines(record, "old\n", "new\n") + "uninstall hp hp%40mk\ntake 0 plugins/hp/host.md\nkeep 1 plugins/hp/README.md\n",
      {{"0", "host\n"}, {"1", "bundle\n"}});
  AsideRecovery recovery = test::ok(recover_set_aside(dir.path(), true, true));
  ASSERT_EQ(recovery.uninstalls.size(), 1u);
  EXPECT_EQ(recovery.uninstalls[0].name, "hp");
  EXPECT_EQ(recovery.uninstalls[0].reference, "hp@mk");
  EXPECT_FALSE(fs::exists(aside / "0"));
  // The host's uninstall takes the directory.
  fs::remove_all(dir / "plugins/hp");
  test::ok(finish_recovered_aside(recovery.uninstalls[0]));
  EXPECT_EQ(test::slurp(dir / "plugins/hp/README.md"), "bundle\n");
  EXPECT_FALSE(fs::exists(aside));
  // Outside the host directory a step is not given back.
  const fs::path other = plant(dir.path(), dead_pid(), 1, record_lines(record, "old\n", "new\n") + "uninstall x x\n", {});
  recovery = test::ok(recover_set_aside(dir.path(), true, false));
  EXPECT_TRUE(recovery.uninstalls.empty());
  EXPECT_FALSE(fs::exists(other));
}

// The put-back of a failed change, and the drop of one that stands, in one process: nothing of the aside directory
// is left either way, and what went aside stands again or is gone.
TEST(SetAside, PutBackAndDrop) {
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "put back" : "drop");
    test::TempDir dir;
    test::spill(dir / "jov.lock", "old\n");
    test::spill(dir / "d/mine.md", "MINE\n");
    SetAside aside(dir / "jov.lock", std::string("old\n"));
    EXPECT_TRUE(test::ok(aside.take(AnchoredPath{dir.path(), {"d"}, "mine.md"})));
    EXPECT_FALSE(test::ok(aside.take(AnchoredPath{dir.path(), {"d"}, "absent.md"})));
    EXPECT_FALSE(fs::exists(dir / "d/mine.md"));
    test::spill(dir / "d/mine.md", "new\n");
    if (fails) {
      EXPECT_TRUE(aside.put_back().empty());
      EXPECT_EQ(test::slurp(dir / "d/mine.md"), "MINE\n");
    } else {
      test::ok(aside.commit("new lock\n"));
      aside.drop();
      EXPECT_EQ(test::slurp(dir / "d/mine.md"), "new\n");
    }
    for (const auto& entry : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".jov-aside-")) << entry.path();
  }
}

}  // namespace
}  // namespace jov::core

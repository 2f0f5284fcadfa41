// What a change sets aside: put back on failure, dropped once the change stands, and after a kill settled by the
// next run as the change's record (in the user's state directory) shows. Nothing found in a tree moves anything: an
// aside directory that no record names, or that is not the very directory the record's run made, stays as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/undo/run_record.hpp"
#include "core/undo/set_aside.hpp"
#include "support/expect.hpp"
#include "support/small_fs.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
namespace {

namespace fs = std::filesystem;

// A project directory, the current one while the case runs (a change marks the project it runs in), with the
// user's state directory inside it.
struct Place {
  test::TempDir dir;
  test::EnvGuard env;
  fs::path before = fs::current_path();
  Place() {
    env.set("XDG_STATE_HOME", (dir / "state").string());
    // The host directory is the one of this home, as a run's record names it.
    env.set("HOME", dir.path().string());
    fs::current_path(dir.path());
  }
  ~Place() { fs::current_path(before); }
  fs::path project() const { return fs::current_path(); }
  fs::path host() const { return dir / ".vestrel"; }
  fs::path runs() const { return dir / "state/jov/runs"; }
  size_t records() const {
    if (!fs::exists(runs())) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(runs()), fs::directory_iterator()));
  }
  std::vector<fs::path> asides() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename().string().starts_with(".jov-aside-")) out.push_back(entry.path());
    return out;
  }
  std::vector<std::string> settle(const SettleHooks& hooks = {}) const { return settling(hooks).warnings; }
  jov::core::Settling settling(const SettleHooks& hooks = {}) const {
    return test::ok(settle_stopped_runs(project(), host(), hooks));
  }
};

// The change did not happen (jov.lock holds its text from before): every entry goes back, over what the run itself
// put there only, the file it created goes, and the aside directory and the record go. It stands: the entries go.
// Neither: each goes to the kept place, named in a warning, and the record ends. A take-back that began leaves
// nothing to drop, whatever jov.lock says. What someone wrote at a place since the run stopped stays there: the
// entry that can't go back goes to the kept place instead, named, and the settling counts it as kept, not put back;
// so does every entry when its directory was replaced by a link.
TEST(SetAsideRecovery, EntriesFollowWhatTheRecordShows) {
  enum class Since { Nothing, TheirGone, TheirMine, AppendToNew, Link };
  const struct {
    const char* what;
    std::string lock_now;
    bool take_back_began;
    Since since;
    jov::core::SettledHow how;
    const char* mine;  // a/b/mine.md after the settling, a/gone.md and a/c/new.md ("" for none)
    const char* gone;
    const char* made;
    std::vector<std::string> kept;  // sorted
    size_t put_back;
    size_t kept_instead;
  } cases[] = {
      {"did not happen", "old\n", false, Since::Nothing, SettledHow::TakenBack, "MINE\n", "MINE too\n", "", {}, 2, 0},
      {"stands", "new\n", false, Since::Nothing, SettledHow::Finished, "new bytes\n", "", "made\n", {}, 0, 0},
      {"jov.lock changed since", "other\n", false, Since::Nothing, SettledHow::Kept, "new bytes\n", "", "made\n",
       {"MINE\n", "MINE too\n"}, 0, 0},
      {"a take-back began and could not restore jov.lock", "new\n", true, Since::Nothing, SettledHow::Kept,
       "new bytes\n", "", "made\n", {"MINE\n", "MINE too\n"}, 0, 0},
      {"a take-back began", "old\n", true, Since::Nothing, SettledHow::TakenBack, "MINE\n", "MINE too\n", "", {}, 2,
       0},
      {"did not happen, a file of theirs where gone.md was", "old\n", false, Since::TheirGone, SettledHow::TakenBack,
       "MINE\n", "THEIRS\n", "", {"MINE too\n"}, 1, 1},
      {"did not happen, theirs over what the run put at mine.md", "old\n", false, Since::TheirMine,
       SettledHow::TakenBack, "THEIRS\n", "MINE too\n", "", {"MINE\n"}, 1, 1},
      {"did not happen, an append to the file it created", "old\n", false, Since::AppendToNew, SettledHow::TakenBack,
       "MINE\n", "MINE too\n", "made\nMORE\n", {}, 2, 0},
      {"did not happen, the directory replaced by a link", "old\n", false, Since::Link, SettledHow::TakenBack,
       "new bytes\n", "", "made\n", {"MINE\n", "MINE too\n"}, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Place place;
    const fs::path lock = place.dir / "jov.lock";
    test::spill(lock, "old\n");
    test::spill(place.dir / "a/b/mine.md", "MINE\n");
    test::spill(place.dir / "a/gone.md", "MINE too\n");
    fs::create_directories(place.dir / "a/c");
    {
      SetAside aside(lock, std::string("old\n"));
      aside.names_change("add");
      aside.expect(AnchoredDir{place.dir.path(), {"a", "b"}}, {{"mine.md", sha256_hex("new bytes\n")}});
      aside.expect(AnchoredDir{place.dir.path(), {"a", "c"}}, {{"new.md", sha256_hex("made\n")}});
      aside.created({AnchoredPath{place.dir.path(), {"a", "c"}, "new.md"}});
      EXPECT_TRUE(test::ok(aside.take(AnchoredPath{place.dir.path(), {"a", "b"}, "mine.md"})));
      EXPECT_TRUE(test::ok(aside.take(AnchoredPath{place.dir.path(), {"a"}, "gone.md"})));
      test::spill(place.dir / "a/b/mine.md", "new bytes\n");
      test::spill(place.dir / "a/c/new.md", "made\n");
      test::ok(aside.commit("new\n"));
      if (c.take_back_began) test::ok(aside.begin_take_back());
      // Killed: neither put back nor dropped.
    }
    EXPECT_EQ(place.records(), 1u);
    test::spill(lock, c.lock_now);
    switch (c.since) {
      case Since::Nothing: break;
      case Since::TheirGone: test::spill(place.dir / "a/gone.md", "THEIRS\n"); break;
      case Since::TheirMine: test::spill(place.dir / "a/b/mine.md", "THEIRS\n"); break;
      case Since::AppendToNew: test::spill(place.dir / "a/c/new.md", "made\nMORE\n"); break;
      case Since::Link:
        fs::rename(place.dir / "a", place.dir / "elsewhere");
        fs::create_directory_symlink("elsewhere", place.dir / "a");
        break;
    }
    const jov::core::Settling settling = place.settling();
    const std::vector<std::string>& warnings = settling.warnings;
    // What the settling did, and with which change, as the record logged it.
    ASSERT_EQ(settling.runs.size(), 1u);
    EXPECT_EQ(settling.runs[0].how, c.how);
    EXPECT_EQ(settling.runs[0].put_back, c.put_back);
    EXPECT_EQ(settling.runs[0].kept, c.kept_instead);
    EXPECT_EQ(settling.runs[0].change.command, "add");
    EXPECT_EQ(settling.runs[0].change.record.parent_path(), place.runs());
    auto now = [&](const char* path) {
      return fs::exists(place.dir / path) ? test::slurp(place.dir / path) : std::string();
    };
    EXPECT_EQ(now("a/b/mine.md"), c.mine);
    EXPECT_EQ(now("a/gone.md"), c.gone);
    EXPECT_EQ(now("a/c/new.md"), c.made);
    std::vector<std::string> kept;
    if (fs::exists(place.dir / "state/jov/kept"))
      for (const auto& entry : fs::recursive_directory_iterator(place.dir / "state/jov/kept"))
        if (entry.is_regular_file() && entry.path().extension() != ".jov-kept")
          kept.push_back(test::slurp(entry.path()));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
    // Every settling ends its record: what it could not judge or put back is kept, never dropped, and never left
    // waiting.
    EXPECT_EQ(place.asides().size(), 0u);
    EXPECT_EQ(place.records(), 0u);
    if (c.how == SettledHow::Kept) {
      ASSERT_EQ(warnings.size(), 3u);
      EXPECT_NE(warnings[0].find("whether it stands is not known"), std::string::npos) << warnings[0];
    } else {
      // Each entry kept instead of put back is named with where it is kept.
      EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                              [](const std::string& w) { return w.find(" is kept at ") != std::string::npos; }),
                static_cast<std::ptrdiff_t>(c.kept_instead))
          << fmt::format("{}", fmt::join(warnings, "\n"));
      if (c.since == Since::Nothing) EXPECT_EQ(warnings, std::vector<std::string>{});
    }
    EXPECT_EQ(place.settle(), std::vector<std::string>{});
  }
}

// A file the change created on a file system of its own (an install directory that is a mount point), where none of
// the run's aside directories is: the take-back makes one beside it, named in the record first, moves the file into
// it and judges it there. What the run wrote goes; what was appended to since goes back where it stood. The aside
// directory it made goes, and nothing waits.
TEST(SetAsideRecovery, WhatAChangeCreatedOnAFileSystemOfItsOwnIsJudgedBesideIt) {
  for (const bool appended : {false, true}) {
    SCOPED_TRACE(appended ? "appended to since" : "as the run wrote it");
    Place place;
    const fs::path lock = place.dir / "jov.lock";
    test::spill(lock, "old\n");
    fs::create_directories(place.dir / "m");
    const test::SmallFileSystem mounted(place.dir / "m", "size=1m");
    if (!mounted.ok()) GTEST_SKIP() << "no file system of its own here: " << mounted.why();
    {
      SetAside aside(lock, std::string("old\n"));
      aside.names_change("add");
      aside.expect(AnchoredDir{place.dir.path(), {"m"}}, {{"new.md", sha256_hex("made\n")}});
      aside.created({AnchoredPath{place.dir.path(), {"m"}, "new.md"}});
      test::ok(aside.begin());
      test::spill(place.dir / "m/new.md", "made\n");
      test::ok(aside.commit("new\n"));
      // Killed.
    }
    if (appended) test::spill(place.dir / "m/new.md", "made\nMORE\n");
    const jov::core::Settling settling = place.settling();
    ASSERT_EQ(settling.runs.size(), 1u);
    EXPECT_EQ(settling.runs[0].how, SettledHow::TakenBack);
    if (appended) {
      EXPECT_EQ(test::slurp(place.dir / "m/new.md"), "made\nMORE\n");
      ASSERT_EQ(settling.warnings.size(), 1u);
      EXPECT_NE(settling.warnings[0].find("it changed after a stopped jov run wrote it"), std::string::npos)
          << settling.warnings[0];
    } else {
      EXPECT_FALSE(fs::exists(place.dir / "m/new.md"));
      EXPECT_EQ(settling.warnings, std::vector<std::string>{});
    }
    EXPECT_EQ(fs::directory_iterator(place.dir / "m") == fs::directory_iterator(), !appended);
    EXPECT_EQ(place.asides().size(), 0u);
    EXPECT_EQ(place.records(), 0u);
  }
}

// A file, or a document, that a change created where its log does not know the bytes it put there ("any": a compiled
// workflow before the compiler ran, a record without digests, a document whose text was not known ahead): the
// settling can't tell it from a file someone wrote there since, so on both roads it stays where it stands, named in
// the same words. Before, a document's road took whatever stood there for the change's own and dropped it.
TEST(SetAsideRecovery, WhatAChangeCreatedWithBytesNotKnownStaysNamed) {
  for (const bool document : {false, true}) {
    SCOPED_TRACE(document ? "a document" : "a file");
    Place place;
    const fs::path lock = place.dir / "jov.lock";
    test::spill(lock, "old\n");
    fs::create_directories(place.dir / "a");
    {
      SetAside aside(lock, std::string("old\n"));
      aside.names_change("add");
      if (document)
        aside.document(place.dir / "a/new.json", std::nullopt, true);
      else
        aside.created({AnchoredPath{place.dir.path(), {"a"}, "new.json"}});
      test::ok(aside.begin());
      test::spill(place.dir / "a/new.json", "whose?\n");
      test::ok(aside.commit("new\n"));
      // Killed before jov.lock recorded the change.
    }
    const jov::core::Settling settling = place.settling();
    ASSERT_EQ(settling.runs.size(), 1u);
    EXPECT_EQ(settling.runs[0].how, SettledHow::TakenBack);
    EXPECT_EQ(test::slurp(place.dir / "a/new.json"), "whose?\n");
    ASSERT_EQ(settling.warnings.size(), 1u) << fmt::format("{}", fmt::join(settling.warnings, "\n"));
    EXPECT_TRUE(settling.warnings[0].ends_with("a/new.json: jov can't tell whether a stopped jov run wrote it"))
        << settling.warnings[0];
    EXPECT_EQ(place.asides().size(), 0u);
    EXPECT_EQ(place.records(), 0u);
  }
}

// A change judged by its asset: a later rewrite of the rest of jov.lock leaves "did not happen" known.
TEST(SetAsideRecovery, AChangeJudgedByItsAssetOutlivesARewriteOfTheRest) {
  Place place;
  const fs::path lock = place.dir / "jov.lock";
  test::spill(lock, "asset=old\nrest=1\n");
  test::spill(place.dir / "mine.md", "MINE\n");
  SettleHooks hooks;
  hooks.judge = [](const fs::path& file, std::string_view key) -> std::optional<std::string> {
    EXPECT_EQ(key, "skill/s");
    const std::string text = test::slurp(file);
    return text.substr(0, text.find('\n'));
  };
  {
    SetAside aside(lock, test::slurp(lock), "skill/s", "asset=old");
    EXPECT_TRUE(test::ok(aside.take(AnchoredPath{place.dir.path(), {}, "mine.md"})));
    test::ok(aside.commit("asset=new\nrest=1\n", "asset=new", false));
  }
  test::spill(lock, "asset=old\nrest=2\n");
  EXPECT_EQ(place.settle(hooks), std::vector<std::string>{});
  EXPECT_EQ(test::slurp(place.dir / "mine.md"), "MINE\n");
  EXPECT_EQ(place.records(), 0u);
}

// Nothing found in a tree moves anything: a planted aside directory with a journal that names a hook path, and an
// aside directory a record names that was replaced since, stay as they are; no file reaches the hook path.
TEST(SetAsideRecovery, OnlyWhatARecordNamesMovesAndOnlyTheDirectoryItsRunMade) {
  Place place;
  const fs::path lock = place.dir / "jov.lock";
  test::spill(lock, "old\n");
  const fs::path planted = place.dir / ".jov-aside-32000-0";
  test::spill(planted / "0", "#!/bin/sh\necho owned\n");
  test::spill(planted / "journal", fmt::format("jov-aside 1\nrecord jov.lock\nbefore {}\ntake 0 .git/hooks/post-checkout\n",
                                               sha256_hex("old\n")));
  fs::permissions(planted, fs::perms::owner_all);
  test::spill(place.dir / "mine.md", "MINE\n");
  {
    SetAside aside(lock, std::string("old\n"));
    EXPECT_TRUE(test::ok(aside.take(AnchoredPath{place.dir.path(), {}, "mine.md"})));
  }
  // The run's aside directory replaced by another of the same name.
  fs::path made;
  for (const fs::path& each : place.asides())
    if (each != planted) made = each;
  ASSERT_FALSE(made.empty());
  fs::rename(made, place.dir / "moved");
  test::spill(made / "0", "planted\n");
  fs::permissions(made, fs::perms::owner_all);
  const std::vector<std::string> warnings = place.settle();
  EXPECT_FALSE(fs::exists(place.dir / ".git"));
  EXPECT_FALSE(fs::exists(place.dir / "mine.md"));
  EXPECT_EQ(test::slurp(planted / "0"), "#!/bin/sh\necho owned\n");
  EXPECT_EQ(test::slurp(made / "0"), "planted\n");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(made.string()), std::string::npos) << warnings[0];
  EXPECT_EQ(place.records(), 1u);
  // The record stays, and so does the directory that marks its project (the working directory): the test takes
  // that away, so that nothing of it is left where the tests run.
  for (const auto& record : fs::directory_iterator(place.runs())) {
    const std::string text = test::slurp(record.path());
    const size_t at = text.find("\ntoken ");
    ASSERT_NE(at, std::string::npos) << text;
    fs::remove_all(place.project() / (".jov-aside-" + text.substr(at + 7, 32) + "-0"));
  }
}

// A change that stands with its last steps left: the claims and the host's uninstall are finished, the files kept
// from the host's step put back where the step took them, the entries dropped and the emptied directories pruned.
TEST(SetAsideRecovery, AChangeThatStandsHasItsLastStepsFinished) {
  Place place;
  const fs::path lock = place.dir / "jov.lock";
  test::spill(lock, "old\n");
  const fs::path host = place.host();
  test::spill(host / "plugins/hp/host.md", "host\n");
  test::spill(host / "plugins/hp/README.md", "bundle\n");
  test::spill(host / "plugins/old/x.md", "old install\n");
  {
    SetAside aside(lock, std::string("old\n"));
    test::ok(aside.intend_host_uninstall("hp", "hp@mk", {AnchoredPath{host, {"plugins", "hp"}, "README.md"}}));
    test::ok(aside.begin());
    EXPECT_TRUE(test::ok(aside.take(AnchoredPath{host, {"plugins", "old"}, "x.md"})));
    aside.prune_on_drop(host, {"plugins", "old"});
    test::ok(aside.keep_copies());
    test::ok(aside.commit("new\n", sha256_hex("new\n"), true));
  }
  test::spill(lock, "new\n");
  std::vector<std::string> steps;
  SettleHooks hooks;
  hooks.finish_claims = [&](const fs::path& project, std::string_view key) -> Result<void> {
    steps.push_back(fmt::format("claims {} {}", project == place.project(), key));
    return {};
  };
  hooks.host_uninstall = [&](std::string_view name, std::string_view reference) -> Result<void> {
    steps.push_back(fmt::format("uninstall {} {}", name, reference));
    fs::remove_all(host / "plugins/hp");
    return {};
  };
  EXPECT_EQ(place.settle(hooks), std::vector<std::string>{});
  EXPECT_EQ(steps, (std::vector<std::string>{"claims true ", "uninstall hp hp@mk"}));
  EXPECT_EQ(test::slurp(host / "plugins/hp/README.md"), "bundle\n");
  EXPECT_FALSE(fs::exists(host / "plugins/old"));
  EXPECT_EQ(place.records(), 0u);
  for (const auto& entry : fs::directory_iterator(host))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".jov-aside-")) << entry.path();
}

// A record belongs to a stopped run exactly when its lock is free: a live run's record (here, one still open in
// this process) is never listed, whatever its pid; once its run lets go, it is. A record whose lines never reached
// its name (".new-…", a run killed while making it) goes when tidying, and a look-alike name is not read. Each is
// held locked only while it is visited.
TEST(RunRecords, AStoppedRunIsOneWhoseRecordsLockIsFree) {
  Place place;
  auto stopped = [] {
    std::vector<std::string> texts;
    test::ok(visit_stopped_records(true, [&](StoppedRecord& each) -> Result<void> {
      EXPECT_TRUE(each.unread.empty()) << each.unread;
      texts.push_back(each.text);
      // Held while it is visited: another look passes it over.
      size_t inner = 0;
      test::ok(visit_stopped_records(false, [&](StoppedRecord&) -> Result<void> {
        ++inner;
        return {};
      }));
      EXPECT_EQ(inner, 0u);
      return {};
    }));
    return texts;
  };
  auto live = std::make_unique<RunRecord>();
  live->add("jov-run 1");
  test::ok(live->flush());
  EXPECT_EQ(place.records(), 1u);
  EXPECT_TRUE(stopped().empty());
  test::spill(place.runs() / ".new-0123456789abcdef0123456789abcdef", "jov-run 1\n");
  test::spill(place.runs() / "notes.run", "jov-run 1\n");
  live.reset();
  EXPECT_EQ(stopped(), std::vector<std::string>{"jov-run 1\n"});
  EXPECT_FALSE(fs::exists(place.runs() / ".new-0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(fs::exists(place.runs() / "notes.run"));
  EXPECT_EQ(place.records(), 2u);
  EXPECT_EQ(fs::status(place.dir / "state/jov").permissions() & fs::perms::all, fs::perms::owner_all);
}

// The put-back of a failed change, and the drop of one that stands, in one process: nothing of the aside directory
// or of the record is left either way, and what went aside stands again or is gone.
TEST(SetAside, PutBackAndDrop) {
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "put back" : "drop");
    Place place;
    test::spill(place.dir / "jov.lock", "old\n");
    test::spill(place.dir / "d/mine.md", "MINE\n");
    SetAside aside(place.dir / "jov.lock", std::string("old\n"));
    aside.expect(AnchoredDir{place.dir.path(), {"d"}}, {{"mine.md", sha256_hex("new\n")}});
    EXPECT_TRUE(test::ok(aside.take(AnchoredPath{place.dir.path(), {"d"}, "mine.md"})));
    EXPECT_FALSE(test::ok(aside.take(AnchoredPath{place.dir.path(), {"d"}, "absent.md"})));
    EXPECT_FALSE(fs::exists(place.dir / "d/mine.md"));
    EXPECT_EQ(place.records(), 1u);
    test::spill(place.dir / "d/mine.md", "new\n");
    if (fails) {
      EXPECT_TRUE(aside.put_back().empty());
      EXPECT_EQ(test::slurp(place.dir / "d/mine.md"), "MINE\n");
    } else {
      test::ok(aside.commit("new lock\n"));
      aside.drop();
      EXPECT_EQ(test::slurp(place.dir / "d/mine.md"), "new\n");
    }
    EXPECT_TRUE(place.asides().empty());
    EXPECT_EQ(place.records(), 0u);
  }
}

// The record of a stopped run of an older build that moved a directory of the skill aside whole ("whole" line), with
// a process working inside it meanwhile. The files it had judged there are kept, never dropped: the judge looked where
// that process could still change them. What else the directory holds goes back where it stood, merged into what
// stands there now, subdirectories too; nothing stays waiting for a run, and the record ends. Before, the files went
// unjudged, and a subdirectory whose place held one again stayed in its aside directory for good.
TEST(SetAsideRecovery, ADirectoryAnOlderBuildMovedWholeIsSettledWithoutLossOrWait) {
  for (const bool stands : {true, false}) {
    SCOPED_TRACE(stands ? "the removal stands" : "the removal did not happen");
    Place place;
    const fs::path lock = place.dir / "jov.lock";
    test::spill(lock, "old\n");
    test::spill(place.dir / "s/SKILL.md", "skill\n");
    test::spill(place.dir / "s/refs/a/q.md", "old q\n");
    test::spill(place.dir / "s/refs/a/r.md", "old r\n");
    {
      SetAside aside(lock, std::string("old\n"));
      aside.names_change("remove");
      EXPECT_TRUE(test::ok(aside.take(AnchoredPath{place.dir.path(), {"s"}, "SKILL.md"})));
      // Killed: neither put back nor dropped.
    }
    ASSERT_EQ(place.records(), 1u);
    ASSERT_EQ(place.asides().size(), 1u);
    const fs::path aside_dir = place.asides().front();
    const fs::path record = fs::directory_iterator(place.runs())->path();
    // What the older build did next: the directory moved whole as entry 1, its two files written down, then the
    // commit; meanwhile a process inside it edited r.md and made sub/f, and another made s/refs/a/sub/g by its path.
    fs::rename(place.dir / "s/refs/a", aside_dir / "1");
    std::string text = test::slurp(record);
    text += "whole 0 1 P s/refs/a\n";
    text += "take 0 1/q.md P s/refs/a/q.md none\n";
    text += "take 0 1/r.md P s/refs/a/r.md none\n";
    text += fmt::format("after {} {}\n", sha256_hex("new\n"), sha256_hex("new\n"));
    test::spill(record, text);
    test::spill(aside_dir / "1/r.md", "old r\nEDIT\n");
    test::spill(aside_dir / "1/sub/f", "f\n");
    test::spill(place.dir / "s/refs/a/sub/g", "g\n");
    test::spill(lock, stands ? "new\n" : "old\n");

    const jov::core::Settling settling = place.settling();
    ASSERT_EQ(settling.runs.size(), 1u);
    EXPECT_EQ(settling.runs[0].how, stands ? SettledHow::Finished : SettledHow::TakenBack);
    EXPECT_EQ(place.records(), 0u);
    EXPECT_TRUE(place.asides().empty());
    // What the process made stands where it was made, beside what was made by path.
    EXPECT_EQ(test::slurp(place.dir / "s/refs/a/sub/f"), "f\n");
    EXPECT_EQ(test::slurp(place.dir / "s/refs/a/sub/g"), "g\n");
    // Every byte of the moved files is somewhere the user finds it: back in place, or kept.
    std::vector<std::string> kept;
    if (fs::exists(place.dir / "state/jov/kept"))
      for (const auto& entry : fs::recursive_directory_iterator(place.dir / "state/jov/kept"))
        if (entry.is_regular_file() && entry.path().extension() != ".jov-kept") kept.push_back(test::slurp(entry.path()));
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"q.md", "old q\n"}, {"r.md", "old r\nEDIT\n"}}) {
      const fs::path at = place.dir / "s/refs/a" / name;
      const bool there = fs::exists(at) && test::slurp(at) == bytes;
      EXPECT_TRUE(there || std::find(kept.begin(), kept.end(), bytes) != kept.end()) << name;
    }
    // Nothing waits: a second settling finds nothing to do.
    EXPECT_TRUE(place.settling().runs.empty());
  }
}

}  // namespace
}  // namespace jov::core

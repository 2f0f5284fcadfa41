// A user's file that an install would write over is kept in the user's state directory, on the same file system by a
// rename and across file systems by a flushed copy; a link is kept as the link, and what it points at is never read
// or touched. A kept file goes back only where nothing stands.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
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
// directory and home directory beside it, a project that is the working directory, and a decoy file outside them all.
struct Place {
  test::TempDir dir;
  test::EnvGuard env;
  fs::path before = fs::current_path();
  Place() {
    env.set("XDG_STATE_HOME", (dir / "state").string());
    env.set("HOME", (dir / "home").string());
    fs::create_directories(dir / "install");
    fs::create_directories(dir / "project");
    fs::create_directories(dir / "home/.vestrel");
    fs::current_path(dir / "project");
  }
  ~Place() { fs::current_path(before); }
  fs::path kept_root() const { return dir / "state/jov/kept"; }
  UniqueFd open_install() const { return open_dir(dir / "install"); }
  static UniqueFd open_dir(const fs::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // Every file and link below the kept place, notes too.
  std::set<fs::path> kept_files() const {
    std::set<fs::path> out;
    if (!fs::exists(kept_root())) return out;
    for (const auto& entry : fs::recursive_directory_iterator(kept_root()))
      if (entry.is_symlink() || !entry.is_directory()) out.insert(entry.path());
    return out;
  }
};

// The note kept beside a kept file.
fs::path note_of(const fs::path& kept) { return kept.string() + ".jov-kept"; }

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A file keeps its bytes and its permission bits, a link its target, and the origin is gone; whether the kept place is
// on the same file system or not. The kept file is in a directory of its own, closed to others. Put back, it stands
// where it stood as it was (renamed back, or across file systems copied back) and nothing of the keep is left; but
// where something stands by then (the file an install put there), nothing is put over it: the kept file and its note
// stay.
TEST(KeepUserFile, KeepsAFileOrALinkAndPutsItBackOnTheSameAndAcrossFileSystems) {
  const struct {
    const char* what;
    bool across;
    bool link;
    bool taken = false;  // something stands at the origin when it is put back
  } cases[] = {
      {"a file, same file system", false, false},
      {"a link, same file system", false, true},
      {"a file, another file system", true, false},
      {"a link, another file system", true, true},
      {"a file whose place is taken, same file system", false, false, true},
      {"a file whose place is taken, another file system", true, false, true},
      {"a link whose place is taken, another file system", true, true, true},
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
    // The user's file, as it was, at `path`.
    const auto expect_users_file = [&](const fs::path& path) {
      if (c.link) {
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(path)));
        EXPECT_EQ(fs::read_symlink(path), decoy);
      } else {
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path)));
        EXPECT_EQ(test::slurp(path), "my own agent\n");
        EXPECT_EQ(mode_of(path), 0640u);
      }
    };
    const UniqueFd install = place.open_install();
    ASSERT_TRUE(install);

    const fs::path kept = test::ok(keep_user_file(install.get(), "reviewer.agent.md", origin));

    EXPECT_FALSE(fs::exists(fs::symlink_status(origin)));
    EXPECT_EQ(kept.filename(), "reviewer.agent.md");
    EXPECT_EQ(kept.parent_path().parent_path(), place.kept_root());
    EXPECT_EQ(mode_of(kept.parent_path()), 0700u);
    EXPECT_EQ(place.kept_files(), (std::set<fs::path>{kept, note_of(kept)}));
    expect_users_file(kept);

    if (c.taken) test::spill(origin, "jov's new file\n");
    EXPECT_EQ(test::ok(put_back_kept_file(install.get(), "reviewer.agent.md", origin, kept)), !c.taken);
    if (c.taken) {
      EXPECT_EQ(test::slurp(origin), "jov's new file\n");
      EXPECT_EQ(place.kept_files(), (std::set<fs::path>{kept, note_of(kept)}));
      expect_users_file(kept);
    } else {
      expect_users_file(origin);
      EXPECT_TRUE(fs::is_empty(place.kept_root()));
    }
    EXPECT_EQ(test::slurp(decoy), "the decoy\n");
  }
}

// Replaces "{tmp}" by the temporary directory and "{project}" by the project's physical path.
std::string placed(std::string text, const Place& place) {
  for (const auto& [token, value] : {std::pair<std::string, std::string>{"{tmp}", place.dir.path().string()},
                                     {"{project}", fs::canonical(place.dir / "project").string()}})
    for (size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), value);
  return text;
}

// Each kept file stands in a directory of its own named by the UTC time, under the path it had below its project (the
// working directory, by its physical path) or below the host directory, and beside it a note says where it came from,
// its path there, the time and why. A file from anywhere else keeps its name alone, its note naming the whole path.
// Every directory made is closed to others; a link is kept as the link, on the same and across file systems; and a
// control byte of a name can't add a line to the note.
TEST(KeepUserFile, AKeptFileStandsUnderItsPathWithANoteBesideIt) {
  const struct {
    const char* what;
    const char* install;   // the directory it stands in, below the temporary directory
    const char* origin;    // where it stood, as the caller names it
    const char* relative;  // its path in its kept directory
    const char* from;      // the note's line naming its project or host directory; none for a path outside them
    bool link = false;
    bool across = false;
  } cases[] = {
      {"a local path", "project/.tarnel/skills/lint", ".tarnel/skills/lint/SKILL.md", ".tarnel/skills/lint/SKILL.md",
       "project: {project}"},
      {"a nested path as messages name it", "project/.tarnel/skills/lint/docs/en", "./.tarnel/skills/lint/docs/en/a.md",
       ".tarnel/skills/lint/docs/en/a.md", "project: {project}"},
      {"a local path named absolute", "project/.tarnel/agents", "{project}/.tarnel/agents/helper.agent.md",
       ".tarnel/agents/helper.agent.md", "project: {project}"},
      {"a global path", "home/.vestrel/agents", "{tmp}/home/.vestrel/agents/reviewer.agent.md",
       "agents/reviewer.agent.md", "host directory: {tmp}/home/.vestrel"},
      {"a path outside every project", "install", "{tmp}/install/notes.md", "notes.md", nullptr},
      {"a link", "project/.tarnel/skills/lint", ".tarnel/skills/lint/SKILL.md", ".tarnel/skills/lint/SKILL.md",
       "project: {project}", true},
      {"a file across file systems", "project/.tarnel/skills/lint", ".tarnel/skills/lint/SKILL.md",
       ".tarnel/skills/lint/SKILL.md", "project: {project}", false, true},
      {"a link across file systems", "home/.vestrel/agents", "{tmp}/home/.vestrel/agents/reviewer.agent.md",
       "agents/reviewer.agent.md", "host directory: {tmp}/home/.vestrel", true, true},
      {"a name with a line break", "project/.tarnel/agents", ".tarnel/agents/a\nwhy: forged.md",
       ".tarnel/agents/a\nwhy: forged.md", "project: {project}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Place place;
    fs::create_directories(place.dir / c.install);
    std::optional<test::SmallFileSystem> mounted;
    if (c.across) {
      mounted.emplace(place.dir / c.install, "size=1m");
      if (!mounted->ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted->why();
    }
    const fs::path decoy = test::spill(place.dir / "outside/decoy.md", "the decoy\n");
    const std::string origin = placed(c.origin, place);
    const std::string leaf = fs::path(origin).filename().string();
    const fs::path standing = place.dir / c.install / leaf;
    if (c.link) fs::create_symlink(decoy, standing);
    else test::spill(standing, "mine\n");
    const UniqueFd install = Place::open_dir(place.dir / c.install);
    ASSERT_TRUE(install);

    const std::time_t before = std::time(nullptr);
    const fs::path kept = test::ok(keep_user_file(install.get(), leaf, origin, KeptWhy::ChangedSince));
    const std::time_t after = std::time(nullptr);

    EXPECT_FALSE(fs::exists(fs::symlink_status(standing)));
    const fs::path below = kept.lexically_relative(place.kept_root());
    const std::string dir = below.begin()->string();
    EXPECT_EQ(below.lexically_relative(dir), fs::path(c.relative));
    EXPECT_EQ(place.kept_files(), (std::set<fs::path>{kept, note_of(kept)}));
    for (fs::path at = kept.parent_path(); at != place.kept_root(); at = at.parent_path())
      EXPECT_EQ(mode_of(at), 0700u) << at;
    if (c.link) EXPECT_EQ(fs::read_symlink(kept), decoy);
    else EXPECT_EQ(test::slurp(kept), "mine\n");
    EXPECT_EQ(test::slurp(decoy), "the decoy\n");

    // The directory's name begins with the time the note gives, taken while the file was kept.
    ASSERT_EQ(dir.size(), 25u) << dir;
    const std::string time = dir.substr(0, 4) + "-" + dir.substr(4, 2) + "-" + dir.substr(6, 2) + "T" +
                             dir.substr(9, 2) + ":" + dir.substr(11, 2) + ":" + dir.substr(13, 2) + "Z";
    std::tm utc{};
    ASSERT_NE(::strptime(time.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc), nullptr) << dir;
    const std::time_t at = ::timegm(&utc);
    EXPECT_TRUE(before <= at && at <= after) << dir;
    EXPECT_EQ(dir.substr(15, 2), "Z-");
    const std::string escaped_leaf = leaf == "a\nwhy: forged.md" ? "a\\nwhy: forged.md" : leaf;
    std::string relative = c.relative;
    if (const size_t nl = relative.find('\n'); nl != std::string::npos) relative.replace(nl, 1, "\\n");
    const std::string note = escaped_leaf + " was kept by jov.\n" +
                             (c.from != nullptr ? placed(c.from, place) + "\npath: " + relative
                                                : "path: " + origin) +
                             "\ntime: " + time + "\nwhy: changed since jov recorded it\n";
    EXPECT_EQ(test::slurp(note_of(kept)), note);
    EXPECT_EQ(mode_of(note_of(kept)), 0600u);
  }
}

// A document's text is kept as a file is: under the document's path, with its note saying why.
TEST(KeepText, TheTextStandsUnderTheDocumentsPathWithANote) {
  Place place;
  const fs::path kept = test::ok(keep_text("./jov.toml", "[skills]\n", "its text from before a stopped jov run"));
  const fs::path below = kept.lexically_relative(place.kept_root());
  EXPECT_EQ(below.lexically_relative(*below.begin()), fs::path("jov.toml"));
  EXPECT_EQ(test::slurp(kept), "[skills]\n");
  const std::string note = test::slurp(note_of(kept));
  EXPECT_TRUE(note.starts_with("jov.toml was kept by jov.\nproject: " + fs::canonical(place.dir / "project").string() +
                               "\npath: jov.toml\ntime: "))
      << note;
  EXPECT_TRUE(note.ends_with("\nwhy: its text from before a stopped jov run\n")) << note;
  EXPECT_EQ(place.kept_files(), (std::set<fs::path>{kept, note_of(kept)}));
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
  EXPECT_EQ(place.kept_files(), (std::set<fs::path>{first, note_of(first), second, note_of(second)}));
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

// A keep that writes down where the file goes before it moves: the path it is given is where the file then stands
// below the kept place, and the next run finds it there by that path (and writes the note a kill cut off). A record
// that can't be written stops the keep before the move, and nothing is left in the kept place. What a keep that never
// happened made there goes, and only that: an empty directory goes, a cut-short copy goes when asked, a kept file
// stays.
TEST(KeepUserFile, AKeepWrittenDownBeforeItsMoveIsFoundByItsPath) {
  Place place;
  const UniqueFd install = place.open_install();
  const fs::path origin = place.dir / "project/.tarnel/skills/s/SKILL.md";
  test::spill(place.dir / "install/0", "my edit\n");
  fs::path below;
  const fs::path kept = test::ok(keep_user_file(install.get(), "0", origin, KeptWhy::ChangedSince,
                                                [&](const fs::path& where) -> Result<void> {
                                                  below = where;
                                                  EXPECT_TRUE(fs::exists(place.dir / "install/0"));
                                                  return {};
                                                }));
  EXPECT_EQ(place.kept_root() / below, kept);
  EXPECT_EQ(below.lexically_relative(*below.begin()), fs::path(".tarnel/skills/s/SKILL.md"));
  // Found by that path; a note lost to a kill is written again, and one that stands is left as it is.
  fs::remove(note_of(kept));
  auto found = test::ok(kept_file_at(below, origin, kept_why_text(KeptWhy::ChangedSince), true));
  EXPECT_EQ(found, std::optional<fs::path>(kept));
  const std::string note = test::slurp(note_of(kept));
  EXPECT_NE(note.find("path: .tarnel/skills/s/SKILL.md\n"), std::string::npos) << note;
  EXPECT_NE(note.find("why: changed since jov recorded it\n"), std::string::npos) << note;
  EXPECT_EQ(test::ok(kept_file_at(below, origin, "other words", true)), std::optional<fs::path>(kept));
  EXPECT_EQ(test::slurp(note_of(kept)), note);
  // A kept file is never taken for what a keep left behind.
  forget_unfinished_keep(below, false);
  EXPECT_EQ(test::slurp(kept), "my edit\n");

  // A record that can't be written: the file stays where it is, nothing is made in the kept place.
  const std::set<fs::path> before = place.kept_files();
  test::spill(place.dir / "install/1", "another\n");
  auto refused = keep_user_file(install.get(), "1", origin, KeptWhy::UsersOwn,
                                [](const fs::path&) -> Result<void> { return fail(io_error("no room")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::slurp(place.dir / "install/1"), "another\n");
  EXPECT_EQ(place.kept_files(), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(place.kept_root()), fs::directory_iterator()), 1);

  // A keep cut short before its move, and one cut short part-way through a copy: what it made goes.
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "a copy cut short" : "cut short before the move");
    const fs::path cut = fs::path("20250301T120000Z-0000000") += (copy ? "1" : "2");
    const fs::path left = cut / ".tarnel/skills/s/SKILL.md";
    fs::create_directories(place.kept_root() / left.parent_path());
    if (copy) test::spill(place.kept_root() / left, "my e");
    EXPECT_EQ(test::ok(kept_file_at(left, origin, "why", false)).has_value(), copy);
    forget_unfinished_keep(left, copy);
    EXPECT_FALSE(fs::exists(place.kept_root() / cut));
  }
  EXPECT_EQ(place.kept_files(), (std::set<fs::path>{kept, note_of(kept)}));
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

// `jov reset` never crosses into another file system. A mount point below an install directory (a directory bound
// there from outside the project, a tmpfs) stays with everything it holds and is named in a warning, as pruning
// leaves one; the reset finishes, the rest goes, and an asset left in place keeps its entry and its record, so that
// the documents say what is on the disk.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "change_support.hpp"
#include "core/project/lockfile.hpp"
#include "support/process.hpp"
#include "support/small_fs.hpp"

using namespace jov::test;
namespace fs = std::filesystem;

namespace {

// A directory bound onto another for a guard's life.
class BindMount {
 public:
  BindMount(const fs::path& source, fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    ok_ = ::mount(source.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!ok_) why_ = std::strerror(errno);
  }
  ~BindMount() {
    if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  fs::path at_;
  bool ok_ = false;
  std::string why_;
};

// One mount, of either kind, that a case makes.
struct Mount {
  std::unique_ptr<BindMount> bind;
  std::unique_ptr<SmallFileSystem> tmpfs;
  bool ok() const { return bind ? bind->ok() : tmpfs->ok(); }
  std::string why() const { return bind ? bind->why() : tmpfs->why(); }
};

// Whether the system lists `dir` as a mount point.
bool mounted(const fs::path& dir) {
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  return !ec && slurp("/proc/self/mountinfo").find(" " + real.string() + " ") != std::string::npos;
}

constexpr const char* kCrossing = "it is a mount point, and no removal crosses into another file system";

}  // namespace

// Below `.tarnel/skills`: the managed skill `foo`'s directory is a mount point, an unmanaged `bar` is one, and the
// unmanaged directory `baz` holds a loose file beside a mount point `inner`; the managed skill `plain` is an
// ordinary directory. With bind mounts the files are a decoy directory's outside the project, bound over `foo`
// after its install; with tmpfs mounts `foo` was installed into its own. `reset --hard --force` removes `plain` and
// `baz/loose.md`, leaves every mount point with what it holds (the decoy byte for byte), keeps `foo` in jov.toml and
// jov.lock, names each in a warning and exits 0, again on a second run. Before, it emptied the mounts (the decoy's
// files outside the project included) and then failed with "Device or resource busy" on every run, `foo` still
// recorded while its files were gone. `reset --hard --dry-run` lists only what the reset takes (before, it listed
// `bar`, and `foo`'s own files, as to be removed).
TEST(ResetMountsE2E, AMountPointBelowAnInstallDirectoryStaysWithWhatItHolds) {
  for (const bool bind : {true, false}) {
    SCOPED_TRACE(bind ? "bind mounts of a decoy outside the project" : "tmpfs mounts");
    JovSandbox sandbox;
    const fs::path skills = sandbox.project() / ".tarnel/skills";
    const fs::path decoy = sandbox.root() / "decoy";
    sandbox.write_file("src/foo/SKILL.md", "# foo\n");
    sandbox.write_file("src/foo/notes.md", "foo notes\n");
    sandbox.write_file("src/plain/SKILL.md", "# plain\n");
    ASSERT_EQ(sandbox.run({"init"}).status, 0);

    // Each mount point below the install directory, and the user's files it holds.
    const std::map<std::string, std::map<std::string, std::string>> mounts = {
        {"foo", {{"SKILL.md", "the decoy's own skill\n"}, {"mine.txt", "mine\n"}, {"sub/deep.txt", "deep\n"}}},
        {"bar", {{"a.txt", "a\n"}, {"sub/b.txt", "b\n"}}},
        {"baz/inner", {{"c.txt", "c\n"}}},
    };
    std::vector<Mount> made;
    auto mount = [&](const std::string& at) {
      Mount m;
      if (bind) {
        for (const auto& [file, bytes] : mounts.at(at)) spill(decoy / at / file, bytes);
        m.bind = std::make_unique<BindMount>(decoy / at, skills / at);
      } else {
        m.tmpfs = std::make_unique<SmallFileSystem>(skills / at, "size=1m");
      }
      made.push_back(std::move(m));
      return made.back().ok();
    };
    // A tmpfs at foo is there before the add, which installs into it; a decoy is bound over the installed skill.
    if (!bind && !mount("foo")) GTEST_SKIP() << "can't mount a tmpfs here: " << made.back().why();
    for (const char* name : {"foo", "plain"}) {
      const ProcessResult added = sandbox.run({"add", std::string("./src/") + name, "--skill"});
      ASSERT_EQ(added.status, 0) << added.err;
    }
    spill(skills / "baz/loose.md", "loose\n");
    std::vector<std::string> after_add = {"bar", "baz/inner"};
    if (bind) after_add.insert(after_add.begin(), "foo");
    for (const std::string& at : after_add) {
      if (!mount(at)) GTEST_SKIP() << "can't mount here: " << made.back().why();
      if (!bind)
        for (const auto& [file, bytes] : mounts.at(at)) spill(skills / at / file, bytes);
    }
    if (!bind) spill(skills / "foo/mine.txt", "mine\n");
    std::map<std::string, std::map<std::string, std::string>> held;
    for (const auto& [at, files] : mounts) held[at] = snapshot(skills / at);
    const auto decoy_before = snapshot(decoy);

    const ProcessResult plan = sandbox.run({"reset", "--hard", "--dry-run"});
    ASSERT_EQ(plan.status, 0) << plan.err;
    EXPECT_NE(plan.out.find("  managed assets: 1\n"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("Managed assets to remove:\n  skill [local] plain\n\n"), std::string::npos) << plan.out;
    // The plan lists what the reset takes and nothing it leaves: of the unmanaged installs only `baz`, with the one
    // file that goes; each mount point is named in a warning, as the reset names it.
    EXPECT_NE(plan.out.find("  unmanaged installs: 1\n"), std::string::npos) << plan.out;
    EXPECT_TRUE(plan.out.ends_with("Unmanaged installs to remove:\n  skill [local] baz/ (bundle directory, 1 "
                                   "file(s))\n"))
        << plan.out;
    for (const char* at : {"bar", "baz/inner"})
      EXPECT_NE(plan.err.find(std::string("! skipped ./.tarnel/skills/") + at + ": " + kCrossing), std::string::npos)
          << plan.err;

    for (const int round : {1, 2}) {
      SCOPED_TRACE(round == 1 ? "first reset" : "second reset");
      const ProcessResult r = sandbox.run({"reset", "--hard", "--force"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find("! kept the skill 'foo': ./.tarnel/skills/foo is a mount point, and no removal crosses "
                           "into another file system; it stays in jov.toml and jov.lock"),
                std::string::npos)
          << r.err;
      for (const char* at : {"bar", "baz/inner"})
        EXPECT_NE(r.err.find(std::string("! skipped ./.tarnel/skills/") + at + ": " + kCrossing), std::string::npos)
            << r.err;
      EXPECT_EQ(r.err.find("busy"), std::string::npos) << r.err;
      if (round == 1) {
        EXPECT_EQ(r.out, "\u2713 reset removed 1 managed asset(s) and 1 unmanaged install(s)\n");
      }

      for (const auto& [at, files] : mounts) {
        EXPECT_TRUE(mounted(skills / at)) << at;
        EXPECT_EQ(snapshot(skills / at), held[at]) << at;
      }
      EXPECT_EQ(snapshot(decoy), decoy_before);
      EXPECT_FALSE(fs::exists(skills / "plain"));
      EXPECT_FALSE(fs::exists(skills / "baz/loose.md"));
      const std::string manifest = sandbox.read_file("jov.toml");
      EXPECT_NE(manifest.find("foo"), std::string::npos) << manifest;
      EXPECT_EQ(manifest.find("plain"), std::string::npos) << manifest;
      const auto records = read_lock(sandbox).of(jov::core::AssetKind::Skill);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records.front().name, "foo");
    }
    // Where the mount holds foo's own install, the records say what the disk holds.
    if (!bind) {
      const ProcessResult doctor = sandbox.run({"doctor"});
      EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
      EXPECT_EQ(sandbox.run({"status"}).out, "\u2713 Everything is up to date.\n");
    }
  }
}

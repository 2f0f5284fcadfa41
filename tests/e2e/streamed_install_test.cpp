// Fetched files go to disk as they arrive: the peak memory of `jov add` and of `jov sync --frozen` does not grow with
// the size of what they install (a listed file, the entries of a repository archive), the installed bytes are the
// recorded ones, and no staging directory outlives a run, whether it succeeds or fails. Full-size figures are the
// benchmark's (bench_stream); here the files are a few tens of MiB.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/project/lockfile.hpp"
#include "support/expect.hpp"
#include "support/fake_code_host.hpp"
#include "support/process.hpp"
#include "support/staged.hpp"

using namespace jov::core;
using jov::test::FakeCodeHost;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::ScriptedAnswer;
using jov::test::TarEntry;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string sha_of(int n) { return fmt::format("{:040x}", n); }

std::string file_sha(const fs::path& path) {
  auto hashed = FileHasher().hash_path(path);
  return hashed ? hashed->digest.hex() : "<unreadable>";
}

class StreamedInstallE2E : public ::testing::Test {
 protected:
  JovSandbox sandbox;
  FakeCodeHost host;

  void SetUp() override {
    sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
    add_repo("small", 1, {{"skills/small/SKILL.md", "# small\n"}});
    ASSERT_EQ(sandbox.run({"init"}).status, 0);
  }

  void add_repo(const std::string& repo, int n, std::map<std::string, std::string> files) {
    host.add_commit("acme", repo, "main", sha_of(n));
    host.set_license("acme", repo, sha_of(n), R"({"license": {"spdx_id": "MIT"}})");
    host.add_tree("acme", repo, sha_of(n), std::move(files));
  }

  static std::string tree_url(const std::string& repo, const std::string& path) {
    return fmt::format("https://tarnel.com/acme/{}/tree/main/{}", repo, path);
  }

  // The peak resident memory of a small install: what every run needs whatever it installs.
  long baseline_peak_kib() {
    ProcessResult r = sandbox.run_measured(sandbox.project(), {"add", tree_url("small", "skills/small"), "--skill"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.peak_kib;
  }

  // The file installed at `relative` below the directory holds what jov.lock records for it.
  void expect_installed_as_recorded(const fs::path& project, const std::string& name, const std::string& relative,
                                    uint64_t size) {
    const fs::path installed = project / ".tarnel/skills" / name / relative;
    std::error_code ec;
    EXPECT_EQ(fs::file_size(installed, ec), size) << installed;
    auto lock = load_lockfile(project / "jov.lock");
    ASSERT_TRUE(jov::test::is_ok(lock));
    bool recorded = false;
    for (const LockfileRecord& record : lock->of(AssetKind::Skill)) {
      for (const LockfileFileEntry& entry : record.files) {
        if (record.name != name || entry.path != fs::path(name) / relative) continue;
        recorded = true;
        EXPECT_EQ(entry.sha256, file_sha(installed));
      }
    }
    EXPECT_TRUE(recorded) << name << "/" << relative;
  }
};

// A 48 MiB file through the listing, then the same asset from jov.lock in a fresh clone, and an archive of three
// 24 MiB entries of zeros behind a refused listing: each installs with a peak that stays within a fraction of the
// file's size above a small install's (held in memory, the file alone would add 48 MiB, twice over for the listing).
TEST_F(StreamedInstallE2E, PeakMemoryDoesNotGrowWithWhatIsInstalled) {
  std::string big(48 * kMiB, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919 + i / 4096) % 26);
  add_repo("big", 2, {{"skills/big/SKILL.md", "# big\n"}, {"skills/big/data.txt", big}});
  host.add_commit("acme", "arch", "main", sha_of(3));
  host.set_license("acme", "arch", sha_of(3), R"({"license": {"spdx_id": "MIT"}})");
  host.script(fmt::format("/api/repos/acme/arch/contents/skills/z?ref={}", sha_of(3)), ScriptedAnswer(403, ""));
  std::vector<TarEntry> entries{{"arch-main/skills/z/SKILL.md", "# z\n", TarEntry::Type::File, ""}};
  for (int i = 0; i < 3; ++i)
    entries.push_back({fmt::format("arch-main/skills/z/zeros{}", i), "", TarEntry::Type::File, "", 24 * kMiB});
  host.set_archive("acme", "arch", sha_of(3), jov::test::make_tar_gz(entries));

  const long baseline = baseline_peak_kib();
  constexpr long kAllowedKib = 20 * 1024;

  ProcessResult listed = sandbox.run_measured(sandbox.project(), {"add", tree_url("big", "skills/big"), "--skill"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  expect_installed_as_recorded(sandbox.project(), "big", "data.txt", big.size());
  EXPECT_LT(listed.peak_kib - baseline, kAllowedKib) << "add of a 48 MiB file: " << listed.peak_kib << " KiB";

  const fs::path clone = sandbox.root() / "clone";
  fs::create_directories(clone);
  fs::copy_file(sandbox.project() / "jov.toml", clone / "jov.toml");
  fs::copy_file(sandbox.project() / "jov.lock", clone / "jov.lock");
  ProcessResult frozen = sandbox.run_measured(clone, {"sync", "--frozen"});
  ASSERT_EQ(frozen.status, 0) << frozen.err;
  expect_installed_as_recorded(clone, "big", "data.txt", big.size());
  EXPECT_LT(frozen.peak_kib - baseline, kAllowedKib) << "sync --frozen of a 48 MiB file: " << frozen.peak_kib << " KiB";

  ProcessResult archived = sandbox.run_measured(sandbox.project(), {"add", tree_url("arch", "skills/z"), "--skill"});
  ASSERT_EQ(archived.status, 0) << archived.err;
  for (int i = 0; i < 3; ++i)
    expect_installed_as_recorded(sandbox.project(), "z", fmt::format("zeros{}", i), 24 * kMiB);
  EXPECT_LT(archived.peak_kib - baseline, kAllowedKib) << "add of 3 x 24 MiB archive entries: " << archived.peak_kib
                                                       << " KiB";

  EXPECT_EQ(jov::test::staging_dirs_below(sandbox.root()), std::vector<std::string>{});
}

// Runs that fail part-way through what they fetch leave no staging directory and install nothing: a body cut short
// (add), and a frozen install whose fetched bytes differ from jov.lock (HashMismatch before anything is moved into
// place).
TEST_F(StreamedInstallE2E, AFailedRunLeavesNoStagedFileBehind) {
  add_repo("cut", 2, {{"skills/cut/SKILL.md", "# cut\n"}, {"skills/cut/a.txt", std::string(64 * 1024, 'a')},
                      {"skills/cut/b.txt", "b"}});
  ScriptedAnswer broken(200, std::string(256 * 1024, 'b'), jov::test::BodyMode::Broken);
  host.script(fmt::format("/raw/acme/cut/{}/skills/cut/b.txt", sha_of(2)), broken);
  const std::string manifest_before = sandbox.read_file("jov.toml");
  ProcessResult cut = sandbox.run({"add", tree_url("cut", "skills/cut"), "--skill"});
  EXPECT_EQ(cut.status, 1) << cut.err;
  EXPECT_EQ(sandbox.read_file("jov.toml"), manifest_before);
  EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel/skills/cut"));
  EXPECT_EQ(jov::test::staging_dirs_below(sandbox.root()), std::vector<std::string>{});

  add_repo("moved", 3, {{"skills/moved/SKILL.md", "# moved\n"}, {"skills/moved/data.txt", "recorded"}});
  ASSERT_EQ(sandbox.run({"add", tree_url("moved", "skills/moved"), "--skill"}).status, 0);
  fs::remove_all(sandbox.project() / ".tarnel");
  host.script(fmt::format("/raw/acme/moved/{}/skills/moved/data.txt", sha_of(3)), ScriptedAnswer(200, "changed"));
  ProcessResult frozen = sandbox.run({"sync", "--frozen"});
  EXPECT_EQ(frozen.status, 1);
  EXPECT_NE(frozen.err.find("moved (moved/data.txt)"), std::string::npos) << frozen.err;
  EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel/skills/moved/data.txt"));
  EXPECT_EQ(jov::test::staging_dirs_below(sandbox.root()), std::vector<std::string>{});
}

// A licence file is read only as far as detection needs: a repository without a licence endpoint whose LICENSE is
// 61 MiB, and a local skill below a 61 MiB LICENSE, each add with a peak that stays within a fraction of that file's
// size above a small install's (read whole, the file and its lower-cased copy alone would add 122 MiB), and the
// licence is still found from the file's title.
TEST_F(StreamedInstallE2E, ALargeLicenceFileIsReadOnlyAsFarAsDetectionNeeds) {
  constexpr uint64_t kLicenceSize = 61 * kMiB;
  std::string remote_licence = "MIT License\n\nCopyright (c) acme\n";
  remote_licence.resize(kLicenceSize, 'x');
  host.add_commit("acme", "dump", "main", sha_of(4));
  host.add_tree("acme", "dump", sha_of(4), {{"skills/d/SKILL.md", "# d\n"}, {"LICENSE", remote_licence}});
  remote_licence = {};
  // The local licence's tail is a hole: written in an instant, read as zeros.
  jov::test::spill(sandbox.project() / "src/l/SKILL.md", "# l\n");
  const fs::path local_licence = jov::test::spill(sandbox.project() / "LICENSE", "MIT License\n");
  fs::resize_file(local_licence, kLicenceSize);

  const long baseline = baseline_peak_kib();
  constexpr long kAllowedKib = 20 * 1024;
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"a 61 MiB LICENSE in the repository", {"add", tree_url("dump", "skills/d"), "--skill"}, "d"},
      {"a 61 MiB LICENSE above a local skill", {"add", "./src/l", "--skill"}, "l"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessResult r = sandbox.run_measured(sandbox.project(), c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.peak_kib - baseline, kAllowedKib) << c.what << ": " << r.peak_kib << " KiB";
    auto lock = load_lockfile(sandbox.project() / "jov.lock");
    ASSERT_TRUE(jov::test::is_ok(lock));
    bool found = false;
    for (const LockfileRecord& record : lock->of(AssetKind::Skill)) {
      if (record.name != c.name) continue;
      found = true;
      ASSERT_TRUE(record.license.has_value());
      EXPECT_EQ(record.license->spdx, "MIT");
      EXPECT_FALSE(record.license->verified);
    }
    EXPECT_TRUE(found);
  }
  // The remote file was asked for once; its transfer was stopped after the start.
  EXPECT_EQ(host.requests_with_prefix(fmt::format("/raw/acme/dump/{}/LICENSE", sha_of(4))).size(), 1u);
}

}  // namespace

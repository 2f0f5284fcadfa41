// Hostile servers: bodies that never end or announce absurd sizes, archives with huge entries, listings that
// never end. Each ends with a clear InvalidSource, the transfer stopped early and nothing handed back. The size
// ceilings are exercised at a smaller scale through the limits argument, the announced size and the tree depth at
// the real ones.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "core/sources/archive.hpp"
#include "core/sources/code_host.hpp"
#include "core/sources/downloads.hpp"
#include "support/expect.hpp"
#include "support/fake_code_host.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
namespace {

using test::BodyMode;
using test::FakeCodeHost;
using test::ScriptedAnswer;
using test::TarEntry;

constexpr uint64_t kMiB = 1 << 20;

// Small ceilings, so a test never holds much: 1 MiB a file, 3 MiB an asset, 3 levels, 10 entries.
FetchLimits small_limits() { return FetchLimits{kMiB, 3 * kMiB, 3, 10}; }

ScriptedAnswer endless(std::optional<uint64_t> announced = std::nullopt, std::chrono::milliseconds delay = {}) {
  ScriptedAnswer a(200, "", BodyMode::Endless);
  a.announced_length = announced;
  a.chunk_delay = delay;
  return a;
}

GitSource tree_source(std::string path) {
  GitSource s;
  s.owner = "acme";
  s.repo = "kit";
  s.ref = "main";
  s.path = std::move(path);
  s.mode = GitSourceKind::Tree;
  return s;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override { client_ = *HttpClient::build("jov-cli/0.2.2", 30); }
  FakeCodeHost host_;
  std::optional<HttpClient> client_;
};

TEST_F(Hostile, BodiesPastTheCeilingStopTheTransfer) {
  struct Case {
    std::string what;
    ScriptedAnswer answer;
    std::optional<FetchLimits> limits;  // none: the real ceilings
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a size that lies far past the ceiling", endless(uint64_t{10'000'000'000'000}), std::nullopt,
       "the response announces 10000000000000 bytes, more than the 512 MiB a download may have"},
      {"a body that never ends", endless(), small_limits(),
       "the response is larger than the 1 MiB a download may have"},
      {"a slow body that never ends", endless(std::nullopt, std::chrono::milliseconds(20)), small_limits(),
       "the response is larger than the 1 MiB a download may have"},
      {"a size just past the ceiling", endless(kMiB + 1), small_limits(),
       "the response announces 1048577 bytes, more than the 1 MiB a download may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCodeHost host;
    host.script("/raw/acme/kit/main/big", c.answer);
    auto client = *HttpClient::build("jov-cli/0.2.2", 30);
    std::string url = raw_file_url("acme", "kit", "main", "big");
    auto r = c.limits ? fetch_with_source_rules(client, url, host.rules(), std::nullopt, nullptr, c.limits->file_bytes)
                      : fetch_with_source_rules(client, url, host.rules(), std::nullopt, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              fmt::format("invalid asset source `{}/raw/acme/kit/main/big`: {}", host.base(), c.reason));
    // The transfer stopped at the ceiling: what the server got rid of is the ceiling plus the socket buffers.
    EXPECT_LT(host.endless_bytes_sent(), 64 * kMiB);
  }
}

TEST_F(Hostile, ApiDocumentsPastTheCeilingAreRefused) {
  host_.script("/api/repos/acme/kit/commits/main", endless());
  HttpRequest req;
  req.url = host_.api_base() + "/repos/acme/kit/commits/main";
  auto r = client_->get(req, kMiB);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fmt::format("invalid asset source `{}`: the response is larger than the 1 MiB a download may have",
                        req.url));
  EXPECT_LT(host_.endless_bytes_sent(), 64 * kMiB);
}

TEST_F(Hostile, TheFilesOfOneTreeShareOneCeiling) {
  // Four files of 900 KiB: each under the 1 MiB of a file, together past the 3 MiB of an asset.
  std::map<std::string, std::string> files;
  for (int i = 0; i < 4; ++i) files[fmt::format("skills/s/f{}.md", i)] = std::string(900 << 10, 'x');
  host_.add_tree("acme", "kit", "main", files);
  auto r = list_tarnel_tree_files(*client_, host_.rules(), std::nullopt, nullptr, tree_source("skills/s"), "main",
                                  small_limits());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().ends_with("the asset's files are larger than 3 MiB together"))
      << r.error().message();

  // Three of them fit.
  files.erase("skills/s/f3.md");
  host_.add_tree("acme", "kit", "main", files);
  EXPECT_EQ(test::ok(list_tarnel_tree_files(*client_, host_.rules(), std::nullopt, nullptr, tree_source("skills/s"),
                                            "main", small_limits()))
                .size(),
            3u);
}

TEST_F(Hostile, AListingThatAlwaysGoesDeeperStopsAtTheDepthCeiling) {
  host_.script("/api/repos/acme/kit/contents/", ScriptedAnswer(200, "", BodyMode::DeeperListing), true);
  auto r = list_tarnel_tree_files(*client_, host_.rules(), std::nullopt, nullptr, tree_source("deep"), "main");
  ASSERT_FALSE(r.has_value());
  std::string path = "deep";
  for (int i = 0; i < 65; ++i) path += "/d";
  EXPECT_EQ(r.error().message(),
            fmt::format("invalid asset source `{}`: the directory tree is deeper than 64 levels", path));
  // The source's directory and the 64 levels below it were listed, nothing more, and nothing was downloaded.
  EXPECT_EQ(host_.requests_with_prefix("/api/").size(), 65u);
  EXPECT_TRUE(host_.requests_with_prefix("/raw/").empty());
}

TEST_F(Hostile, TreeCeilingsCountEveryListing) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> files;
    std::string error;  // empty: the tree is taken
  };
  std::map<std::string, std::string> ten, eleven, three_deep, four_deep;
  // Ten entries in all: "a" and nine files below it.
  ten["t/a/SKILL.md"] = "s";
  for (int i = 0; i < 8; ++i) ten[fmt::format("t/a/f{}", i)] = "f";
  eleven = ten;
  eleven["t/b"] = "one more";
  three_deep["t/1/2/3/f"] = "f";
  four_deep["t/1/2/3/4/f"] = "f";
  const std::vector<Case> cases = {
      {"ten entries", ten, ""},
      {"eleven entries", eleven, "the directory tree holds more than 10 entries"},
      {"three levels", three_deep, ""},
      {"four levels", four_deep, "invalid asset source `t/1/2/3/4`: the directory tree is deeper than 3 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCodeHost host;
    host.add_tree("acme", "kit", "main", c.files);
    auto client = *HttpClient::build("jov-cli/0.2.2", 30);
    auto r = list_tarnel_tree_files(client, host.rules(), std::nullopt, nullptr, tree_source("t"), "main",
                                    small_limits());
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().ends_with(c.error)) << r.error().message();
    EXPECT_TRUE(host.requests_with_prefix("/raw/").empty());
  }
}

TEST(HostileArchive, EntriesPastTheCeilingsAreRefusedBeforeTheyAreRead) {
  auto zeros = [](std::string path, uint64_t n) { return TarEntry{std::move(path), "", TarEntry::Type::File, "", n}; };
  struct Case {
    std::string what;
    std::vector<TarEntry> entries;
    std::string error;  // empty: the archive is taken
  };
  const std::vector<Case> cases = {
      {"one huge entry", {zeros("kit-x/skills/s/bomb", 64 * kMiB)},
       "invalid asset source `kit-x/skills/s/bomb`: the archive passes a ceiling: an entry is larger than 1 MiB"},
      {"an entry at the ceiling", {zeros("kit-x/skills/s/full", kMiB)}, ""},
      {"entries past the asset's ceiling together",
       {zeros("kit-x/skills/s/a", kMiB), zeros("kit-x/skills/s/b", kMiB), zeros("kit-x/skills/s/c", kMiB),
        zeros("kit-x/skills/s/d", 1)},
       "invalid asset source `kit-x/skills/s/d`: the archive passes a ceiling: the directory's files are larger "
       "than 3 MiB together"},
      // The depth ceiling holds for archive entries as for listings and local directories.
      {"an entry past the depth ceiling", {{"kit-x/skills/s/a/b/c/d/f", "deep", TarEntry::Type::File, ""}},
       "invalid asset source `kit-x/skills/s/a/b/c/d/f`: the archive passes a ceiling: the directory tree is deeper "
       "than 3 levels"},
      {"an entry at the depth ceiling", {{"kit-x/skills/s/a/b/c/f", "deep", TarEntry::Type::File, ""}}, ""},
      // A huge entry outside the source's directory is skipped, not read.
      {"a huge entry elsewhere", {zeros("kit-x/other/bomb", 64 * kMiB), zeros("kit-x/skills/s/f", 10)}, ""},
  };
  std::vector<TarEntry> many;
  for (int i = 0; i < 11; ++i) many.push_back({fmt::format("kit-x/skills/s/f{}", i), "f", TarEntry::Type::File, ""});
  auto all = cases;
  all.push_back({"more files than a tree may hold", many,
                 "invalid asset source `kit-x/skills/s/f10`: the archive passes a ceiling: the directory holds more "
                 "than 10 files"});
  for (const auto& c : all) {
    SCOPED_TRACE(c.what);
    auto r = read_archive_directory(test::make_tar_gz(c.entries), tree_source("skills/s"), "main", small_limits());
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(is_archive_ceiling(r.error()));
  }
}

// A JSON document from the code host's API is held to the ceiling of a JSON document, not to that of a file: an
// answer that announces more is refused by its URL before its body is read.
TEST_F(Hostile, ApiJsonHasItsOwnCeiling) {
  test::EnvGuard env;
  test::TempDir cache;
  env.set("JOV_CACHE_DIR", cache.path().string());
  host_.script("/api/repos/acme/kit/commits/main", endless(kMaxJsonBody + 1));
  auto r = resolve_commit_sha(*client_, host_.rules(), std::nullopt, "https://tarnel.com/acme/kit/tree/main/skills/s",
                              std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fmt::format("invalid asset source `{}/repos/acme/kit/commits/main`: the response is larger than the 64 MiB "
                        "a download may have",
                        host_.api_base()));
  EXPECT_LT(host_.endless_bytes_sent(), 64 * kMiB);
}

// Entries that pass the asset's ceiling together by the sizes they announce are refused before their data is held:
// five entries of 60 MiB of zeros (a small archive) against a 256 MiB ceiling leave the peak memory of the reading
// process far below what the entries hold. The full-size case (five 500 MiB entries against 2 GiB) is a benchmark.
TEST(HostileArchive, AnArchiveOfZerosIsRefusedWithoutHoldingItsEntries) {
  std::vector<TarEntry> entries;
  for (int i = 0; i < 5; ++i)
    entries.push_back({fmt::format("kit-x/skills/s/zeros{}", i), "", TarEntry::Type::File, "", 60 * kMiB});
  const std::string tgz = test::make_tar_gz(entries);
  ASSERT_LT(tgz.size(), 2 * kMiB);
  const FetchLimits limits{64 * kMiB, 256 * kMiB, 64, 100'000};
  // Measured in a child of its own, so that nothing else this process did counts in its peak.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    auto r = read_archive_directory(tgz, tree_source("skills/s"), "main", limits);
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    const std::string report =
        fmt::format("{} {}\n{}", r.has_value() ? 0 : 1, (after.ru_maxrss - before.ru_maxrss) / 1024,
                    r.has_value() ? std::string() : r.error().message());
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  int refused = 0;
  long grew_mib = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "%d %ld", &refused, &grew_mib), 2) << report;
  EXPECT_EQ(refused, 1) << report;
  EXPECT_NE(report.find("the archive passes a ceiling: the directory's files are larger than 256 MiB together"),
            std::string::npos)
      << report;
  EXPECT_LT(grew_mib, 64) << report;
}

TEST_F(Hostile, AnArchiveBombBehindARefusedListingIsReportedAsSuch) {
  host_.script("/api/repos/acme/kit/contents/skills/s?ref=main", ScriptedAnswer(403, ""));
  host_.set_archive("acme", "kit", "main",
                    test::make_tar_gz({{"kit-main/skills/s/SKILL.md", "s", TarEntry::Type::File, ""},
                                       {"kit-main/skills/s/bomb", "", TarEntry::Type::File, "", 64 * kMiB}}));
  auto r = list_tarnel_tree_files(*client_, host_.rules(), std::nullopt, nullptr, tree_source("skills/s"), "main",
                                  small_limits());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid asset source `kit-main/skills/s/bomb`: the archive passes a ceiling: an entry is larger than "
            "1 MiB");

  // An archive download past the ceiling is reported as such too, not as the refused listing.
  host_.script("/web/acme/kit/archive/main.tar.gz", endless());
  r = list_tarnel_tree_files(*client_, host_.rules(), std::nullopt, nullptr, tree_source("skills/s"), "main",
                             small_limits());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fmt::format("invalid asset source `{}/web/acme/kit/archive/main.tar.gz`: the response is larger than the 1 "
                        "MiB a download may have",
                        host_.base()));
}

}  // namespace
}  // namespace jov::core

// Hostile servers: bodies that never end or announce absurd sizes, archives with huge entries, listings that
// never end. Each ends with a clear InvalidSource, the transfer stopped early and nothing handed back. The size
// ceilings are exercised at a smaller scale through the limits argument, the announced size and the tree depth at
// the real ones.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "core/sources/archive.hpp"
#include "core/sources/code_host.hpp"
#include "core/sources/downloads.hpp"
#include "support/expect.hpp"
#include "support/fake_code_host.hpp"
#include "support/process.hpp"
#include "support/staged.hpp"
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
  test::StagingPlace staging;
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
    auto r = c.limits ? fetch_file_with_source_rules(client, url, host.rules(), std::nullopt, staging, nullptr, c.limits->file_bytes)
                      : fetch_file_with_source_rules(client, url, host.rules(), std::nullopt, staging, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              fmt::format("invalid asset source `{}/raw/acme/kit/main/big`: {}", host.base(), c.reason));
    // The transfer stopped at the ceiling: what the server got rid of is the ceiling plus the socket buffers.
    EXPECT_LT(host.endless_bytes_sent(), 64 * kMiB);
    // And what was staged of it is gone.
    EXPECT_EQ(staging.files(), std::vector<std::string>{});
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
  auto r = list_tarnel_tree_files(*client_, host_.rules(), std::nullopt, staging, nullptr, tree_source("skills/s"), "main",
                                  small_limits());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().ends_with("the asset's files are larger than 3 MiB together"))
      << r.error().message();
  // The files staged before the ceiling went with the refusal, the one cut short too.
  EXPECT_EQ(staging.files(), std::vector<std::string>{});

  // Three of them fit.
  files.erase("skills/s/f3.md");
  host_.add_tree("acme", "kit", "main", files);
  EXPECT_EQ(test::ok(list_tarnel_tree_files(*client_, host_.rules(), std::nullopt, staging, nullptr, tree_source("skills/s"),
                                            "main", small_limits()))
                .size(),
            3u);
}

TEST_F(Hostile, AListingThatAlwaysGoesDeeperStopsAtTheDepthCeiling) {
  host_.script("/api/repos/acme/kit/contents/", ScriptedAnswer(200, "", BodyMode::DeeperListing), true);
  auto r = list_tarnel_tree_files(*client_, host_.rules(), std::nullopt, staging, nullptr, tree_source("deep"), "main");
  ASSERT_FALSE(r.has_value());
  std::string path = "deep";
  for (int i = 0; i < 65; ++i) path += "/d";
  EXPECT_EQ(r.error().message(),
            fmt::format("invalid asset source `{}`: the directory tree is deeper than 64 levels", path));
  // The source's directory and the 64 levels below it were listed, nothing more, and nothing was downloaded.
  EXPECT_EQ(host_.requests_with_prefix("/api/").size(), 65u);
  EXPECT_TRUE(host_.requests_with_prefix("/raw/").empty());
}

// The file ceiling counts files, as it does for a local directory and an archive: the directories of a listing are
// not files. They cost a request each, though, so a listing that keeps naming new ones stops at as many.
TEST_F(Hostile, TreeCeilingsCountEveryListing) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> files;
    std::string error;  // empty: the tree is taken
  };
  std::map<std::string, std::string> ten, eleven, many_dirs, three_deep, four_deep;
  // Ten files, one of them in a subdirectory: eleven listing entries.
  ten["t/SKILL.md"] = "s";
  for (int i = 0; i < 8; ++i) ten[fmt::format("t/f{}", i)] = "f";
  ten["t/sub/g"] = "g";
  eleven = ten;
  eleven["t/sub/h"] = "one more";
  // Eleven directories, named in the first listing before any of their files is seen.
  for (int i = 0; i < 11; ++i) many_dirs[fmt::format("t/d{}/f", i)] = "f";
  three_deep["t/1/2/3/f"] = "f";
  four_deep["t/1/2/3/4/f"] = "f";
  const std::vector<Case> cases = {
      {"ten files in two directories", ten, ""},
      {"eleven files", eleven, "the directory tree holds more than 10 files"},
      {"eleven directories", many_dirs, "the directory tree holds more than 10 directories"},
      {"three levels", three_deep, ""},
      {"four levels", four_deep, "invalid asset source `t/1/2/3/4`: the directory tree is deeper than 3 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCodeHost host;
    host.add_tree("acme", "kit", "main", c.files);
    auto client = *HttpClient::build("jov-cli/0.2.2", 30);
    auto r = list_tarnel_tree_files(client, host.rules(), std::nullopt, staging, nullptr, tree_source("t"), "main",
                                    small_limits());
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->size(), c.files.size());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().ends_with(c.error)) << r.error().message();
    EXPECT_TRUE(host.requests_with_prefix("/raw/").empty());
  }
}

// Every entry a listing names counts toward a ceiling, whatever its type: links and submodules are not fetched, but
// a listing that names them without end must not be read without end; nor may many listings, each within the ceiling
// of one body, add up past the asset's. The listings are scripted; a taken tree's one file downloads.
TEST_F(Hostile, EveryListedEntryCountsTowardACeiling) {
  auto entries = [](std::string_view type, std::string_view prefix, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += fmt::format(R"(,{{"type":"{}","path":"{}{}"}})", type, prefix, i);
    return out;
  };
  const std::string skill = R"([{"type":"file","path":"t/SKILL.md"})";
  const std::string padding(900 << 10, ' ');
  struct Case {
    std::string what;
    std::map<std::string, std::string> listings;  // directory -> body
    std::optional<FetchLimits> limits;             // none: the real ceilings
    std::string error;                             // empty: the tree is taken
  };
  const std::vector<Case> cases = {
      {"ten links beside a SKILL.md", {{"t", skill + entries("symlink", "t/l", 10) + "]"}}, small_limits(), ""},
      {"eleven links beside a SKILL.md", {{"t", skill + entries("symlink", "t/l", 11) + "]"}}, small_limits(),
       "the directory tree holds more than 10 entries other than files and directories"},
      {"eleven submodules across two listings",
       {{"t", skill + entries("submodule", "t/m", 6) + R"(,{"type":"dir","path":"t/sub"}])"},
        {"t/sub", "[" + entries("submodule", "t/sub/m", 5).substr(1) + "]"}},
       small_limits(), "the directory tree holds more than 10 entries other than files and directories"},
      {"200,000 links beside a SKILL.md", {{"t", skill + entries("symlink", "t/l", 200'000) + "]"}}, std::nullopt,
       "the directory tree holds more than 100000 entries other than files and directories"},
      {"four listings of 900 KiB each", {{"t", skill + entries("dir", "t/d", 4) + "]"}}, small_limits(),
       "the directory listings are larger than 3 MiB together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCodeHost host;
    for (const auto& [dir, body] : c.listings)
      host.script(fmt::format("/api/repos/acme/kit/contents/{}?ref=main", dir), ScriptedAnswer(200, body));
    for (int i = 0; i < 4; ++i)
      host.script(fmt::format("/api/repos/acme/kit/contents/t/d{}?ref=main", i), ScriptedAnswer(200, "[]" + padding));
    host.script("/raw/acme/kit/main/t/SKILL.md", ScriptedAnswer(200, "# t"));
    auto client = *HttpClient::build("jov-cli/0.2.2", 30);
    auto r = c.limits ? list_tarnel_tree_files(client, host.rules(), std::nullopt, staging, nullptr, tree_source("t"),
                                               "main", *c.limits)
                      : list_tarnel_tree_files(client, host.rules(), std::nullopt, staging, nullptr, tree_source("t"),
                                               "main");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->size(), 1u);
      continue;
    }
    EXPECT_FALSE(r.has_value());
    if (r.has_value()) continue;
    EXPECT_TRUE(r.error().message().ends_with(c.error)) << r.error().message();
    EXPECT_TRUE(host.requests_with_prefix("/raw/").empty());
  }
}

// The file ceiling at its real size, through generated listings: 100,000 files, one of them in a subdirectory, pass
// the walk and go on to their downloads (which answer 404 here, so that the first one ends the test cheaply);
// one file more is refused by the walk before any download.
TEST_F(Hostile, TheFileCeilingHoldsAtItsRealSize) {
  auto listing = [](size_t files, bool with_subdirectory) {
    std::string body = "[";
    if (with_subdirectory) body += R"({"type":"dir","path":"t/sub"},)";
    for (size_t i = 0; i < files; ++i) body += fmt::format(R"({}{{"type":"file","path":"t/f{}"}})", i ? "," : "", i);
    return body + "]";
  };
  for (size_t total : {kFetchLimits.tree_entries, kFetchLimits.tree_entries + 1}) {
    SCOPED_TRACE(total);
    FakeCodeHost host;
    host.script("/api/repos/acme/kit/contents/t?ref=main", ScriptedAnswer(200, listing(total - 1, true)));
    host.script("/api/repos/acme/kit/contents/t/sub?ref=main",
                ScriptedAnswer(200, R"([{"type":"file","path":"t/sub/g"}])"));
    host.script("/raw/", ScriptedAnswer(404, "Not Found"), true);
    auto client = *HttpClient::build("jov-cli/0.2.2", 30);
    auto r = list_tarnel_tree_files(client, host.rules(), std::nullopt, staging, nullptr, tree_source("t"), "main");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(host.requests_with_prefix("/api/").size(), 2u);
    if (total == kFetchLimits.tree_entries) {
      EXPECT_EQ(r.error().message().find("the directory tree holds"), std::string::npos) << r.error().message();
      EXPECT_FALSE(host.requests_with_prefix("/raw/").empty());
    } else {
      EXPECT_TRUE(r.error().message().ends_with("the directory tree holds more than 100000 files"))
          << r.error().message();
      EXPECT_TRUE(host.requests_with_prefix("/raw/").empty());
    }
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
    test::StagingPlace staging;
    auto r = read_archive_directory(test::memory_file(test::make_tar_gz(c.entries)).get(), tree_source("skills/s"),
                                    "main", staging, small_limits());
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(is_archive_ceiling(r.error()));
    EXPECT_EQ(staging.files(), std::vector<std::string>{});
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

// The fetches whose memory is measured, as the fetching process sees them: a fake code host at `base` (served by
// another process) and the archives built here. Each gives files or an error; `staged_bytes` is what the staging
// directory holds afterwards.
using Fetch = std::function<Result<std::vector<AssetFile>>(const std::shared_ptr<StagingDir>&)>;
struct StreamedCase {
  std::string what;
  Fetch fetch;
  std::string error;        // empty: fetched
  uint64_t staged_bytes;
};

std::vector<StreamedCase> streamed_cases(const std::string& base) {
  const SourceRules rules = FakeCodeHost::rules_at(base);
  std::vector<TarEntry> entries{{"kit-x/skills/s/SKILL.md", "# s", TarEntry::Type::File, ""}};
  for (int i = 0; i < 3; ++i)
    entries.push_back({fmt::format("kit-x/skills/s/zeros{}", i), "", TarEntry::Type::File, "", 16 * kMiB});
  auto kept_tgz = std::make_shared<std::string>(test::make_tar_gz(entries));
  std::vector<TarEntry> bomb;
  for (int i = 0; i < 5; ++i)
    bomb.push_back({fmt::format("kit-x/skills/s/zeros{}", i), "", TarEntry::Type::File, "", 60 * kMiB});
  auto bomb_tgz = std::make_shared<std::string>(test::make_tar_gz(bomb));
  const FetchLimits limits{32 * kMiB, 48 * kMiB, 64, 100'000};
  return {
      {"a listed file of 40 MiB",
       [rules](const std::shared_ptr<StagingDir>& staging) {
         auto client = *HttpClient::build("jov-cli/0.2.2", 30);
         return list_tarnel_tree_files(client, rules, std::nullopt, staging, nullptr, tree_source("skills/s"), "big",
                                       FetchLimits{64 * kMiB, 64 * kMiB, 64, 100'000});
       },
       "", 40 * kMiB + 3},
      {"five listed files of 12 MiB past a 48 MiB asset",
       [rules, limits](const std::shared_ptr<StagingDir>& staging) {
         auto client = *HttpClient::build("jov-cli/0.2.2", 30);
         return list_tarnel_tree_files(client, rules, std::nullopt, staging, nullptr, tree_source("skills/s"), "five",
                                       limits);
       },
       "the asset's files are larger than 48 MiB together", 0},
      {"a file that streams past a 32 MiB ceiling",
       [rules, limits](const std::shared_ptr<StagingDir>& staging) -> Result<std::vector<AssetFile>> {
         auto client = *HttpClient::build("jov-cli/0.2.2", 30);
         JOV_TRY(LocalFileOrigin origin,
                 fetch_file_with_source_rules(client, raw_file_url("acme", "kit", "main", "long"), rules,
                                              std::nullopt, staging, nullptr, limits.file_bytes));
         return std::vector<AssetFile>{AssetFile{"long", {}, std::move(origin)}};
       },
       "the response is larger than the 32 MiB a download may have", 0},
      {"an archive of three 16 MiB entries",
       [kept_tgz](const std::shared_ptr<StagingDir>& staging) {
         return read_archive_directory(test::memory_file(*kept_tgz).get(), tree_source("skills/s"), "main", staging,
                                       FetchLimits{32 * kMiB, 64 * kMiB, 64, 100'000});
       },
       "", 48 * kMiB + 3},
      {"an archive of five 60 MiB entries",
       [bomb_tgz](const std::shared_ptr<StagingDir>& staging) {
         return read_archive_directory(test::memory_file(*bomb_tgz).get(), tree_source("skills/s"), "main", staging,
                                       FetchLimits{64 * kMiB, 256 * kMiB, 64, 100'000});
       },
       "the archive passes a ceiling: the directory's files are larger than 256 MiB together", 0},
  };
}

// What a fetch did: whether it gave files, how far the fetching process's peak resident memory grew, how many files
// and bytes its staging directory held afterwards, and its error message.
struct Measured {
  bool fetched = false;
  long grew_mib = 0;
  size_t staged_files = 0;
  uint64_t staged_bytes = 0;
  std::string message;
};

// The fetching side of FetchedFilesAreStreamedToDiskWithBoundedMemory: that test starts this binary again, with exec,
// to run this one case alone, so that nothing else its process holds counts in the peak, and so that no process
// that has threads (the fake server's) forks. Skipped when run without the case's variables.
TEST(HostileArchiveMeasured, DISABLED_OneFetch) {
  const char* index = std::getenv("JOV_MEASURE_CASE");
  const char* base = std::getenv("JOV_MEASURE_BASE");
  const char* report_path = std::getenv("JOV_MEASURE_REPORT");
  if (index == nullptr || base == nullptr || report_path == nullptr) GTEST_SKIP() << "run by another test";
  const std::vector<StreamedCase> cases = streamed_cases(base);
  const StreamedCase& c = cases.at(std::stoul(index));
  test::StagingPlace staging;
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  auto r = c.fetch(staging);
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  uint64_t bytes = 0;
  for (const std::string& name : staging.files()) bytes += std::filesystem::file_size(staging.get()->path() / name);
  std::ofstream(report_path) << fmt::format("{} {} {} {}\n{}", r.has_value() ? 1 : 0,
                                            (after.ru_maxrss - before.ru_maxrss) / 1024, staging.files().size(), bytes,
                                            r.has_value() ? std::string() : r.error().message());
}

Measured measured_apart(size_t index, const std::string& base) {
  test::TempDir dir;
  const std::filesystem::path report = dir.path() / "report";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("GTEST_")) env.emplace_back(*e);
  env.push_back(fmt::format("JOV_MEASURE_CASE={}", index));
  env.push_back("JOV_MEASURE_BASE=" + base);
  env.push_back("JOV_MEASURE_REPORT=" + report.string());
  const test::ProcessResult run = test::run_process(test::ProcessSpec{
      .program = std::filesystem::read_symlink("/proc/self/exe"),
      .args = {"--gtest_filter=HostileArchiveMeasured.DISABLED_OneFetch", "--gtest_also_run_disabled_tests",
               "--gtest_brief=1"},
      .env = env});
  const std::string text = test::slurp(report);
  Measured m;
  int fetched = 0;
  unsigned long long bytes = 0;
  if (run.status != 0 || std::sscanf(text.c_str(), "%d %ld %zu %llu", &fetched, &m.grew_mib, &m.staged_files,
                                     &bytes) != 4) {
    ADD_FAILURE() << "no report from the measured process (status " << run.status << "): " << run.err;
    return m;
  }
  m.fetched = fetched == 1;
  m.staged_bytes = bytes;
  m.message = text.substr(text.find('\n') + 1);
  return m;
}

// Files staged as they arrive, at a bounded size: the peak memory of the fetching process grows by far less than
// what it fetches, whether the files are kept (a listed file, archive entries) or refused part-way at a ceiling
// (their partial files removed). Entries that pass the asset's ceiling together by the sizes they announce are
// refused before any data is read. The full-size cases are the benchmarks' (bench_stream, bench_archive).
TEST(HostileArchive, FetchedFilesAreStreamedToDiskWithBoundedMemory) {
  FakeCodeHost host;
  std::string listed(40 * kMiB, '\0');
  for (size_t i = 0; i < listed.size(); ++i) listed[i] = static_cast<char>('a' + i % 23);
  host.add_tree("acme", "kit", "big", {{"skills/s/SKILL.md", "# s"}, {"skills/s/data", listed}});
  std::map<std::string, std::string> five;
  for (int i = 0; i < 5; ++i) {
    five[fmt::format("skills/s/f{}", i)] = "placeholder";
    ScriptedAnswer zeros(200, "", BodyMode::Zeros);
    zeros.zeros = 12 * kMiB;
    host.script(fmt::format("/raw/acme/kit/five/skills/s/f{}", i), zeros);
  }
  host.add_tree("acme", "kit", "five", five);
  ScriptedAnswer long_file(200, "", BodyMode::Zeros);
  long_file.zeros = 48 * kMiB;
  host.script("/raw/acme/kit/main/long", long_file);

  const std::vector<StreamedCase> cases = streamed_cases(host.base());
  for (size_t i = 0; i < cases.size(); ++i) {
    const StreamedCase& c = cases[i];
    SCOPED_TRACE(c.what);
    const Measured m = measured_apart(i, host.base());
    EXPECT_EQ(m.fetched, c.error.empty()) << m.message;
    EXPECT_EQ(m.staged_bytes, c.staged_bytes);
    if (!c.error.empty()) {
      EXPECT_TRUE(m.message.ends_with(c.error)) << m.message;
      EXPECT_EQ(m.staged_files, 0u);
    }
    EXPECT_LT(m.grew_mib, 16) << m.message;
  }
}

TEST_F(Hostile, AnArchiveBombBehindARefusedListingIsReportedAsSuch) {
  host_.script("/api/repos/acme/kit/contents/skills/s?ref=main", ScriptedAnswer(403, ""));
  host_.set_archive("acme", "kit", "main",
                    test::make_tar_gz({{"kit-main/skills/s/SKILL.md", "s", TarEntry::Type::File, ""},
                                       {"kit-main/skills/s/bomb", "", TarEntry::Type::File, "", 64 * kMiB}}));
  auto r = list_tarnel_tree_files(*client_, host_.rules(), std::nullopt, staging, nullptr, tree_source("skills/s"), "main",
                                  small_limits());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid asset source `kit-main/skills/s/bomb`: the archive passes a ceiling: an entry is larger than "
            "1 MiB");

  // An archive download past the ceiling is reported as such too, not as the refused listing.
  host_.script("/web/acme/kit/archive/main.tar.gz", endless());
  r = list_tarnel_tree_files(*client_, host_.rules(), std::nullopt, staging, nullptr, tree_source("skills/s"), "main",
                             small_limits());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fmt::format("invalid asset source `{}/web/acme/kit/archive/main.tar.gz`: the response is larger than the 1 "
                        "MiB a download may have",
                        host_.base()));
}

}  // namespace
}  // namespace jov::core

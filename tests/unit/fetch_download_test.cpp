/*
 * Tests of tree and single-file downloads against a fake code host: how a tree source is listed
 * through the contents API and then fetched file by file from the raw endpoint, with bounded
 * parallelism, path-wise ordering and hashing as it stages, how HTTP statuses and malformed
 * listings become errors, how progress is reported, and how odd names and dot components are
 * handled. Each DownloadTest gets a fresh FakeCodeHost, a client built in SetUp, a staging place
 * and a RecordingProgress. A test scripts answers on the host, calls the download functions, then
 * inspects the returned files, the host's request log and the recorded progress items.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/sources/code_host.hpp"
#include "core/sources/downloads.hpp"
#include "core/resolve/materialize.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"
#include "support/fake_code_host.hpp"
#include "support/staged.hpp"

namespace jov::core {
namespace {

using test::BodyMode;
using test::FakeCodeHost;
using test::ScriptedAnswer;

// Passed as the resolved ref, so the listing and raw targets the tests expect are built from it
// rather than from the source's "main".
const std::string kSha = "89abcdef0123456789abcdef0123456789abcdef";

// Records every download reporter and what was reported to it.
class RecordingProgress final : public DownloadProgressFactory {
 public:
  // One per start_download call: total is what the download announced (nullopt when unknown),
  // advanced sums every advance() call, and an empty end means no finish call was ever made.
  struct Item {
    std::string url;
    std::optional<uint64_t> total;
    uint64_t advanced = 0;
    std::string end;  // "", "succeeded" or "failed"
  };
  // The lock guards items when parallel downloads start their reporters together. Each Item is
  // shared with its Reporter, so it stays readable after the reporter is gone.
  std::unique_ptr<DownloadProgress> start_download(std::string_view url, std::optional<uint64_t> total) override {
    std::lock_guard lock(mu);
    items.push_back(std::make_shared<Item>(Item{std::string(url), total, 0, ""}));
    return std::make_unique<Reporter>(items.back());
  }
  std::mutex mu;
  std::vector<std::shared_ptr<Item>> items;

 private:
  // Writes through its own Item only, so it needs no lock.
  struct Reporter final : DownloadProgress {
    explicit Reporter(std::shared_ptr<Item> i) : item(std::move(i)) {}
    void advance(uint64_t n) override { item->advanced += n; }
    void finish_succeeded() override { item->end = "succeeded"; }
    void finish_failed() override { item->end = "failed"; }
    std::shared_ptr<Item> item;
  };
};

// A tree of 24 files in nested directories under skills/big, and one file beside it.
std::map<std::string, std::string> big_tree() {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 24; ++i) {
    // i % 3 picks the depth. For example, i = 2 gives skills/big/docs/deep/nested/file02.md with
    // 200 'x' after its header line, and i = 3 lands directly under skills/big.
    std::string dir = i % 3 == 0 ? "" : (i % 3 == 1 ? "docs/" : "docs/deep/nested/");
    files[fmt::format("skills/big/{}file{:02}.md", dir, i)] = fmt::format("contents of file {}\n{}", i, std::string(i * 100, 'x'));
  }
  // The SKILL.md sits at the source's root. skills/other lies outside the source path, so a
  // listing of skills/big yields 25 files, not 26.
  files["skills/big/SKILL.md"] = "# big";
  files["skills/other/SKILL.md"] = "# other";
  return files;
}

// A tree source at skills/big on main. Tests pass the commit separately, which is why the URLs
// they check hold kSha.
GitSource big_source() {
  GitSource s;
  s.owner = "acme";
  s.repo = "kit";
  s.ref = "main";
  s.path = "skills/big";
  s.mode = GitSourceKind::Tree;
  return s;
}

class DownloadTest : public ::testing::Test {
 protected:
  // Assumes the build succeeds. The user-agent given here is the one asserted on every raw
  // request.
  void SetUp() override { client_ = *HttpClient::build("jov-cli/0.2.2", 30); }
  FakeCodeHost host_;
  std::optional<HttpClient> client_;
  test::StagingPlace staging;
  RecordingProgress progress_;
};

TEST_F(DownloadTest, ATreeDownloadsWithAtMostEightInFlightAndExactBytes) {
  auto files = big_tree();
  host_.add_tree("acme", "kit", kSha, files);
  host_.set_latency(std::chrono::milliseconds(40));

  // Passing "tok" as the token is what makes the Bearer header appear on both listings and raw
  // requests.
  auto result = test::ok(list_tarnel_tree_files(*client_, host_.rules(), std::string("tok"), staging, &progress_, big_source(), kSha));

  // 24 generated files plus skills/big/SKILL.md.
  ASSERT_EQ(result.size(), 25u);
  std::vector<std::string> paths;
  for (const auto& f : result) {
    paths.push_back(f.path);
    // Returned paths are relative to the source path, so the prefix is put back to find the
    // expected content.
    const std::string& expected = files.at("skills/big/" + f.path);
    EXPECT_EQ(test::staged_text(f), expected) << f.path;
    // Hashed on the way to disk.
    ASSERT_TRUE(f.local);
    // The digest recorded while staging must match the digest of the served content.
    EXPECT_EQ(Sha256Digest{f.local->sha256}.hex(), sha256_hex(expected));
  }
  // Sorted as paths: component by component.
  EXPECT_EQ(paths.front(), "SKILL.md");
  // "SKILL.md" sorts first because 'S' precedes 'd'. Within docs, the component "deep" precedes
  // "file01.md", so the deepest file02 comes next.
  EXPECT_EQ(paths[1], "docs/deep/nested/file02.md");
  EXPECT_TRUE(std::is_sorted(result.begin(), result.end(), [](const AssetFile& a, const AssetFile& b) {
    return std::filesystem::path(a.path) < std::filesystem::path(b.path);
  }));

  // The 40 ms latency per request keeps downloads overlapping. The upper bound checks the cap, the
  // lower bound that downloads really run side by side.
  EXPECT_LE(host_.peak_in_flight(), 8);
  EXPECT_GE(host_.peak_in_flight(), 2);

  // Listings walk the nested directories one request at a time; every file is fetched once from the raw endpoint.
  auto listings = host_.requests_with_prefix("/api/repos/acme/kit/contents/");
  // One listing each for skills/big, docs, docs/deep and docs/deep/nested. The source's own
  // directory is listed first.
  ASSERT_EQ(listings.size(), 4u);
  EXPECT_EQ(listings[0].target, "/api/repos/acme/kit/contents/skills/big?ref=" + kSha);
  auto raws = host_.requests_with_prefix("/raw/");
  ASSERT_EQ(raws.size(), 25u);
  for (const auto& r : raws) {
    EXPECT_EQ(r.header("user-agent"), "jov-cli/0.2.2");
    // Neither raw nor listing requests send an Accept header.
    EXPECT_EQ(r.header("accept"), std::nullopt);
    EXPECT_EQ(r.header("authorization"), "Bearer tok");
  }
  EXPECT_EQ(listings[0].header("accept"), std::nullopt);
  EXPECT_EQ(listings[0].header("authorization"), "Bearer tok");

  // One reporter per raw download. Each announced its size exactly, received that many bytes and
  // finished succeeded.
  ASSERT_EQ(progress_.items.size(), 25u);
  for (const auto& item : progress_.items) {
    EXPECT_EQ(item->end, "succeeded");
    EXPECT_EQ(item->total, item->advanced);
    EXPECT_TRUE(item->url.starts_with(host_.raw_base() + "/acme/kit/" + kSha + "/skills/big/")) << item->url;
  }
}

// Forty files in one directory, so far more than eight downloads would be needed.
TEST_F(DownloadTest, TheFirstFailureCancelsTheRest) {
  std::vector<std::string> paths;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) {
    paths.push_back(fmt::format("d/f{:02}", i));
    files[paths.back()] = "x";
  }
  host_.add_tree("acme", "kit", kSha, files);
  // The slow answer holds the other downloads in flight for 400 ms while f03's failure comes back.
  ScriptedAnswer slow(200, "slow");
  slow.latency = std::chrono::milliseconds(400);
  host_.script("/raw/", slow, true);
  // f03 answers 500 without the 400 ms wait, so it fails while its siblings are still pending.
  host_.script(fmt::format("/raw/acme/kit/{}/d/f03", kSha), ScriptedAnswer(500, "boom"));

  // Fetches explicit paths under base "d" with no token.
  auto r = fetch_tree_files(*client_, paths, "acme", "kit", kSha, "d", std::nullopt, staging, &progress_, host_.rules());
  ASSERT_FALSE(r.has_value());
  // The error names the status and the failing raw URL.
  EXPECT_EQ(r.error().message(), fmt::format("network error: HTTP status server error (500 Internal Server Error) for "
                                             "url ({}/acme/kit/{}/d/f03)",
                                             host_.raw_base(), kSha));
  // Only the first eight were ever sent: the rest were never started once f03 failed.
  EXPECT_LE(host_.requests_with_prefix("/raw/").size(), 8u);
  // Cancellation must not have let more than eight requests overlap either.
  EXPECT_LE(host_.peak_in_flight(), 8);
  // Reporters of cancelled downloads end without a finish call; none reports success.
  for (const auto& item : progress_.items) EXPECT_EQ(item->end, "");
}

// Relative paths are taken only below base + "/", and raw statuses are mapped to error kinds.
TEST_F(DownloadTest, RawFileStatusesAndRelativePaths) {
  // "skills/a" is both a file and the base directory, and "skills/ab" shares its leading
  // characters.
  std::map<std::string, std::string> files = {{"skills/a/x.md", "x"}, {"skills/ab/y.md", "y"}, {"skills/a", "z"}};
  host_.add_tree("acme", "kit", kSha, files);
  std::vector<std::string> paths = {"skills/a", "skills/a/x.md", "skills/ab/y.md"};
  // Progress may be null.
  auto got = test::ok(fetch_tree_files(*client_, paths, "acme", "kit", kSha, "skills/a", std::nullopt, staging, nullptr, host_.rules()));
  std::map<std::string, std::string> by_path;
  for (auto& f : got) by_path[f.path] = test::staged_text(f);
  // The base itself and a sibling that only starts like it keep their whole path.
  EXPECT_EQ(by_path, (std::map<std::string, std::string>{{"skills/a", "z"}, {"x.md", "x"}, {"skills/ab/y.md", "y"}}));

  // A 403 on a raw file becomes an authentication error naming its URL.
  host_.script(fmt::format("/raw/acme/kit/{}/skills/a/x.md", kSha), ScriptedAnswer(403, ""));
  auto denied = fetch_tree_files(*client_, paths, "acme", "kit", kSha, "skills/a", std::nullopt, staging, nullptr, host_.rules());
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(),
            fmt::format("Tarnel authentication required for {}/acme/kit/{}/skills/a/x.md", host_.raw_base(), kSha));

  // Re-scripting the same target replaces the 403. A 404 is a plain network error rather than an
  // authentication one.
  host_.script(fmt::format("/raw/acme/kit/{}/skills/a/x.md", kSha), ScriptedAnswer(404, ""));
  auto missing = fetch_tree_files(*client_, paths, "acme", "kit", kSha, "skills/a", std::nullopt, staging, nullptr, host_.rules());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<err::Network>());
}

TEST_F(DownloadTest, SingleDownloadsReportProgress) {
  // Answers with an empty body. Progress then starts with a total of zero.
  host_.script("/raw/acme/kit/main/empty", ScriptedAnswer(200, "", BodyMode::Empty));
  // Sent chunked with no length, so the reporter's total stays nullopt.
  host_.script("/raw/acme/kit/main/chunked", ScriptedAnswer(200, "hello chunks", BodyMode::Chunked));
  // The body is cut short of what was announced, so the download fails mid-transfer.
  host_.script("/raw/acme/kit/main/broken", ScriptedAnswer(200, std::string(5000, 'b'), BodyMode::Broken));
  // A 410 is refused by status before any reporter starts.
  host_.script("/raw/acme/kit/main/gone", ScriptedAnswer(410, "gone"));
  ScriptedAnswer huge(200, "only a little", BodyMode::Broken);
  huge.announced_length = uint64_t{1} << 50;  // never trusted for an allocation
  host_.script("/raw/acme/kit/main/huge", huge);
  // All single downloads go through the same rules, which route the raw URLs to the fake host.
  auto rules = host_.rules();

  EXPECT_EQ(test::staged_text(test::ok(fetch_file_with_source_rules(
                *client_, raw_file_url("acme", "kit", "main", "empty"), rules, std::nullopt, staging, &progress_))),
            "");
  EXPECT_EQ(test::staged_text(test::ok(fetch_file_with_source_rules(
                *client_, raw_file_url("acme", "kit", "main", "chunked"), rules, std::nullopt, staging, &progress_))),
            "hello chunks");
  auto broken = fetch_file_with_source_rules(*client_, raw_file_url("acme", "kit", "main", "broken"), rules, std::nullopt, staging,
                                        &progress_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().is<err::Network>());
  auto gone = fetch_file_with_source_rules(*client_, raw_file_url("acme", "kit", "main", "gone"), rules, std::nullopt, staging,
                                      &progress_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is<err::Network>());

  // An announced size past the ceiling is refused from the head alone.
  auto big = fetch_file_with_source_rules(*client_, raw_file_url("acme", "kit", "main", "huge"), rules, std::nullopt, staging,
                                     &progress_);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().is<err::InvalidSource>()) << big.error().message();

  // A refused request starts no reporter; a body cut short finishes as failed.
  ASSERT_EQ(progress_.items.size(), 3u);
  // Items hold, in order, the empty, chunked and broken downloads. The 410 and the oversized one
  // started no reporter.
  EXPECT_EQ(progress_.items[0]->total, 0u);
  EXPECT_EQ(progress_.items[0]->end, "succeeded");
  EXPECT_EQ(progress_.items[1]->total, std::nullopt);
  // The 12 bytes of "hello chunks" were counted even with no announced total.
  EXPECT_EQ(progress_.items[1]->advanced, 12u);
  EXPECT_EQ(progress_.items[1]->end, "succeeded");
  // The announced length exceeds what arrived, and the reporter ends failed.
  EXPECT_EQ(progress_.items[2]->total, 5064u);
  EXPECT_EQ(progress_.items[2]->end, "failed");
}

// Names with spaces, '#' and '?' test the boundary between URL encoding and staged paths.
TEST_F(DownloadTest, NamesFromListingsAreEncodedInRequestsAndDecodedInPaths) {
  std::map<std::string, std::string> files = {{"skills/my skill/a #1?.md", "odd"}, {"skills/my skill/SKILL.md", "s"}};
  host_.add_tree("acme", "kit", kSha, files);
  GitSource source = big_source();
  source.path = "skills/my%20skill";  // as parsed from a URL
  auto got = test::ok(list_tarnel_tree_files(*client_, host_.rules(), std::nullopt, staging, nullptr, source, kSha));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "SKILL.md");
  // The staged path is the decoded name, keeping space, '#' and '?' as they are.
  EXPECT_EQ(got[1].path, "a #1?.md");
  EXPECT_EQ(test::staged_text(got[1]), "odd");
  // The already-encoded source path is sent as it stands, not encoded a second time.
  EXPECT_EQ(host_.requests_with_prefix("/api/")[0].target,
            "/api/repos/acme/kit/contents/skills/my%20skill?ref=" + kSha);
  // On the raw request the space becomes %20, '#' becomes %23 and '?' becomes %3F, exactly once.
  EXPECT_EQ(host_.requests_with_prefix(fmt::format("/raw/acme/kit/{}/skills/my%20skill/a%20%231%3F.md", kSha)).size(), 1u);
}

TEST_F(DownloadTest, ListingFailures) {
  host_.add_tree("acme", "kit", kSha, big_tree());
  const std::string listing = "/api/repos/acme/kit/contents/skills/big?ref=" + kSha;
  // The message template written with this base is rewritten below to the per-case host's base.
  const std::string listing_url = host_.base() + listing;
  struct Case {
    std::string what;
    std::string target;
    ScriptedAnswer answer;
    std::string message;
  };
  // An empty message means only the error kind is checked, because the parser's wording is not
  // pinned.
  const std::vector<Case> cases = {
      {"missing directory", listing, {404, "{}"},
       "invalid asset source `https://tarnel.com/acme/kit/tree/main/skills/big`: Tarnel asset directory could not be "
       "fetched"},
      // A 404 deeper in the walk still names the source's own directory.
      {"missing subdirectory", "/api/repos/acme/kit/contents/skills/big/docs?ref=" + kSha, {404, "{}"},
       "invalid asset source `https://tarnel.com/acme/kit/tree/main/skills/big`: Tarnel asset directory could not be "
       "fetched"},
      {"server error", listing, {502, ""},
       "network error: HTTP status server error (502 Bad Gateway) for url (" + listing_url + ")"},
      {"not json", listing, {200, "<html>"}, ""},
      {"a single file", listing, {200, R"({"type":"file","path":"skills/big"})"},
       "invalid asset source `" + listing_url + "`: expected a Tarnel directory listing"},
      {"bad element", listing, {200, R"([{"type":"file"}])"}, "json error: missing field `path`"},
      {"escaping path", listing, {200, R"([{"type":"file","path":"../../etc/passwd"}])"},
       "invalid asset source `../../etc/passwd`: refusing a directory listing path that is empty, absolute or holds "
       "`..`"},
      {"absolute dir", listing, {200, R"([{"type":"dir","path":"/etc"}])"},
       "invalid asset source `/etc`: refusing a directory listing path that is empty, absolute or holds `..`"},
  };
  // A fresh host and client per case, so one case's script never leaks into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCodeHost host;
    host.add_tree("acme", "kit", kSha, big_tree());
    host.script(c.target, c.answer);
    auto client = *HttpClient::build("jov-cli/0.2.2", 30);
    auto r = list_tarnel_tree_files(client, host.rules(), std::nullopt, staging, nullptr, big_source(), kSha);
    ASSERT_FALSE(r.has_value());
    std::string expected = c.message;
    size_t pos = expected.find(listing_url);
    // Only messages that contain the listing URL need it swapped for this host's address.
    if (pos != std::string::npos) expected.replace(pos, listing_url.size(), host.base() + listing);
    if (c.message.empty()) EXPECT_TRUE(r.error().is<err::Network>()) << r.error().message();
    else EXPECT_EQ(r.error().message(), expected);
    // A failed listing starts no downloads.
    EXPECT_TRUE(host.requests_with_prefix("/raw/").empty());
  }
}

TEST_F(DownloadTest, AListingThatNamesItsOwnDirectoryIsNotWalkedForever) {
  // The listing names its own directory, a file and a symlink. Only the file is fetched, and the
  // directory is not listed again.
  host_.script("/api/repos/acme/kit/contents/loop?ref=main",
               ScriptedAnswer(200, R"([{"type":"dir","path":"loop"},{"type":"file","path":"loop/a"},
                                       {"type":"symlink","path":"loop/l"}])"));
  host_.script("/raw/acme/kit/main/loop/a", ScriptedAnswer(200, "A"));
  GitSource source = big_source();
  source.path = "loop";
  // The ref is "main" here, so the scripted targets carry it.
  auto got = test::ok(list_tarnel_tree_files(*client_, host_.rules(), std::nullopt, staging, nullptr, source, "main"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "a");
  // A single listing request proves the self-reference was not followed.
  EXPECT_EQ(host_.requests_with_prefix("/api/").size(), 1u);
}

TEST_F(DownloadTest, ListingPathsLoseTheirDotComponents) {
  // "dots/./a.md" and "dots/a.md" are one file: both come back under the one spelling the collision check compares.
  host_.script("/api/repos/acme/kit/contents/dots?ref=main",
               ScriptedAnswer(200, R"([{"type":"file","path":"dots/./a.md"},{"type":"dir","path":"dots//sub/."},
                                       {"type":"file","path":"dots/a.md"}])"));
  // "dots//sub/." was normalised to dots/sub before being listed, so this target is the one
  // requested.
  host_.script("/api/repos/acme/kit/contents/dots/sub?ref=main",
               ScriptedAnswer(200, R"([{"type":"file","path":"./dots/sub/b.md"}])"));
  host_.script("/raw/acme/kit/main/dots/a.md", ScriptedAnswer(200, "A"));
  host_.script("/raw/acme/kit/main/dots/sub/b.md", ScriptedAnswer(200, "B"));
  GitSource source = big_source();
  source.path = "dots";
  auto got = test::ok(list_tarnel_tree_files(*client_, host_.rules(), std::nullopt, staging, nullptr, source, "main"));
  std::vector<std::string> paths;
  for (const auto& f : got) paths.push_back(f.path);
  // "dots/./a.md" and "dots/a.md" both become a.md, and "./dots/sub/b.md" becomes sub/b.md. The
  // duplicate is kept and fetched twice.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.md", "a.md", "sub/b.md"}));
  EXPECT_EQ(host_.requests_with_prefix("/raw/acme/kit/main/dots/a.md").size(), 2u);

  // A path that is nothing but dots names no file.
  host_.script("/api/repos/acme/kit/contents/only?ref=main", ScriptedAnswer(200, R"([{"type":"file","path":"./."}])"));
  // The scripted listing for "only" names just "./.".
  source.path = "only";
  auto refused = list_tarnel_tree_files(*client_, host_.rules(), std::nullopt, staging, nullptr, source, "main");
  // "./." reduces to an empty path and is refused under the same rule as absolute or ".." paths.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid asset source `./.`: refusing a directory listing path that is empty, absolute or holds `..`");
}

}  // namespace
}  // namespace jov::core

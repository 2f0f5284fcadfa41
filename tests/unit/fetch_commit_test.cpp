/*
 * Tests turning a source URL and an optional revision into a commit id through the code host's
 * commits API, with each answer cached on disk for five minutes, and tests the rules for the cache
 * directory. The fixture points JOV_CACHE_DIR at a temporary directory, so entries land in
 * resolution/ under the SHA-256 hex of a key such as tarnel-ref:acme/tools:main. A ref that is
 * already a commit id is returned without a request, and so is the revision of a source that is
 * not on the code host. An answer from the host or from the cache is used only if it is 40 or 64
 * hex digits, and failures write nothing.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/sources/cache_dir.hpp"
#include "core/sources/code_host.hpp"
#include "core/base/fs.hpp"
#include "core/base/paths.hpp"
#include "core/resolve/materialize.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"
#include "support/fake_code_host.hpp"

namespace jov::core {
namespace {

namespace fs = std::filesystem;
using test::FakeCodeHost;
using test::ScriptedAnswer;

const std::string kSha = "0123456789abcdef0123456789abcdef01234567";
// The ref here is main and the path skills/x; only owner, repo and ref reach the request.
const std::string kTreeUrl = "https://tarnel.com/acme/tools/tree/main/skills/x";

class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("JOV_CACHE_DIR", cache_.path().string());
    client_ = *HttpClient::build("jov-cli/0.2.2", 30);
  }
  // The token defaults to none, so only tests that pass one expect an authorization header.
  Result<std::optional<std::string>> resolve(std::optional<std::string> url, std::optional<std::string> rev,
                                             std::optional<std::string> token = std::nullopt) {
    return resolve_commit_sha(*client_, host_.rules(), token, url, rev);
  }
  fs::path cache_file(const std::string& key) { return cache_.path() / "resolution" / sha256_hex(key); }
  // Sets both the access and modification times to now minus seconds_ago, so a negative value lies
  // in the future. An ASSERT failure here ends only this helper, not the calling test.
  static void age_file(const fs::path& p, long seconds_ago) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds_ago;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  test::TempDir cache_;
  test::EnvGuard env_;
  FakeCodeHost host_;
  std::optional<HttpClient> client_;
};

TEST_F(CommitTest, ResolvesThroughTheApiThenFromTheCache) {
  host_.add_commit("acme", "tools", "main", kSha);
  EXPECT_EQ(test::ok(resolve(kTreeUrl, std::nullopt, "tok")), std::optional<std::string>(kSha));

  auto reqs = host_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/repos/acme/tools/commits/main");
  // The request carries the jov-core user agent rather than the client's jov-cli string, and it
  // sends no accept header.
  EXPECT_EQ(reqs[0].header("user-agent"), "jov-core");
  EXPECT_EQ(reqs[0].header("accept"), std::nullopt);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");

  // The answer is stored under the SHA-256 of the key, exactly as received.
  EXPECT_EQ(test::ok(read_file(cache_file("tarnel-ref:acme/tools:main"))), kSha);

  // Within five minutes the cache answers, across clients too.
  auto other = *HttpClient::build("jov-cli/0.2.2", 30);
  EXPECT_EQ(test::ok(resolve_commit_sha(other, host_.rules(), std::nullopt, kTreeUrl, std::nullopt)),
            std::optional<std::string>(kSha));
  EXPECT_EQ(host_.request_count(), 1u);
}

TEST_F(CommitTest, ACommitIdOrANonCodeHostSourceMakesNoRequest) {
  // Upper-case hex counts as a commit id and keeps its case.
  std::string upper(40, 'A');
  EXPECT_EQ(test::ok(resolve("https://tarnel.com/acme/tools/tree/" + upper + "/skills/x", std::nullopt)),
            std::optional<std::string>(upper));
  EXPECT_EQ(test::ok(resolve(kTreeUrl, kSha)), std::optional<std::string>(kSha));
  // Without a URL the revision is returned as given, even when it is no commit id.
  EXPECT_EQ(test::ok(resolve(std::nullopt, "whatever ref")), std::optional<std::string>("whatever ref"));
  EXPECT_EQ(test::ok(resolve(std::nullopt, std::nullopt)), std::optional<std::string>());
  // A URL on another host is not resolved: the revision is passed through, or nothing is returned
  // when there is none.
  EXPECT_EQ(test::ok(resolve("https://example.com/x/y/tree/main/z", "v2")), std::optional<std::string>("v2"));
  EXPECT_EQ(test::ok(resolve("https://example.com/x/y/tree/main/z", std::nullopt)), std::optional<std::string>());
  EXPECT_EQ(host_.request_count(), 0u);
  // Nothing is cached, so the resolution directory is never created.
  EXPECT_FALSE(fs::exists(cache_.path() / "resolution"));
}

TEST_F(CommitTest, ARevReplacesTheUrlsRefAndIsEncodedInThePath) {
  host_.add_commit("acme", "tools", "feat #1?x", kSha);
  // The rev replaces main from the URL and is percent-encoded in the path: space becomes %20, #
  // becomes %23 and ? becomes %3F. The cache key keeps the raw text.
  EXPECT_EQ(test::ok(resolve(kTreeUrl, "feat #1?x")), std::optional<std::string>(kSha));
  ASSERT_EQ(host_.request_count(), 1u);
  EXPECT_EQ(host_.requests()[0].target, "/api/repos/acme/tools/commits/feat%20%231%3Fx");
  EXPECT_TRUE(fs::exists(cache_file("tarnel-ref:acme/tools:feat #1?x")));

  host_.add_commit("acme", "tools", "release/v2", kSha);
  EXPECT_EQ(test::ok(resolve("https://tarnel.com/acme/tools/tree/release/v2/skills/x", std::nullopt)),
            std::optional<std::string>(kSha));
  // A ref taken from the URL keeps its slash unencoded in the path.
  EXPECT_EQ(host_.requests()[1].target, "/api/repos/acme/tools/commits/release/v2");
}

TEST_F(CommitTest, CacheAgeDecidesFreshness) {
  host_.add_commit("acme", "tools", "main", kSha);
  fs::path file = cache_file("tarnel-ref:acme/tools:main");
  const std::string cached(40, 'b');
  ASSERT_TRUE(write_file_atomic(file, cached + "\n"));

  // At 299 seconds the entry is fresh and is returned with its trailing newline trimmed. At 301
  // seconds it is stale, so the host is asked and the file is rewritten with the answer as
  // received.
  age_file(file, 299);
  EXPECT_EQ(test::ok(resolve(kTreeUrl, std::nullopt)), std::optional<std::string>(cached));  // trimmed
  EXPECT_EQ(host_.request_count(), 0u);

  age_file(file, 301);
  EXPECT_EQ(test::ok(resolve(kTreeUrl, std::nullopt)), std::optional<std::string>(kSha));
  EXPECT_EQ(host_.request_count(), 1u);
  EXPECT_EQ(test::ok(read_file(file)), kSha);

  // A time in the future says nothing of the entry's age: it is asked again.
  ASSERT_TRUE(write_file_atomic(file, cached));
  age_file(file, -3600);
  EXPECT_EQ(test::ok(resolve(kTreeUrl, std::nullopt)), std::optional<std::string>(kSha));
  EXPECT_EQ(host_.request_count(), 2u);
}

TEST_F(CommitTest, StatusesAndBadBodies) {
  const std::string target = "/api/repos/acme/tools/commits/main";
  struct Case {
    ScriptedAnswer answer;
    std::string message;
  };
  const std::string api_url = host_.base() + target;
  // 401 and 403 both mean authentication is needed, whatever the body. 404 names the repository
  // and ref. A server error, a sha that is not a string, an empty body and a broken body all come
  // out as network errors.
  const std::vector<Case> cases = {
      {{401, ""}, "Tarnel authentication required for " + api_url},
      {{403, "{}"}, "Tarnel authentication required for " + api_url},
      {{404, "{}"},
       "invalid asset source `https://tarnel.com/acme/tools @ main`: Tarnel ref could not be resolved to a commit"},
      {{500, "oops"}, "network error: HTTP status server error (500 Internal Server Error) for url (" + api_url + ")"},
      {{200, R"({"sha": 42})"}, ""},
      {{200, "", test::BodyMode::Empty}, ""},
      {{200, R"({"sha": "abc"})", test::BodyMode::Broken}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    host_.script(target, c.answer);
    auto r = resolve(kTreeUrl, std::nullopt);
    ASSERT_FALSE(r.has_value());
    // An empty expected message means only the error kind is checked.
    if (c.message.empty()) EXPECT_TRUE(r.error().is<err::Network>()) << r.error().message();
    else EXPECT_EQ(r.error().message(), c.message);
  }
  // No failed resolution leaves a cache entry.
  EXPECT_FALSE(fs::exists(cache_file("tarnel-ref:acme/tools:main")));
}

// The answer lands in jov.lock and in the paths of the next requests (token included): only a commit id of 40 or
// 64 hexadecimal digits is taken, anything else fails naming the request and is not cached.
TEST_F(CommitTest, OnlyACommitIdIsTakenFromTheAnswer) {
  const std::string target = "/api/repos/acme/tools/commits/main";
  // Lengths of 39, 41 and 63 digits are refused, as are a non-hex g, a space after 64 digits and
  // the empty text.
  const std::vector<std::string> refused = {"../../../api/user/keys?x=", "\x1b]0;PWN\x07", std::string(39, 'a'),
                                            std::string(41, 'a'), std::string(39, 'a') + "g", std::string(63, 'a'),
                                            std::string(64, 'a') + " ", ""};
  for (const auto& sha : refused) {
    SCOPED_TRACE(sha);
    host_.script(target, ScriptedAnswer(200, nlohmann::json{{"sha", sha}}.dump()));
    auto r = resolve(kTreeUrl, std::nullopt, "tok");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("invalid asset source `{}`: the code host answered `{}`, which is "
                                               "not a commit id",
                                               host_.base() + target, sha));
    EXPECT_FALSE(fs::exists(cache_file("tarnel-ref:acme/tools:main")));
  }
  // Both lengths are taken, upper case included; the cache is cleared first so that each answer is
  // really fetched.
  for (const auto& sha : {kSha, std::string(64, 'E')}) {
    SCOPED_TRACE(sha);
    fs::remove_all(cache_.path() / "resolution");
    host_.script(target, ScriptedAnswer(200, nlohmann::json{{"sha", sha}}.dump()));
    EXPECT_EQ(test::ok(resolve(kTreeUrl, std::nullopt)), std::optional<std::string>(sha));
    EXPECT_EQ(test::ok(read_file(cache_file("tarnel-ref:acme/tools:main"))), sha);
  }
}

// A cache entry is an earlier answer: one that is no commit id (written before answers were checked, or by
// someone else) is not used; the code host is asked again and its answer replaces it.
TEST_F(CommitTest, ACachedTextThatIsNoCommitIdIsAskedAgain) {
  host_.add_commit("acme", "tools", "main", kSha);
  fs::path file = cache_file("tarnel-ref:acme/tools:main");
  ASSERT_TRUE(write_file_atomic(file, "../../../api/user/keys?x="));
  EXPECT_EQ(test::ok(resolve(kTreeUrl, std::nullopt)), std::optional<std::string>(kSha));
  EXPECT_EQ(host_.request_count(), 1u);
  EXPECT_EQ(test::ok(read_file(file)), kSha);
}

// A directory where the entry should be is no entry: the code host is asked, and the answer takes its place.
TEST_F(CommitTest, ADirectoryAtTheEntryIsReplaced) {
  host_.add_commit("acme", "tools", "main", kSha);
  fs::path file = cache_file("tarnel-ref:acme/tools:main");
  // The directory holds a link to a file outside it; replacing the directory must remove the link
  // without touching that file.
  fs::create_directories(file / "inner");
  const fs::path outside = cache_.path() / "outside.txt";
  test::spill(outside, "kept");
  fs::create_symlink(outside, file / "inner/link");
  EXPECT_EQ(test::ok(resolve(kTreeUrl, std::nullopt)), std::optional<std::string>(kSha));
  EXPECT_EQ(host_.request_count(), 1u);
  EXPECT_EQ(test::ok(read_file(file)), kSha);
  EXPECT_EQ(test::slurp(outside), "kept");
}

TEST(CacheDir, FollowsTheEnvironment) {
  test::EnvGuard env;
  env.set("JOV_CACHE_DIR", "rel/cache");
  // JOV_CACHE_DIR is taken as given, whether relative or starting with an unexpanded tilde.
  EXPECT_EQ(cache_dir(), fs::path("rel/cache"));
  EXPECT_EQ(resolution_cache_path("k"), fs::path("rel/cache/resolution") / sha256_hex("k"));
  env.set("JOV_CACHE_DIR", "~/x");
  EXPECT_EQ(cache_dir(), fs::path("~/x"));
  // Without JOV_CACHE_DIR, an absolute XDG_CACHE_HOME gives XDG_CACHE_HOME/jov, and a relative one
  // is ignored in favour of HOME/.cache/jov.
  env.unset("JOV_CACHE_DIR").set("XDG_CACHE_HOME", "/xdg").set("HOME", "/home/u");
  EXPECT_EQ(cache_dir(), fs::path("/xdg/jov"));
  env.set("XDG_CACHE_HOME", "relative");
  EXPECT_EQ(cache_dir(), fs::path("/home/u/.cache/jov"));
}

TEST(CacheDir, PrivateFallbackDirectories) {
  test::TempDir tmp;
  fs::path fresh = tmp.path() / "fresh";
  test::ok(ensure_private_dir(fresh));
  struct stat st {};
  // lstat checks the directory itself, and only the permission bits are compared with 0700.
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  test::ok(ensure_private_dir(fresh));  // an existing private directory is used again

  fs::create_directory_symlink(fresh, tmp.path() / "link");
  std::ofstream(tmp.path() / "file") << "x";
  fs::create_directory(tmp.path() / "theirs");
  // chown succeeds only with enough privilege; without it the case of another owner is left out.
  bool can_chown = ::chown((tmp.path() / "theirs").c_str(), 65534, 65534) == 0;
  struct Case {
    std::string name;
    std::string reason;
  };
  // A link to a private directory is refused as not a plain directory, like a regular file is.
  std::vector<Case> cases = {{"link", "it is not a plain directory"}, {"file", "it is not a plain directory"}};
  if (can_chown) cases.push_back({"theirs", "it belongs to another user"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ensure_private_dir(tmp.path() / c.name);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.reason), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace jov::core

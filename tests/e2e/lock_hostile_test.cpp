// `jov lock` against servers that try to get the token elsewhere, feed it texts that are no commit id, or never
// stop answering: each run fails with a clear error, sends the token nowhere it should not go and writes no
// jov.lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/fake_code_host.hpp"
#include "support/process.hpp"

using jov::test::BodyMode;
using jov::test::FakeCodeHost;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::ScriptedAnswer;
namespace fs = std::filesystem;

namespace {

const std::string kSha = "1111111111222222222233333333334444444444";

class HostileE2E : public ::testing::Test {
 protected:
  JovSandbox sandbox;
  FakeCodeHost host;

  void SetUp() override {
    sandbox.set_env("JOV_TOKEN", "secret-token");
    host.add_commit("acme", "assets", "main", kSha);
    host.add_tree("acme", "assets", kSha, {{"skills/review/SKILL.md", "# review"}});
    host.set_license("acme", "assets", kSha, R"({"license": {"spdx_id": "MIT"}})");
  }

  // Every request the listener got, and none carrying the token.
  void expect_no_token_sent() const {
    for (const auto& r : host.requests()) {
      auto auth = r.header("authorization").value_or("");
      EXPECT_EQ(auth.find("secret-token"), std::string::npos) << r.target;
    }
  }
  bool has_lockfile() const { return fs::exists(sandbox.project() / "jov.lock"); }
};

// A backslash before '@' makes libcurl read what precedes it as a user name: the request goes to the host after
// the '@'. Such rule URLs are refused before any request, from the project's jov.toml or the user's file.
TEST_F(HostileE2E, RuleUrlsThatHideTheirHostBehindAUserNameAreRefused) {
  struct Case {
    std::string what;
    std::string manifest_rules;
    std::string user_rules;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {"project rule", fmt::format("[sources.mirror]\nreplace = \"https://api.tarnel.com\"\n"
                                   "url = \"https://api.tarnel.com\\\\@127.0.0.1:{}/api\"\n",
                                   host.port()),
       host.user_config_toml(), "mirror"},
      {"user rule", "",
       fmt::format("[sources.raw]\nreplace = \"https://raw.tarnelusercontent.com\"\n"
                   "url = \"http://localhost:{}\\\\@127.0.0.1:{}/raw\"\n\n",
                   host.port(), host.port()) +
           host.user_config_toml(),
       "raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox.write_file("../config/jov/config.toml", c.user_rules);
    sandbox.write_file("jov.toml", c.manifest_rules + R"(
[skills]
review = "https://tarnel.com/acme/assets/tree/main/skills/review"
)");
    host.clear_records();
    ProcessResult r = sandbox.run({"lock"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(fmt::format("invalid config `sources.{}.url`: a source rule URL must not carry a user name "
                                     "or password",
                                     c.rule)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("secret-token"), std::string::npos);
    EXPECT_EQ(host.request_count(), 0u);
    expect_no_token_sent();
    EXPECT_FALSE(has_lockfile());
  }
}

TEST_F(HostileE2E, ACommitAnswerThatIsNoCommitIdGoesNowhere) {
  sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
  sandbox.write_file("jov.toml", R"(
[skills]
review = "https://tarnel.com/acme/assets/tree/dev/skills/review"
)");
  const std::string commits = "/api/repos/acme/assets/commits/dev";
  host.script(commits, ScriptedAnswer(200, R"({"sha":"../../../api/user/keys?x="})"));
  ProcessResult r = sandbox.run({"lock"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(fmt::format("invalid asset source `{}{}`: the code host answered `../../../api/user/keys?x=`, "
                                   "which is not a commit id",
                                   host.base(), commits)),
            std::string::npos)
      << r.err;
  ASSERT_EQ(host.request_count(), 1u);
  EXPECT_EQ(host.requests()[0].target, commits);
  EXPECT_FALSE(has_lockfile());

  // Nothing was cached: once the code host answers properly, the next run asks it again.
  host.script(commits, ScriptedAnswer(200, fmt::format(R"({{"sha":"{}"}})", kSha)));
  host.add_tree("acme", "assets", kSha, {{"skills/review/SKILL.md", "# review"}});
  host.clear_records();
  ProcessResult again = sandbox.run({"lock"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(host.requests_with_prefix(commits).size(), 1u);
  EXPECT_NE(sandbox.read_file("jov.lock").find(kSha), std::string::npos);
}

TEST_F(HostileE2E, ServersThatNeverStopEndInAClearError) {
  sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
  struct Case {
    std::string what;
    std::string source;
    std::string target;
    ScriptedAnswer answer;
    bool prefix;
    std::string error;
  };
  ScriptedAnswer huge(200, "", BodyMode::Endless);
  huge.announced_length = uint64_t{10'000'000'000'000};
  huge.chunk_delay = std::chrono::milliseconds(50);
  std::string deep = "skills/review";
  for (int i = 0; i < 65; ++i) deep += "/d";
  const std::vector<Case> cases = {
      {"a body announcing 10^13 bytes", "https://tarnel.com/acme/assets/blob/main/skills/review/SKILL.md",
       fmt::format("/raw/acme/assets/{}/skills/review/SKILL.md", kSha), huge, false,
       fmt::format("invalid asset source `{}/raw/acme/assets/{}/skills/review/SKILL.md`: the response announces "
                   "10000000000000 bytes, more than the 512 MiB a download may have",
                   host.base(), kSha)},
      {"a listing that always goes deeper", "https://tarnel.com/acme/assets/tree/main/skills/review",
       "/api/repos/acme/assets/contents/", ScriptedAnswer(200, "", BodyMode::DeeperListing), true,
       fmt::format("invalid asset source `{}`: the directory tree is deeper than 64 levels", deep)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox.write_file("jov.toml", fmt::format("[skills]\nreview = \"{}\"\n", c.source));
    host.script(c.target, c.answer, c.prefix);
    ProcessResult r = sandbox.run({"lock"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_FALSE(has_lockfile());
  }
  EXPECT_LT(host.endless_bytes_sent(), uint64_t{64} << 20);
}

}  // namespace

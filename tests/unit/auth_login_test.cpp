/*
 * Tests how the token is found, how the browser is opened and what the help says. token_from_env
 * takes JOV_TOKEN before TARNEL_TOKEN and skips a value that is empty, only whitespace or not
 * UTF-8. open_in_browser runs the xdg-open found on PATH. A fixture puts a shell script of that
 * name in a temporary directory at the front of PATH, so each test controls how the opener ends
 * and can read back the arguments it got. A failure comes back as an Io error whose cause tells
 * how the opener ended.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/sources/auth.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
namespace {

// The "both blank" case pairs a space with U+3000, so a value counts as blank by more than ASCII
// whitespace; a blank value is skipped, never trimmed and returned.
TEST(TokenFromEnv, TakesTheFirstVariableThatIsNotBlank) {
  struct Case {
    const char* name;
    std::optional<std::string> jov;
    std::optional<std::string> tarnel;
    std::optional<EnvToken> expected;
  };
  const Case cases[] = {
      {"neither set", std::nullopt, std::nullopt, std::nullopt},
      {"both set: JOV_TOKEN wins", "j", "t", EnvToken{"j", "JOV_TOKEN"}},
      {"blank JOV_TOKEN is skipped", " \t ", "t", EnvToken{"t", "TARNEL_TOKEN"}},
      {"empty JOV_TOKEN is skipped", "", "t", EnvToken{"t", "TARNEL_TOKEN"}},
      {"not UTF-8 is skipped", "\xff", "t", EnvToken{"t", "TARNEL_TOKEN"}},
      {"value kept untrimmed", "  tok  ", std::nullopt, EnvToken{"  tok  ", "JOV_TOKEN"}},
      {"both blank", " ", "\u3000", std::nullopt},
  };
  for (const Case& c : cases) {
    test::EnvGuard env;
    // Both variables are cleared first, so each case sees only the values it lists and nothing
    // from the shell that runs the tests.
    env.unset("JOV_TOKEN").unset("TARNEL_TOKEN");
    if (c.jov) env.set("JOV_TOKEN", *c.jov);
    if (c.tarnel) env.set("TARNEL_TOKEN", *c.tarnel);
    EXPECT_EQ(token_from_env(), c.expected) << c.name;
  }
}

// A fake desktop opener first on PATH: it records its arguments and ends as the case says.
class OpenInBrowser : public ::testing::Test {
 protected:
  // The fixture's bin directory comes first, so its xdg-open is found before any system one;
  // /usr/bin and /bin stay on PATH for the tools a script may call.
  void SetUp() override { env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"); }
  void opener(const std::string& body) {
    // The script writes each argument on its own line into the args file and then runs the body,
    // so an opener given one argument leaves exactly one line.
    auto path = test::spill(dir_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" +
                                                          (dir_ / "args").string() + "\"\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  std::string recorded_args() const { return test::slurp(dir_ / "args"); }

  test::TempDir dir_;
  // Members are destroyed in reverse order, so env_ is torn down before the directory its PATH
  // names.
  test::EnvGuard env_;
};

TEST_F(OpenInBrowser, PassesTheAddressAsItsOneArgument) {
  opener("exit 0");
  // The address holds a space, a semicolon and $(x); one recorded line proves it reached the
  // opener as a single argument, with no shell splitting or substitution.
  test::ok(open_in_browser("https://example.test/a b;$(x)"));
  EXPECT_EQ(recorded_args(), "https://example.test/a b;$(x)\n");
}

TEST_F(OpenInBrowser, ReportsHowTheOpenerEnded) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {"exit 3", "browser command exited with status exit status: 3"},
      {"kill -9 $$", "browser command exited with status signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    // Each case writes the opener again; "kill -9 $$" makes the script's shell kill itself, so the
    // cause reports signal 9 rather than an exit status.
    opener(c.body);
    auto r = open_in_browser(token_page_url());
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_TRUE(r.error().is<err::Io>());
    EXPECT_EQ(r.error().cause(), c.message);
  }
}

TEST_F(OpenInBrowser, AMissingOpenerIsAStartError) {
  // No opener script is written here, so starting xdg-open fails and the cause carries the
  // system's error text.
  auto r = open_in_browser(token_page_url());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().cause(), "failed to start xdg-open: No such file or directory");
}

TEST(TokenHelp, NamesThePageAndTheCommandAsUsersRunIt) {
  EXPECT_EQ(token_page_url(), "https://tarnel.com/settings/personal-access-tokens/new");
  // The help names both variables in the order token_from_env tries them.
  EXPECT_EQ(token_help_text(),
            "No Tarnel token found in JOV_TOKEN or TARNEL_TOKEN.\n"
            "Public Tarnel installs usually work without a token, but private repositories and better API limits "
            "need one.\n"
            "Create one here:\n"
            "  https://tarnel.com/settings/personal-access-tokens/new\n"
            "Use `jov auth login --open` to open that page automatically.\n"
            "For private repositories, grant read access to the repos you need.\n"
            "You can paste the token below, or re-run with either of these:\n"
            "  JOV_TOKEN=tarnel_pat_YOUR_TOKEN jov auth login\n"
            "  TARNEL_TOKEN=tarnel_pat_YOUR_TOKEN jov auth login\n");
}

}  // namespace
}  // namespace jov::core

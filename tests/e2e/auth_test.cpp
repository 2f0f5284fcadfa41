// `jov auth` against a real system keyring: a private session bus with a headless Secret Service on it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <termios.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/fake_code_host.hpp"
#include "support/keyring_session.hpp"
#include "support/process.hpp"

namespace jov::test {
namespace {

// Status output when a token is found, whether from a variable or the keyring; it is compared
// whole, trailing newline included.
constexpr std::string_view kAuthenticated = "✓ Authenticated (token available).\n";
constexpr std::string_view kNoToken =
    "✗ No token found (public Tarnel may still work, but private repos and higher API limits require a token).\n";
// The first line of login's help when neither variable holds a token. Tests match it as a prefix
// of stderr or, without its newline, inside terminal output.
constexpr std::string_view kHelpFirstLine = "No Tarnel token found in JOV_TOKEN or TARNEL_TOKEN.\n";

// Whether any file below `dir` holds `needle` in its bytes.
bool any_file_holds(const fs::path& dir, const std::string& needle) {
  // The error_code overloads keep a missing or unreadable directory from throwing: the scan stops
  // at the first error and reports false.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Links are skipped, so only regular files that actually sit under dir are read whole and
    // searched.
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && slurp(it->path()).find(needle) != std::string::npos)
      return true;
  }
  return false;
}

// Reads the terminal's local flags through the PTY master. A failed tcgetattr is recorded as a
// failure and leaves t zeroed, so false is returned.
bool echo_is_on(int terminal) {
  struct termios t {};
  if (::tcgetattr(terminal, &t) != 0) ADD_FAILURE() << "tcgetattr failed";
  return (t.c_lflag & ECHO) != 0;
}

// Each test gets its own keyring session and a sandbox whose session bus address points at it, so
// jov's keyring calls reach only that private service.
class AuthKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // failure() is "" once the keyring started. The ASSERT stops the test before any jov run
    // otherwise.
    ASSERT_EQ(keyring.failure(), "") << "the test keyring could not be started";
    box.set_env("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address());
  }

  // A later process with no token in its environment.
  ProcessResult status() {
    // Both variables are removed first, so status can only answer from the keyring. They also stay
    // unset for the runs that follow.
    box.unset_env("JOV_TOKEN");
    box.unset_env("TARNEL_TOKEN");
    return box.run({"auth", "status"});
  }

  // Running under a pseudo-terminal gives jov an interactive stdin, with the sandbox's current
  // environment and project directory.
  PtyChild on_terminal(const std::vector<std::string>& args) const {
    return PtyChild(jov_binary(), args, box.environment(), box.project());
  }

  KeyringSession keyring;
  JovSandbox box;
};

TEST_F(AuthKeyring, LoginFromTheEnvironmentPersistsUntilLogout) {
  struct Case {
    const char* jov;
    const char* tarnel;
    std::string variable;
    std::string stored;
  };
  // In the first case JOV_TOKEN wins and is trimmed of spaces and the tab to "tok-from-jov". In
  // the second, the blank JOV_TOKEN is passed over and TARNEL_TOKEN is trimmed and stored.
  const std::vector<Case> cases = {
      {"  tok-from-jov \t", "tok-from-tarnel", "JOV_TOKEN", "tok-from-jov"},
      {"   ", " tok-from-tarnel ", "TARNEL_TOKEN", "tok-from-tarnel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    // The second case starts from an empty keyring only because the first case logged out.
    EXPECT_EQ(status().out, kNoToken);
    box.set_env("JOV_TOKEN", c.jov);
    box.set_env("TARNEL_TOKEN", c.tarnel);
    // --open changes nothing when the environment holds the token.
    auto login = box.run({"auth", "login", "--open"});
    ASSERT_EQ(login.status, 0) << login.err;
    EXPECT_EQ(login.out, "✓ Token from " + c.variable + " stored in the system keyring.\n");
    EXPECT_EQ(login.err, "");

    auto later = status();
    EXPECT_EQ(later.status, 0);
    EXPECT_EQ(later.out, kAuthenticated);
    // Holds only when both finds return npos: npos plus npos wraps to the same value as 2*npos,
    // and any real position would change the sum. The token is thus printed on neither stream.
    EXPECT_EQ(later.out.find(c.stored) + later.err.find(c.stored), 2 * std::string::npos);
    // The token is in the keyring only: no file of jov's or of the keyring holds it in clear.
    EXPECT_FALSE(any_file_holds(box.root(), c.stored));
    EXPECT_FALSE(any_file_holds(keyring.keyring_home(), c.stored));

    // The stored token, trimmed, is what later requests to the code host carry.
    FakeCodeHost host;
    // One commit and one tree give `lock` something to resolve on the fake host.
    host.add_commit("acme", "kit", "main", "1111111111222222222233333333334444444444");
    host.add_tree("acme", "kit", "1111111111222222222233333333334444444444", {{"skills/s/SKILL.md", "# s"}});
    box.write_file(box.config_home() / "jov" / "config.toml", host.user_config_toml());
    box.write_file("jov.toml", "[skills]\ns = \"https://tarnel.com/acme/kit/tree/main/skills/s\"\n");
    auto lock = box.run({"lock"});
    ASSERT_EQ(lock.status, 0) << lock.err;
    ASSERT_FALSE(host.requests().empty());
    // status() above removed both variables, so this token can only come from the keyring. Every
    // request must carry it, not just the first.
    for (const auto& request : host.requests()) EXPECT_EQ(request.header("authorization"), "Bearer " + c.stored);

    auto logout = box.run({"auth", "logout"});
    ASSERT_EQ(logout.status, 0) << logout.err;
    EXPECT_EQ(logout.out, "✓ Token removed.\n");
    // After logout, status without variables finds nothing again.
    EXPECT_EQ(status().out, kNoToken);
    // Nothing left to remove is no failure.
    EXPECT_EQ(box.run({"auth", "logout"}).out, "✓ Token removed.\n");
  }
}

// Status counts a set but blank variable as a token, although login passes over a blank JOV_TOKEN.
TEST_F(AuthKeyring, StatusCountsABlankVariableAsAToken) {
  box.set_env("JOV_TOKEN", "   ");
  auto r = box.run({"auth", "status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kAuthenticated);
}

TEST_F(AuthKeyring, LoginAtTheHiddenPrompt) {
  PtyChild child = on_terminal({"auth", "login"});
  ASSERT_TRUE(child.read_until("Tarnel token: ")) << child.output();
  // Echo must already be off while the prompt waits for input.
  EXPECT_FALSE(echo_is_on(child.master()));
  child.write("  typed-secret-token  \n");
  auto r = child.finish();
  EXPECT_EQ(r.status, 0) << r.out;
  // The help line is searched without its newline, so only its text must appear in the terminal
  // output.
  EXPECT_NE(r.out.find(kHelpFirstLine.substr(0, kHelpFirstLine.size() - 1)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ Token stored in the system keyring."), std::string::npos) << r.out;
  // The typed answer must appear nowhere in what the terminal shows.
  EXPECT_EQ(r.out.find("typed-secret-token"), std::string::npos) << "the answer was echoed: " << r.out;
  // After jov exits, echo is back on: the terminal was restored.
  EXPECT_TRUE(echo_is_on(child.master()));
  EXPECT_EQ(status().out, kAuthenticated);
  EXPECT_FALSE(any_file_holds(box.root(), "typed-secret-token"));
}

TEST_F(AuthKeyring, ThePromptPutsTheTerminalBackOnEveryWayOut) {
  struct Case {
    const char* name;
    const char* typed;
    int status;
    bool signaled;
  };
  // "\x04" is Ctrl-D, end of input, and "\x03" is Ctrl-C, which the terminal turns into SIGINT.
  // That case expects status 128+SIGINT, 130 on Linux, with signaled set.
  const Case cases[] = {
      {"blank answer", "   \n", 1, false},
      {"end of input", "\x04", 1, false},
      {"interrupted", "\x03", 128 + SIGINT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyChild child = on_terminal({"auth", "login"});
    ASSERT_TRUE(child.read_until("Tarnel token: ")) << child.output();
    ASSERT_FALSE(echo_is_on(child.master()));
    child.write(c.typed);
    auto r = child.finish();
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.signaled, c.signaled);
    // A run ended by the signal prints no error, so the message is only checked for the two normal
    // exits.
    if (!c.signaled) {
      EXPECT_NE(r.out.find("Error: invalid config `token`: no token provided"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(echo_is_on(child.master()));
  }
  // None of the three ways out stored a token.
  EXPECT_EQ(status().out, kNoToken);
}

TEST_F(AuthKeyring, OpenRunsTheOpenerAndGoesOnWhenItFails) {
  fs::path bin = box.root() / "fake-bin";
  fs::path log = box.root() / "opened";
  // The fake opener appends each argument on its own line to the log and exits 3, so jov sees the
  // browser command fail.
  spill(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\nexit 3\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  // The fake comes first on PATH; /usr/bin and /bin keep the shell and common tools reachable.
  box.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  for (const char* flag : {"--open", "--web"}) {
    SCOPED_TRACE(flag);
    fs::remove(log);
    auto r = box.run({"auth", "login", flag});
    // Without a terminal jov still cannot prompt after the opener fails, so it exits 1 with the
    // non-interactive error, all on stderr.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(log), "https://tarnel.com/settings/personal-access-tokens/new\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("! Could not open browser automatically: browser command exited with status "
                                  "exit status: 3\n" + std::string(kHelpFirstLine)))
        << r.err;
    EXPECT_TRUE(r.err.ends_with(
        "Error: invalid config `token`: no token found in JOV_TOKEN or TARNEL_TOKEN, and stdin is not "
        "interactive. Public Tarnel sources often work anonymously, but private repositories and better API limits "
        "require a token. Visit https://tarnel.com/settings/personal-access-tokens/new and re-run with "
        "`JOV_TOKEN=... jov auth login` or `TARNEL_TOKEN=... jov auth login`, or use `jov auth login --open` from "
        "an interactive terminal\n"))
        << r.err;
  }
  // Without --open no browser is started.
  fs::remove(log);
  // A plain login fails the same way, but the log must not appear: no opener ran.
  auto plain = box.run({"auth", "login"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(plain.err.starts_with(kHelpFirstLine)) << plain.err;
}

// With no session bus at all, storing and removing fail and point to JOV_TOKEN; asking only finds no token.
TEST(AuthWithoutKeyring, FailsWithKeyringAndPointsToTheVariable) {
  JovSandbox box;
  // The bus address names a socket path that does not exist, so every keyring call fails to
  // connect.
  box.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (box.root() / "no-bus").string());
  // The variable gives login a token, so the failure comes from storing it. The token must appear
  // neither in the error nor in any file.
  box.set_env("TARNEL_TOKEN", "never-stored-token");
  auto login = box.run({"auth", "login"});
  EXPECT_EQ(login.status, 1);
  EXPECT_EQ(login.out, "");
  EXPECT_TRUE(login.err.starts_with("Error: keyring error: ")) << login.err;
  EXPECT_NE(login.err.find("set the JOV_TOKEN environment variable instead"), std::string::npos) << login.err;
  EXPECT_EQ(login.err.find("never-stored-token"), std::string::npos) << login.err;
  EXPECT_FALSE(any_file_holds(box.root(), "never-stored-token"));

  box.unset_env("TARNEL_TOKEN");
  auto logout = box.run({"auth", "logout"});
  EXPECT_EQ(logout.status, 1);
  EXPECT_TRUE(logout.err.starts_with("Error: keyring error: ")) << logout.err;
  EXPECT_NE(logout.err.find("JOV_TOKEN"), std::string::npos) << logout.err;

  // Status does not fail without a keyring: it reports no token and exits 0.
  auto status = box.run({"auth", "status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, kNoToken);

  // With no bus address at all, logout still ends in a keyring error rather than reporting
  // success.
  box.unset_env("DBUS_SESSION_BUS_ADDRESS");
  auto unset = box.run({"auth", "logout"});
  EXPECT_EQ(unset.status, 1);
  EXPECT_TRUE(unset.err.starts_with("Error: keyring error: ")) << unset.err;
}

}  // namespace
}  // namespace jov::test

// jov auth login|logout|status: stores, removes and reports the code host's access token. The token itself is
// never printed, logged or written to a file.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "core/process/terminal.hpp"
#include "core/base/text.hpp"
#include "core/sources/auth.hpp"

namespace jov::cli {

namespace {

constexpr ArgId kOpen{"open"};

// --open can also be given under the hidden alias "web".
constexpr ArgSpec kLoginArgs[] = {
    ArgSpec{.id = kOpen,
            .form = ArgForm::Flag,
            .long_name = "open",
            .help = "Open the Tarnel token creation page in your browser first",
            .hidden_alias = "web"},
};

constexpr CommandSpec kLogin{.name = "login", .about = "Store a token in the system keyring", .args = kLoginArgs};
constexpr CommandSpec kLogout{.name = "logout", .about = "Remove the stored token"};
constexpr CommandSpec kStatus{.name = "status", .about = "Show whether a token is available"};
// The order of this array is the order of the subcommands in the spec.
constexpr const CommandSpec* kSubcommands[] = {&kLogin, &kLogout, &kStatus};

constexpr CommandSpec kSpec{
    .name = "auth", .about = "Manage authentication tokens", .display_rank = 33, .subcommands = kSubcommands};

AuthArgs read_back(const Matches& m) {
  // Index 1 of the matched path is the subcommand word under "auth". Any word other than login or
  // logout is read back as status.
  const std::string& sub = m.path.at(1);
  if (sub == "login") return AuthArgs{LoginArgs{.open = m.flag(kOpen)}};
  if (sub == "logout") return AuthArgs{AuthLogout{}};
  return AuthArgs{AuthStatus{}};
}

// Every login failure is reported as an invalid "token" configuration.
core::CoreError token_error(std::string reason) { return core::err::InvalidConfig{"token", std::move(reason)}; }

core::Result<void> login(const LoginArgs& args) {
  // A token found in the environment is trimmed and stored without any prompt or browser; the
  // message names only the variable it came from, never the token.
  if (auto found = core::token_from_env()) {
    JOV_TRY_VOID(core::store_token(core::trim_unicode_ws(found->value)));
    fmt::print("✓ Token from {} stored in the system keyring.\n", found->variable);
    std::fflush(stdout);
    return {};
  }
  const std::string page = core::token_page_url();
  if (args.open) {
    // A browser that fails to open is only a warning; the login goes on to the help text and the
    // prompt.
    if (auto opened = core::open_in_browser(page); !opened) {
      fmt::print(stderr, "! Could not open browser automatically: {}\n",
                 opened.error().cause().value_or(opened.error().message()));
    }
  }
  core::print_token_help();
  std::fflush(stdout);
  // The command fails before prompting when stdin is not a terminal, so a script never blocks
  // waiting for input.
  if (!core::stdin_is_terminal())
    return core::fail(token_error(fmt::format(
        "no token found in JOV_TOKEN or TARNEL_TOKEN, and stdin is not interactive. Public Tarnel sources often "
        "work anonymously, but private repositories and better API limits require a token. Visit {} and re-run "
        "with `JOV_TOKEN=... jov auth login` or `TARNEL_TOKEN=... jov auth login`, or use `jov auth login --open` "
        "from an interactive terminal",
        page)));
  // The token is read without echo and then trimmed; a token that is empty after trimming is
  // refused before anything is stored.
  auto answer = core::prompt_hidden("Tarnel token: ");
  if (!answer)
    return core::fail(token_error(fmt::format("failed to read token securely: {}",
                                              answer.error().cause().value_or(answer.error().message()))));
  std::string_view token = core::trim_unicode_ws(*answer);
  if (token.empty()) return core::fail(token_error("no token provided"));
  JOV_TRY_VOID(core::store_token(token));
  fmt::print("✓ Token stored in the system keyring.\n");
  std::fflush(stdout);
  return {};
}

core::Result<void> run(const AuthArgs& args) {
  // Login is the only subcommand that returns its own result; logout and status fall through to
  // the shared flush.
  if (const auto* login_args = std::get_if<LoginArgs>(&args.command)) return login(*login_args);
  if (std::holds_alternative<AuthLogout>(args.command)) {
    JOV_TRY_VOID(core::delete_token());
    fmt::print("✓ Token removed.\n");
  } else if (core::has_no_token()) {
    fmt::print("✗ No token found (public Tarnel may still work, but private repos and higher API limits require a "
               "token).\n");
  } else {
    fmt::print("✓ Authenticated (token available).\n");
  }
  std::fflush(stdout);
  return {};
}

}  // namespace

// The extern declaration gives this namespace-scope const object external linkage, so it can be
// referred to from outside this file; without it a const object would have internal linkage.
extern const CommandDef kAuthCommand;
constinit const CommandDef kAuthCommand = command_def<AuthArgs, read_back, run>(kSpec);

}  // namespace jov::cli

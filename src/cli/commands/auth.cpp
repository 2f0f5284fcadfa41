// jov auth
#include "cli/command.hpp"

namespace jov::cli {

namespace {

constexpr ArgId kOpen{"open"};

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
constexpr const CommandSpec* kSubcommands[] = {&kLogin, &kLogout, &kStatus};

constexpr CommandSpec kSpec{
    .name = "auth", .about = "Manage authentication tokens", .display_rank = 33, .subcommands = kSubcommands};

AuthArgs read_back(const Matches& m) {
  const std::string& sub = m.path.at(1);
  if (sub == "login") return AuthArgs{LoginArgs{.open = m.flag(kOpen)}};
  if (sub == "logout") return AuthArgs{AuthLogout{}};
  return AuthArgs{AuthStatus{}};
}

core::Result<void> run(const AuthArgs& /*args*/) { return core::fail(command_not_available("auth")); }

}  // namespace

extern const CommandDef kAuthCommand;
constinit const CommandDef kAuthCommand = command_def<AuthArgs, read_back, run>(kSpec);

}  // namespace jov::cli

// The code host's access token: looked up in JOV_TOKEN, TARNEL_TOKEN and then the credential store; stored in
// and removed from the credential store. The token is never logged, printed or written to a file by jov.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace jov::core {

inline constexpr std::string_view kCredentialService = "jov";
inline constexpr std::string_view kCredentialAccount = "tarnel_token";

// One secret of a credential store. Every failure carries the store's message.
class CredentialEntry {
 public:
  enum class Missing { NoEntry };
  virtual ~CredentialEntry() = default;
  // The secret; NoEntry (as the error's left side) when there is none.
  virtual std::expected<std::string, std::variant<Missing, std::string>> get_secret() = 0;
  virtual std::expected<void, std::string> set_secret(std::string_view secret) = 0;
  virtual std::expected<void, std::variant<Missing, std::string>> delete_secret() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Opens the entry of a service and an account; fails when the store cannot be used.
  virtual std::expected<std::unique_ptr<CredentialEntry>, std::string> open_entry(std::string_view service,
                                                                                  std::string_view account) = 0;
};

// The system keyring, spoken to through the Secret Service on the session bus. Where none is reachable, every
// failure's message points to JOV_TOKEN; a token is never kept in a clear-text file.
CredentialStore& default_credential_store();

std::optional<std::string> resolve_token();
std::optional<std::string> resolve_token(CredentialStore& store);
Result<void> store_token(std::string_view token);
Result<void> store_token(CredentialStore& store, std::string_view token);
Result<void> delete_token();
Result<void> delete_token(CredentialStore& store);
bool has_no_token();
bool has_no_token(CredentialStore& store);

// ---------------------------------------------------------------------------------------------------------------
// What `jov auth login` needs besides the store.

// The variables a token is taken from, in the order they are tried.
inline constexpr std::string_view kTokenVariables[] = {"JOV_TOKEN", "TARNEL_TOKEN"};

// The code host's page for creating a fine-grained personal access token.
std::string token_page_url();

// A token found in the environment: the value as read (untrimmed) and the variable's name.
struct EnvToken {
  std::string value;
  std::string_view variable;
  friend bool operator==(const EnvToken&, const EnvToken&) = default;
};

// The first of the token variables that is set, valid UTF-8 and not blank.
std::optional<EnvToken> token_from_env();

// Runs the desktop opener (xdg-open, looked up on PATH) with the address as its one argument, inheriting the
// standard streams, and waits for it. A start failure or an unsuccessful exit is an Io error.
Result<void> open_in_browser(std::string_view url);

// The lines that tell a user how to provide a token, each ending with a newline.
std::string token_help_text();
// Writes token_help_text() to standard error.
void print_token_help();

}  // namespace jov::core

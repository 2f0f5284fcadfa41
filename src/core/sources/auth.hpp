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

// The store this build uses. No system keyring is reachable from this build: it has no entry, and storing a
// token fails with a message that points to JOV_TOKEN (a token is never kept in a clear-text file).
CredentialStore& default_credential_store();

std::optional<std::string> resolve_token();
std::optional<std::string> resolve_token(CredentialStore& store);
Result<void> store_token(std::string_view token);
Result<void> store_token(CredentialStore& store, std::string_view token);
Result<void> delete_token();
Result<void> delete_token(CredentialStore& store);
bool has_no_token();
bool has_no_token(CredentialStore& store);

}  // namespace jov::core

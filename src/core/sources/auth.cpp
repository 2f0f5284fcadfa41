#include "core/sources/auth.hpp"

#include <cstdlib>

#include "core/base/text.hpp"

#include "core/base/log.hpp"

namespace jov::core {

namespace {

constexpr std::string_view kTarget = "jov_core::auth";

class NoKeyringEntry final : public CredentialEntry {
 public:
  std::expected<std::string, std::variant<Missing, std::string>> get_secret() override {
    return std::unexpected(Missing::NoEntry);
  }
  std::expected<void, std::string> set_secret(std::string_view) override {
    return std::unexpected(std::string(
        "no system keyring is available to store the token; set the JOV_TOKEN environment variable instead"));
  }
  std::expected<void, std::variant<Missing, std::string>> delete_secret() override {
    return std::unexpected(Missing::NoEntry);
  }
};

class NoKeyringStore final : public CredentialStore {
 public:
  std::expected<std::unique_ptr<CredentialEntry>, std::string> open_entry(std::string_view,
                                                                          std::string_view) override {
    return std::make_unique<NoKeyringEntry>();
  }
};

// A variable's value when it is set, valid UTF-8 and not empty.
std::optional<std::string> env_token(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

CredentialStore& default_credential_store() {
  static NoKeyringStore store;
  return store;
}

std::optional<std::string> resolve_token(CredentialStore& store) {
  if (auto t = env_token("JOV_TOKEN")) {
    JOV_LOG_DEBUG(kTarget, "using token from JOV_TOKEN");
    return t;
  }
  if (auto t = env_token("TARNEL_TOKEN")) {
    JOV_LOG_DEBUG(kTarget, "using token from TARNEL_TOKEN");
    return t;
  }
  auto entry = store.open_entry(kCredentialService, kCredentialAccount);
  if (!entry) {
    JOV_LOG_DEBUG(kTarget, "keyring unavailable: {}", entry.error());
    return std::nullopt;
  }
  auto secret = (*entry)->get_secret();
  if (secret && !secret->empty()) {
    JOV_LOG_DEBUG(kTarget, "using token from system keyring");
    return std::move(*secret);
  }
  JOV_LOG_DEBUG(kTarget, "no token in keyring");
  return std::nullopt;
}

Result<void> store_token(CredentialStore& store, std::string_view token) {
  auto entry = store.open_entry(kCredentialService, kCredentialAccount);
  if (!entry) return fail(err::Keyring{entry.error()});
  if (auto r = (*entry)->set_secret(token); !r) return fail(err::Keyring{r.error()});
  JOV_LOG_INFO(kTarget, "token stored in system keyring");
  return {};
}

Result<void> delete_token(CredentialStore& store) {
  auto entry = store.open_entry(kCredentialService, kCredentialAccount);
  if (!entry) return fail(err::Keyring{entry.error()});
  auto r = (*entry)->delete_secret();
  if (r) {
    JOV_LOG_INFO(kTarget, "token removed from system keyring");
    return {};
  }
  if (std::holds_alternative<CredentialEntry::Missing>(r.error())) {
    JOV_LOG_INFO(kTarget, "no token to remove");
    return {};
  }
  return fail(err::Keyring{std::get<std::string>(r.error())});
}

bool has_no_token(CredentialStore& store) { return !resolve_token(store).has_value(); }

std::optional<std::string> resolve_token() { return resolve_token(default_credential_store()); }
Result<void> store_token(std::string_view token) { return store_token(default_credential_store(), token); }
Result<void> delete_token() { return delete_token(default_credential_store()); }
bool has_no_token() { return has_no_token(default_credential_store()); }

}  // namespace jov::core

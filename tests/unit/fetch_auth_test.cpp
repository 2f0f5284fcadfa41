/*
 * Tests how the access token is found, stored and removed, and that it never reaches the log.
 * Lookup takes JOV_TOKEN, then TARNEL_TOKEN, then the credential store, and passes over a variable
 * that is empty or not UTF-8. MemoryStore keeps secrets in a map keyed by service/account and can
 * be locked so that every open fails. The overloads without a store reach the system keyring.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/sources/auth.hpp"
#include "core/sources/code_host.hpp"
#include "core/sources/downloads.hpp"
#include "core/base/log.hpp"
#include "support/fake_code_host.hpp"
#include "support/staged.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
namespace {

// A credential store kept in memory, as a working system keyring behaves.
class MemoryStore final : public CredentialStore {
 public:
  // When false, every open fails with this text, which then shows up inside the keyring errors.
  bool usable = true;
  std::map<std::string, std::string> secrets;
  std::expected<std::unique_ptr<CredentialEntry>, std::string> open_entry(std::string_view service,
                                                                          std::string_view account) override {
    if (!usable) return std::unexpected(std::string("store is locked"));
    // The key joins service and account with a slash, which is how the tests find
    // jov/tarnel_token. Entries hold a reference to the store, so they must not outlive it.
    return std::make_unique<Entry>(*this, std::string(service) + "/" + std::string(account));
  }

 private:
  struct Entry final : CredentialEntry {
    Entry(MemoryStore& s, std::string k) : store(s), key(std::move(k)) {}
    std::expected<std::string, std::variant<Missing, std::string>> get_secret() override {
      auto it = store.secrets.find(key);
      // A missing key is reported as Missing::NoEntry rather than as a failure text.
      if (it == store.secrets.end()) return std::unexpected(Missing::NoEntry);
      return it->second;
    }
    std::expected<void, std::string> set_secret(std::string_view s) override {
      store.secrets[key] = std::string(s);
      return {};
    }
    std::expected<void, std::variant<Missing, std::string>> delete_secret() override {
      // erase returns 0 when the key is absent, and that becomes NoEntry.
      if (!store.secrets.erase(key)) return std::unexpected(Missing::NoEntry);
      return {};
    }
    MemoryStore& store;
    std::string key;
  };
};

TEST(Auth, LookupOrder) {
  test::EnvGuard env;
  MemoryStore store;
  env.unset("JOV_TOKEN").unset("TARNEL_TOKEN");
  EXPECT_EQ(resolve_token(store), std::nullopt);
  EXPECT_TRUE(has_no_token(store));

  test::ok(store_token(store, "stored"));
  EXPECT_EQ(store.secrets.at("jov/tarnel_token"), "stored");
  // Storing writes the secret under service jov and account tarnel_token, and lookup then finds
  // it.
  EXPECT_EQ(resolve_token(store), "stored");
  env.set("TARNEL_TOKEN", "tarnel");
  // The variable wins over the stored secret.
  EXPECT_EQ(resolve_token(store), "tarnel");
  env.set("JOV_TOKEN", "");
  EXPECT_EQ(resolve_token(store), "tarnel");  // empty counts as unset
  env.set("JOV_TOKEN", "  spaced  ");
  // JOV_TOKEN wins over TARNEL_TOKEN, and surrounding spaces are kept.
  EXPECT_EQ(resolve_token(store), "  spaced  ");  // passed on unchanged
  env.set("JOV_TOKEN", "\xff\xfe");
  EXPECT_EQ(resolve_token(store), "tarnel");  // not UTF-8 counts as unset
}

TEST(Auth, StoreAndDelete) {
  test::EnvGuard env;
  env.unset("JOV_TOKEN").unset("TARNEL_TOKEN");
  MemoryStore store;
  test::ok(store_token(store, ""));
  EXPECT_EQ(resolve_token(store), std::nullopt);  // an empty secret is no token
  test::ok(delete_token(store));
  // Nothing to remove is not a failure, and says so in the log.
  std::FILE* out = std::tmpfile();
  // Logging goes to a temporary file at info level so that the message can be read back after
  // uninstall.
  log::install(*log::Filter::parse("info"), false, out);
  test::ok(delete_token(store));
  log::uninstall();
  std::rewind(out);
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  std::fclose(out);
  EXPECT_NE(text.find("no token to remove"), std::string::npos) << text;
  EXPECT_TRUE(store.secrets.empty());

  // A locked store hides any token from lookup, while storing and deleting fail with the store's
  // own text.
  store.usable = false;
  EXPECT_EQ(resolve_token(store), std::nullopt);
  EXPECT_EQ(store_token(store, "x").error().message(), "keyring error: store is locked");
  EXPECT_EQ(delete_token(store).error().message(), "keyring error: store is locked");
}

TEST(Auth, WithoutAKeyringStoringPointsToJovToken) {
  test::EnvGuard env;
  test::TempDir nowhere;
  // No session bus to reach, and none to start: the system keyring is out of reach.
  env.unset("JOV_TOKEN").unset("TARNEL_TOKEN").unset("DISPLAY");
  // The bus address is a path inside an empty temporary directory, so nothing answers there.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere / "no-bus").string());
  env.set("XDG_RUNTIME_DIR", nowhere.path().string());
  EXPECT_EQ(resolve_token(), std::nullopt);
  auto r = store_token("secret");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<err::Keyring>());
  EXPECT_NE(r.error().message().find("JOV_TOKEN"), std::string::npos);
  // The error points the user to JOV_TOKEN but must not repeat the secret.
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
  auto removed = delete_token();
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().is<err::Keyring>());
  EXPECT_NE(removed.error().message().find("JOV_TOKEN"), std::string::npos);
}

TEST(Auth, TokensNeverReachTheLog) {
  test::StagingPlace staging;
  test::EnvGuard env;
  env.set("JOV_TOKEN", "s3cret-token");
  std::FILE* out = std::tmpfile();
  // Debug level is used so that every message about the token and the request is captured.
  log::install(*log::Filter::parse("debug"), false, out);
  auto token = resolve_token();
  test::FakeCodeHost host;
  host.add_tree("acme", "kit", "main", {{"a.md", "a"}});
  auto client = *HttpClient::build("jov-cli/0.2.2", 30);
  test::ok(fetch_file_with_source_rules(client, raw_file_url("acme", "kit", "main", "a.md"), host.rules(), token, staging, nullptr));
  log::uninstall();
  std::rewind(out);
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  std::fclose(out);
  EXPECT_NE(text.find("using token from JOV_TOKEN"), std::string::npos) << text;
  // The log names the variable and the byte count, while the token itself is sent only in the
  // authorization header.
  EXPECT_NE(text.find("fetched 1 bytes from " + host.raw_base() + "/acme/kit/main/a.md"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(host.requests()[0].header("authorization"), "Bearer s3cret-token");
}

}  // namespace
}  // namespace jov::core

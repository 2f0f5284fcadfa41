// The system keyring through the Secret Service D-Bus API (libsecret). Only the service itself is spoken to:
// libsecret's other backends, which may keep secrets in a file, are never selected here. The library starts threads
// of its own (GLib's D-Bus worker and thread pool) in any of its calls: each call runs with the signals that end a
// run blocked, so that those threads are created with them blocked.
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <utility>

#include "core/process/interrupt.hpp"
#include "core/sources/auth.hpp"

namespace jov::core {

namespace {

// The attributes an entry is found by: the service and the account.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

constexpr std::string_view kFallbackHint = "no system keyring is reachable; set the JOV_TOKEN environment variable instead";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The store's message for a failure, with the way around it.
std::string failure(GError* raw) {
  ErrorPtr error(raw);
  std::string message = error && error->message ? error->message : "unknown Secret Service error";
  return message + "; " + std::string(kFallbackHint);
}

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(ServicePtr service, std::string service_name, std::string account)
      : service_(std::move(service)), service_name_(std::move(service_name)), account_(std::move(account)) {}

  std::expected<std::string, std::variant<Missing, std::string>> get_secret() override {
    GError* error = nullptr;
    HashPtr attrs = attributes();
    ValuePtr value;
    {
      const interrupt::BlockEndingSignals blocked;
      value.reset(secret_service_lookup_sync(service_.get(), &kSchema, attrs.get(), nullptr, &error));
    }
    if (error) return std::unexpected(failure(error));
    if (!value) return std::unexpected(Missing::NoEntry);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes ? bytes : "", length);
  }

  std::expected<void, std::string> set_secret(std::string_view secret) override {
    GError* error = nullptr;
    HashPtr attrs = attributes();
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    std::string label = service_name_ + " " + account_;
    gboolean stored = FALSE;
    {
      const interrupt::BlockEndingSignals blocked;
      stored = secret_service_store_sync(service_.get(), &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                         label.c_str(), value.get(), nullptr, &error);
    }
    if (!stored) return std::unexpected(failure(error));
    return {};
  }

  std::expected<void, std::variant<Missing, std::string>> delete_secret() override {
    GError* error = nullptr;
    HashPtr attrs = attributes();
    gboolean removed = FALSE;
    {
      const interrupt::BlockEndingSignals blocked;
      removed = secret_service_clear_sync(service_.get(), &kSchema, attrs.get(), nullptr, &error);
    }
    if (error) return std::unexpected(failure(error));
    if (!removed) return std::unexpected(Missing::NoEntry);
    return {};
  }

 private:
  HashPtr attributes() const {
    HashPtr attrs(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attrs.get(), const_cast<char*>("service"), const_cast<char*>(service_name_.c_str()));
    g_hash_table_insert(attrs.get(), const_cast<char*>("account"), const_cast<char*>(account_.c_str()));
    return attrs;
  }

  ServicePtr service_;
  std::string service_name_;
  std::string account_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::unique_ptr<CredentialEntry>, std::string> open_entry(std::string_view service,
                                                                          std::string_view account) override {
    GError* error = nullptr;
    ServicePtr proxy;
    {
      const interrupt::BlockEndingSignals blocked;
      proxy.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    }
    if (error || !proxy) return std::unexpected(failure(error));
    return std::make_unique<SecretServiceEntry>(std::move(proxy), std::string(service), std::string(account));
  }
};

}  // namespace

CredentialStore& default_credential_store() {
  static SecretServiceStore store;
  return store;
}

}  // namespace jov::core

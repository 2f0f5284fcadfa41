// The one error type of jov. Every fallible operation returns Result<T>.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/base/model.hpp"

namespace jov::core {

namespace err {
// Wrapping variants carry the underlying error's text as their cause.
struct Network { std::string cause; };
struct Parse { std::string file; std::string msg; };
struct HashMismatch { std::string name; std::string expected; std::string actual; };
struct ScopeConflict { std::string name; AssetKind kind; };
struct GlobalInstallConflict {
  std::string name; AssetKind kind; std::string claimed_by; std::string installed_rev; std::string requested_rev;
};
struct LicenseViolation { std::string name; AssetKind kind; std::string license; std::string policy; };
struct LockOutOfDate {};
struct MissingLockfile {};
struct AssetNotFound { std::string name; };
struct UnsupportedUrl { std::string url; };
struct InvalidSource { std::string input; std::string reason; };
struct InvalidConfig { std::string key; std::string reason; };
struct WorkflowCompileFailed { std::string msg; };
struct Io { std::string cause; };
struct AuthRequired { std::string url; };
struct TomlSer { std::string cause; };
struct TomlDe { std::string cause; };
struct Json { std::string cause; };
struct Keyring { std::string message; };
struct VestrelNotFound {};
struct PluginCommandFailed {
  std::string operation; std::string name; int code = 0; std::string stdout_text; std::string stderr_text;
};
// A signal that ends the run arrived: the command stops at its next step and takes back what it changed.
struct Interrupted { int signal = 0; };
// What stopped jov runs left waits to be settled or finished by a later run: a health check can't call the project
// sound meanwhile. The text says what waits; it wraps no other error.
struct Unsettled { std::string what; };
}  // namespace err

class CoreError {
 public:
  using Variant = std::variant<err::Network, err::Parse, err::HashMismatch, err::ScopeConflict,
                               err::GlobalInstallConflict, err::LicenseViolation, err::LockOutOfDate,
                               err::MissingLockfile, err::AssetNotFound, err::UnsupportedUrl, err::InvalidSource,
                               err::InvalidConfig, err::WorkflowCompileFailed, err::Io, err::AuthRequired,
                               err::TomlSer, err::TomlDe, err::Json, err::Keyring, err::VestrelNotFound,
                               err::PluginCommandFailed, err::Interrupted, err::Unsettled>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  CoreError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit by design

  // The display form: the variant's fixed message with its fields.
  std::string message() const;
  // The wrapped error's text for Network, Io, TomlSer, TomlDe and Json; none otherwise.
  std::optional<std::string> cause() const;
  // Variant name with its fields, for debugging and test failure output.
  std::string debug() const;

  const Variant& value() const { return value_; }
  template <class V> bool is() const { return std::holds_alternative<V>(value_); }
  template <class V> const V* get() const { return std::get_if<V>(&value_); }

  friend bool operator==(const CoreError& a, const CoreError& b) { return a.message() == b.message() && a.value_.index() == b.value_.index(); }

 private:
  Variant value_;
};

template <class T>
using Result = std::expected<T, CoreError>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

// Builds an Io error from errno (or an explicit error number) with an operation and path for context.
CoreError io_error_from_errno(int errnum, const std::string& what);
inline CoreError io_error(std::string text) { return err::Io{std::move(text)}; }

}  // namespace jov::core

// Evaluates expr (a Result<T>); on error returns it from the enclosing function, else binds the value.
#define JOV_CONCAT_INNER(a, b) a##b
#define JOV_CONCAT(a, b) JOV_CONCAT_INNER(a, b)
#define JOV_TRY(var, expr)                                                        \
  auto JOV_CONCAT(jov_try_, __LINE__) = (expr);                                   \
  if (!JOV_CONCAT(jov_try_, __LINE__))                                            \
    return ::std::unexpected(std::move(JOV_CONCAT(jov_try_, __LINE__).error()));  \
  var = std::move(*JOV_CONCAT(jov_try_, __LINE__))
#define JOV_TRY_VOID(expr)                                          \
  do {                                                              \
    auto jov_try_void_ = (expr);                                    \
    if (!jov_try_void_)                                             \
      return ::std::unexpected(std::move(jov_try_void_.error()));   \
  } while (0)

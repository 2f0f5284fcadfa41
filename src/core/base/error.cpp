/*
 * Turns a CoreError into text in three ways. message() gives the display sentence, cause() gives
 * the wrapped error's text for the variants that wrap one, and debug() gives the variant's name
 * with its fields. Each dispatches with std::visit over an Overload holding one lambda per
 * alternative. Because of that, message() and debug() stop compiling until a new alternative gets
 * its lambda, while cause() falls back to none. io_error_from_errno builds the Io variant from an
 * errno value.
 */
#include "core/base/error.hpp"
#include "core/base/overload.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace jov::core {

// The lambda whose parameter has the held alternative's type is picked. Every lambda returns
// std::string, so all of them give std::visit the same result type.
std::string CoreError::message() const {
  return std::visit(
      Overload{
          [](const err::Network& e) { return fmt::format("network error: {}", e.cause); },
          [](const err::Parse& e) { return fmt::format("parse error in {}: {}", e.file, e.msg); },
          [](const err::HashMismatch& e) {
            // Example: HashMismatch{name "a", expected "x1", actual "x2"} reads "hash mismatch for
            // a: expected x1, got x2".
            return fmt::format("hash mismatch for {}: expected {}, got {}", e.name, e.expected, e.actual);
          },
          [](const err::ScopeConflict& e) {
            return fmt::format("scope conflict: {} ({}) exists in both local and global", e.name,
                               fmt_asset_kind(e.kind));
          },
          [](const err::GlobalInstallConflict& e) {
            // The kind is spelled through fmt_asset_kind, as in the scope conflict and license
            // messages, so all three name it alike.
            return fmt::format("global install conflict for {} ({}): {} recorded {}, current repo wants {}", e.name,
                               fmt_asset_kind(e.kind), e.claimed_by, e.installed_rev, e.requested_rev);
          },
          [](const err::LicenseViolation& e) {
            return fmt::format("license policy violation for {} ({}): `{}` is not allowed by `{}`", e.name,
                               fmt_asset_kind(e.kind), e.license, e.policy);
          },
          [](const err::LockOutOfDate&) { return std::string("lock out of date \u2014 run `jov sync`"); },
          [](const err::MissingLockfile&) {
            // The variants without fields give a fixed sentence, and this one and the one above
            // name the command that settles them.
            return std::string("jov.lock does not exist \u2014 run `jov lock` to generate it");
          },
          [](const err::AssetNotFound& e) { return fmt::format("asset `{}` was not found in jov.lock", e.name); },
          [](const err::UnsupportedUrl& e) { return fmt::format("unsupported URL scheme: {}", e.url); },
          [](const err::InvalidSource& e) { return fmt::format("invalid asset source `{}`: {}", e.input, e.reason); },
          [](const err::InvalidConfig& e) { return fmt::format("invalid config `{}`: {}", e.key, e.reason); },
          [](const err::WorkflowCompileFailed& e) { return fmt::format("workflow compilation failed: {}", e.msg); },
          [](const err::Io& e) { return fmt::format("io: {}", e.cause); },
          [](const err::AuthRequired& e) { return fmt::format("Tarnel authentication required for {}", e.url); },
          [](const err::TomlSer& e) { return fmt::format("toml serialisation error: {}", e.cause); },
          [](const err::TomlDe& e) { return fmt::format("toml deserialisation error: {}", e.cause); },
          [](const err::Json& e) { return fmt::format("json error: {}", e.cause); },
          [](const err::Keyring& e) { return fmt::format("keyring error: {}", e.message); },
          [](const err::VestrelNotFound&) {
            return std::string("vestrel binary not found \u2014 is the Tarnel Vestrel CLI installed?");
          },
          [](const err::PluginCommandFailed& e) {
            // The captured output is put in unchanged on lines of its own, so the message spans at
            // least three lines, and more when the output holds newlines.
            return fmt::format("vestrel plugin {} `{}` failed (exit {})\nstdout: {}\nstderr: {}", e.operation, e.name,
                               e.code, e.stdout_text, e.stderr_text);
          },
          [](const err::Interrupted& e) { return fmt::format("interrupted by signal {}", e.signal); },
          [](const err::Unsettled& e) { return e.what; },
      },
      value_);
}

// Only the five wrapping variants have lambdas of their exact type. The generic lambda catches
// every other alternative, because overload resolution prefers a non-template over a template that
// fits as well, and it gives nullopt.
std::optional<std::string> CoreError::cause() const {
  return std::visit(
      Overload{
          [](const err::Network& e) -> std::optional<std::string> { return e.cause; },
          [](const err::Io& e) -> std::optional<std::string> { return e.cause; },
          [](const err::TomlSer& e) -> std::optional<std::string> { return e.cause; },
          [](const err::TomlDe& e) -> std::optional<std::string> { return e.cause; },
          [](const err::Json& e) -> std::optional<std::string> { return e.cause; },
          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
      },
      value_);
}

std::string CoreError::debug() const {
  // Indexed by value_.index(), so these 23 names must stay in the order of the Variant's
  // alternatives. An alternative that is added or moved there needs the same change here, or every
  // later name comes out shifted.
  static constexpr const char* kNames[] = {
      "Network",       "Parse",          "HashMismatch", "ScopeConflict",         "GlobalInstallConflict",
      "LicenseViolation", "LockOutOfDate", "MissingLockfile", "AssetNotFound",    "UnsupportedUrl",
      "InvalidSource", "InvalidConfig",  "WorkflowCompileFailed", "Io",           "AuthRequired",
      "TomlSer",       "TomlDe",         "Json",         "Keyring",               "VestrelNotFound",
      "PluginCommandFailed", "Interrupted", "Unsettled"};
  using Fields = std::vector<std::pair<const char*, std::string>>;
  const std::string name = kNames[value_.index()];
  // Example: Io{"disk full"} gives Io("disk full"); the {:?} spec quotes the text and escapes
  // quotes and control characters inside it.
  auto wrapped = [&](const std::string& v) { return fmt::format("{}({:?})", name, v); };
  // Example: Parse{file "jov.toml", msg "bad"} gives Parse { file: "jov.toml", msg: "bad" }. The
  // first field gets no leading comma because i is zero, and an empty list gives the bare name.
  auto fields = [&](const Fields& f) {
    if (f.empty()) return name;
    std::string out = name + " { ";
    for (size_t i = 0; i < f.size(); ++i) out += fmt::format("{}{}: {}", i ? ", " : "", f[i].first, f[i].second);
    return out + " }";
  };
  // Text fields are quoted through q, while kinds (k) and numbers (std::to_string, as for code and
  // signal) go in unquoted, so the output tells text from other values.
  auto q = [](const std::string& v) { return fmt::format("{:?}", v); };
  auto k = [](AssetKind kind) { return std::string(fmt_asset_kind(kind)); };
  return std::visit(
      Overload{
          [&](const err::Network& e) { return wrapped(e.cause); },
          [&](const err::Parse& e) { return fields({{"file", q(e.file)}, {"msg", q(e.msg)}}); },
          [&](const err::HashMismatch& e) {
            return fields({{"name", q(e.name)}, {"expected", q(e.expected)}, {"actual", q(e.actual)}});
          },
          [&](const err::ScopeConflict& e) { return fields({{"name", q(e.name)}, {"kind", k(e.kind)}}); },
          [&](const err::GlobalInstallConflict& e) {
            return fields({{"name", q(e.name)},
                           {"kind", k(e.kind)},
                           {"claimed_by", q(e.claimed_by)},
                           {"installed_rev", q(e.installed_rev)},
                           {"requested_rev", q(e.requested_rev)}});
          },
          [&](const err::LicenseViolation& e) {
            return fields(
                {{"name", q(e.name)}, {"kind", k(e.kind)}, {"license", q(e.license)}, {"policy", q(e.policy)}});
          },
          [&](const err::LockOutOfDate&) { return name; },
          [&](const err::MissingLockfile&) { return name; },
          [&](const err::AssetNotFound& e) { return fields({{"name", q(e.name)}}); },
          [&](const err::UnsupportedUrl& e) { return fields({{"url", q(e.url)}}); },
          [&](const err::InvalidSource& e) { return fields({{"input", q(e.input)}, {"reason", q(e.reason)}}); },
          [&](const err::InvalidConfig& e) { return fields({{"key", q(e.key)}, {"reason", q(e.reason)}}); },
          [&](const err::WorkflowCompileFailed& e) { return fields({{"msg", q(e.msg)}}); },
          [&](const err::Io& e) { return wrapped(e.cause); },
          [&](const err::AuthRequired& e) { return fields({{"url", q(e.url)}}); },
          [&](const err::TomlSer& e) { return wrapped(e.cause); },
          [&](const err::TomlDe& e) { return wrapped(e.cause); },
          [&](const err::Json& e) { return wrapped(e.cause); },
          [&](const err::Keyring& e) { return wrapped(e.message); },
          [&](const err::VestrelNotFound&) { return name; },
          [&](const err::PluginCommandFailed& e) {
            return fields({{"operation", q(e.operation)},
                           {"name", q(e.name)},
                           {"code", std::to_string(e.code)},
                           {"stdout", q(e.stdout_text)},
                           {"stderr", q(e.stderr_text)}});
          },
          [&](const err::Interrupted& e) { return fields({{"signal", std::to_string(e.signal)}}); },
          [&](const err::Unsettled& e) { return wrapped(e.what); },
      },
      value_);
}

// Example: ENOENT with what "failed to read a" gives Io "failed to read a: No such file or
// directory" on glibc, which message() shows after "io: ".
CoreError io_error_from_errno(int errnum, const std::string& what) {
  return err::Io{fmt::format("{}: {}", what, std::strerror(errnum))};
}

}  // namespace jov::core

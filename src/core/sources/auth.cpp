/*
 * Finds, stores and removes the code host's access token, and supports the login flow. Lookup
 * tries JOV_TOKEN, then TARNEL_TOKEN, then the credential store entry. Store and delete go only to
 * the store and turn its failures into Keyring errors. Each operation has an overload that takes a
 * store and one that uses the default store. The remaining functions open the token page in a
 * desktop opener and print help on standard error.
 */
#include "core/sources/auth.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/process/process.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/sources/source.hpp"

// Handed to posix_spawnp so the opener inherits this process's environment.
extern char** environ;

namespace jov::core {

namespace {

constexpr std::string_view kTarget = "jov_core::auth";

// A variable's value when it is set, valid UTF-8 and not empty.
std::optional<std::string> env_token(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

std::optional<std::string> resolve_token(CredentialStore& store) {
  if (auto t = env_token("JOV_TOKEN")) {
    JOV_LOG_DEBUG(kTarget, "using token from JOV_TOKEN");
    return t;
  }
  if (auto t = env_token("TARNEL_TOKEN")) {
    JOV_LOG_DEBUG(kTarget, "using token from TARNEL_TOKEN");
    return t;
  }
  // Failing to open the store, failing to read the secret, a Missing entry and an empty stored
  // secret all end in nullopt. Debug logs name only the source, never the value.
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
  // A Missing entry counts as success, so deleting twice does not fail.
  if (std::holds_alternative<CredentialEntry::Missing>(r.error())) {
    JOV_LOG_INFO(kTarget, "no token to remove");
    return {};
  }
  return fail(err::Keyring{std::get<std::string>(r.error())});
}

// Environment variables count too: a set JOV_TOKEN makes this false whatever the store holds.
bool has_no_token(CredentialStore& store) { return !resolve_token(store).has_value(); }

std::optional<std::string> resolve_token() { return resolve_token(default_credential_store()); }
Result<void> store_token(std::string_view token) { return store_token(default_credential_store(), token); }
Result<void> delete_token() { return delete_token(default_credential_store()); }
bool has_no_token() { return has_no_token(default_credential_store()); }

std::string token_page_url() { return fmt::format("{}/settings/personal-access-tokens/new", kTarnelWebBase); }

// Unlike resolve_token, this skips values whose trimmed form is empty. If JOV_TOKEN is "   ",
// TARNEL_TOKEN is tried next. The returned value stays untrimmed.
std::optional<EnvToken> token_from_env() {
  for (std::string_view name : kTokenVariables) {
    auto value = env_token(std::string(name).c_str());
    if (value && !trim_unicode_ws(*value).empty()) return EnvToken{std::move(*value), name};
  }
  return std::nullopt;
}

Result<void> open_in_browser(std::string_view url) {
  std::string program = "xdg-open";
  std::string arg(url);
  // argv needs mutable char pointers, so the strings are copied into locals that outlive the spawn
  // call.
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  give_signal_actions_back(attributes);
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns its error number instead of setting errno, so rc is what gets passed on.
  if (rc != 0) return fail(io_error_from_errno(rc, fmt::format("failed to start {}", program)));
  int status = 0;
  // Retried on EINTR so a signal arriving during the wait does not end it early.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(io_error_from_errno(errno, fmt::format("failed to wait for {}", program)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string how;
  if (WIFSIGNALED(status)) {
    // Example: a child killed by signal 9 is reported as "signal: 9 (SIGKILL)" when the
    // abbreviation is known.
    const char* abbrev = ::sigabbrev_np(WTERMSIG(status));
    how = abbrev ? fmt::format("signal: {} (SIG{})", WTERMSIG(status), abbrev)
                 : fmt::format("signal: {}", WTERMSIG(status));
  } else {
    how = fmt::format("exit status: {}", WEXITSTATUS(status));
  }
  return fail(io_error(fmt::format("browser command exited with status {}", how)));
}

std::string token_help_text() {
  constexpr std::string_view kExample = "tarnel_pat_YOUR_TOKEN";
  std::string text;
  text += "No Tarnel token found in JOV_TOKEN or TARNEL_TOKEN.\n";
  text += "Public Tarnel installs usually work without a token, but private repositories and better API limits "
          "need one.\n";
  text += "Create one here:\n";
  text += fmt::format("  {}\n", token_page_url());
  text += "Use `jov auth login --open` to open that page automatically.\n";
  text += "For private repositories, grant read access to the repos you need.\n";
  text += "You can paste the token below, or re-run with either of these:\n";
  // One example line per variable, in lookup order, each using the placeholder rather than a real
  // token.
  for (std::string_view name : kTokenVariables) text += fmt::format("  {}={} jov auth login\n", name, kExample);
  return text;
}

void print_token_help() {
  std::string text = token_help_text();
  // Written with an explicit length and flushed so the whole text reaches the terminal at once.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace jov::core

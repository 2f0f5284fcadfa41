/*
 * Works out the settings that a run uses, and where the cache and the user configuration live.
 * Each setting is taken from the first of four sources that gives a value: a JOV_ environment
 * variable, the project manifest, the user configuration file, then the default. An environment
 * value must be UTF-8 and must parse, or the load fails with InvalidConfig naming the variable.
 * JOV_ALLOWED_LICENSES, JOV_AUTO_GROUPS and JOV_CACHE_DIR are taken without that check. Source
 * rules from both files are merged, each tagged with the file it came from.
 */
#include "core/project/config.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

bool is_utf8(std::string_view text) { return is_valid_utf8(text); }

// The quoted, escaped form in which an environment value that is not UTF-8 is shown.
std::string debug_quoted(std::string_view bytes) {
  // Example: the bytes a, 0xFF, b give "a\xFFb"; a tab gives \t.
  std::string out = "\"";
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Find the longest valid UTF-8 sequence starting here.
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    // Lead bytes 0x80–0xC1 and 0xF5 and above get length 0. A sequence that is cut short or
    // malformed escapes only its first byte, and the walk goes on from the next byte.
    bool valid = len > 0 && i + len <= bytes.size() && is_utf8(bytes.substr(i, len));
    if (!valid) {
      out += fmt::format("\\x{:02X}", c);
      ++i;
      continue;
    }
    if (len == 1) {
      switch (c) {
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
          else out += static_cast<char>(c);
      }
    } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) < 0xA0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(bytes[i + 1]));  // C1 controls
    } else {
      out.append(bytes.substr(i, len));
    }
    i += len;
  }
  out += "\"";
  return out;
}

CoreError invalid_config(std::string_view key, std::string reason) {
  return err::InvalidConfig{std::string(key), std::move(reason)};
}

// The value of a variable that must be text; none when unset.
Result<std::optional<std::string>> env_text(const char* name) {
  // A variable that is set but is not UTF-8 is an error here, not treated as unset.
  const char* v = std::getenv(name);
  if (v == nullptr) return std::optional<std::string>{};
  std::string value(v);
  if (!is_utf8(value))
    return fail(invalid_config(name, "environment variable was not valid unicode: " + debug_quoted(value)));
  return std::optional<std::string>(std::move(value));
}

// Unsigned decimal, optional leading "+", nothing trimmed; the messages of the integer reader.
std::expected<uint64_t, std::string> parse_u64(std::string_view text) {
  // Example: "" gives the empty-string message, "+" and " 5" give invalid digit, and
  // 18446744073709551616 gives too large.
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  uint64_t value = 0;
  bool overflow = false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::unexpected(std::string("invalid digit found in string"));
    uint64_t d = static_cast<uint64_t>(ch - '0');
    // After an overflow the loop keeps checking digits, so "99999999999999999999x" reports an
    // invalid digit rather than overflow.
    if (value > (UINT64_MAX - d) / 10) overflow = true;
    else value = value * 10 + d;
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return value;
}

template <class E>
Result<std::optional<E>> env_word(const char* name, std::string_view what,
                                  std::initializer_list<std::pair<std::string_view, E>> words) {
  JOV_TRY(auto value, env_text(name));
  if (!value) return std::optional<E>{};
  // The value is trimmed and lowercased before matching, so " Latest " matches "latest"; the error
  // shows the trimmed, lowercased word.
  std::string word = ascii_lower(trim_unicode_ws(*value));
  for (const auto& [w, e] : words)
    if (w == word) return std::optional<E>(e);
  return fail(invalid_config(name, fmt::format("unsupported {} `{}`", what, word)));
}

template <class T>
T pick(std::optional<T> env, const std::optional<T>& project, const std::optional<T>& user, T fallback) {
  // The environment value wins, then the project value, then the user value, then the fallback.
  if (env) return std::move(*env);
  if (project) return *project;
  if (user) return *user;
  return fallback;
}

}  // namespace

// Uses XDG_CACHE_HOME, then ~/.cache, then a fixed directory under /tmp when no home is known;
// "jov" is always appended.
fs::path default_cache_dir() {
  fs::path base;
  if (auto xdg = xdg_base_dir("XDG_CACHE_HOME")) base = *xdg;
  else if (auto home = home_dir()) base = *home / ".cache";
  else base = "/tmp/.jov-cache";
  return base / "jov";
}

// With neither XDG_CONFIG_HOME nor a home directory, the path is relative to the current
// directory.
fs::path user_config_path() {
  fs::path base;
  if (auto xdg = xdg_base_dir("XDG_CONFIG_HOME")) base = *xdg;
  else if (auto home = home_dir()) base = *home / ".config";
  else base = ".";
  return base / "jov" / "config.toml";
}

Settings default_settings() {
  Settings s;
  s.cache_dir = default_cache_dir();
  return s;
}

// Only four words are accepted for true and four for false, compared after trimming and
// lowercasing.
Result<std::optional<bool>> env_bool(const char* name) {
  JOV_TRY(auto value, env_text(name));
  if (!value) return std::optional<bool>{};
  std::string word = ascii_lower(trim_unicode_ws(*value));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return std::optional<bool>(true);
  if (word == "0" || word == "false" || word == "no" || word == "off") return std::optional<bool>(false);
  return fail(invalid_config(name, fmt::format("unsupported boolean value `{}`", word)));
}

// An unset or non-UTF-8 variable gives nullopt, so the next layer applies and nothing fails.
// Pieces are trimmed and empty pieces are dropped: "a, ,b," gives [a, b]. A value of only commas
// gives an empty list, which still overrides the other layers.
std::optional<std::vector<std::string>> env_list(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_utf8(v)) return std::nullopt;
  std::vector<std::string> out;
  std::string_view text(v);
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ',') continue;
    std::string_view piece = trim_unicode_ws(text.substr(start, i - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  return out;
}

fs::path expand_home(std::string_view text) {
  // Only "~" and paths starting with "~/" expand; "~user" and any path when no home is known are
  // kept as written.
  if (text == "~" || text.starts_with("~/")) {
    if (auto home = home_dir()) return text == "~" ? *home : *home / fs::path(std::string(text.substr(2)));
  }
  return fs::path(std::string(text));
}

// Settings are filled one at a time, and the first invalid environment value stops the load.
Result<Settings> apply_settings_layers(const PartialSettings& project, const PartialSettings& user) {
  Settings d = default_settings();
  Settings s;
  {
    JOV_TRY(auto text, env_text("JOV_DEFAULT_SCOPE"));
    std::optional<Scope> env;
    if (text) {
      auto parsed = parse_scope(*text);
      if (!parsed) return fail(invalid_config("JOV_DEFAULT_SCOPE", parsed.error()));
      env = *parsed;
    }
    s.default_scope = pick(env, project.default_scope, user.default_scope, d.default_scope);
  }
  {
    JOV_TRY(auto env, env_word<UpdatePolicy>("JOV_UPDATE_POLICY", "update policy",
                                             {{"locked", UpdatePolicy::Locked},
                                              {"latest", UpdatePolicy::Latest},
                                              {"tagged", UpdatePolicy::Tagged}}));
    s.update_policy = pick(env, project.update_policy, user.update_policy, d.update_policy);
  }
  {
    JOV_TRY(auto env, env_word<LicensePolicy>("JOV_LICENSE_POLICY", "license policy",
                                              {{"allow-all", LicensePolicy::AllowAll},
                                               {"warn-copyleft", LicensePolicy::WarnCopyleft},
                                               {"deny-copyleft", LicensePolicy::DenyCopyleft},
                                               {"allow-list", LicensePolicy::AllowList}}));
    s.license_policy = pick(env, project.license_policy, user.license_policy, d.license_policy);
  }
  s.allowed_licenses = pick(env_list("JOV_ALLOWED_LICENSES"), project.allowed_licenses, user.allowed_licenses,
                            d.allowed_licenses);
  // JOV_CACHE_DIR is taken as raw bytes, without the UTF-8 check and without expanding ~; paths
  // from the two files do get ~ expanded.
  if (const char* v = std::getenv("JOV_CACHE_DIR")) s.cache_dir = fs::path(v);
  else if (project.cache_dir) s.cache_dir = expand_home(*project.cache_dir);
  else if (user.cache_dir) s.cache_dir = expand_home(*user.cache_dir);
  else s.cache_dir = d.cache_dir;
  {
    // The timeout text is parsed as it is, with no trimming, so surrounding spaces are invalid
    // digits.
    JOV_TRY(auto text, env_text("JOV_NETWORK_TIMEOUT"));
    std::optional<uint64_t> env;
    if (text) {
      auto parsed = parse_u64(*text);
      if (!parsed) return fail(invalid_config("JOV_NETWORK_TIMEOUT", parsed.error()));
      env = *parsed;
    }
    s.network_timeout = pick(env, project.network_timeout, user.network_timeout, d.network_timeout);
  }
  s.auto_groups = pick(env_list("JOV_AUTO_GROUPS"), project.auto_groups, user.auto_groups, d.auto_groups);
  {
    JOV_TRY(auto env, env_bool("JOV_VERIFY_ON_SYNC"));
    s.verify_on_sync = pick(env, project.verify_on_sync, user.verify_on_sync, d.verify_on_sync);
  }
  {
    JOV_TRY(auto env, env_bool("JOV_AUTO_COMPILE_WORKFLOWS"));
    s.auto_compile_workflows =
        pick(env, project.auto_compile_workflows, user.auto_compile_workflows, d.auto_compile_workflows);
  }
  return s;
}

// Project rules go in first and user rules second, so a user rule with the same name replaces the
// project rule and is tagged User.
SourceRules merge_source_rules(const SourceRules& project, const SourceRules& user) {
  SourceRules out;
  for (const auto& [name, rule] : project) {
    SourceRule r = rule;
    r.origin = RuleOrigin::Project;
    out.insert_or_assign(name, std::move(r));
  }
  for (const auto& [name, rule] : user) {
    SourceRule r = rule;
    r.origin = RuleOrigin::User;
    out.insert_or_assign(name, std::move(r));
  }
  return out;
}

// A missing file gives an empty UserConfig; parse errors name the path.
Result<UserConfig> read_user_config(const fs::path& path) {
  JOV_TRY(std::optional<std::string> text, read_document_text(path));
  if (!text) return UserConfig{};
  return parse_user_config_text(*text, path.string());
}

// The user file is read before the layers are applied, because its settings are one of those
// layers.
Result<EffectiveConfig> load_effective_config(const Manifest& manifest) {
  EffectiveConfig cfg;
  cfg.config_path = user_config_path();
  JOV_TRY(cfg.user_config, read_user_config(cfg.config_path));
  JOV_TRY(cfg.settings, apply_settings_layers(manifest.settings, cfg.user_config.settings));
  cfg.sources = merge_source_rules(manifest.sources, cfg.user_config.sources);
  return cfg;
}

// Errors name the settings.default_scope key rather than an environment variable.
Result<Scope> parse_default_scope_value(std::string_view text) {
  auto parsed = parse_scope(text);
  if (!parsed) return fail(invalid_config("settings.default_scope", parsed.error()));
  return *parsed;
}

}  // namespace jov::core

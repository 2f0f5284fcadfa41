// Settings: the JOV_* environment variables, the manifest's [settings], the user configuration file
// (<config dir>/jov/config.toml) and the defaults, layered in that order; and the merged source rules.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::core {

struct EffectiveConfig {
  UserConfig user_config;
  Settings settings;
  // Project rules first (origin Project), user rules by name (origin User); a user rule replaces a project rule
  // of the same name in place. Only rules of origin User may attach a token.
  SourceRules sources;
  std::filesystem::path config_path;
};

// Reads the user configuration, layers the settings over the manifest's and merges the source rules.
Result<EffectiveConfig> load_effective_config(const Manifest& manifest);

// $XDG_CONFIG_HOME (when absolute), else ~/.config, else "."; joined with jov/config.toml.
std::filesystem::path user_config_path();
// A missing file is the empty configuration; an unreadable one Io; a malformed one Parse naming the file.
Result<UserConfig> read_user_config(const std::filesystem::path& path);
// Parses the text of a user configuration file (the document path of the TOML reader). Rules come in file order
// with origin User. Errors are the reader's text form.
Result<UserConfig> parse_user_config_text(std::string_view text, std::string_view file);

// Each key: its JOV_* variable, else the project's value, else the user's, else the default.
Result<Settings> apply_settings_layers(const PartialSettings& project, const PartialSettings& user);
Settings default_settings();
// <cache base>/jov: $XDG_CACHE_HOME (when absolute), else ~/.cache, else /tmp/.jov-cache.
std::filesystem::path default_cache_dir();

// 1/true/yes/on and 0/false/no/off after trimming, in any ASCII case; unset gives none.
Result<std::optional<bool>> env_bool(const char* name);
// Comma-separated, pieces trimmed, empty pieces dropped; unset or not UTF-8 gives none.
std::optional<std::vector<std::string>> env_list(const char* name);
// "~" and a leading "~/" name the home directory (HOME, else the account database).
std::filesystem::path expand_home(std::string_view text);

SourceRules merge_source_rules(const SourceRules& project, const SourceRules& user);

// The value of `jov scope default VALUE`: a scope word in any ASCII case, else InvalidConfig on
// "settings.default_scope".
Result<Scope> parse_default_scope_value(std::string_view text);

}  // namespace jov::core

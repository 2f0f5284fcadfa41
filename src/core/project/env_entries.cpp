/*
 * Turns command-line environment entries into EnvSpec values. parse_env_specs runs parse_env_spec
 * over each text in order. parse_env_spec splits at the first `=` and hands both halves to
 * env_spec_from_pair, which chooses between a literal and a variable reference.
 */
#include "core/project/env_entries.hpp"

namespace jov::core {

Result<std::vector<EnvSpec>> parse_env_specs(const std::vector<std::string>& texts) {
  std::vector<EnvSpec> specs;
  specs.reserve(texts.size());
  for (const auto& text : texts) {
    JOV_TRY(EnvSpec spec, parse_env_spec(text));
    specs.push_back(std::move(spec));
  }
  return specs;
}

Result<EnvSpec> parse_env_spec(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos)
    return fail(err::InvalidSource{std::string(text), "expected `KEY=value` or `KEY=$ENV_VAR`"});
  if (eq == 0) return fail(err::InvalidSource{std::string(text), "environment variable key cannot be empty"});
  // Only the first `=` splits, so "A=b=c" gives key "A" and the literal value "b=c". A text such
  // as "A=" gives an empty literal.
  return env_spec_from_pair(text.substr(0, eq), text.substr(eq + 1));
}

EnvSpec env_spec_from_pair(std::string_view key, std::string_view value) {
  // "$HOME" becomes FromEnv naming "HOME". A lone "$" becomes FromEnv with an empty name. An empty
  // value stays a literal, because the front() check is guarded.
  if (!value.empty() && value.front() == '$')
    return EnvSpec{std::string(key), EnvValue{EnvValue::Type::FromEnv, std::string(value.substr(1))}};
  return EnvSpec{std::string(key), EnvValue{EnvValue::Type::Literal, std::string(value)}};
}

}  // namespace jov::core

// The record tables of the settings, the source rules, the package table and the user configuration file. The
// manifest hands its [package], [settings] and [sources] values over on the value-tree path; the user
// configuration file is read on the document path.
#include "core/project/config.hpp"
#include "core/project/manifest_internal.hpp"
#include "core/formats/toml_read.hpp"

namespace jov::core {

namespace {

// Every key is optional with Need::OptionalDefault, so a key missing from a [settings] table
// leaves that member empty and apply_settings_layers picks the value from another layer. The
// `true` after the field list fills the positional slot that user_config_record spells out as
// false. The same table serves both the manifest and the user file.
const TomlRecord<PartialSettings>& partial_settings_record() {
  using P = PartialSettings;
  constexpr Need kAbsent = Need::OptionalDefault;
  // A function-local static is built once, on the first call, and handed out by reference
  // afterwards, so every reader shares one descriptor.
  static const TomlRecord<P> rec{
      "PartialSettings",
      {toml_optional_field("default_scope", &P::default_scope, read_toml_word<Scope>, kAbsent),
       toml_optional_field("update_policy", &P::update_policy, read_toml_word<UpdatePolicy>, kAbsent),
       toml_optional_field("license_policy", &P::license_policy, read_toml_word<LicensePolicy>, kAbsent),
       toml_optional_field("allowed_licenses", &P::allowed_licenses, read_toml_string_list, kAbsent),
       toml_optional_field("cache_dir", &P::cache_dir, read_toml_string, kAbsent),
       toml_optional_field("network_timeout", &P::network_timeout, read_toml_u64, kAbsent),
       toml_optional_field("auto_groups", &P::auto_groups, read_toml_string_list, kAbsent),
       toml_optional_field("verify_on_sync", &P::verify_on_sync, read_toml_bool, kAbsent),
       toml_optional_field("auto_compile_workflows", &P::auto_compile_workflows, read_toml_bool, kAbsent)},
      true,
      {}};
  return rec;
}

// `url` is the only field given no Need argument; `token_env` and `replace` fall back to empty
// when absent. No field reads `origin`, which read_source_rules sets afterwards.
const TomlRecord<SourceRule>& source_rule_record() {
  static const TomlRecord<SourceRule> rec{
      "SourceRule",
      {toml_field("url", &SourceRule::url, read_toml_string),
       toml_optional_field("token_env", &SourceRule::token_env, read_toml_string, Need::OptionalDefault),
       toml_optional_field("replace", &SourceRule::replace, read_toml_string, Need::OptionalDefault)},
      true,
      {}};
  return rec;
}

const TomlRecord<PackageMetadata>& package_metadata_record() {
  using P = PackageMetadata;
  constexpr Need kAbsent = Need::OptionalDefault;
  static const TomlRecord<P> rec{
      "PackageMetadata",
      {toml_field("name", &P::name, read_toml_string),
       toml_optional_field("description", &P::description, read_toml_string, kAbsent),
       toml_field("version", &P::version, read_toml_string),
       toml_optional_field("license", &P::license, read_toml_string, kAbsent),
       toml_optional_field("authors", &P::authors, read_toml_string_list, kAbsent),
       toml_optional_field("repository", &P::repository, read_toml_string, kAbsent),
       toml_optional_field("created", &P::created, read_toml_string, kAbsent)},
      true,
      {}};
  return rec;
}

// The rules come back as a map from rule name to rule, and then every rule is stamped with
// `origin`, since the stored table has no origin key. The merge in config.hpp relies on that
// stamp, because only rules of origin User may attach a token. On a read error the error goes back
// unchanged and nothing is stamped.
TomlRead<SourceRules> read_source_rules(const TomlValue& v, TomlPath path, RuleOrigin origin) {
  auto rules = read_toml_map<SourceRule>(v, path, toml_record_reader(source_rule_record()));
  if (!rules) return rules;
  for (auto& [name, rule] : *rules) rule.origin = origin;
  return rules;
}

// The root of the user configuration file is read only by key. Both [settings] and [sources] use
// Need::Default, so a file with neither table still reads. `sources` is a custom field so that its
// rules are stamped with origin User on the way in.
const TomlRecord<UserConfig>& user_config_record() {
  static const TomlRecord<UserConfig> rec{
      "UserConfig",
      {toml_field("settings", &UserConfig::settings, toml_record_reader(partial_settings_record()), Need::Default),
       toml_custom_field<UserConfig>(
           "sources",
           [](const TomlValue& v, TomlPath path, UserConfig& out) -> TomlRead<void> {
             auto rules = read_source_rules(v, path, RuleOrigin::User);
             if (!rules) return std::unexpected(std::move(rules.error()));
             out.sources = std::move(*rules);
             return {};
           },
           Need::Default)},
      /*positional=*/false,
      {}};
  return rec;
}

}  // namespace

// The manifest hands over an already-parsed value tree, so this reads on TomlPath::ValueTree. A
// reader error becomes a Parse error naming `file`.
Result<PackageMetadata> read_manifest_package(const TomlValue& value, std::string_view file) {
  auto r = read_toml_record(package_metadata_record(), value, TomlPath::ValueTree);
  if (!r) return fail(r.error().to_parse_error(std::string(file)));
  return std::move(*r);
}

Result<PartialSettings> read_manifest_settings(const TomlValue& value, std::string_view file) {
  auto r = read_toml_record(partial_settings_record(), value, TomlPath::ValueTree);
  if (!r) return fail(r.error().to_parse_error(std::string(file)));
  return std::move(*r);
}

// This reads the same way as the package and settings tables, but stamps each rule with origin
// Project.
Result<SourceRules> read_manifest_sources(const TomlValue& value, std::string_view file) {
  auto r = read_source_rules(value, TomlPath::ValueTree, RuleOrigin::Project);
  if (!r) return fail(r.error().to_parse_error(std::string(file)));
  return std::move(*r);
}

// Unlike the manifest readers, this parses the raw text itself. read_toml_document runs the root
// reader on the document path, and any error is turned into a Parse error naming `file`.
Result<UserConfig> parse_user_config_text(std::string_view text, std::string_view file) {
  std::function<TomlRead<UserConfig>(const TomlValue&, TomlPath)> root = [](const TomlValue& v, TomlPath path) {
    return read_toml_record(user_config_record(), v, path);
  };
  auto r = read_toml_document<UserConfig>(text, root);
  if (!r) return fail(r.error().to_parse_error(std::string(file)));
  return std::move(*r);
}

}  // namespace jov::core

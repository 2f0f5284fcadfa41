// The host's plug-in records: member names and aliases, value forms, the kept extra members and the errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/formats/installed_plugins.hpp"

using namespace jov::core;
using Json = nlohmann::json;

namespace {

// Parses the text to a JSON value first, so a malformed case fails here with its text rather than
// in the record reader.
JsonRead<RawInstalledPlugin> read(std::string_view text) {
  auto value = parse_json_value(text);
  EXPECT_TRUE(value) << text;
  return read_raw_installed_plugin(*value);
}

struct RecordCase {
  const char* json;
  RawInstalledPlugin expected;
};

TEST(HostPluginRecord, ReadsFieldsAliasesAndExtraMembers) {
  // Starts each expected record from the default and applies only the members a case sets.
  auto with = [](auto fill) {
    RawInstalledPlugin r;
    fill(r);
    return r;
  };
  // Cases cover snake_case and camelCase aliases, paths normalised to forward slashes with a
  // "\\?\" prefix dropped, and null optional members read as absent.
  const RecordCase cases[] = {
      {"{}", RawInstalledPlugin{}},
      {R"({"name": "p", "version": "1.0", "settings": {"a": [1, 2]}})", with([](RawInstalledPlugin& r) {
         r.name = "p";
         r.version = "1.0";
         r.extra = {{"settings", Json::parse(R"({"a": [1, 2]})")}};
       })},
      // Extra members come in ascending byte order whatever their order in the file; names match exactly.
      {R"({"zeta": 1, "Name": "x", "alpha": null})", with([](RawInstalledPlugin& r) {
         // "Name" differs from "name" in case only, so it lands in extra, and a null member is
         // kept there as null.
         r.extra = {{"Name", Json("x")}, {"alpha", Json(nullptr)}, {"zeta", Json(1)}};
       })},
      {R"({"resolvedRev": "abc", "marketplace": "m", "cachePath": "C:\\cache\\p", "installedAt": "t", "enabled": false})",
       with([](RawInstalledPlugin& r) {
         // camelCase aliases fill the same members: resolvedRev the revision, marketplace the
         // registry, cachePath the path with backslashes turned to slashes.
         r.revision = "abc";
         r.registry = "m";
         r.path = "C:/cache/p";
         r.installed_at = "t";
         r.enabled = false;
       })},
      {R"({"path": "\\\\?\\C:\\p", "resolved_rev": null, "enabled": null})",
       with([](RawInstalledPlugin& r) { r.path = "C:/p"; })},
      // Source texts: an object's "source", then "url", then "path"; scalars and arrays as compact JSON.
      {R"({"url": {"url": "u", "source": "s"}})", with([](RawInstalledPlugin& r) { r.source = "s"; })},
      {R"({"source_url": {"path": "p"}})", with([](RawInstalledPlugin& r) { r.source = "p"; })},
      {R"({"url": {"source": 1, "url": 2, "path": 3}})", RawInstalledPlugin{}},
      {R"({"source": 42})", with([](RawInstalledPlugin& r) { r.source = "42"; })},
      {R"({"source": true})", with([](RawInstalledPlugin& r) { r.source = "true"; })},
      {R"({"source": []})", with([](RawInstalledPlugin& r) { r.source = "[]"; })},
      {R"({"source": [1, "a"]})", with([](RawInstalledPlugin& r) { r.source = R"([1,"a"])"; })},
      // A name repeated in the text keeps its last value.
      {R"({"name": "a", "name": "b"})", with([](RawInstalledPlugin& r) { r.name = "b"; })},
  };
  for (const auto& c : cases) {
    auto r = read(c.json);
    // A read failure stops this case and prints the reader's error text.
    ASSERT_TRUE(r) << c.json << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.json;
  }
}

// When two aliases of one member both appear, the error names the canonical member even if one
// value is null. Type errors name the JSON kind, quoting the value for scalars but not for arrays.
TEST(HostPluginRecord, ErrorsNameTheFieldOrTheValue) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"rev": "a", "revision": "b"})", "duplicate field `revision`"},
      {R"({"installedAt": null, "installed_at": "x"})", "duplicate field `installed_at`"},
      {R"({"path": "a", "cachePath": "b"})", "duplicate field `path`"},
      {R"({"url": "a", "source": "b"})", "duplicate field `source`"},
      {R"({"registry": "a", "marketplace": "b"})", "duplicate field `registry`"},
      {R"({"version": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"name": false})", "invalid type: boolean `false`, expected a string"},
      {R"({"path": ["a"]})", "invalid type: sequence, expected a string"},
      {R"({"enabled": "true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"([1])", "invalid type: sequence, expected struct RawInstalledPlugin"},
      {R"("p")", R"(invalid type: string "p", expected struct RawInstalledPlugin)"},
      {R"(2.5)", "invalid type: floating point `2.5`, expected struct RawInstalledPlugin"},
  };
  for (const auto& [json, message] : cases) {
    auto r = read(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().text(), message) << json;
  }
}

TEST(HostPluginRecord, ObjectCollectionsAndConversions) {
  // Entries come back sorted by key, so "a" precedes "b" although the text lists "b" first.
  auto map = json_object_into_index_map(Json::parse(R"({"b": {"version": "2"}, "a": {"name": "own"}})"));
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ((*map)[0].first, "a");
  EXPECT_EQ((*map)[1].first, "b");
  // One member that is not a record fails the whole map with that member's type error.
  EXPECT_EQ(json_object_into_index_map(Json::parse(R"({"a": {}, "b": 3})")).error().text(),
            "invalid type: integer `3`, expected struct RawInstalledPlugin");

  // The member name is only a default: a record's own name wins.
  EXPECT_EQ(installed_plugin_from_raw((*map)[0].second, "a").name, "own");
  // A record without its own name takes the member name.
  EXPECT_EQ(installed_plugin_from_raw((*map)[1].second, "b").name, "b");
  // Collected without member names, a nameless record keeps no name.
  auto collected = collect_installed_plugins({(*map)[1].second});
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0].name, std::nullopt);
  EXPECT_EQ(collected[0].version, "2");

  InstalledPlugin a, unnamed, c;
  a.name = "a";
  c.name = "c";
  c.source = "s";
  // Records whose names are in the set are dropped, while a nameless one is kept. Each survivor
  // becomes an IndexedPlugin of name, source and two unset members, in input order.
  auto rows = collect_records_not_in_set({a, unnamed, c}, {"a"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, std::nullopt);
  EXPECT_EQ(rows[1], (IndexedPlugin{"c", "s", std::nullopt, std::nullopt}));
  // Input order is kept, with only names in the set removed.
  EXPECT_EQ(collect_names_not_in_set({"x", "y", "z"}, {"y"}), (std::vector<std::string>{"x", "z"}));
}

}  // namespace

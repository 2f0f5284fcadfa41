/*
 * Checks the parsers for the JSON documents that the code host and the package registries return.
 * Each parse yields either a value or an error whose text names the fault with a line and column.
 * Tables pair each input with the field expected on success or the exact error text, so any change
 * to the wording shows up here. A document may be an object with named members or an array that
 * gives the members in order, and unknown members are read past.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/sources/api_docs.hpp"

namespace jov::core {
namespace {

// The error text of a read, or "ok".
template <class T>
std::string outcome(const JsonRead<T>& r) {
  // The read converts to true on success, so success and failure collapse into one string that a
  // single EXPECT_EQ can compare; the value read is not looked at.
  return r ? "ok" : r.error().text();
}

TEST(ApiDocs, CommitDocument) {
  struct Case {
    std::string body;
    std::string expected;  // "ok:<sha>" or the error text
  };
  // Whitespace after the value is accepted. A second value, a trailing comma, a repeated field or
  // an array of the wrong length fails. Columns point at the character where the fault is found,
  // for example column 18 for the closing quote of the repeated "sha" key. An empty body reports
  // column 0.
  const std::vector<Case> cases = {
      {R"({"sha": "abc", "parents": [{"sha": "p", "x": [[[]]]}]})", "ok:abc"},
      {R"(["abc"])", "ok:abc"},
      {"{\"sha\": \"abc\"}\n  ", "ok:abc"},
      {R"({"sha": null})", "invalid type: unit value, expected a string at line 1 column 12"},
      {R"({"sha": 5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{}", "missing field `sha` at line 1 column 2"},
      {R"({"sha": "a", "sha": "a"})", "duplicate field `sha` at line 1 column 18"},
      {R"({"sha": "a",})", "trailing comma at line 1 column 13"},
      {"[]", "invalid length 0, expected struct TarnelCommit with 1 element at line 1 column 2"},
      {R"(["a", "b"])", "trailing characters at line 1 column 7"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"sha": "a"} {"sha": "b"})", "trailing characters at line 1 column 14"},
      {"\"abc\"", "invalid type: string \"abc\", expected struct TarnelCommit at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_tarnel_commit(c.body);
    // Success is written as ok: plus the sha, so both outcomes meet the expected text in one
    // comparison.
    EXPECT_EQ(r ? "ok:" + r->sha : r.error().text(), c.expected);
  }
}

TEST(ApiDocs, LicenceAndRegistryDocuments) {
  // An absent member leaves the optional fields empty, so the result equals a default response.
  EXPECT_EQ(parse_tarnel_license_response("{}"), (TarnelLicenseResponse{}));
  // A null member does the same as an absent one.
  EXPECT_EQ(parse_tarnel_license_response(R"({"license": null, "html_url": null})"), (TarnelLicenseResponse{}));
  EXPECT_EQ(parse_tarnel_license_response(R"({"license": {"spdx_id": "MIT", "key": "mit"}, "html_url": "u"})"),
            (TarnelLicenseResponse{"u", TarnelLicensePayload{"MIT"}}));
  EXPECT_EQ(outcome(parse_tarnel_license_response(R"({"license": {}})")), "missing field `spdx_id` at line 1 column 14");
  EXPECT_EQ(outcome(parse_tarnel_license_response(R"({"license": {"spdx_id": null}})")),
            "invalid type: unit value, expected a string at line 1 column 28");
  // In array form both members must be present even though each may be null: one element fails,
  // while two nulls pass.
  EXPECT_EQ(outcome(parse_tarnel_license_response("[null]")),
            "invalid length 1, expected struct TarnelLicenseResponse with 2 elements at line 1 column 6");
  EXPECT_EQ(outcome(parse_tarnel_license_response("[null, null]")), "ok");

  auto pypi = parse_pypi_project_document(R"({"info": {"version": "1.2.3", "name": "x"}, "urls": []})");
  ASSERT_TRUE(pypi);
  EXPECT_EQ(pypi->info.version, "1.2.3");
  // Unlike the licence members, info may not be null.
  EXPECT_EQ(outcome(parse_pypi_project_document(R"({"info": null})")),
            "invalid type: unit value, expected struct PypiInfo at line 1 column 13");

  auto npm = parse_npm_registry_document(R"({"dist-tags": {"latest": "4.0.0", "next": "5.0.0-rc"}})");
  ASSERT_TRUE(npm);
  EXPECT_EQ(npm->dist_tags.latest, "4.0.0");
  // The member is matched by its exact hyphenated spelling, so dist_tags is read past as unknown
  // and dist-tags counts as missing.
  EXPECT_EQ(outcome(parse_npm_registry_document(R"({"dist_tags": {"latest": "4.0.0"}})")),
            "missing field `dist-tags` at line 1 column 34");
  // An unread member is skipped, but only when it is JSON.
  EXPECT_EQ(outcome(parse_npm_registry_document(R"({"readme":"a\ud83d","dist-tags":{"latest":"1.1.0"}})")), "ok");
  // An escape that JSON does not define fails even inside a member that is read past; the column
  // points at the escape's letter.
  EXPECT_EQ(outcome(parse_npm_registry_document(R"({"readme":"a\qb","dist-tags":{"latest":"1.1.0"}})")),
            "invalid escape at line 1 column 14");
}

TEST(ApiDocs, ListingsAndTheirItems) {
  // One listing may mix the object and array forms of its items.
  auto root = parse_tarnel_entry_list(R"([{"name": "a", "type": "dir"}, ["b"]])");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ((*root)[1].name, "b");
  // The listing must be an array; an empty array gives an empty list.
  EXPECT_EQ(outcome(parse_tarnel_entry_list("{}")), "invalid type: map, expected a sequence at line 1 column 1");
  EXPECT_EQ(outcome(parse_tarnel_entry_list("[]")), "ok");

  struct Case {
    std::string value;
    std::string expected;
  };
  // These cases start from an already parsed nlohmann::json value, so errors carry no position. A
  // fourth element is reported as a wrong length here, not as trailing characters.
  const std::vector<Case> cases = {
      {R"({"type": "file", "path": "a/b", "size": 3})", "ok:file:a/b"},
      {R"({"type": "file", "type": "dir", "path": "p"})", "ok:dir:p"},  // the generic value keeps the last
      {R"(["dir", "p"])", "ok:dir:p"},
      {R"(["dir", "p", "x"])", "invalid length 3, expected fewer elements in array"},
      {R"(["dir"])", "invalid length 1, expected struct TarnelContentEntry with 2 elements"},
      {R"("file")", "invalid type: string \"file\", expected struct TarnelContentEntry"},
      {R"({"path": "p"})", "missing field `type`"},
      {R"({"type": "file"})", "missing field `path`"},
      {R"({"type": 1, "path": 2})", "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = tarnel_content_entry_from_value(nlohmann::json::parse(c.value));
    EXPECT_EQ(r ? "ok:" + r->type + ":" + r->path : r.error().text(), c.expected);
  }
}

TEST(ApiDocs, BundleManifest) {
  using V = std::vector<std::string>;
  // Both lists are optional: an empty object or an empty array gives an empty manifest.
  EXPECT_EQ(parse_plugin_bundle_manifest("{}"), (PluginBundleManifest{}));
  EXPECT_EQ(parse_plugin_bundle_manifest("[]"), (PluginBundleManifest{}));
  // Names are case-sensitive, so Agents is read past like meta and only skills fills the second
  // list.
  EXPECT_EQ(parse_plugin_bundle_manifest(R"({"skills": ["a", "b/c"], "meta": {"x": 1}, "Agents": ["no"]})"),
            (PluginBundleManifest{V{}, V{"a", "b/c"}}));
  EXPECT_EQ(parse_plugin_bundle_manifest(R"([["x"], ["y"]])"), (PluginBundleManifest{V{"x"}, V{"y"}}));
  // A third array element counts as trailing characters, not as a wrong length.
  EXPECT_EQ(outcome(parse_plugin_bundle_manifest(R"([[], [], []])")), "trailing characters at line 1 column 10");
  // A member that is present must be an array; null is refused, unlike an absent member.
  EXPECT_EQ(outcome(parse_plugin_bundle_manifest(R"({"agents": null})")),
            "invalid type: unit value, expected a sequence at line 1 column 15");
  EXPECT_EQ(outcome(parse_plugin_bundle_manifest(R"({"skills": ["a", 2]})")),
            "invalid type: integer `2`, expected a string at line 1 column 18");
  EXPECT_EQ(outcome(parse_plugin_bundle_manifest(R"({"agents": [], "agents": []})")),
            "duplicate field `agents` at line 1 column 23");
  EXPECT_EQ(outcome(parse_plugin_bundle_manifest("null")),
            "invalid type: unit value, expected struct PluginBundleManifest at line 1 column 4");
}

}  // namespace
}  // namespace jov::core

/*
 * Tests the JSON writer and the converters from shared value types to JSON. write_json_text prints
 * with two-space indentation and writes empty containers as [] and {}. It sorts the keys of a
 * plain json object, while an ordered_json keeps insertion order. The converters build documents
 * whose pretty text round-trips through parse_json_value to the expected value.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/formats/forms_json.hpp"
#include "core/formats/json_read.hpp"
#include "core/formats/json_write.hpp"

using namespace jov::core;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

TEST(JsonWrite, PrettyLayout) {
  ordered_json doc = ordered_json::object();
  doc["a"] = 1;
  doc["b"] = ordered_json::array();
  // One member per line, with ": " after each key, and no newline after the closing brace.
  EXPECT_EQ(write_json_text(doc), "{\n  \"a\": 1,\n  \"b\": []\n}");
  EXPECT_EQ(write_json_text(json::array()), "[]");
  EXPECT_EQ(write_json_text(json::object()), "{}");
  json nested = {{"x", {{"y", json::object()}, {"z", {1, -2, json::array()}}}}};
  EXPECT_EQ(write_json_text(nested),
            "{\n  \"x\": {\n    \"y\": {},\n    \"z\": [\n      1,\n      -2,\n      []\n    ]\n  }\n}");
  // Whole floats keep a trailing .0 so they read back as floats. NaN, which JSON cannot hold, is
  // written as null.
  EXPECT_EQ(write_json_text(json({nullptr, true, false, 1.5, 2.0, std::nan("")})),
            "[\n  null,\n  true,\n  false,\n  1.5,\n  2.0,\n  null\n]");
  EXPECT_EQ(write_json_text(json(uint64_t{18'446'744'073'709'551'615ull})), "18446744073709551615");
}

TEST(JsonWrite, StringEscapes) {
  std::string out;
  write_json_string(out, "a\tb\nc\"d\\e\x1b/\xc3\xa9\x7f\b\f\r\x01");
  EXPECT_EQ(out, "\"a\\tb\\nc\\\"d\\\\e\\u001b/\xc3\xa9\x7f\\b\\f\\r\\u0001\"");
  // A byte that is not valid UTF-8 is replaced by the three bytes of U+FFFD rather than failing
  // the write.
  EXPECT_EQ(write_json_text(json("bad \xff byte")), "\"bad \xef\xbf\xbd byte\"");
}

TEST(JsonWrite, FreeFormObjectsSortRecordsKeepFieldOrder) {
  json free = json::object();
  free["command"] = "c";
  free["args"] = json::array();
  free["type"] = "stdio";
  EXPECT_EQ(write_json_text(free), "{\n  \"args\": [],\n  \"command\": \"c\",\n  \"type\": \"stdio\"\n}");
  ordered_json record = ordered_json::object();
  record["command"] = "c";
  record["args"] = ordered_json::array();
  EXPECT_EQ(write_json_text(record), "{\n  \"command\": \"c\",\n  \"args\": []\n}");
  // Equal values give the same bytes whatever the insertion order.
  json other = json::object();
  other["type"] = "stdio";
  other["args"] = json::array();
  other["command"] = "c";
  // Sorting makes the bytes depend only on the content: other holds the same members inserted in a
  // different order.
  EXPECT_EQ(write_json_text(free), write_json_text(other));
}

TEST(JsonForms, SharedValueTypes) {
  struct Case { McpTransport t; std::string want; };
  const Case cases[] = {
      {McpHttp{"https://h"}, R"({"http":{"url":"https://h"}})"},
      {McpNpx{"p", std::nullopt, {}}, R"({"npx":{"package":"p","args":[]}})"},
      {McpUvx{"p", "main", {"-x"}}, R"({"uvx":{"package":"p","entrypoint":"main","args":["-x"]}})"},
      {McpDocker{"img", {}}, R"({"docker":{"image":"img","args":[]}})"},
      {McpBinary{"u", "b", {"a"}}, R"({"binary":{"url":"u","bin":"b","args":["a"]}})"},
      {McpPath{"./s", {}}, R"({"path":{"path":"./s","args":[]}})"},
      {McpScript{"run", {}}, R"({"script":{"command":"run"}})"},
      {McpScript{"run", {"x"}}, R"({"script":{"command":"run","args":["x"]}})"},
  };
  for (const auto& c : cases) {
    auto j = mcp_transport_to_json(c.t);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->dump(), c.want);
    // Round trip: the pretty text parses back to the same value as the expected compact text.
    auto back = parse_json_value(write_json_text(*j));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, json::parse(c.want));
  }
  // Unlike write_json_text, the converter refuses text that is not valid UTF-8 and names the
  // member in its error.
  auto bad = mcp_transport_to_json(McpPath{"\xff", {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json error: path contains invalid UTF-8 characters");

  EXPECT_EQ(env_spec_to_json(EnvSpec{"K", {EnvValue::Type::FromEnv, "HOME"}}).dump(),
            R"({"key":"K","value":{"from_env":"HOME"}})");
  // An absent url is left out but a false verified is written. On file entries, a false executable
  // is left out along with an absent sha256.
  EXPECT_EQ(license_info_to_json(LicenseInfo{"MIT", std::nullopt, true}).dump(), R"({"spdx":"MIT","verified":true})");
  EXPECT_EQ(license_info_to_json(LicenseInfo{"MIT", "u", false}).dump(), R"({"spdx":"MIT","url":"u","verified":false})");
  EXPECT_EQ(file_entry_to_json(LockfileFileEntry{"a", std::nullopt, false}).dump(), R"({"path":"a"})");
  EXPECT_EQ(file_entry_to_json(LockfileFileEntry{"a", "sha256:x", true}).dump(),
            R"({"path":"a","sha256":"sha256:x","executable":true})");
}

}  // namespace

/*
 * Tests the reader that turns JSON text into records described by JsonRecord tables, and the
 * generic value parser next to it. Each record lists its members, each with a reader and a Need.
 * parse_json_body runs a record reader over the whole body and returns either the value or an
 * error whose text carries the message and a line and column. A record is accepted as an object
 * keyed by member name or as an array filled by position. Unknown members are skipped but still
 * checked for syntax, and skipped values do not count toward the nesting limit.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/formats/json_read.hpp"

using namespace jov::core;

namespace {

// Records shaped like the response documents: one required text; two optional members; a nested record; and
// two defaulted lists.
struct Commit {
  std::string sha;
};
// A function-local static, so every call returns the same record, built on first use; each record
// below follows this pattern.
const JsonRecord<Commit>& commit_record() {
  static const JsonRecord<Commit> rec{"TarnelCommit", {json_field("sha", &Commit::sha, json_read_string)}};
  return rec;
}

struct Payload {
  std::string spdx_id;
};
struct LicenseResponse {
  std::optional<std::string> html_url;
  std::optional<Payload> license;
};
const JsonRecord<Payload>& payload_record() {
  static const JsonRecord<Payload> rec{"TarnelLicensePayload",
                                       {json_field("spdx_id", &Payload::spdx_id, json_read_string)}};
  return rec;
}
// Both members are Need::Optional, so an absent or null member leaves the optional empty. In the
// array form each member still needs its position, as the [null] case below shows.
const JsonRecord<LicenseResponse>& license_record() {
  static const JsonRecord<LicenseResponse> rec{
      "TarnelLicenseResponse",
      {json_field("html_url", &LicenseResponse::html_url, json_read_optional_string, Need::Optional),
       json_field("license", &LicenseResponse::license,
                  json_optional_reader<Payload>(json_record_reader(payload_record())), Need::Optional)}};
  return rec;
}

struct Info {
  std::string version;
};
struct Pypi {
  Info info;
};
// info is a plain nested record, not an optional, so a null info is refused with the inner
// record's name.
const JsonRecord<Pypi>& pypi_record() {
  static const JsonRecord<Info> info{"PypiInfo", {json_field("version", &Info::version, json_read_string)}};
  static const JsonRecord<Pypi> rec{"PypiProjectDocument", {json_field("info", &Pypi::info, json_record_reader(info))}};
  return rec;
}

struct Bundle {
  std::vector<std::string> agents;
  std::vector<std::string> skills;
};
// Need::Default lets either list be left out, by name or by position, and leaves it empty. A list
// that is present but null is still a type error.
const JsonRecord<Bundle>& bundle_record() {
  static const JsonRecord<Bundle> rec{
      "PluginBundleManifest",
      {json_field("agents", &Bundle::agents, json_read_string_list, Need::Default),
       json_field("skills", &Bundle::skills, json_read_string_list, Need::Default)}};
  return rec;
}

// Parses body as one T with the record's reader and reduces the result to the error text or "ok",
// so a whole table of cases compares as strings. When out is given it receives the full parsed
// value and replaces what was there.
template <class T>
std::string outcome(const JsonRecord<T>& rec, std::string_view body, T* out = nullptr) {
  auto r = parse_json_body<T>(body, json_record_reader(rec));
  if (!r) return r.error().text();
  if (out) *out = *r;
  return "ok";
}

TEST(JsonRecords, BodyRulesAndPositions) {
  struct Case { std::string body; std::string want; };
  // The array form fills members by position: ["a"] sets sha and [] is too short. An extra element
  // is reported at its own start, column 6 in ["a","b"], as trailing characters.
  const Case cases[] = {
      {R"({"sha":"abc","other":[{"a":1},{"b":[2,{"c":null}]}],"n":-1.5e3})", "ok"},
      {R"({"sha":null})", "invalid type: unit value, expected a string at line 1 column 11"},
      {R"({"sha":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"sha":2.5})", "invalid type: floating point `2.5`, expected a string at line 1 column 10"},
      {R"({"sha":true})", "invalid type: boolean `true`, expected a string at line 1 column 11"},
      {R"({"sha":[]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({})", "missing field `sha` at line 1 column 2"},
      {R"({"sha":"a","sha":"a"})", "duplicate field `sha` at line 1 column 16"},
      {R"({"sha":"a",})", "trailing comma at line 1 column 12"},
      {R"(["a"])", "ok"},
      {R"([])", "invalid length 0, expected struct TarnelCommit with 1 element at line 1 column 2"},
      {R"(["a","b"])", "trailing characters at line 1 column 6"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t", "EOF while parsing a value at line 2 column 1"},
      {"{\"sha\":\"a\"}\n   ", "ok"},
      {R"({"sha":"a"} x)", "trailing characters at line 1 column 13"},
      {R"({"sha":"a"}{"sha":"b"})", "trailing characters at line 1 column 12"},
      {R"("abc")", "invalid type: string \"abc\", expected struct TarnelCommit at line 1 column 5"},
      {R"(null)", "invalid type: unit value, expected struct TarnelCommit at line 1 column 4"},
      {"{\"sha\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
      {R"({"sha":"a\u00e9\ud83d\ude00"})", "ok"},
      {R"({"sha":"\ud83d"})", "invalid unicode code point at line 1 column 14"},
      {R"({"sha":"a)", "EOF while parsing a string at line 1 column 9"},
      {R"({"sha" "a"})", "expected `:` at line 1 column 8"},
      {R"({"x":[1,2,})", "expected value at line 1 column 11"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"x":[1,2,],"sha":"a"})", "trailing comma at line 1 column 11"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"x":})", "expected value at line 1 column 6"},
      {"{\"x\":1,\n\"sha\":7}", "invalid type: integer `7`, expected a string at line 2 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(commit_record(), c.body), c.want) << c.body;
  Commit got;
  ASSERT_EQ(outcome(commit_record(), R"({"sha":"a\u00e9\ud83d\ude00"})", &got), "ok");
  EXPECT_EQ(got.sha, "a\xc3\xa9\xf0\x9f\x98\x80");
}

// Unread members are passed without decoding their strings (a lone surrogate or bytes that are not UTF-8 there cost
// nothing), but what is not JSON is refused there as where it is read: an unknown escape, a \u escape without four
// hex digits, a raw control character, in a member's value, in a name inside it or in an array.
TEST(JsonRecords, UnreadStringsAreCheckedNotDecoded) {
  struct Case { std::string body; std::string want; };
  const Case cases[] = {
      {R"({"readme":"a\qb","sha":"x"})", "invalid escape at line 1 column 14"},
      {R"({"sha":"a\qb"})", "invalid escape at line 1 column 11"},
      {R"({"readme":"a\u12","sha":"x"})", "invalid escape at line 1 column 17"},
      {R"({"readme":"a\u12)", "EOF while parsing a string at line 1 column 16"},
      {R"({"readme":"a\)", "EOF while parsing a string at line 1 column 13"},
      {"{\"readme\":\"a\x01" "b\",\"sha\":\"x\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"{\"readme\":\"a\tb\",\"sha\":\"x\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"{\"readme\":\"a\nb\",\"sha\":\"x\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"x":{"a\qb":1},"sha":"x"})", "invalid escape at line 1 column 10"},
      {R"({"x":["ok","\x"],"sha":"x"})", "invalid escape at line 1 column 14"},
      {R"({"readme":"\ud83d \udc00 \u00E9 \"\\\/\b\f\n\r\t","sha":"x"})", "ok"},
      {"{\"readme\":\"caf\xe9 \xff \x7f\",\"sha\":\"x\"}", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(commit_record(), c.body), c.want) << c.body;
}

TEST(JsonRecords, OptionalMembersAndNestedRecords) {
  struct Case { std::string body; std::string want; };
  // [null,null] fills both optional positions with null and succeeds, while [null] is one position
  // short.
  const Case cases[] = {
      {R"({})", "ok"},
      {R"({"html_url":null,"license":null})", "ok"},
      {R"({"license":{}})", "missing field `spdx_id` at line 1 column 13"},
      {R"({"license":{"spdx_id":null}})", "invalid type: unit value, expected a string at line 1 column 26"},
      {R"({"license":"MIT"})", "invalid type: string \"MIT\", expected struct TarnelLicensePayload at line 1 column 16"},
      {R"([null])", "invalid length 1, expected struct TarnelLicenseResponse with 2 elements at line 1 column 6"},
      {R"([null,null])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(license_record(), c.body), c.want) << c.body;
  LicenseResponse r;
  // Unknown members are skipped both inside the nested record (name) and outside it (z).
  ASSERT_EQ(outcome(license_record(), R"({"html_url":"u","license":{"spdx_id":"MIT","name":"x"},"z":1})", &r), "ok");
  EXPECT_EQ(r.html_url, "u");
  EXPECT_EQ(r.license->spdx_id, "MIT");

  // Column 12 is where null ends in {"info":null}.
  EXPECT_EQ(outcome(pypi_record(), R"({"info":null})"),
            "invalid type: unit value, expected struct PypiInfo at line 1 column 12");
  Pypi p;
  ASSERT_EQ(outcome(pypi_record(), R"({"urls":[],"info":{"name":"x","version":"1.2.3"},"last":{}})", &p), "ok");
  EXPECT_EQ(p.info.version, "1.2.3");
}

TEST(JsonRecords, DefaultedListsAndTheirMessages) {
  struct Case { std::string body; std::string want; };
  // [["a"],["b"],[]] has three elements for a two-member record, so the third is reported at its
  // start, column 14, as trailing characters.
  const Case cases[] = {
      {R"({})", "ok"},
      {R"([])", "ok"},
      {R"([["a"]])", "ok"},
      {R"([["a"],["b"],[]])", "trailing characters at line 1 column 14"},
      {R"({"agents":null})", "invalid type: unit value, expected a sequence at line 1 column 14"},
      {R"({"agents":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 13"},
      {R"({"skills":["a",3]})", "invalid type: integer `3`, expected a string at line 1 column 16"},
      {R"({"agents":[],"agents":[]})", "duplicate field `agents` at line 1 column 21"},
      {R"("x")", "invalid type: string \"x\", expected struct PluginBundleManifest at line 1 column 3"},
      {R"(3)", "invalid type: integer `3`, expected struct PluginBundleManifest at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(bundle_record(), c.body), c.want) << c.body;
  Bundle b;
  // Member names must match exactly: "Agents" is an unknown member and is skipped, so agents stays
  // empty by default.
  ASSERT_EQ(outcome(bundle_record(), R"({"Agents":["z"],"skills":["a","b/c"],"more":{"x":[1]}})", &b), "ok");
  EXPECT_TRUE(b.agents.empty());
  EXPECT_EQ(b.skills, (std::vector<std::string>{"a", "b/c"}));
  // Reading into b again replaces the whole value, so skills, set by the previous read, is empty
  // afterwards.
  ASSERT_EQ(outcome(bundle_record(), R"([["a"]])", &b), "ok");
  EXPECT_EQ(b.agents, std::vector<std::string>{"a"});
  EXPECT_TRUE(b.skills.empty());
}

TEST(JsonRecords, ListsOfRecords) {
  // The elements of one list may mix the object form and the array form of the record.
  auto reader = json_list_reader<Commit>(json_record_reader(commit_record()));
  auto ok = parse_json_body<std::vector<Commit>>(R"([{"sha":"a"},["b"]])", reader);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_EQ(parse_json_body<std::vector<Commit>>("[]", reader)->size(), 0u);
  // The list reader wants an array; an object body is refused at its first character.
  EXPECT_EQ(parse_json_body<std::vector<Commit>>(R"({"sha":"a"})", reader).error().text(),
            "invalid type: map, expected a sequence at line 1 column 1");
}

// Builds depth opening brackets, then inner, then depth closing ones; nested(2, "x") is [[x]].
std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonNesting, BudgetForReadValuesSkippedValuesAnyDepth) {
  // The generic parser accepts 127 nested arrays and refuses at 128 levels.
  EXPECT_TRUE(parse_json_value(nested(127)));
  auto deep = parse_json_value(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Skipped members do not count, whatever their depth.
  EXPECT_EQ(outcome(commit_record(), "{\"x\":" + nested(128) + ",\"sha\":\"a\"}"), "ok");
  // A million levels inside a skipped member still pass without reaching the limit, while the same
  // nesting given to parse_json_value is refused further down.
  EXPECT_EQ(outcome(commit_record(), "{\"x\":" + nested(1'000'000) + ",\"sha\":\"a\"}"), "ok");
  std::string objects;
  // 200,000 nested objects, each opened by {"k": and all closed after the final 1.
  for (int i = 0; i < 200'000; ++i) objects += "{\"k\":";
  objects += "1" + std::string(200'000, '}');
  EXPECT_EQ(outcome(commit_record(), "{\"x\":" + objects + ",\"sha\":\"a\"}"), "ok");
  EXPECT_FALSE(parse_json_value(nested(1'000'000)));
  EXPECT_FALSE(parse_json_value(objects));
  // Broken skipped values are still syntax errors.
  EXPECT_EQ(outcome(commit_record(), R"({"x":[1,,2],"sha":"a"})"), "expected value at line 1 column 9");
  EXPECT_EQ(outcome(commit_record(), R"({"x":{"a" 1},"sha":"a"})"), "expected `:` at line 1 column 11");
}

TEST(JsonGenericValue, ObjectsSortedLastRepeatWins) {
  // Keys come out sorted, nested maps included, and the second zeta replaces the first. The
  // largest 64-bit unsigned value keeps all its digits.
  auto v = parse_json_value(R"({"zeta":1,"alpha":{"b":2,"a":3},"zeta":[true,null,"x",-7,1.5,18446744073709551615]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"alpha":{"a":3,"b":2},"zeta":[true,null,"x",-7,1.5,18446744073709551615]})");
  // 1e400 is beyond the range of a double and is refused.
  EXPECT_EQ(parse_json_value("1e400").error().message, "number out of range");
  // describe_json_value gives the phrase used after "invalid type:" in the messages above. Floats
  // keep a .0 and strings are quoted with their escapes.
  EXPECT_EQ(describe_json_value(nlohmann::json(nullptr)), "unit value");
  EXPECT_EQ(describe_json_value(nlohmann::json(42)), "integer `42`");
  EXPECT_EQ(describe_json_value(nlohmann::json(2.0)), "floating point `2.0`");
  EXPECT_EQ(describe_json_value(nlohmann::json("a\"b")), "string \"a\\\"b\"");
  EXPECT_EQ(describe_json_value(nlohmann::json::array()), "sequence");
  EXPECT_EQ(describe_json_value(nlohmann::json::object()), "map");
  EXPECT_EQ(json_value_invalid_type(nlohmann::json(true), "a string").text(),
            "invalid type: boolean `true`, expected a string");
}

}  // namespace

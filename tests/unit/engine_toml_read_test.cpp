/*
 * Tests the TOML reading engine: parsing text into TomlValue trees and reading those into records,
 * words, maps and lists. Every reader takes a TomlPath for where the value came from. Document
 * values come from parse_toml_document, keep file order and carry byte spans. Buffered values are
 * document values passed through buffer_toml_value. ValueTree values come from parse_toml_value,
 * with keys sorted and no spans. Most rules hold on all three paths, and the cases pin exactly
 * where the messages differ. read_toml_document frames errors with line, column, an excerpt and
 * carets, while value-tree errors end with a key path instead.
 */
#include <gtest/gtest.h>

#include "core/formats/toml_read.hpp"

using namespace jov::core;

namespace {

// A small record with every kind of requirement: the engine's rules do not depend on which record is read.
struct Rec {
  std::string name;
  std::optional<std::string> rev;
  std::string hash;
  // This default stays when neither groups nor its alias is given; a present empty list replaces
  // it.
  std::vector<std::string> groups = {"default"};
  std::optional<std::string> url;
  friend bool operator==(const Rec&, const Rec&) = default;
};

// name and hash are required, and rev may be left out by key or by position. groups has a default
// and may also be written under the alias group. url is optional by key but, in the array form,
// still needs its position.
const TomlRecord<Rec>& rec_record() {
  static const TomlRecord<Rec> rec{
      "Rec",
      {toml_field("name", &Rec::name, read_toml_string),
       toml_optional_field("rev", &Rec::rev, read_toml_string, Need::OptionalDefault),
       toml_field("hash", &Rec::hash, read_toml_string),
       toml_field("groups", &Rec::groups, read_toml_string_list, Need::Default, {"group"}),
       toml_optional_field("url", &Rec::url, read_toml_string)}};
  return rec;
}

// Everything defaulted: any shorter array, the empty one included, is accepted.
struct Loose {
  std::optional<bool> flag;
  std::optional<uint64_t> count;
  friend bool operator==(const Loose&, const Loose&) = default;
};
// Both members are optional with a default, so [] and [false] both read, and absent members stay
// nullopt.
const TomlRecord<Loose>& loose_record() {
  static const TomlRecord<Loose> rec{"Loose",
                                     {toml_optional_field("flag", &Loose::flag, read_toml_bool, Need::OptionalDefault),
                                      toml_optional_field("count", &Loose::count, read_toml_u64,
                                                          Need::OptionalDefault)}};
  return rec;
}

// Reads `v = <value>` as a Rec on the given path; returns the message or "ok".
template <class T>
std::string outcome(const TomlRecord<T>& record, const std::string& value_text, TomlPath path, T* out = nullptr) {
  // Wraps the value as the key v of a one-line document, so the same value text can go to either
  // parser. A syntax error comes back prefixed with "syntax: " to tell it apart from a read error.
  std::string text = "v = " + value_text + "\n";
  auto root = path == TomlPath::ValueTree ? parse_toml_value(text) : parse_toml_document(text);
  if (!root) return "syntax: " + root.error().message;
  const TomlValue* v = root->find("v");
  TomlValue buffered;
  // The buffered path reads a copy made by buffer_toml_value; buffered keeps that copy alive while
  // v points at it.
  if (path == TomlPath::Buffered) {
    buffered = buffer_toml_value(*v);
    v = &buffered;
  }
  auto r = read_toml_record(record, *v, path);
  if (!r) return r.error().message;
  if (out) *out = *r;
  return "ok";
}

constexpr TomlPath D = TomlPath::Document;
constexpr TomlPath B = TomlPath::Buffered;
constexpr TomlPath V = TomlPath::ValueTree;

TEST(TomlRecordByKey, CommonRulesOnEveryPath) {
  struct Case { std::string value; std::string want; };
  // The alias counts as the same field, so group and groups together are a duplicate. When group
  // comes first with a bad value, its type error is reported before the duplicate is seen. Keys
  // are case-sensitive, so Name leaves name missing.
  const Case cases[] = {
      {R"({ name = "a", hash = "h" })", "ok"},
      {R"({ hash = "h" })", "missing field `name`"},
      {R"({ })", "missing field `name`"},
      {R"({ name = "a" })", "missing field `hash`"},
      {R"({ name = "a", hash = "h", group = ["x"], groups = ["y"] })", "duplicate field `groups`"},
      {R"({ name = "a", hash = "h", group = 5, groups = ["y"] })", "invalid type: integer `5`, expected a sequence"},
      {R"({ Name = "a", hash = "h" })", "missing field `name`"},
      {R"({ name = "a", hash = "h", other = { deep = [1, { x = 2 }] }, when = 1979-05-27 })", "ok"},
      {R"({ name = 5 })", "invalid type: integer `5`, expected a string"},
      {R"({ url = 1.5, name = "a", hash = "h" })", "invalid type: floating point `1.5`, expected a string"},
      {R"({ name = "a", hash = "h", url = true })", "invalid type: boolean `true`, expected a string"},
      {R"({ name = "a", hash = "h", url = [] })", "invalid type: sequence, expected a string"},
      {R"({ name = "a", hash = "h", url = {} })", "invalid type: map, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct Rec"},
      {R"(7)", "invalid type: integer `7`, expected struct Rec"},
  };
  // Every case must give the same message on all three paths.
  for (TomlPath path : {D, B, V})
    for (const auto& c : cases) EXPECT_EQ(outcome(rec_record(), c.value, path), c.want) << c.value << " path " << int(path);
}

TEST(TomlRecordByKey, WalkingOrderDecidesWhichBadValueWins) {
  // File order on the document and buffered paths, byte order of the keys on the value tree.
  const std::string value = R"({ url = 1, hash = 2 })";
  EXPECT_EQ(outcome(rec_record(), value, D), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(outcome(rec_record(), value, B), "invalid type: integer `1`, expected a string");
  // With keys sorted, hash comes before url, so hash's 2 is the error reported.
  EXPECT_EQ(outcome(rec_record(), value, V), "invalid type: integer `2`, expected a string");
}

TEST(TomlRecordByKey, DateTimeAsRecord) {
  const std::string dt = "1979-05-27T07:32:00Z";
  // On the document and buffered paths a datetime reads as a table without the record's keys, so
  // the first required field is reported missing. On the value tree it is a string.
  EXPECT_EQ(outcome(rec_record(), dt, D), "missing field `name`");
  EXPECT_EQ(outcome(rec_record(), dt, B), "missing field `name`");
  EXPECT_EQ(outcome(rec_record(), dt, V), "invalid type: string \"1979-05-27T07:32:00Z\", expected struct Rec");
  Loose l;
  // With every member defaulted, the same datetime reads as an empty Loose.
  EXPECT_EQ(outcome(loose_record(), dt, D, &l), "ok");
  EXPECT_EQ(l, Loose{});
  EXPECT_EQ(outcome(loose_record(), dt, V), "invalid type: string \"1979-05-27T07:32:00Z\", expected struct Loose");
}

TEST(TomlRecordByPosition, LengthRulesPerPath) {
  struct Case { std::string value; std::string doc; std::string buffered; std::string tree; };
  // s5 counts every member, defaulted or not. The length in the message is not the array's length
  // but the first position that could not be filled, so ["a"] reports 2.
  const std::string s5 = "struct Rec with 5 elements";
  const Case cases[] = {
      {R"([])", "invalid length 0, expected " + s5, "invalid length 0, expected " + s5, "invalid length 0, expected " + s5},
      // rev defaults at position 1, hash is the first missing required position.
      {R"(["a"])", "invalid length 2, expected " + s5, "invalid length 2, expected " + s5, "invalid length 2, expected " + s5},
      // groups defaults at 3, url is optional but not defaulted in the array form.
      {R"(["a", "r", "h"])", "invalid length 4, expected " + s5, "invalid length 4, expected " + s5,
       "invalid length 4, expected " + s5},
      {R"(["a", "r", "h", ["x"], "u"])", "ok", "ok", "ok"},
      {R"(["a", "r", "h", ["x"], "u", 99])", "ok", "invalid length 6, expected 5 elements in sequence",
       "invalid length 6, expected fewer elements in array"},
      {R"(["a", 1])", "invalid type: integer `1`, expected a string", "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string"},
  };
  // Extra elements are ignored on the document path and refused on the other two, each path with
  // its own wording.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(rec_record(), c.value, D), c.doc) << c.value;
    EXPECT_EQ(outcome(rec_record(), c.value, B), c.buffered) << c.value;
    EXPECT_EQ(outcome(rec_record(), c.value, V), c.tree) << c.value;
  }
  Rec r;
  // On the document path the sixth element is dropped, and the five before it fill the record in
  // member order.
  ASSERT_EQ(outcome(rec_record(), R"(["a", "r", "h", ["x"], "u", 99])", D, &r), "ok");
  EXPECT_EQ(r, (Rec{"a", "r", "h", {"x"}, "u"}));

  // Starts from non-default values to show that a successful read replaces the whole object.
  Loose l{true, 1};
  EXPECT_EQ(outcome(loose_record(), "[]", V, &l), "ok");
  EXPECT_EQ(l, Loose{});
  EXPECT_EQ(outcome(loose_record(), "[false]", D, &l), "ok");
  EXPECT_EQ(l, (Loose{false, std::nullopt}));
  // On the buffered path an array longer than the two members is refused.
  EXPECT_EQ(outcome(loose_record(), "[false, 1, 2]", B), "invalid length 3, expected 2 elements in sequence");
}

TEST(TomlRecordByKey, DefaultsAndAbsentFields) {
  Rec r;
  // With groups and group both absent, the member keeps {"default"}; absent optionals stay
  // nullopt.
  ASSERT_EQ(outcome(rec_record(), R"({ hash = "h", name = "n" })", D, &r), "ok");
  EXPECT_EQ(r, (Rec{"n", std::nullopt, "h", {"default"}, std::nullopt}));
  // An empty rev is kept as a present empty string, not turned into nullopt. An empty list under
  // the alias group replaces the default.
  ASSERT_EQ(outcome(rec_record(), R"({ hash = "h", name = "n", group = [], rev = "" })", D, &r), "ok");
  EXPECT_EQ(r, (Rec{"n", "", "h", {}, std::nullopt}));
}

// A record that takes in another record's keys: its own keys first, the rest handed over as a buffered table.
struct Outer {
  std::string owner;
  Rec inner;
};
const TomlRecord<Outer>& outer_record() {
  // owner is this record's own key, read as path text. The lambda receives the remaining keys and
  // reads them as a Rec on the buffered path, so missing or bad inner fields are reported by the
  // inner record.
  static const TomlRecord<Outer> rec{
      "Outer",
      {toml_field("owner", &Outer::owner, read_toml_path_text)},
      false,
      [](const TomlValue& rest, Outer& out) -> TomlRead<void> {
        auto r = read_toml_record(rec_record(), rest, TomlPath::Buffered);
        if (!r) return std::unexpected(std::move(r.error()));
        out.inner = std::move(*r);
        return {};
      }};
  return rec;
}

// Own keys are checked first: with name = 5 and owner = 7 the owner error wins although name comes
// first in the table. A missing name is only noticed once owner is present.
TEST(TomlRecordFlattened, OwnKeysFirstThenTheRestAtTheRecord) {
  struct Case { std::string value; std::string want; };
  const Case cases[] = {
      {R"({ name = "a", owner = "/p", hash = "h", junk = 1 })", "ok"},
      {R"({ name = 5, owner = 7 })", "invalid type: integer `7`, expected a UTF-8 path string"},
      {R"({ name = "a", hash = "h" })", "missing field `owner`"},
      {R"({ owner = "/p", hash = "h" })", "missing field `name`"},
      {R"({ owner = "/p", group = ["a"], groups = ["b"], name = "n", hash = "h" })", "duplicate field `groups`"},
      {R"([["x"]])", "invalid type: sequence, expected struct Outer"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(outer_record(), c.value, D), c.want) << c.value;

  auto doc = parse_toml_document("[[claim]]\nowner = \"/p\"\nhash = \"h\"\n");
  ASSERT_TRUE(doc);
  const TomlValue& claim = doc->find("claim")->items().front();
  // The missing field belongs to the flattened table as a whole, so its span is the table's
  // header.
  auto r = read_toml_record(outer_record(), claim, D);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing field `name`");
  EXPECT_EQ(r.error().span, (TomlSpan{0, 9}));  // the `[[claim]]` header
}

TEST(TomlWords, ShapesAndMessagesPerPath) {
  struct Case { std::string value; std::string doc; std::string buffered; std::string tree; };
  // A word is given as its string, or as a one-key table whose value is empty. An empty table
  // works on every path; an empty array works on every path but the buffered one. On the buffered
  // path a datetime acts as a one-key table, and its key is reported as the unknown variant.
  const std::string unk = "unknown variant `Global`, expected `local` or `global`";
  const Case cases[] = {
      {R"("global")", "global", "global", "global"},
      {R"("Global")", unk, unk, unk},
      {R"("global ")", "unknown variant `global `, expected `local` or `global`",
       "unknown variant `global `, expected `local` or `global`",
       "unknown variant `global `, expected `local` or `global`"},
      {R"({ global = {} })", "global", "global", "global"},
      {R"({ global = [] })", "global", "invalid type: sequence, expected unit", "global"},
      {R"({ global = "x" })", "expected table, found string", "invalid type: string \"x\", expected unit",
       "expected table, found string"},
      {R"({ global = 1 })", "expected table, found integer", "invalid type: integer `1`, expected unit",
       "expected table, found integer"},
      {R"({ global = { a = 1 } })", "expected empty table", "invalid type: map, expected unit", "expected empty table"},
      {R"({ global = [1] })", "expected empty array", "invalid type: sequence, expected unit", "expected empty array"},
      {R"({ global = 1979-05-27 })", "expected table, found datetime", "invalid type: map, expected unit",
       "expected table, found datetime"},
      {R"({ Global = {} })", unk, unk, unk},
      {R"({})", "wanted exactly 1 element, found 0 elements", "invalid value: map, expected map with a single key",
       "wanted exactly 1 element, found 0 elements"},
      {R"({ local = {}, global = {} })", "wanted exactly 1 element, more than 1 element",
       "invalid value: map, expected map with a single key", "wanted exactly 1 element, more than 1 element"},
      {R"(1)", "wanted string or table", "invalid type: integer `1`, expected string or map",
       "invalid type: unit variant, expected string only"},
      {R"(true)", "wanted string or table", "invalid type: boolean `true`, expected string or map",
       "invalid type: unit variant, expected string only"},
      {R"(["global"])", "wanted string or table", "invalid type: sequence, expected string or map",
       "invalid type: unit variant, expected string only"},
      {R"(1979-05-27T07:32:00Z)", "wanted string or table",
       "unknown variant `$__jov_private_datetime`, expected `local` or `global`",
       "invalid type: unit variant, expected string only"},
  };
  // Reads v as a Scope on the given path and returns its text or the error message; the buffered
  // path reads a buffered copy of the document value.
  auto read = [](const std::string& value, TomlPath path) -> std::string {
    std::string text = "v = " + value + "\n";
    auto root = path == V ? parse_toml_value(text) : parse_toml_document(text);
    if (!root) return "syntax";
    TomlValue v = path == B ? buffer_toml_value(*root->find("v")) : *root->find("v");
    auto r = read_toml_word<Scope>(v, path);
    if (!r) return r.error().message;
    return std::string(word_text(*r));
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.value, D), c.doc) << c.value;
    EXPECT_EQ(read(c.value, B), c.buffered) << c.value;
    EXPECT_EQ(read(c.value, V), c.tree) << c.value;
  }
}

TEST(TomlWords, ExpectedListsOfEveryEnumeration) {
  // Two words are joined with "or", and more than two are listed after "one of", each in
  // backticks.
  EXPECT_EQ(Words<Scope>::list.expected(), "`local` or `global`");
  EXPECT_EQ(Words<AssetKind>::list.expected(),
            "one of `plugin`, `skill`, `agent`, `mcp`, `hook`, `workflow`, `instruction`");
  EXPECT_EQ(Words<AssetOwnership>::list.expected(), "one of `upstream`, `generated`, `user`");
  EXPECT_EQ(Words<SubAssetOwnership>::list.expected(), "`parent` or `standalone`");
  EXPECT_EQ(Words<GitSourceKind>::list.expected(), "`blob` or `tree`");
  EXPECT_EQ(Words<WorkflowEngine>::list.expected(), "one of `vestrel`, `claude`, `codex`");
  EXPECT_EQ(Words<UpdatePolicy>::list.expected(), "one of `locked`, `latest`, `tagged`");
  EXPECT_EQ(Words<LicensePolicy>::list.expected(),
            "one of `allow-all`, `warn-copyleft`, `deny-copyleft`, `allow-list`");
  EXPECT_EQ(Words<EnvValue::Type>::list.expected(), "`literal` or `from_env`");
  EXPECT_EQ(kMcpTransportWords.expected(),
            "one of `http`, `sse`, `npx`, `uvx`, `docker`, `binary`, `path`, `script`");
}

TEST(TomlPlainReaders, Messages) {
  auto doc = parse_toml_document(
      "a = 256\nb = -1\nc = \"1\"\nd = 2.5\ne = 1e300\nf = \"q\\\"\\\\\\t\\n\\u0001\"\ng = \"2024-05-01 12:00:00 utc\"\n"
      "h = \"nope\"\ni = 1979-05-27T07:32:00Z\nj = 30\nk = -0.0\n");
  ASSERT_TRUE(doc) << doc.error().text();
  auto at = [&](const char* k) -> const TomlValue& { return *doc->find(k); };
  // A value of the right type but out of range says "invalid value": 256 for u8, and -1 for either
  // unsigned reader. A wrong type says "invalid type".
  EXPECT_EQ(read_toml_u8(at("a"), D).error().message, "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_toml_u8(at("b"), D).error().message, "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(read_toml_u8(at("c"), D).error().message, "invalid type: string \"1\", expected u8");
  EXPECT_EQ(read_toml_u64(at("b"), D).error().message, "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_toml_u64(at("d"), D).error().message, "invalid type: floating point `2.5`, expected u64");
  EXPECT_EQ(*read_toml_u64(at("j"), D), 30u);
  // 1e300 is written out in full decimal, a one followed by 300 zeros and .0, not in exponent
  // form.
  EXPECT_EQ(read_toml_bool(at("e"), D).error().message,
            "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected a boolean");
  // Small floats are also written without an exponent, and -0.0 keeps its sign in the message.
  EXPECT_EQ(describe_toml_value(TomlValue::floating(1.5e-7), D), "floating point `0.00000015`");
  EXPECT_EQ(describe_toml_value(TomlValue::floating(2), D), "floating point `2.0`");
  EXPECT_EQ(describe_toml_value(TomlValue::floating(-12.25), D), "floating point `-12.25`");
  EXPECT_EQ(read_toml_bool(at("k"), D).error().message, "invalid type: floating point `-0.0`, expected a boolean");
  EXPECT_EQ(read_toml_bool(at("f"), D).error().message,
            "invalid type: string \"q\\\"\\\\\\t\\n\\u{1}\", expected a boolean");
  // A space in place of T and a lowercase utc are both accepted by the time reader.
  EXPECT_EQ(*read_toml_time(at("g"), D), (UtcTime{1'714'564'800, 0}));
  EXPECT_EQ(read_toml_time(at("h"), D).error().message, "input contains invalid characters");
  // On the document path the datetime i is seen as a map, so both the time reader and the string
  // reader refuse it.
  EXPECT_EQ(read_toml_time(at("i"), D).error().message,
            "invalid type: map, expected an RFC 3339 formatted date and time string");
  EXPECT_EQ(read_toml_string(at("i"), D).error().message, "invalid type: map, expected a string");
  EXPECT_EQ(read_toml_path_text(at("j"), D).error().message, "invalid type: integer `30`, expected a UTF-8 path string");
  EXPECT_EQ(read_toml_string_list(at("c"), D).error().message, "invalid type: string \"1\", expected a sequence");

  auto tree = parse_toml_value("i = 1979-05-27T07:32:00Z\nd = 1979-05-27\n");
  ASSERT_TRUE(tree);
  // The value tree hands datetimes and local dates to readers as their text.
  EXPECT_EQ(*read_toml_string(*tree->find("i"), V), "1979-05-27T07:32:00Z");
  EXPECT_EQ(*read_toml_string(*tree->find("d"), V), "1979-05-27");
  EXPECT_EQ(read_toml_bool(*tree->find("d"), V).error().message,
            "invalid type: string \"1979-05-27\", expected a boolean");
}

TEST(TomlMaps, EntriesInFileOrderAndKeyedErrors) {
  auto doc = parse_toml_document("[m]\nb = \"1\"\na = \"2\"\n[n]\nx = \"ok\"\ny = 3\n");
  ASSERT_TRUE(doc);
  // On the document path map entries stay in file order, b before a.
  auto m = read_toml_map<std::string>(*doc->find("m"), D, read_toml_string);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->begin()->first, "b");
  auto bad = read_toml_map<std::string>(*doc->find("n"), D, read_toml_string);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: integer `3`, expected a string");
  // keys gives where in the map the error arose, here the key y.
  EXPECT_EQ(bad.error().keys, std::vector<std::string>{"y"});
  EXPECT_EQ(read_toml_map<std::string>(TomlValue::array(), D, read_toml_string).error().message,
            "invalid type: sequence, expected a map");

  auto tree = parse_toml_value("[m]\nzeta = \"1\"\nalpha = \"2\"\n");
  auto tm = read_toml_map<std::string>(*tree->find("m"), V, read_toml_string);
  // The value tree sorts keys, so alpha comes first.
  EXPECT_EQ(tm->begin()->first, "alpha");
}

TEST(TomlUntagged, NoShapeFitsNamesTheForm) {
  TomlReader<std::string> as_text = read_toml_string;
  TomlReader<std::string> as_list = [](const TomlValue& v, TomlPath p) -> TomlRead<std::string> {
    auto l = read_toml_string_list(v, p);
    if (!l) return std::unexpected(l.error());
    return l->empty() ? std::string() : l->front();
  };
  auto doc = parse_toml_document("a = \"x\"\nb = [\"y\"]\nc = 5\n");
  ASSERT_TRUE(doc);
  // Readers are tried in order and the first success is returned: the string is read by as_text,
  // and the array fails as_text and is read by as_list.
  EXPECT_EQ(*read_toml_untagged<std::string>("F", *doc->find("a"), D, {as_text, as_list}), "x");
  EXPECT_EQ(*read_toml_untagged<std::string>("F", *doc->find("b"), D, {as_text, as_list}), "y");
  auto bad = read_toml_untagged<std::string>("F", *doc->find("c"), D, {as_text, as_list});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "data did not match any variant of untagged enum F");
  // The span is the bytes of the value 5: a = "x" with its newline takes 8 bytes, b = ["y"] 10
  // more, and c = brings the 5 to offset 22.
  EXPECT_EQ(bad.error().span, (TomlSpan{22, 23}));
}

TEST(TomlDocumentOrder, DocumentKeepsFileOrderValueTreeSortsKeys) {
  const char* text = "zeta = 1\nalpha.inner = 2\n[[mid]]\nx = 1\n[beta]\ny = 2\n";
  auto doc = parse_toml_document(text);
  auto tree = parse_toml_value(text);
  ASSERT_TRUE(doc && tree);
  std::vector<std::string> doc_keys, tree_keys;
  // alpha.inner adds alpha to the root keys where it first appears, and [[mid]] and [beta] follow
  // in file order.
  for (const auto& e : doc->entries()) doc_keys.push_back(e.key);
  for (const auto& e : tree->entries()) tree_keys.push_back(e.key);
  EXPECT_EQ(doc_keys, (std::vector<std::string>{"zeta", "alpha", "mid", "beta"}));
  EXPECT_EQ(tree_keys, (std::vector<std::string>{"alpha", "beta", "mid", "zeta"}));
  // Value-tree values carry no span; on the document path zeta's 1 spans bytes 7 to 8.
  EXPECT_FALSE(tree->find("zeta")->span());
  EXPECT_EQ(doc->find("zeta")->span(), (TomlSpan{7, 8}));
}

// --- The error frame -------------------------------------------------------------------------------------------

struct Doc {
  std::optional<uint8_t> version;
  std::vector<Rec> recs;
};
const TomlRecord<Doc>& doc_record() {
  static const TomlRecord<Doc> rec{
      "Doc",
      {toml_optional_field("version", &Doc::version, read_toml_u8, Need::Required),
       toml_field("rec", &Doc::recs, toml_list_reader<Rec>(toml_record_reader(rec_record())), Need::Default)}};
  return rec;
}
// read_toml_document parses and reads in one call and frames any error on the text.
TomlRead<Doc> read_doc(std::string_view text) {
  return read_toml_document<Doc>(text, toml_record_reader(doc_record()));
}

TEST(TomlErrorFrame, ValueErrorShowsLineColumnExcerptAndCarets) {
  const char* text = "version = 1\n\n[[rec]]\nname = \"a\"\nhash = 42\n";
  auto r = read_doc(text);
  ASSERT_FALSE(r);
  // keys is the path down to the bad value: the table array rec, then hash.
  EXPECT_EQ(r.error().keys, (std::vector<std::string>{"rec", "hash"}));
  // Columns are 1-based: in hash = 42 the value starts at column 8, and the carets cover both
  // digits.
  EXPECT_EQ(r.error().text(),
            "TOML parse error at line 5, column 8\n"
            "  |\n"
            "5 | hash = 42\n"
            "  |        ^^\n"
            "invalid type: integer `42`, expected a string\n");
}

TEST(TomlErrorFrame, FifthLineThirdCharacter) {
  // The bad element sits on its own line inside a multi-line array, so the frame shows that line
  // rather than the line holding groups.
  auto r = read_doc("version = 1\n[[rec]]\nname = \"a\"\ngroups = [\n  7,\n]\nhash = \"h\"\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "TOML parse error at line 5, column 3\n"
            "  |\n"
            "5 |   7,\n"
            "  |   ^\n"
            "invalid type: integer `7`, expected a string\n");
}

TEST(TomlErrorFrame, SyntaxErrorKeepsTheParserMessage) {
  // The parser's own message is kept. name = "unterminated" is 20 characters, so column 21 is just
  // past its end.
  auto r = read_doc("version = 1\nname = \"unterminated\n");
  ASSERT_FALSE(r);
  std::string t = r.error().text();
  EXPECT_TRUE(t.starts_with("TOML parse error at line 2, column 21\n  |\n2 | name = \"unterminated\n  |"
                            "                     ^\n"))
      << t;
  // A repeated key is a parse error too, framed on the second line.
  auto dup = read_doc("version = 1\nversion = 2\n");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().text().starts_with("TOML parse error at line 2, column ")) << dup.error().text();
}

TEST(TomlErrorFrame, MissingRootFieldOfEmptyTextPointsAtTheStart) {
  // Empty text has no value to point at, so the frame points at column 1 of an empty first line.
  auto r = read_doc("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | \n"
            "  | ^\n"
            "missing field `version`\n");
}

TEST(TomlErrorFrame, RecordLevelErrorPointsAtTheTableHeaderAndColumnsCountCharacters) {
  // A missing required field belongs to the whole table, so the carets underline its [[rec]]
  // header.
  auto r = read_doc("version = 1\n[[rec]]\nname = \"caf\xc3\xa9\"\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | [[rec]]\n"
            "  | ^^^^^^^\n"
            "missing field `hash`\n");
  // A type error on a value underlines that value, here the whole array starting at column 7 after
  // url =.
  auto u = read_doc("version = 1\n[[rec]]\nname = \"caf\xc3\xa9\"\nhash = \"h\"\nurl = [\"\xc3\xa9\", 1]\n");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(),
            "TOML parse error at line 5, column 7\n"
            "  |\n"
            "5 | url = [\"\xc3\xa9\", 1]\n"
            "  |       ^^^^^^^^^\n"
            "invalid type: sequence, expected a string\n");
}

TEST(TomlErrorFrame, CrlfLinesShowWithoutTheCarriageReturn) {
  // The carriage return is left off the shown line, and the column is the same as with LF endings.
  auto r = read_doc("version = 1\r\n[[rec]]\r\nname = 1\r\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "TOML parse error at line 3, column 8\n"
            "  |\n"
            "3 | name = 1\n"
            "  |        ^\n"
            "invalid type: integer `1`, expected a string\n");
}

// A line too long to show whole (a document of one huge line, say) is shown as an excerpt around the place at fault,
// cut where marked, with the carets under the place and within the excerpt; the line and column stay those of the
// document, counted in characters. A line of 240 characters is still shown whole.
TEST(TomlErrorFrame, LongLinesAreShownAsAnExcerptAroundTheFault) {
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string head = "version = 1\n[[rec]]\nname = \"a\"\n";
  const std::string not_a_string = "invalid type: integer `7`, expected a string\n";
  const std::string sequence = "invalid type: sequence, expected a string\n";
  struct Case {
    std::string label;
    std::string line;  // the fourth line of the document
    std::string want;  // the text after "TOML parse error at line 4, "
  };
  const std::string spaced_240 = "hash = [" + std::string(230, ' ') + "1]";
  const std::string spaced_241 = "hash = [" + std::string(231, ' ') + "1]";
  // groups = [ is 10 characters and each "g", piece is 5, so after 300 pieces the 7 is at column
  // 1511. The excerpt starts with ... and keeps the 16 pieces before the 7, which puts the caret
  // 84 spaces after the gutter: a space, three dots and 80 characters. Since é counts as one
  // character, the second case gives the same numbers. A 240-character line is shown whole with
  // 233 carets from column 8 to its end; at 241 it is cut after 167 characters and the carets stop
  // at 160.
  const Case cases[] = {
      {"the fault at the end", "groups = [" + repeat("\"g\", ", 300) + "7]",
       "column 1511\n  |\n4 | ..." + repeat("\"g\", ", 16) + "7]\n  |" + std::string(84, ' ') + "^\n" + not_a_string},
      {"characters, not bytes", "groups = [" + repeat("\"\xc3\xa9\", ", 300) + "7]",
       "column 1511\n  |\n4 | ..." + repeat("\"\xc3\xa9\", ", 16) + "7]\n  |" + std::string(84, ' ') + "^\n" +
           not_a_string},
      {"the fault in the middle", "groups = [" + repeat("\"g\", ", 300) + "7, " + repeat("\"g\", ", 300) + "]",
       "column 1511\n  |\n4 | ..." + repeat("\"g\", ", 16) + "7, " + repeat("\"g\", ", 31) + "\"g...\n  |" +
           std::string(84, ' ') + "^\n" + not_a_string},
      {"240 characters", spaced_240,
       "column 8\n  |\n4 | " + spaced_240 + "\n  |" + std::string(8, ' ') + std::string(233, '^') + "\n" + sequence},
      {"241 characters", spaced_241,
       "column 8\n  |\n4 | " + spaced_241.substr(0, 167) + "...\n  |" + std::string(8, ' ') + std::string(160, '^') +
           "\n" + sequence},
  };
  for (const auto& c : cases) {
    auto r = read_doc(head + c.line + "\n");
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().text(), "TOML parse error at line 4, " + c.want) << c.label;
  }
}

TEST(TomlErrorFrame, ValueTreeErrorsEndWithTheKeyPath) {
  TomlRecord<Rec> rule = rec_record();
  auto tree = parse_toml_value("[sources.corp]\nurl = 5\nname = \"n\"\nhash = \"h\"\n");
  ASSERT_TRUE(tree);
  // A value tree has no spans to frame, so the text gives the message followed by the key path
  // below sources, corp.url.
  auto m = read_toml_map<Rec>(*tree->find("sources"), V, toml_record_reader(rule));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "invalid type: integer `5`, expected a string\nin `corp.url`\n");
  // to_parse_error puts the file name in front of the same text.
  EXPECT_EQ(m.error().to_parse_error("jov.toml").message(),
            "parse error in jov.toml: invalid type: integer `5`, expected a string\nin `corp.url`\n");
}

TEST(TomlNesting, DeepInputIsAnErrorNotACrash) {
  // Four ways to nest deeply: 200,000 dotted key parts, a table header with as many parts, 100,000
  // nested arrays, and 5,000 inline tables that each add dotted levels.
  const std::string inputs[] = {
      "a" + std::string() + [] {
        std::string s;
        for (int i = 0; i < 200'000; ++i) s += ".a";
        return s;
      }() + " = 1\n",
      "[" + [] {
        std::string s = "a";
        for (int i = 0; i < 200'000; ++i) s += ".a";
        return s;
      }() + "]\n",
      "v = " + std::string(100'000, '[') + std::string(100'000, ']') + "\n",
      "v = " + [] {
        std::string s;
        for (int i = 0; i < 5'000; ++i) s += "{ a.b.c.d.e.f = ";
        return s;
      }() + "1\n",
  };
  for (const auto& text : inputs) {
    auto doc = parse_toml_document(text);
    ASSERT_FALSE(doc);
    // Even these come back as framed errors on the document path, carrying their source.
    EXPECT_TRUE(doc.error().source.has_value());
    EXPECT_FALSE(parse_toml_value(text));
  }
  std::string ok = "a";
  // 100 dotted levels stay under the limit.
  for (int i = 0; i < 100; ++i) ok += ".a";
  EXPECT_TRUE(parse_toml_document(ok + " = 1\n"));
}

TEST(TomlNesting, SiblingValuesDoNotAddUpToDepth) {
  // Many inline tables side by side are as shallow as one: a lock record lists one table per file.
  auto repeat = [](std::string_view item, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(item) + ",\n";
    return s;
  };
  struct Case {
    const char* label;
    std::string text;
  };
  const Case cases[] = {
      {"tables in an array", "v = [\n" + repeat(R"({ path = "a/b.md", sha256 = "00" })", 10'000) + "]\n"},
      {"tables in an array of a record",
       "[[skill]]\nname = \"s\"\nfiles = [\n" + repeat(R"({ path = "a.md", executable = true })", 10'000) + "]\n"},
      {"tables in arrays in an array", "v = [\n" + repeat("[{ a = 1 }, { b.c = [2] }]", 5'000) + "]\n"},
      {"arrays of tables in a table", "v = { " + [] {
         std::string s;
         for (int i = 0; i < 2'000; ++i) s += "k" + std::to_string(i) + " = [{ x = { y = 1 } }], ";
         return s + "end = 1 }\n";
       }()},
  };
  // Depth is the longest chain of nesting, not the number of values, so 10,000 inline tables in
  // one array are all at the same level.
  for (const auto& c : cases) {
    auto doc = parse_toml_document(c.text);
    EXPECT_TRUE(doc) << c.label << ": " << doc.error().text().substr(0, 300);
    EXPECT_TRUE(parse_toml_value(c.text)) << c.label;
  }
  // Still refused past the limit when the depth comes from inline tables inside arrays.
  std::string deep = "v = ";
  // 200 pairs of an array and an inline table reach well past 128 levels.
  for (int i = 0; i < 200; ++i) deep += "[{ a = ";
  deep += "1";
  for (int i = 0; i < 200; ++i) deep += " }]";
  auto refused = parse_toml_document(deep + "\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "nesting deeper than 128 levels");
}

// Non-ASCII text the parser must never be asked to classify: refused where TOML has no place for it, rewritten as
// the equal escape at the one place inside a string where TOML allows it and the parser would ask.
TEST(TomlNonAscii, ReadExactlyOrRefusedWithoutReachingTheParser) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> value;  // the value of `v`, or nullopt when the text is refused
    std::string message = {};
  };
  const std::string ml = "\"\"\"";
  const Case cases[] = {
      {"in strings and comments", "v = \"a\u029d\u3001\uFB10\" # \u029d\n", "a\u029d\u3001\uFB10"},
      {"in a literal string", "v = '\u00e9\u3005'\n", "\u00e9\u3005"},
      {"in a multi-line literal", "v = '''\n\u029d\n'''\n", "\u029d\n"},
      {"after a line-ending backslash", "v = " + ml + "a \\\n   \u029d\u00e9 b" + ml + "\n", "a \u029d\u00e9 b"},
      {"after a line-ending backslash and blank lines", "v = " + ml + "\\\r\n\n\t\U0001F600" + ml + "\n",
       "\U0001F600"},
      {"a byte order mark", "\xEF\xBB\xBFv = 'x'\n", "x"},
      {"in strings of arrays and inline tables", "v = 'x'\nw = [1, \"\u029d\", { a = '\u3001' }, [\n  # \u029d\n  \"\u029d\",\n]]\n"
       "d = 1979-05-27 07:32:00Z\n", "x"},
      {"in a quoted key", "\"\u029d\".'\u3001' = 1\nv = 'k'\n", "k"},
      {"in a bare key", "a\u029d = 1\n", std::nullopt, "unexpected character '\u029d' outside a string or comment"},
      {"after a value", "v = 1 \u3001\n", std::nullopt, "unexpected character '\u3001' outside a string or comment"},
      // A bare value runs on to a blank or a separator, quotes included.
      {"in a bare value", "v = -\"0\u0493\"\n", std::nullopt, "unexpected character '\u0493' outside a string or comment"},
      {"in a bare value of an array", "v = [1, tru'\u00e9']\n", std::nullopt,
       "unexpected character '\u00e9' outside a string or comment"},
      {"as an escape", "v = " + ml + "\\\u029d" + ml + "\n", std::nullopt, "invalid escape sequence '\\\u029d'"},
      {"after a backslash and blanks", "v = " + ml + "\\  \u00e9\n" + ml + "\n", std::nullopt,
       "line-ending backslashes must be the last non-whitespace character on the line"},
  };
  // Each case runs through both parsers and must give the same value or the same message.
  for (const auto& c : cases) {
    for (bool document : {true, false}) {
      auto parsed = document ? parse_toml_document(c.text) : parse_toml_value(c.text);
      if (!c.value) {
        ASSERT_FALSE(parsed) << c.label;
        EXPECT_EQ(parsed.error().message, c.message) << c.label;
        continue;
      }
      ASSERT_TRUE(parsed) << c.label << ": " << parsed.error().text();
      ASSERT_NE(parsed->find("v"), nullptr) << c.label;
      EXPECT_EQ(parsed->find("v")->text(), *c.value) << c.label;
    }
  }
}

TEST(TomlNonAscii, SpansAfterARewrittenCharacterPointIntoTheDocument) {
  const std::string text = "v = \"\"\"\\\n\u029d\"\"\"\nw = 7\nx = true\n";
  auto doc = parse_toml_document(text);
  ASSERT_TRUE(doc) << doc.error().text();
  size_t w = text.find('7');
  // Rewriting the character after the backslash does not shift later spans: w's 7 is found at its
  // byte offset in the original text, and v runs from its opening quotes to the end of its line.
  EXPECT_EQ(doc->find("w")->span(), (TomlSpan{w, w + 1}));
  EXPECT_EQ(doc->find("v")->span()->begin, text.find("\"\"\""));
  EXPECT_EQ(doc->find("v")->span()->end, text.find("\nw"));
  // An error after the rewrite is framed on the document's own line and column.
  auto bad = parse_toml_document(text + "y = \"\"\"\\\n\u00e9\"\"\" z\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("TOML parse error at line 6, column 6\n")) << bad.error().text();
}

}  // namespace

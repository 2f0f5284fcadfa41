// Fuzzes the typed JSON reader (records by name and by position, optional and nested records, lists, skipped
// members of any depth) and the generic value: a value read from a body, written and read again, is the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/formats/json_read.hpp"
#include "core/formats/json_write.hpp"

using namespace jov::core;

namespace {

struct Inner {
  std::string id;
};
struct Outer {
  std::string sha;
  std::optional<std::string> url;
  std::optional<Inner> inner;
  std::vector<std::string> list;
  bool flag = false;
  std::vector<Inner> items;
};

const JsonRecord<Inner>& inner_record() {
  static const JsonRecord<Inner> rec{"Inner", {json_field("id", &Inner::id, json_read_string)}};
  return rec;
}

const JsonRecord<Outer>& outer_record() {
  static const JsonRecord<Outer> rec{
      "Outer",
      {json_field("sha", &Outer::sha, json_read_string),
       json_field("url", &Outer::url, json_read_optional_string, Need::Optional, {"html_url"}),
       json_field("inner", &Outer::inner, json_optional_reader<Inner>(json_record_reader(inner_record())),
                  Need::OptionalDefault),
       json_field("list", &Outer::list, json_read_string_list, Need::Default),
       json_field("flag", &Outer::flag, json_read_bool, Need::Default),
       json_field("items", &Outer::items, json_list_reader<Inner>(json_record_reader(inner_record())),
                  Need::Default)}};
  return rec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  auto rec = parse_json_body<Outer>(body, json_record_reader(outer_record()));
  if (!rec) (void)rec.error().text();
  auto list = parse_json_body<std::vector<Inner>>(body, json_list_reader<Inner>(json_record_reader(inner_record())));
  if (!list) (void)list.error().text();

  // Skipping passes strings without decoding them but checks what makes them JSON: wherever reading succeeds,
  // skipping ends at the same place; where skipping fails, reading fails no later, and at the same place with the
  // same message (but for what only reading checks: code points, numbers' range, the nesting budget); and every
  // body the library takes for JSON is skipped whole.
  JsonCursor skip(body), read(body);
  auto skipped = skip.skip_value();
  auto read_back = read.read_value();
  // (A skip may look past the white space after its value.)
  if (skipped) (void)skip.peek_after_ws();
  if (read_back) (void)read.peek_after_ws();
  if (read_back && (!skipped || skip.offset() != read.offset())) __builtin_trap();
  if (!skipped) {
    if (read_back) __builtin_trap();
    const JsonError& s = skipped.error();
    const JsonError& r = read_back.error();
    if (std::pair(r.line, r.column) > std::pair(s.line, s.column)) __builtin_trap();
    if (std::pair(r.line, r.column) == std::pair(s.line, s.column) && r.message != s.message &&
        r.message != "invalid unicode code point" && r.message != "recursion limit exceeded" &&
        r.message != "number out of range")
      __builtin_trap();
  }
  // (The library takes a NUL byte for the end of its input.)
  if (body.find('\0') == std::string_view::npos && nlohmann::json::accept(body.begin(), body.end())) {
    if (!skipped || skip.offset() != body.size()) __builtin_trap();
  }

  auto value = parse_json_value(body);
  if (!value) return 0;
  (void)describe_json_value(*value);
  std::string text = write_json_text(*value);
  auto back = parse_json_value(text);
  if (!back || *back != *value) __builtin_trap();
  return 0;
}

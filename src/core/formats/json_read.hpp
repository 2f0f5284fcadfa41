// The typed JSON reader: response bodies and the host's JSON files are read straight from their bytes into records,
// with exact messages and the line and column where reading stopped. Members a record does not read are skipped
// without building anything, whatever their depth; values that are read may nest at most 127 levels (a budget of
// 128 per body: opening an array or object that is read takes a unit until it closes, and opening one with a single
// unit left fails with "recursion limit exceeded").
//
// Records are read by descriptors (JsonRecord<T>), like the TOML records (toml_read.hpp): fields in declaration
// order, each with a member name, aliases, a requirement (Need) and a value reader. An object is read by member
// name, in document order ("duplicate field `n`", unknown members skipped, then "missing field `n`"); an array by
// position ("invalid length i, expected struct <Name> with M elements" when it ends before a field that is not
// defaulted, "trailing characters" for an element after the last field, "trailing comma" for a comma after the
// last element).
//
// Example:
//   struct Commit { std::string sha; };
//   const JsonRecord<Commit>& commit_record() {
//     static const JsonRecord<Commit> rec{"TarnelCommit", {json_field("sha", &Commit::sha, json_read_string)}};
//     return rec;
//   }
//   JsonRead<Commit> c = parse_json_body<Commit>(body, json_record_reader(commit_record()));
//   // error text: "missing field `sha` at line 1 column 2"
//
// The generic JSON value (nlohmann::json, objects in ascending byte order of their names, the last of repeated
// names kept) comes from parse_json_value; include <nlohmann/json.hpp> to use it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/formats/read_common.hpp"

namespace jov::core {

struct JsonError {
  std::string message;
  size_t line = 0;    // from 1; 0 when the error has no position (read from a generic value)
  size_t column = 0;
  // "{message} at line {line} column {column}", or the message alone without a position.
  std::string text() const;
};

template <class T>
using JsonRead = std::expected<T, JsonError>;

inline std::unexpected<JsonError> json_fail(std::string message) {
  return std::unexpected(JsonError{std::move(message), 0, 0});
}

inline constexpr size_t kJsonNestingBudget = 128;

// A read position in a body.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view body) : s_(body) {}

  // Skips space, tab, line feed and carriage return; returns the next byte without consuming it, if any.
  std::optional<char> peek_after_ws();
  std::optional<char> peek() const {
    if (i_ < s_.size()) return s_[i_];
    return std::nullopt;
  }
  void advance() { ++i_; }
  size_t offset() const { return i_; }

  // An error at the position reached (after the last byte read).
  JsonError error(std::string message) const;
  // An error at the next byte (the one that could not be read).
  JsonError peek_error(std::string message) const;

  // Reads a JSON string at the cursor (after white space): escapes decoded, UTF-8 checked.
  JsonRead<std::string> read_string();
  // Skips one value of any depth without the nesting budget, without storing it and without decoding its strings.
  JsonRead<void> skip_value();
  // Reads one value into the generic JSON value, within the nesting budget.
  JsonRead<nlohmann::json> read_value();

  // "invalid type: {found}, expected {expected}" for the value at the cursor. Scalars are consumed to be named;
  // arrays and objects are not.
  JsonError invalid_type(std::string_view expected);
  // Opens an array or object that is read: takes a unit of the budget.
  JsonRead<void> enter();
  void leave() { ++budget_; }

  // After a record's last positional field: "]" closes the array; anything else is an error.
  JsonRead<void> end_array();

 private:
  JsonRead<std::string> read_number_text();
  // Passes over a string at the cursor without decoding it: an unread member is skipped whatever text it holds (a
  // lone surrogate escape, bytes that are not UTF-8), but what is not JSON (a raw control character, an unknown
  // escape, a \u escape without four hex digits) fails as read_string fails.
  JsonRead<void> pass_string();
  // The literal `null`, `true` or `false`, whose first character is at the cursor.
  JsonRead<void> read_literal(std::string_view word);
  JsonRead<nlohmann::json> read_value_inner();

  std::string_view s_;
  size_t i_ = 0;
  size_t budget_ = kJsonNestingBudget;
};

template <class M>
using JsonReader = std::function<JsonRead<M>(JsonCursor&)>;

// A whole body: white space, one value read by `root`, white space, then "trailing characters" for anything left.
// An empty body fails with "EOF while parsing a value".
template <class T>
JsonRead<T> parse_json_body(std::string_view body, const JsonReader<T>& root);

// Any JSON body as the generic JSON value.
JsonRead<nlohmann::json> parse_json_value(std::string_view body);

// The description of a generic JSON value in messages: "unit value", "boolean `true`", "integer `5`",
// "floating point `2.5`", `string "x"`, "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);
// "invalid type: {description}, expected {expected}", without a position.
JsonError json_value_invalid_type(const nlohmann::json& value, std::string_view expected);

// ---------------------------------------------------------------------------------------------------------------
// Value readers

JsonRead<std::string> json_read_string(JsonCursor& c);                   // "a string"
JsonRead<std::optional<std::string>> json_read_optional_string(JsonCursor& c);  // a string or null
JsonRead<bool> json_read_bool(JsonCursor& c);                            // "a boolean"
JsonRead<std::vector<std::string>> json_read_string_list(JsonCursor& c);  // "a sequence" of strings

// A list: an array read element by element with `element`.
template <class M>
JsonReader<std::vector<M>> json_list_reader(JsonReader<M> element);
// null gives none; anything else is read by `inner`.
template <class M>
JsonReader<std::optional<M>> json_optional_reader(JsonReader<M> inner);

// ---------------------------------------------------------------------------------------------------------------
// Record descriptors

template <class T>
struct JsonField {
  std::string_view name;
  std::vector<std::string_view> aliases;
  Need need = Need::Required;
  std::function<JsonRead<void>(JsonCursor&, T&)> read;
  std::function<void(T&)> set_default;  // for Need::Default; when empty the initial value is the default
};

template <class T>
struct JsonRecord {
  std::string_view name;  // messages show "struct <name>"
  std::vector<JsonField<T>> fields;
  bool positional = true;  // false: an array is refused as any other non-object value
};

template <class T>
JsonRead<T> read_json_record(const JsonRecord<T>& record, JsonCursor& c, T initial = T{});

// A reader for the record; it refers to `record`, which must outlive it (descriptors are function-local statics).
template <class T>
JsonReader<T> json_record_reader(const JsonRecord<T>& record) {
  return [&record](JsonCursor& c) { return read_json_record(record, c); };
}

template <class T, class M>
JsonField<T> json_field(std::string_view name, M T::*member, std::type_identity_t<JsonReader<M>> reader,
                        Need need = Need::Required, std::vector<std::string_view> aliases = {}) {
  JsonField<T> f;
  f.name = name;
  f.aliases = std::move(aliases);
  f.need = need;
  f.read = [member, reader = std::move(reader)](JsonCursor& c, T& out) -> JsonRead<void> {
    auto r = reader(c);
    if (!r) return std::unexpected(std::move(r.error()));
    out.*member = std::move(*r);
    return {};
  };
  return f;
}

// ---------------------------------------------------------------------------------------------------------------
// Template definitions

template <class T>
JsonRead<T> parse_json_body(std::string_view body, const JsonReader<T>& root) {
  JsonCursor c(body);
  if (!c.peek_after_ws()) return std::unexpected(c.error("EOF while parsing a value"));
  auto r = root(c);
  if (!r) return r;
  if (c.peek_after_ws()) return std::unexpected(c.peek_error("trailing characters"));
  return r;
}

template <class M>
JsonReader<std::vector<M>> json_list_reader(JsonReader<M> element) {
  return [element = std::move(element)](JsonCursor& c) -> JsonRead<std::vector<M>> {
    auto p = c.peek_after_ws();
    if (p != '[') return std::unexpected(c.invalid_type("a sequence"));
    auto e = c.enter();
    if (!e) return std::unexpected(std::move(e.error()));
    c.advance();
    std::vector<M> out;
    bool first = true;
    while (true) {
      auto q = c.peek_after_ws();
      if (!q) return std::unexpected(c.error("EOF while parsing a list"));
      if (*q == ']') {
        c.advance();
        break;
      }
      if (!first) {
        if (*q != ',') return std::unexpected(c.peek_error("expected `,` or `]`"));
        c.advance();
        auto after = c.peek_after_ws();
        if (after == ']') return std::unexpected(c.peek_error("trailing comma"));
      }
      first = false;
      auto v = element(c);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    c.leave();
    return out;
  };
}

template <class M>
JsonReader<std::optional<M>> json_optional_reader(JsonReader<M> inner) {
  return [inner = std::move(inner)](JsonCursor& c) -> JsonRead<std::optional<M>> {
    auto p = c.peek_after_ws();
    if (p == 'n') {
      auto skipped = c.skip_value();
      if (!skipped) return std::unexpected(std::move(skipped.error()));
      return std::optional<M>();
    }
    auto v = inner(c);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<M>(std::move(*v));
  };
}

template <class T>
JsonRead<T> read_json_record(const JsonRecord<T>& record, JsonCursor& c, T initial) {
  T out = std::move(initial);
  const size_t n = record.fields.size();
  auto p = c.peek_after_ws();
  if (p == '[' && record.positional) {
    auto e = c.enter();
    if (!e) return std::unexpected(std::move(e.error()));
    c.advance();
    for (size_t i = 0; i < n; ++i) {
      const auto& field = record.fields[i];
      auto q = c.peek_after_ws();
      if (!q) return std::unexpected(c.error("EOF while parsing a list"));
      if (i > 0 && *q == ',') {
        c.advance();
        q = c.peek_after_ws();
        if (q == ']') return std::unexpected(c.peek_error("trailing comma"));
      } else if (i > 0 && *q != ']') {
        return std::unexpected(c.peek_error("expected `,` or `]`"));
      }
      if (q == ']') {
        // The array ended before this field.
        bool missing_ok = field.need == Need::Default || field.need == Need::OptionalDefault;
        if (!missing_ok) {
          c.advance();
          return std::unexpected(c.error("invalid length " + std::to_string(i) + ", expected " +
                                         struct_with_elements(record.name, n)));
        }
        if (field.need == Need::Default && field.set_default) field.set_default(out);
        for (size_t k = i + 1; k < n; ++k) {
          const auto& rest = record.fields[k];
          if (rest.need != Need::Default && rest.need != Need::OptionalDefault) {
            c.advance();
            return std::unexpected(c.error("invalid length " + std::to_string(k) + ", expected " +
                                           struct_with_elements(record.name, n)));
          }
          if (rest.need == Need::Default && rest.set_default) rest.set_default(out);
        }
        c.advance();
        c.leave();
        return out;
      }
      auto r = field.read(c, out);
      if (!r) return std::unexpected(std::move(r.error()));
    }
    auto end = c.end_array();
    if (!end) return std::unexpected(std::move(end.error()));
    c.leave();
    return out;
  }
  if (p != '{') return std::unexpected(c.invalid_type("struct " + std::string(record.name)));
  auto e = c.enter();
  if (!e) return std::unexpected(std::move(e.error()));
  c.advance();
  std::vector<bool> seen(n, false);
  bool first = true;
  while (true) {
    auto q = c.peek_after_ws();
    if (!q) return std::unexpected(c.error("EOF while parsing an object"));
    if (*q == '}') {
      if (!first) return std::unexpected(c.peek_error("trailing comma"));
      c.advance();
      break;
    }
    if (*q != '"') return std::unexpected(c.peek_error("key must be a string"));
    auto name = c.read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    size_t index = n;
    for (size_t i = 0; i < n && index == n; ++i) {
      if (record.fields[i].name == *name) index = i;
      for (auto alias : record.fields[i].aliases)
        if (alias == *name) index = i;
    }
    if (index < n && seen[index])
      return std::unexpected(c.error("duplicate field `" + std::string(record.fields[index].name) + "`"));
    auto colon = c.peek_after_ws();
    if (!colon) return std::unexpected(c.error("EOF while parsing an object"));
    if (*colon != ':') return std::unexpected(c.peek_error("expected `:`"));
    c.advance();
    if (index == n) {
      auto skipped = c.skip_value();
      if (!skipped) return std::unexpected(std::move(skipped.error()));
    } else {
      seen[index] = true;
      if (!c.peek_after_ws()) return std::unexpected(c.error("EOF while parsing a value"));
      auto r = record.fields[index].read(c, out);
      if (!r) return std::unexpected(std::move(r.error()));
    }
    auto sep = c.peek_after_ws();
    if (!sep) return std::unexpected(c.error("EOF while parsing an object"));
    if (*sep == ',') {
      c.advance();
      first = false;
      continue;
    }
    if (*sep == '}') {
      c.advance();
      break;
    }
    return std::unexpected(c.peek_error("expected `,` or `}`"));
  }
  c.leave();
  for (size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    const auto& field = record.fields[i];
    if (field.need == Need::Required) return std::unexpected(c.error("missing field `" + std::string(field.name) + "`"));
    if (field.need == Need::Default && field.set_default) field.set_default(out);
  }
  return out;
}

}  // namespace jov::core

// The TOML writer: the value encoder that the manifest templates use (`toml_value_text`) and the document writer
// that lays out jov.lock and the claims file (`write_toml_document`).
//
// Strings are written as basic strings: `"` and `\` escaped, control characters (U+0000..U+001F, U+007F) escaped,
// every other character kept as raw UTF-8. A text that is not valid UTF-8 cannot be written as TOML and is refused
// with a TomlSer error rather than written lossily.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/base/text.hpp"

namespace jov::core {

// ---------------------------------------------------------------------------------------------------------------
// Value encoder: the inline TOML text of one value.

// A basic string; fails only on invalid UTF-8.
Result<std::string> toml_value_text(std::string_view text);
inline Result<std::string> toml_value_text(const char* text) { return toml_value_text(std::string_view(text)); }
inline Result<std::string> toml_value_text(const std::string& text) { return toml_value_text(std::string_view(text)); }
// An inline array of basic strings: `["a", "b"]`, `[]`.
Result<std::string> toml_value_text(const std::vector<std::string>& texts);
// A decimal integer; a number above the signed 64-bit range is refused.
Result<std::string> toml_value_text(uint64_t number);
Result<std::string> toml_value_text(int64_t number);
inline Result<std::string> toml_value_text(int number) { return toml_value_text(static_cast<int64_t>(number)); }
// `true` or `false`.
Result<std::string> toml_value_text(bool flag);
// The enumeration's word as a basic string.
Result<std::string> toml_value_text(Scope scope);
Result<std::string> toml_value_text(UpdatePolicy policy);
Result<std::string> toml_value_text(LicensePolicy policy);

// A key as written before `=` or inside a header: bare when it is non-empty and only holds A-Za-z0-9_-, else a
// quoted basic string. Fails only on invalid UTF-8.
Result<std::string> toml_key_text(std::string_view key);

// ---------------------------------------------------------------------------------------------------------------
// Document writer.

struct TomlOutEntry;

// One value to be written: a tree of strings, integers, floats, booleans, arrays and tables. Tables keep their
// keys in insertion order. Times are written as strings (format_rfc3339), never as TOML date-times.
class TomlOut {
 public:
  enum class Kind : uint8_t { String, Integer, Float, Boolean, Array, Table };

  static TomlOut string(std::string text);
  static TomlOut integer(int64_t number);
  static TomlOut floating(double number);
  static TomlOut boolean(bool flag);
  static TomlOut array();
  static TomlOut table();
  static TomlOut string_list(const std::vector<std::string>& texts);
  // An array of `count` elements written one per line (as one_per_line), each made by `item` only as it is
  // written: a list of many thousand elements is never held as a tree.
  static TomlOut generated(size_t count, std::function<TomlOut(size_t)> item);

  Kind kind() const { return kind_; }
  bool is_table() const { return kind_ == Kind::Table; }
  bool is_array() const { return kind_ == Kind::Array; }

  // Arrays: appends an element. Returns the element in place.
  TomlOut& push(TomlOut value);
  // The elements pushed; none of a generated array, whose elements are only made by for_each_item.
  const std::vector<TomlOut>& items() const { return items_; }
  // The number of elements, pushed or generated.
  size_t item_count() const { return make_item_ ? generated_count_ : items_.size(); }
  // Calls `each` with every element in order, pushed or made one at a time; stops at its first error.
  Result<void> for_each_item(const std::function<Result<void>(const TomlOut&)>& each) const;

  // Tables: sets a key, replacing an existing value in place or appending a new key. Returns the value in place.
  TomlOut& set(std::string key, TomlOut value);
  const TomlOut* get(std::string_view key) const;
  const std::vector<TomlOutEntry>& entries() const { return entries_; }

  // Arrays: one element per line, even with fewer than two elements, and never as sections even when every element
  // is a table (the layout of a record's `files`).
  TomlOut& one_per_line(bool on = true) {
    one_per_line_ = on;
    return *this;
  }
  bool one_per_line() const { return one_per_line_; }

  const std::string& text() const { return text_; }
  int64_t integer_value() const { return integer_; }
  double float_value() const { return float_; }
  bool bool_value() const { return bool_; }

 private:
  Kind kind_ = Kind::Table;
  bool one_per_line_ = false;
  bool bool_ = false;
  int64_t integer_ = 0;
  double float_ = 0;
  std::string text_;
  std::vector<TomlOut> items_;
  std::vector<TomlOutEntry> entries_;
  size_t generated_count_ = 0;
  std::shared_ptr<const std::function<TomlOut(size_t)>> make_item_;
};

struct TomlOutEntry {
  std::string key;
  TomlOut value;
};

// Lays out a document (the root must be a table) in the multi-line form:
// - the root's plain keys come first, as `key = value` lines;
// - a table held by a key becomes a section `[a.b]`, and an array whose elements are all tables (and which has at
//   least one, and is not marked one_per_line) becomes one section `[[a.b]]` per element; this applies again inside every section;
// - a section holds its plain `key = value` lines in insertion order right after its header; the sections nested in
//   it follow, in insertion order of their keys; a table that holds only tables (and at least one) gets no header;
// - every header is preceded by one empty line (unless it starts the text);
// - an array of plain values with two or more elements (or marked one_per_line and non-empty) is written one element
//   per line, indented by four spaces and followed by a comma, with `]` on its own line; shorter arrays stay on one
//   line (`["default"]`, `[]`); arrays nested in arrays and tables inside arrays are written inline
//   (`{ path = "a", executable = true }`).
// Fails with TomlSer on text that is not valid UTF-8, and when the root is not a table.
Result<std::string> write_toml_document(const TomlOut& root);
// The same text handed to `sink` in pieces as it is laid out (a few tens of KiB each), never held whole. On an
// error, what was handed over is a cut-short text.
Result<void> write_toml_document(const TomlOut& root, const std::function<void(std::string_view)>& sink);

// The inline text of any value (the form used inside arrays): strings, numbers, `[a, b]`, `{ k = v }`.
Result<std::string> toml_inline_text(const TomlOut& value);

}  // namespace jov::core

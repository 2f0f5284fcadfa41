// The TOML reading engine: every stored document (jov.toml, jov.lock, the claims file, the user configuration) is
// read through it, with one set of rules and messages.
//
// A value reaches a reader by one of three paths (TomlPath):
// - Document: a value of a parsed document (parse_toml_document). Tables hold their entries in file order and every
//   value and key carries its byte range, so errors point into the file. A date-time is offered to readers as a
//   table with one entry under a private key (kDateTimeKey) holding its text.
// - ValueTree: the generic value tree of parse_toml_value (jov.toml). Tables hold their entries in ascending byte
//   order of their keys; nothing carries a position; a date-time is handed to readers as its TOML text.
// - Buffered: a copy of a document value (buffer_toml_value) on which several shapes can be tried. Tables keep file
//   order, a date-time becomes a one-entry table as above, and nothing carries a position: an error raised while a
//   copy is read is placed by the caller at the value that was copied.
//
// Records are read by descriptors, not by hand-written loops. A descriptor (TomlRecord<T>) lists the record's
// fields in declaration order; each field has a primary key (named in messages), aliases, a requirement (Need) and
// a value reader. read_toml_record reads the record from a table by key or from an array by position, following the
// common rules: keys compared byte for byte; unknown keys skipped unread; "duplicate field `k`" before the second
// value is read; the first failing entry in walking order wins; then "missing field `k`" for the first required
// field not given, in declaration order.
//
// Example (a record with a required text, an optional text and a defaulted list):
//
//   struct Rule { std::string url; std::optional<std::string> token_env; std::vector<std::string> tags; };
//   const TomlRecord<Rule>& rule_record() {
//     static const TomlRecord<Rule> rec{
//         "Rule",
//         {toml_field("url", &Rule::url, read_toml_string),
//          toml_optional_field("token_env", &Rule::token_env, read_toml_string),
//          toml_field("tags", &Rule::tags, read_toml_string_list, Need::Default)}};
//     return rec;
//   }
//   TomlRead<Rule> r = read_toml_record(rule_record(), value, path);
//
// Whole documents: read_toml_document(text, reader) parses the text, reads the root table with the reader on the
// document path and attaches the source text to any error, so that error.text() shows the line, the column and the
// excerpt. Callers turn a TomlReadError into CoreError's Parse with to_parse_error(file).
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

#include "core/base/error.hpp"
#include "core/formats/forms_words.hpp"
#include "core/formats/read_common.hpp"
#include "core/base/model.hpp"
#include "core/base/time.hpp"

namespace jov::core {

// Byte range [begin, end) in the source text.
struct TomlSpan {
  size_t begin = 0;
  size_t end = 0;
  friend bool operator==(const TomlSpan&, const TomlSpan&) = default;
};

// The error of every TOML reading.
struct TomlReadError {
  std::string message;
  std::optional<TomlSpan> span;     // where in the source the value or key at fault stands
  std::vector<std::string> keys;    // key path from the outermost table to the entry at fault
  std::optional<std::string> source;  // copy of the whole source text, set by the document entry points

  // The text form, used as the Parse message: when span and source are known, four lines
  // ("TOML parse error at line L, column C", the gutter, "L | <line text>", the carets), then the message; else the
  // message and, when there are keys, "in `a.b`". Every line ends with a line feed.
  std::string text() const;
  CoreError to_parse_error(std::string file) const { return err::Parse{std::move(file), text()}; }
};

template <class T>
using TomlRead = std::expected<T, TomlReadError>;

inline std::unexpected<TomlReadError> toml_fail(std::string message) {
  return std::unexpected(TomlReadError{std::move(message), std::nullopt, {}, std::nullopt});
}

enum class TomlPath : uint8_t { Document, Buffered, ValueTree };

// The key under which a date-time is offered as a one-entry table on the document and buffered paths. No record
// knows it.
inline constexpr std::string_view kDateTimeKey = "$__jov_private_datetime";

// Deepest nesting of tables and arrays accepted in a TOML text (dotted keys and headers count one level per part).
inline constexpr size_t kTomlMaxDepth = 128;

struct TomlEntry;

// One TOML value of any of the three paths.
class TomlValue {
 public:
  enum class Kind : uint8_t { String, Integer, Float, Boolean, DateTime, Array, Table };

  static TomlValue string(std::string text, std::optional<TomlSpan> span = std::nullopt);
  static TomlValue integer(int64_t number, std::optional<TomlSpan> span = std::nullopt);
  static TomlValue floating(double number, std::optional<TomlSpan> span = std::nullopt);
  static TomlValue boolean(bool flag, std::optional<TomlSpan> span = std::nullopt);
  static TomlValue date_time(std::string toml_text, std::optional<TomlSpan> span = std::nullopt);
  static TomlValue array(std::optional<TomlSpan> span = std::nullopt);
  static TomlValue table(std::optional<TomlSpan> span = std::nullopt);

  Kind kind() const { return kind_; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_table() const { return kind_ == Kind::Table; }
  bool is_array() const { return kind_ == Kind::Array; }
  const std::optional<TomlSpan>& span() const { return span_; }
  void set_span(std::optional<TomlSpan> span) { span_ = span; }

  // String: the text; DateTime: its TOML text (`1979-05-27T07:32:00Z`, `1979-05-27`, `07:32:00`).
  const std::string& text() const { return text_; }
  int64_t integer_value() const { return integer_; }
  double float_value() const { return float_; }
  bool bool_value() const { return bool_; }

  const std::vector<TomlValue>& items() const { return items_; }
  std::vector<TomlValue>& items() { return items_; }
  const std::vector<TomlEntry>& entries() const { return entries_; }
  std::vector<TomlEntry>& entries() { return entries_; }
  // Tables: the value under a key, or null.
  const TomlValue* find(std::string_view key) const;

  TomlValue& push(TomlValue v);
  TomlValue& add(std::string key, TomlValue v, std::optional<TomlSpan> key_span = std::nullopt);

 private:
  // An empty value of the kind at the span; the public builders fill in its content.
  static TomlValue of_kind(Kind kind, std::optional<TomlSpan> span);

  Kind kind_ = Kind::Table;
  bool bool_ = false;
  int64_t integer_ = 0;
  double float_ = 0;
  std::string text_;
  std::optional<TomlSpan> span_;
  std::vector<TomlValue> items_;
  std::vector<TomlEntry> entries_;
};

struct TomlEntry {
  std::string key;
  std::optional<TomlSpan> key_span;
  TomlValue value;
};

// ---------------------------------------------------------------------------------------------------------------
// Entry points

// The generic value tree of a document (the value-tree path): tables in ascending byte order of their keys, no
// positions. A syntax error carries its position and the source text.
TomlRead<TomlValue> parse_toml_value(std::string_view text);

// The parsed document (the document path): tables in file order, byte ranges on every value and key. The root
// table's range is the empty range at the start of the text, so errors about the root show at line 1, column 1.
// A syntax error (a key given twice included) carries its position and the source text.
TomlRead<TomlValue> parse_toml_document(std::string_view text);

// Parses the text and reads its root table with `read_root` on the document path; any error gets the source text.
template <class T>
TomlRead<T> read_toml_document(std::string_view text,
                               const std::function<TomlRead<T>(const TomlValue&, TomlPath)>& read_root);

// Copies a document value into the buffered form: positions dropped, date-times as one-entry tables. Never fails.
TomlValue buffer_toml_value(const TomlValue& value);

// ---------------------------------------------------------------------------------------------------------------
// Messages and placement

// The description of a value in messages: `string "x"`, "integer `5`", "floating point `2.5`", "boolean `true`",
// "sequence", "map" (tables, and date-times on the document and buffered paths), and on the value-tree path a
// date-time as the string of its text.
std::string describe_toml_value(const TomlValue& value, TomlPath path);

TomlReadError toml_invalid_type(const TomlValue& value, TomlPath path, std::string_view expected);
TomlReadError toml_invalid_type_text(std::string_view unexpected, std::string_view expected);
TomlReadError toml_invalid_value(std::string_view unexpected, std::string_view expected);
TomlReadError toml_invalid_length(size_t length, std::string_view expected);
TomlReadError toml_missing_field(std::string_view key);
TomlReadError toml_duplicate_field(std::string_view key);
TomlReadError toml_unknown_variant(std::string_view word, const WordList& words);
inline TomlReadError toml_error(std::string message) { return TomlReadError{std::move(message), {}, {}, {}}; }

// On the document path, gives the error the value's range when it has none yet (the innermost place wins).
void place_toml_error(TomlReadError& error, const TomlValue& value, TomlPath path);

// ---------------------------------------------------------------------------------------------------------------
// Value readers. A reader takes a value and the path it came by and returns the value read or an error. Readers
// place nothing themselves unless they say so; record, list and map readers place the errors of their elements.

template <class M>
using TomlReader = std::function<TomlRead<M>(const TomlValue&, TomlPath)>;

TomlRead<std::string> read_toml_string(const TomlValue& v, TomlPath path);   // "a string"
TomlRead<bool> read_toml_bool(const TomlValue& v, TomlPath path);            // "a boolean"
TomlRead<uint8_t> read_toml_u8(const TomlValue& v, TomlPath path);           // "u8"
TomlRead<uint64_t> read_toml_u64(const TomlValue& v, TomlPath path);         // "u64"
TomlRead<std::string> read_toml_path_text(const TomlValue& v, TomlPath path);  // "a UTF-8 path string"
// A string holding an RFC 3339 time; a string that does not parse fails with the parser's message alone.
// Expecting "an RFC 3339 formatted date and time string".
TomlRead<UtcTime> read_toml_time(const TomlValue& v, TomlPath path);
TomlRead<std::vector<std::string>> read_toml_string_list(const TomlValue& v, TomlPath path);
TomlRead<std::vector<std::string>> read_toml_path_list(const TomlValue& v, TomlPath path);

// A list: an array (inline or of tables), each element read in order; the first failing element fails the list,
// placed at that element. Anything else: "invalid type: {}, expected a sequence".
template <class M>
TomlRead<std::vector<M>> read_toml_list(const TomlValue& v, TomlPath path, const TomlReader<M>& element);
template <class M>
TomlReader<std::vector<M>> toml_list_reader(TomlReader<M> element);

// A free-keyed table (`a map`): entries in the table's order; a failing entry gets its key in front of the keys.
template <class M>
TomlRead<OrderedMap<M>> read_toml_map(const TomlValue& v, TomlPath path, const TomlReader<M>& element);
template <class M>
TomlReader<OrderedMap<M>> toml_map_reader(TomlReader<M> element);

// An enumeration's word, in the shapes and with the messages each path accepts: a string, or a table with exactly
// one key naming the variant whose value is empty. Returns the variant's index in the word list.
TomlRead<size_t> read_toml_word_index(const WordList& words, const TomlValue& v, TomlPath path);
template <class E>
TomlRead<E> read_toml_word(const TomlValue& v, TomlPath path) {
  auto i = read_toml_word_index(Words<E>::list, v, path);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<E>(*i);
}

// An untagged form: the value is buffered (unless it already is) and each shape is tried on the copy, in order, on
// the buffered path; the first that reads is the result. When none fits: "data did not match any variant of
// untagged enum <name>", placed at the value on the document path.
template <class M>
TomlRead<M> read_toml_untagged(std::string_view name, const TomlValue& v, TomlPath path,
                               const std::vector<TomlReader<M>>& shapes);

// ---------------------------------------------------------------------------------------------------------------
// Record descriptors

template <class T>
struct TomlField {
  std::string_view key;                    // primary key, named in messages
  std::vector<std::string_view> aliases;   // other keys for the same field
  Need need = Need::Required;
  // Reads the value into the record. Errors are placed by the engine (key and range).
  std::function<TomlRead<void>(const TomlValue&, TomlPath, T&)> read;
  // For Need::Default: sets the default. When empty, the record's initial value is the default.
  std::function<void(T&)> set_default;
};

template <class T>
struct TomlRecord {
  std::string_view name;  // messages show "struct <name>"
  std::vector<TomlField<T>> fields;
  // False for records that have no array form: an array is refused with "invalid type: sequence, expected struct
  // <name>".
  bool positional = true;
  // Records that take in another record's keys: when set, the entries whose keys name no field are copied, in file
  // order, into a buffered table, and after the record's own fields were checked `rest` reads them into the
  // record. Its errors are placed at the record. Only the by-key form calls it.
  std::function<TomlRead<void>(const TomlValue& rest, T& out)> rest;
};

// Reads a record from a table (by key), an array (by position, when the record is positional) or, on the document
// path, a date-time (as a table whose one key names no field). Anything else: "invalid type: {}, expected struct
// <name>". Record-level errors (missing, duplicate, length) are placed at the record's value.
template <class T>
TomlRead<T> read_toml_record(const TomlRecord<T>& record, const TomlValue& v, TomlPath path, T initial = T{});

// A reader for the record; it refers to `record`, which must outlive it (descriptors are function-local statics).
template <class T>
TomlReader<T> toml_record_reader(const TomlRecord<T>& record) {
  return [&record](const TomlValue& v, TomlPath path) { return read_toml_record(record, v, path); };
}

// Field builders: a member read with a value reader.
namespace toml_detail {
// A field that stores what `reader` reads into `member` (of type M, or of std::optional<M>).
template <class T, class Member, class M>
TomlField<T> member_field(std::string_view key, Member T::*member, TomlReader<M> reader, Need need,
                          std::vector<std::string_view> aliases) {
  TomlField<T> f;
  f.key = key;
  f.aliases = std::move(aliases);
  f.need = need;
  f.read = [member, reader = std::move(reader)](const TomlValue& v, TomlPath path, T& out) -> TomlRead<void> {
    auto r = reader(v, path);
    if (!r) return std::unexpected(std::move(r.error()));
    out.*member = std::move(*r);
    return {};
  };
  return f;
}
}  // namespace toml_detail

template <class T, class M>
TomlField<T> toml_field(std::string_view key, M T::*member, std::type_identity_t<TomlReader<M>> reader,
                        Need need = Need::Required, std::vector<std::string_view> aliases = {}) {
  return toml_detail::member_field<T, M, M>(key, member, std::move(reader), need, std::move(aliases));
}

// An optional member: the reader reads the inner value; an absent key leaves the member empty.
template <class T, class M>
TomlField<T> toml_optional_field(std::string_view key, std::optional<M> T::*member,
                                 std::type_identity_t<TomlReader<M>> reader, Need need = Need::Optional,
                                 std::vector<std::string_view> aliases = {}) {
  return toml_detail::member_field<T, std::optional<M>, M>(key, member, std::move(reader), need,
                                                           std::move(aliases));
}

// A field with a hand-written reader.
template <class T>
TomlField<T> toml_custom_field(std::string_view key,
                               std::function<TomlRead<void>(const TomlValue&, TomlPath, T&)> read,
                               Need need = Need::Required, std::vector<std::string_view> aliases = {},
                               std::function<void(T&)> set_default = {}) {
  TomlField<T> f;
  f.key = key;
  f.aliases = std::move(aliases);
  f.need = need;
  f.read = std::move(read);
  f.set_default = std::move(set_default);
  return f;
}

// ---------------------------------------------------------------------------------------------------------------
// Template definitions

namespace toml_detail {
// The entries a value offers as a table: a table's own, or, on the document and buffered paths, a date-time's one
// private entry (built into `scratch`). Null for anything else.
const std::vector<TomlEntry>* table_entries(const TomlValue& v, TomlPath path, std::vector<TomlEntry>& scratch);
void prefix_key(TomlReadError& e, std::string_view key);
}  // namespace toml_detail

template <class T>
TomlRead<T> read_toml_document(std::string_view text,
                               const std::function<TomlRead<T>(const TomlValue&, TomlPath)>& read_root) {
  auto doc = parse_toml_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto r = read_root(*doc, TomlPath::Document);
  if (!r) {
    TomlReadError e = std::move(r.error());
    place_toml_error(e, *doc, TomlPath::Document);
    e.source = std::string(text);
    return std::unexpected(std::move(e));
  }
  return r;
}

template <class M>
TomlRead<std::vector<M>> read_toml_list(const TomlValue& v, TomlPath path, const TomlReader<M>& element) {
  if (!v.is_array()) return std::unexpected(toml_invalid_type(v, path, "a sequence"));
  std::vector<M> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    auto r = element(item, path);
    if (!r) {
      TomlReadError e = std::move(r.error());
      place_toml_error(e, item, path);
      return std::unexpected(std::move(e));
    }
    out.push_back(std::move(*r));
  }
  return out;
}

template <class M>
TomlReader<std::vector<M>> toml_list_reader(TomlReader<M> element) {
  return [element = std::move(element)](const TomlValue& v, TomlPath path) {
    return read_toml_list<M>(v, path, element);
  };
}

template <class M>
TomlRead<OrderedMap<M>> read_toml_map(const TomlValue& v, TomlPath path, const TomlReader<M>& element) {
  std::vector<TomlEntry> scratch;
  const auto* entries = toml_detail::table_entries(v, path, scratch);
  if (!entries) return std::unexpected(toml_invalid_type(v, path, "a map"));
  OrderedMap<M> out;
  for (const auto& e : *entries) {
    auto r = element(e.value, path);
    if (!r) {
      TomlReadError err = std::move(r.error());
      place_toml_error(err, e.value, path);
      toml_detail::prefix_key(err, e.key);
      return std::unexpected(std::move(err));
    }
    out.insert_or_assign(e.key, std::move(*r));
  }
  return out;
}

template <class M>
TomlReader<OrderedMap<M>> toml_map_reader(TomlReader<M> element) {
  return [element = std::move(element)](const TomlValue& v, TomlPath path) {
    return read_toml_map<M>(v, path, element);
  };
}

template <class M>
TomlRead<M> read_toml_untagged(std::string_view name, const TomlValue& v, TomlPath path,
                               const std::vector<TomlReader<M>>& shapes) {
  auto try_all = [&](const TomlValue& copy) -> std::optional<M> {
    for (const auto& shape : shapes) {
      auto r = shape(copy, TomlPath::Buffered);
      if (r) return std::move(*r);
    }
    return std::nullopt;
  };
  std::optional<M> got;
  if (path == TomlPath::Buffered) {
    got = try_all(v);
  } else {
    got = try_all(buffer_toml_value(v));
  }
  if (got) return std::move(*got);
  TomlReadError e = toml_error("data did not match any variant of untagged enum " + std::string(name));
  place_toml_error(e, v, path);
  return std::unexpected(std::move(e));
}

template <class T>
TomlRead<T> read_toml_record(const TomlRecord<T>& record, const TomlValue& v, TomlPath path, T initial) {
  auto placed = [&](TomlReadError e) {
    place_toml_error(e, v, path);
    return std::unexpected(std::move(e));
  };
  T out = std::move(initial);
  const size_t n = record.fields.size();

  if (v.is_array()) {
    if (!record.positional)
      return placed(toml_invalid_type(v, path, "struct " + std::string(record.name)));
    const auto& items = v.items();
    for (size_t i = 0; i < n; ++i) {
      const auto& field = record.fields[i];
      if (i < items.size()) {
        auto r = field.read(items[i], path, out);
        if (!r) {
          TomlReadError e = std::move(r.error());
          place_toml_error(e, items[i], path);
          return placed(std::move(e));
        }
        continue;
      }
      if (field.need == Need::Default) {
        if (field.set_default) field.set_default(out);
      } else if (field.need != Need::OptionalDefault) {
        return placed(toml_invalid_length(i, struct_with_elements(record.name, n)));
      }
    }
    if (items.size() > n) {
      if (path == TomlPath::Buffered)
        return placed(toml_invalid_length(
            items.size(), n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence"));
      if (path == TomlPath::ValueTree)
        return placed(toml_invalid_length(items.size(), "fewer elements in array"));
    }
    return out;
  }

  std::vector<TomlEntry> scratch;
  const std::vector<TomlEntry>* entries =
      path == TomlPath::ValueTree && v.kind() == TomlValue::Kind::DateTime ? nullptr
                                                                          : toml_detail::table_entries(v, path, scratch);
  if (!entries) return placed(toml_invalid_type(v, path, "struct " + std::string(record.name)));

  std::vector<bool> seen(n, false);
  TomlValue rest = TomlValue::table();
  for (const auto& entry : *entries) {
    size_t index = n;
    for (size_t i = 0; i < n && index == n; ++i) {
      const auto& f = record.fields[i];
      if (f.key == entry.key) index = i;
      for (auto alias : f.aliases)
        if (alias == entry.key) index = i;
    }
    if (index == n) {
      if (record.rest) rest.add(entry.key, buffer_toml_value(entry.value));
      continue;
    }
    const auto& field = record.fields[index];
    if (seen[index]) return placed(toml_duplicate_field(field.key));
    seen[index] = true;
    auto r = field.read(entry.value, path, out);
    if (!r) {
      TomlReadError e = std::move(r.error());
      place_toml_error(e, entry.value, path);
      toml_detail::prefix_key(e, entry.key);
      return placed(std::move(e));
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    const auto& field = record.fields[i];
    if (field.need == Need::Required) return placed(toml_missing_field(field.key));
    if (field.need == Need::Default && field.set_default) field.set_default(out);
  }
  if (record.rest) {
    auto r = record.rest(rest, out);
    if (!r) return placed(std::move(r.error()));
  }
  return out;
}

}  // namespace jov::core

/*
 * Turns a TomlOut tree built by the program into TOML text. Small helpers render scalars and keys,
 * and the mutually recursive append_inline and append_scalar render inline forms. DocWriter
 * renders whole documents: each table's plain lines come before its nested sections, and tables
 * and arrays of tables get headers of their own. Text collects in one string; when a sink is
 * given, it is handed over in pieces of at least 64 KiB, with the rest sent at the end. Arrays
 * made by generated build their items one at a time while they are written.
 */
#include "core/formats/toml_write.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/formats/forms_words.hpp"

namespace jov::core {

namespace {

CoreError invalid_utf8_error() { return err::TomlSer{"text is not valid UTF-8 and cannot be written as TOML"}; }

void append_basic_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out += ch;
    }
  }
  out += '"';
}

// An empty key is not bare, so toml_key_text quotes it as "".
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// TOML needs a fraction or an exponent in a float. to_chars gives the shortest round-trip text, so
// 3.0 comes out as "3" and gets ".0" added; "1e+20" already has an exponent and is kept.
std::string float_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// A one_per_line array, which includes every generated array, is never written as [[...]]
// sections, even when its items are tables.
bool is_array_of_tables(const TomlOut& v) {
  if (!v.is_array() || v.item_count() == 0 || v.one_per_line()) return false;
  for (const auto& item : v.items())
    if (!item.is_table()) return false;
  return true;
}

// A value written as a section of its own rather than as a `key = value` line.
bool is_section_value(const TomlOut& v) { return v.is_table() || is_array_of_tables(v); }

Result<void> append_inline(std::string& out, const TomlOut& v);

// Strings are checked for UTF-8 here, right before escaping; arrays and tables go on to
// append_inline.
Result<void> append_scalar(std::string& out, const TomlOut& v) {
  switch (v.kind()) {
    case TomlOut::Kind::String:
      if (!is_valid_utf8(v.text())) return fail(invalid_utf8_error());
      append_basic_string(out, v.text());
      return {};
    case TomlOut::Kind::Integer: out += std::to_string(v.integer_value()); return {};
    case TomlOut::Kind::Float: out += float_text(v.float_value()); return {};
    case TomlOut::Kind::Boolean: out += v.bool_value() ? "true" : "false"; return {};
    default: return append_inline(out, v);
  }
}

// Arrays become "[a, b]", tables "{ k = v }", and an empty table becomes "{}"; nested values stay
// inline at any depth.
Result<void> append_inline(std::string& out, const TomlOut& v) {
  if (v.is_array()) {
    out += '[';
    bool first = true;
    JOV_TRY_VOID(v.for_each_item([&](const TomlOut& item) -> Result<void> {
      if (!first) out += ", ";
      first = false;
      return append_inline(out, item);
    }));
    out += ']';
    return {};
  }
  if (v.is_table()) {
    if (v.entries().empty()) {
      out += "{}";
      return {};
    }
    out += "{ ";
    bool first = true;
    for (const auto& e : v.entries()) {
      if (!first) out += ", ";
      first = false;
      JOV_TRY(std::string key, toml_key_text(e.key));
      out += key;
      out += " = ";
      JOV_TRY_VOID(append_inline(out, e.value));
    }
    out += " }";
    return {};
  }
  return append_scalar(out, v);
}

struct DocWriter {
  // The text not yet handed to the sink (all of it when there is none).
  std::string out;
  const std::function<void(std::string_view)>* sink = nullptr;
  bool handed = false;  // some text went to the sink already
  std::vector<std::string> path;  // key texts of the section being written

  static constexpr size_t kPiece = 64 * 1024;

  // Hands what is written so far to the sink once it makes a piece.
  void pass_on(bool all = false) {
    // With no sink, nothing is ever handed over and the whole document stays in out. With a sink,
    // text below 65536 bytes waits unless all is set.
    if (sink == nullptr || out.empty() || (!all && out.size() < kPiece)) return;
    (*sink)(out);
    handed = true;
    out.clear();
  }

  // The value of a `key = value` line: arrays get the multi-line layout, everything else its inline form.
  Result<void> line_value(const TomlOut& v) {
    const size_t count = v.is_array() ? v.item_count() : 0;
    // An array of two or more items, or a non-empty one_per_line array, takes one item per line
    // with a trailing comma. One item gives "[x]" and none gives "[]".
    if (v.is_array() && (count >= 2 || (v.one_per_line() && count > 0))) {
      out += "[\n";
      JOV_TRY_VOID(v.for_each_item([&](const TomlOut& item) -> Result<void> {
        out += "    ";
        JOV_TRY_VOID(append_inline(out, item));
        out += ",\n";
        pass_on();
        return {};
      }));
      out += ']';
      return {};
    }
    return append_inline(out, v);
  }

  std::string header_path() const {
    std::string p;
    for (size_t i = 0; i < path.size(); ++i) {
      if (i) p += '.';
      p += path[i];
    }
    return p;
  }

  void header(bool array_element) {
    // A blank line separates sections; it is left out only before the very first text of the
    // document.
    if (handed || !out.empty()) out += '\n';
    out += array_element ? "[[" : "[";
    out += header_path();
    out += array_element ? "]]\n" : "]\n";
  }

  // Writes one table's body: its plain lines, then its nested sections. `depth` bounds the recursion; the trees
  // written here are built by the program and are shallow.
  Result<void> body(const TomlOut& table, bool with_header, bool array_element, size_t depth) {
    if (depth > 64) return fail(err::TomlSer{"document nests too deeply"});
    bool has_plain = false;
    for (const auto& e : table.entries())
      if (!is_section_value(e.value)) has_plain = true;
    // A table with only nested sections gets no header of its own, because [a.b] already implies
    // [a]. An empty table still needs one so that it exists in the text, and every array element
    // needs its [[...]].
    if (with_header && (array_element || has_plain || table.entries().empty())) header(array_element);
    // Plain lines must come before any nested header; after a header they would belong to that
    // section.
    for (const auto& e : table.entries()) {
      if (is_section_value(e.value)) continue;
      JOV_TRY(std::string key, toml_key_text(e.key));
      out += key;
      out += " = ";
      JOV_TRY_VOID(line_value(e.value));
      out += '\n';
      pass_on();
    }
    for (const auto& e : table.entries()) {
      if (!is_section_value(e.value)) continue;
      JOV_TRY(std::string key, toml_key_text(e.key));
      // path holds key texts already quoted, so a key such as a.b shows in headers as "a.b" and is
      // not split.
      path.push_back(std::move(key));
      if (e.value.is_table()) {
        JOV_TRY_VOID(body(e.value, true, false, depth + 1));
      } else {
        JOV_TRY_VOID(e.value.for_each_item(
            [&](const TomlOut& item) -> Result<void> { return body(item, true, true, depth + 1); }));
      }
      path.pop_back();
    }
    return {};
  }
};

}  // namespace

Result<std::string> toml_value_text(std::string_view text) {
  if (!is_valid_utf8(text)) return fail(invalid_utf8_error());
  std::string out;
  append_basic_string(out, text);
  return out;
}

Result<std::string> toml_value_text(const std::vector<std::string>& texts) {
  return toml_inline_text(TomlOut::string_list(texts));
}

Result<std::string> toml_value_text(uint64_t number) {
  // TOML integers are signed 64-bit; 2^63 exceeds INT64_MAX and fails instead of wrapping.
  if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return fail(err::TomlSer{fmt::format("integer {} is out of range for TOML", number)});
  return std::to_string(number);
}

Result<std::string> toml_value_text(int64_t number) { return std::to_string(number); }

Result<std::string> toml_value_text(bool flag) { return std::string(flag ? "true" : "false"); }

Result<std::string> toml_value_text(Scope scope) { return toml_value_text(fmt_scope(scope)); }
Result<std::string> toml_value_text(UpdatePolicy policy) { return toml_value_text(word_text(policy)); }
Result<std::string> toml_value_text(LicensePolicy policy) { return toml_value_text(word_text(policy)); }

Result<std::string> toml_key_text(std::string_view key) {
  // A key with any byte outside A–Z, a–z, 0–9, _ and - is written as a quoted basic string.
  if (is_bare_key(key)) return std::string(key);
  return toml_value_text(key);
}

// ---------------------------------------------------------------------------------------------------------------

TomlOut TomlOut::string(std::string text) {
  TomlOut v;
  v.kind_ = Kind::String;
  v.text_ = std::move(text);
  return v;
}
TomlOut TomlOut::integer(int64_t number) {
  TomlOut v;
  v.kind_ = Kind::Integer;
  v.integer_ = number;
  return v;
}
TomlOut TomlOut::floating(double number) {
  TomlOut v;
  v.kind_ = Kind::Float;
  v.float_ = number;
  return v;
}
TomlOut TomlOut::boolean(bool flag) {
  TomlOut v;
  v.kind_ = Kind::Boolean;
  v.bool_ = flag;
  return v;
}
TomlOut TomlOut::array() {
  TomlOut v;
  v.kind_ = Kind::Array;
  return v;
}
TomlOut TomlOut::table() { return TomlOut(); }
TomlOut TomlOut::string_list(const std::vector<std::string>& texts) {
  TomlOut v = array();
  for (const auto& t : texts) v.push(string(t));
  return v;
}

// Items are not stored. for_each_item calls the generator once per index each time the array is
// walked, and one_per_line is set so that the array is laid out over lines.
TomlOut TomlOut::generated(size_t count, std::function<TomlOut(size_t)> item) {
  TomlOut v = array();
  v.one_per_line_ = true;
  v.generated_count_ = count;
  v.make_item_ = std::make_shared<const std::function<TomlOut(size_t)>>(std::move(item));
  return v;
}

Result<void> TomlOut::for_each_item(const std::function<Result<void>(const TomlOut&)>& each) const {
  if (make_item_) {
    // The first failing item stops the walk, and its error is returned.
    for (size_t i = 0; i < generated_count_; ++i) JOV_TRY_VOID(each((*make_item_)(i)));
    return {};
  }
  for (const TomlOut& item : items_) JOV_TRY_VOID(each(item));
  return {};
}

TomlOut& TomlOut::push(TomlOut value) {
  items_.push_back(std::move(value));
  return items_.back();
}

// Setting a key that already exists replaces its value in place and keeps the key's position; a
// new key is appended, so entries keep insertion order.
TomlOut& TomlOut::set(std::string key, TomlOut value) {
  for (auto& e : entries_)
    if (e.key == key) {
      e.value = std::move(value);
      return e.value;
    }
  entries_.push_back(TomlOutEntry{std::move(key), std::move(value)});
  return entries_.back().value;
}

const TomlOut* TomlOut::get(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}

Result<std::string> toml_inline_text(const TomlOut& value) {
  std::string out;
  JOV_TRY_VOID(append_inline(out, value));
  return out;
}

Result<std::string> write_toml_document(const TomlOut& root) {
  if (!root.is_table()) return fail(err::TomlSer{"a document must be a table"});
  DocWriter w;
  // The root is written without a header; its sections get headers from their own keys.
  JOV_TRY_VOID(w.body(root, false, false, 0));
  return std::move(w.out);
}

Result<void> write_toml_document(const TomlOut& root, const std::function<void(std::string_view)>& sink) {
  if (!root.is_table()) return fail(err::TomlSer{"a document must be a table"});
  DocWriter w;
  w.sink = &sink;
  JOV_TRY_VOID(w.body(root, false, false, 0));
  // Hands the text left under 64 KiB to the sink; a document with no text calls the sink not at
  // all.
  w.pass_on(true);
  return {};
}

}  // namespace jov::core

/*
 * Turns TOML text into a TomlValue tree through toml++, then reads typed fields from that tree and
 * words out of it. Before the parser sees the text, find_excess_nesting bounds its nesting and
 * text_for_parser refuses or escapes non-ASCII characters, and PositionMap maps the parser's line
 * and column back to document bytes. The document path keeps spans and orders table entries by
 * their place in the file. The value-tree path has no spans and keeps the parser's order. Errors
 * carry a span, the source text and a key path, and text() renders them with a caret line under
 * the line at fault.
 */
#include "core/formats/toml_read.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <charconv>
#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/base/text.hpp"
#include "core/formats/toml_parser_text.hpp"

namespace jov::core {

// ---------------------------------------------------------------------------------------------------------------
// TomlValue

TomlValue TomlValue::of_kind(Kind kind, std::optional<TomlSpan> span) {
  // Every factory starts here, so the fields a kind does not use keep the values of a
  // default-constructed TomlValue.
  TomlValue v;
  v.kind_ = kind;
  v.span_ = span;
  return v;
}
TomlValue TomlValue::string(std::string text, std::optional<TomlSpan> span) {
  TomlValue v = of_kind(Kind::String, span);
  v.text_ = std::move(text);
  return v;
}
TomlValue TomlValue::integer(int64_t number, std::optional<TomlSpan> span) {
  TomlValue v = of_kind(Kind::Integer, span);
  v.integer_ = number;
  return v;
}
TomlValue TomlValue::floating(double number, std::optional<TomlSpan> span) {
  TomlValue v = of_kind(Kind::Float, span);
  v.float_ = number;
  return v;
}
TomlValue TomlValue::boolean(bool flag, std::optional<TomlSpan> span) {
  TomlValue v = of_kind(Kind::Boolean, span);
  v.bool_ = flag;
  return v;
}
TomlValue TomlValue::date_time(std::string toml_text, std::optional<TomlSpan> span) {
  TomlValue v = of_kind(Kind::DateTime, span);
  v.text_ = std::move(toml_text);
  return v;
}
TomlValue TomlValue::array(std::optional<TomlSpan> span) { return of_kind(Kind::Array, span); }
TomlValue TomlValue::table(std::optional<TomlSpan> span) { return of_kind(Kind::Table, span); }

// Linear scan in entry order: the first entry with the key wins, and nullptr comes back when no
// entry matches.
const TomlValue* TomlValue::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}

// Returns the element just appended, so the caller can keep filling it in place.
TomlValue& TomlValue::push(TomlValue v) {
  items_.push_back(std::move(v));
  return items_.back();
}

// Appends without looking for the key, so duplicate keys stay in order and find sees only the
// first.
TomlValue& TomlValue::add(std::string key, TomlValue v, std::optional<TomlSpan> key_span) {
  entries_.push_back(TomlEntry{std::move(key), key_span, std::move(v)});
  return entries_.back().value;
}

// ---------------------------------------------------------------------------------------------------------------
// Error text

namespace {

// True for the bytes of the form 10xxxxxx that continue a UTF-8 sequence.
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t count_chars(std::string_view s) {
  // Counts the bytes that start a character: "é" (C3 A9) counts as 1, and each lead or ASCII byte
  // counts once.
  size_t n = 0;
  for (char c : s)
    if (!is_utf8_continuation(c)) ++n;
  return n;
}

// A line of at most this many characters is shown whole under an error. A longer one is shown as an excerpt of
// the characters before the place at fault and from it on, each cut side marked with kCut.
constexpr size_t kWholeLineChars = 240;
// An excerpt holds up to 80 characters before the fault and 160 from it on, 240 in all, which is
// the whole-line limit.
constexpr size_t kExcerptBefore = 80;
constexpr size_t kExcerptFrom = 160;
constexpr std::string_view kCut = "...";

// The offset `n` characters before `at`, or `floor` when fewer stand between them.
size_t chars_back(std::string_view s, size_t at, size_t floor, size_t n) {
  // Each step lands on the previous byte that is not a continuation byte, and never goes below
  // floor.
  while (at > floor && n > 0) {
    --at;
    while (at > floor && is_utf8_continuation(s[at])) --at;
    --n;
  }
  return at;
}

// The offset `n` characters after `at`, or `ceiling` when fewer stand between them.
size_t chars_forward(std::string_view s, size_t at, size_t ceiling, size_t n) {
  // Each step moves past one whole character, stopping at ceiling even in the middle of a
  // sequence.
  while (at < ceiling && n > 0) {
    ++at;
    while (at < ceiling && is_utf8_continuation(s[at])) ++at;
    --n;
  }
  return at;
}

}  // namespace

std::string TomlReadError::text() const {
  std::string out;
  // The caret form needs both a span and the source text. Without them only the message and the
  // key path are written.
  if (span && source) {
    const std::string& src = *source;
    // Clamped so that a span beyond the source points at its end instead of reading out of range.
    size_t begin = std::min(span->begin, src.size());
    size_t line_start = 0;
    if (begin > 0) {
      // Searching from begin-1 finds the line feed that ends the previous line. When begin sits on
      // a '\n', the line shown is the one that feed ends.
      size_t nl = src.rfind('\n', begin - 1);
      if (nl != std::string::npos) line_start = nl + 1;
    }
    size_t line_end = src.find('\n', begin);
    if (line_end == std::string::npos) line_end = src.size();
    // The '\r' of CRLF text is dropped from the shown line. It is kept only when begin is already
    // at the line feed past it.
    if (line_end > line_start && line_end > begin && src[line_end - 1] == '\r') --line_end;  // CRLF text
    // The line number is 1 plus the line feeds before begin. The column (before+1) counts
    // characters, not bytes.
    size_t line_no = 1 + static_cast<size_t>(std::count(src.begin(), src.begin() + static_cast<ptrdiff_t>(begin), '\n'));
    size_t before = count_chars(std::string_view(src).substr(line_start, begin - line_start));
    // The part of the line shown: all of it, or for a long line (a whole file of one line, say) an excerpt around
    // the place at fault, so that the message stays small whatever the file holds.
    size_t shown_begin = line_start, shown_end = line_end;
    // Only a line longer than 240 characters is cut. For a fault at character 1000 of a
    // 5000-character line, characters 920..1159 are shown, with "..." on both sides.
    if (chars_forward(src, line_start, line_end, kWholeLineChars) < line_end) {
      shown_begin = chars_back(src, begin, line_start, kExcerptBefore);
      shown_end = chars_forward(src, begin, line_end, kExcerptFrom);
    }
    const std::string_view cut_before = shown_begin > line_start ? kCut : "";
    const std::string_view cut_after = shown_end < line_end ? kCut : "";
    // The caret indent counts the leading "..." marker plus the characters shown before the fault.
    const size_t indent =
        cut_before.size() + count_chars(std::string_view(src).substr(shown_begin, begin - shown_begin));
    // Carets run from begin to the span's end, clipped to the shown part, with at least one for an
    // empty span. They are counted in bytes between the two offsets.
    size_t end = std::min(std::max(span->end, begin), shown_end);
    size_t carets = std::max<size_t>(1, end - begin);
    // One column wider than the line number, so the gutter's '|' lines up with the '|' in "N | ".
    std::string gutter(std::to_string(line_no).size() + 1, ' ');
    out += fmt::format("TOML parse error at line {}, column {}\n", line_no, before + 1);
    out += gutter + "|\n";
    out += fmt::format("{} | {}{}{}\n", line_no, cut_before,
                       std::string_view(src).substr(shown_begin, shown_end - shown_begin), cut_after);
    // The extra space matches the one that follows '|' on the source line.
    out += gutter + "|" + std::string(indent + 1, ' ') + std::string(carets, '^') + "\n";
    out += message + "\n";
    return out;
  }
  out += message + "\n";
  // Without a span the key path is added, joined by dots: keys {"a","b"} give "in `a.b`".
  if (!keys.empty()) {
    std::string joined;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i) joined += '.';
      joined += keys[i];
    }
    out += "in `" + joined + "`\n";
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Messages

std::string describe_toml_value(const TomlValue& value, TomlPath path) {
  // Wording of a value in invalid-type messages. A date-time reads as a string on the value-tree
  // path and as a map elsewhere, the same shape table_entries gives it.
  switch (value.kind()) {
    case TomlValue::Kind::String: return describe_string(value.text());
    case TomlValue::Kind::Integer: return fmt::format("integer `{}`", value.integer_value());
    case TomlValue::Kind::Float: return fmt::format("floating point `{}`", plain_decimal(value.float_value()));
    case TomlValue::Kind::Boolean: return value.bool_value() ? "boolean `true`" : "boolean `false`";
    case TomlValue::Kind::Array: return "sequence";
    case TomlValue::Kind::Table: return "map";
    case TomlValue::Kind::DateTime: return path == TomlPath::ValueTree ? describe_string(value.text()) : "map";
  }
  // Reached only for a Kind value outside the listed ones.
  return "map";
}

TomlReadError toml_invalid_type_text(std::string_view unexpected, std::string_view expected) {
  return toml_error(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}
TomlReadError toml_invalid_type(const TomlValue& value, TomlPath path, std::string_view expected) {
  return toml_invalid_type_text(describe_toml_value(value, path), expected);
}
TomlReadError toml_invalid_value(std::string_view unexpected, std::string_view expected) {
  return toml_error(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}
TomlReadError toml_invalid_length(size_t length, std::string_view expected) {
  return toml_error(fmt::format("invalid length {}, expected {}", length, expected));
}
TomlReadError toml_missing_field(std::string_view key) { return toml_error(fmt::format("missing field `{}`", key)); }
TomlReadError toml_duplicate_field(std::string_view key) {
  return toml_error(fmt::format("duplicate field `{}`", key));
}
TomlReadError toml_unknown_variant(std::string_view word, const WordList& words) {
  return toml_error(fmt::format("unknown variant `{}`, expected {}", word, words.expected()));
}

void place_toml_error(TomlReadError& error, const TomlValue& value, TomlPath path) {
  // Only the document path carries spans. An error that already has one, such as one set at a key,
  // keeps it.
  if (path == TomlPath::Document && !error.span && value.span()) error.span = value.span();
}

namespace toml_detail {

// Gives the entries a record is read from: the table's own, or for a date-time off the value-tree
// path a single kDateTimeKey entry built in scratch. That result lasts only until scratch is next
// used. Other kinds give nullptr.
const std::vector<TomlEntry>* table_entries(const TomlValue& v, TomlPath path, std::vector<TomlEntry>& scratch) {
  if (v.is_table()) return &v.entries();
  if (v.kind() == TomlValue::Kind::DateTime && path != TomlPath::ValueTree) {
    scratch.clear();
    scratch.push_back(TomlEntry{std::string(kDateTimeKey), v.span(), TomlValue::string(v.text(), v.span())});
    return &scratch;
  }
  return nullptr;
}

// Each enclosing reader prepends its key as the error travels outward, so the outermost key ends
// up first.
void prefix_key(TomlReadError& e, std::string_view key) { e.keys.insert(e.keys.begin(), std::string(key)); }

}  // namespace toml_detail

// ---------------------------------------------------------------------------------------------------------------
// Parsing

namespace {

using toml_detail::find_excess_nesting;
using toml_detail::ParserText;
using toml_detail::text_for_parser;

// Maps the parser's (line, column) positions, columns counted in characters, to byte offsets of the document.
class PositionMap {
 public:
  // `text` is what the parser read; `rewritten` says how it differs from the document, when it does.
  PositionMap(std::string_view text, const ParserText* rewritten) : text_(text), rewritten_(rewritten) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') line_starts_.push_back(i + 1);
      if (static_cast<unsigned char>(text[i]) >= 0x80) ascii_ = false;
    }
    // The character tables are built only for non-ASCII text. In ASCII text a column is a byte
    // count from the line start.
    if (!ascii_) {
      char_starts_.reserve(text.size() + 1);
      for (size_t i = 0; i < text.size(); ++i)
        if (!is_utf8_continuation(text[i])) char_starts_.push_back(i);
      // A final entry for the end of the text lets a column just past the last character map to
      // text.size().
      char_starts_.push_back(text.size());
      line_first_char_.reserve(line_starts_.size());
      // For each line, the index in char_starts_ of its first character, found by binary search on
      // the line's start offset.
      for (size_t ls : line_starts_)
        line_first_char_.push_back(static_cast<size_t>(
            std::lower_bound(char_starts_.begin(), char_starts_.end(), ls) - char_starts_.begin()));
    }
  }

  size_t offset(size_t line, size_t column) const {
    size_t at = parser_offset(line, column);
    // Positions are found in the text the parser read, then translated back to document offsets
    // when that text was rewritten.
    return rewritten_ ? rewritten_->original_offset(at) : at;
  }

  TomlSpan span(const toml::source_region& r) const {
    size_t b = offset(r.begin.line, r.begin.column);
    // A zero end line means the parser gave no end, so the span is empty at begin. The end is
    // never allowed before begin.
    size_t e = r.end.line == 0 ? b : offset(r.end.line, r.end.column);
    return TomlSpan{b, std::max(b, e)};
  }

 private:
  size_t parser_offset(size_t line, size_t column) const {
    if (line == 0) return 0;
    if (line > line_starts_.size()) return text_.size();
    size_t ls = line_starts_[line - 1];
    size_t col = column == 0 ? 0 : column - 1;
    if (ascii_) return std::min(ls + col, text_.size());
    size_t idx = line_first_char_[line - 1] + col;
    // A column past the last character of the text maps to its end.
    if (idx >= char_starts_.size()) return text_.size();
    return char_starts_[idx];
  }

  std::string_view text_;
  const ParserText* rewritten_;
  bool ascii_ = true;
  std::vector<size_t> line_starts_;
  std::vector<size_t> char_starts_;
  std::vector<size_t> line_first_char_;
};

std::string date_time_text(const toml::node& n) {
  std::ostringstream os;
  // The text is toml++'s stream form of the date-time, date or time. Any other node gives an empty
  // string.
  if (auto dt = n.as_date_time()) os << dt->get();
  else if (auto d = n.as_date()) os << d->get();
  else if (auto t = n.as_time()) os << t->get();
  return os.str();
}

struct Converter {
  const PositionMap& pos;
  // The path is chosen once per parse, and it decides both whether spans are recorded and how
  // table entries are ordered.
  bool document;  // document path: spans and file order; otherwise the value tree

  std::optional<TomlSpan> span_of(const toml::node& n) const {
    if (!document) return std::nullopt;
    return pos.span(n.source());
  }

  TomlRead<TomlValue> convert(const toml::node& n, size_t depth) const {
    // A depth check on the tree itself, beside the text estimate of find_excess_nesting. The root
    // is depth 0, and the node too deep is the one the error points at.
    if (depth > kTomlMaxDepth) {
      TomlReadError e = toml_error(fmt::format("nesting deeper than {} levels", kTomlMaxDepth));
      e.span = span_of(n);
      return std::unexpected(std::move(e));
    }
    switch (n.type()) {
      case toml::node_type::string: return TomlValue::string(std::string(n.as_string()->get()), span_of(n));
      case toml::node_type::integer: return TomlValue::integer(n.as_integer()->get(), span_of(n));
      case toml::node_type::floating_point: return TomlValue::floating(n.as_floating_point()->get(), span_of(n));
      case toml::node_type::boolean: return TomlValue::boolean(n.as_boolean()->get(), span_of(n));
      case toml::node_type::date:
      case toml::node_type::time:
      // Dates, times and date-times all become DateTime, holding their text.
      case toml::node_type::date_time: return TomlValue::date_time(date_time_text(n), span_of(n));
      case toml::node_type::array: {
        TomlValue out = TomlValue::array(span_of(n));
        out.items().reserve(n.as_array()->size());
        for (const auto& item : *n.as_array()) {
          auto v = convert(item, depth + 1);
          // The first child that fails ends the conversion, and its error is returned unchanged.
          if (!v) return v;
          out.push(std::move(*v));
        }
        return out;
      }
      case toml::node_type::table: {
        TomlValue out = TomlValue::table(span_of(n));
        const auto& tbl = *n.as_table();
        struct Item {
          const toml::key* key;
          const toml::node* node;
          size_t order;
        };
        // Small tables (the records of an array, one per line) are ordered on the stack.
        constexpr size_t kInline = 8;
        std::array<Item, kInline> inline_items;
        std::vector<Item> heap_items;
        // Tables of up to 8 entries are collected in inline_items, and larger ones in heap_items.
        const bool small = tbl.size() <= kInline;
        if (!small) heap_items.reserve(tbl.size());
        size_t count = 0;
        for (const auto& [k, v] : tbl) {
          // On the document path the sort key is the byte offset where the key begins. Otherwise
          // it is the table's own iteration order.
          size_t order = document ? pos.offset(k.source().begin.line, k.source().begin.column) : count;
          if (small) inline_items[count] = Item{&k, &v, order};
          else heap_items.push_back(Item{&k, &v, order});
          ++count;
        }
        const std::span<Item> items = small ? std::span<Item>(inline_items.data(), count) : std::span<Item>(heap_items);
        // Only the document path reorders entries, into file order. Both sorts are stable, so
        // equal offsets keep the table's order.
        if (document && small) {
          // A stable insertion sort: no buffer to allocate for a handful of keys.
          for (size_t i = 1; i < count; ++i)
            for (size_t j = i; j > 0 && items[j].order < items[j - 1].order; --j) std::swap(items[j], items[j - 1]);
        } else if (document) {
          std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.order < b.order; });
        }
        out.entries().reserve(count);
        for (const auto& it : items) {
          auto v = convert(*it.node, depth + 1);
          if (!v) return v;
          std::optional<TomlSpan> key_span;
          // Key spans are recorded only on the document path, where read_toml_word_index uses them
          // to point at a key.
          if (document) key_span = pos.span(it.key->source());
          out.add(std::string(it.key->str()), std::move(*v), key_span);
        }
        return out;
      }
      // Any other node type becomes an empty table.
      default: return TomlValue::table(span_of(n));
    }
  }
};

TomlRead<TomlValue> parse_toml(std::string_view text, bool document) {
  // Syntax errors get an empty span at the offset and a copy of the original text, not the
  // rewritten one, so text() shows the user's line.
  auto syntax_error = [&](std::string message, size_t at) {
    TomlReadError e = toml_error(std::move(message));
    e.span = TomlSpan{at, at};
    e.source = std::string(text);
    return std::unexpected(std::move(e));
  };
  // Runs before toml::parse because the parser would recurse over the nested tables unbounded.
  if (size_t at = find_excess_nesting(text, kTomlMaxDepth); at != std::string_view::npos)
    return syntax_error(fmt::format("nesting deeper than {} levels", kTomlMaxDepth), at);
  auto prepared = text_for_parser(text);
  if (!prepared) return syntax_error(std::move(prepared.error().message), prepared.error().at);
  // Null when the text needed no rewrite. parsed is what toml++ reads.
  const ParserText* rewritten = prepared->has_value() ? &**prepared : nullptr;
  std::string_view parsed = rewritten ? std::string_view(rewritten->text) : text;
  // Built over parsed, because the parser's positions refer to that text. rewritten maps them back
  // to the document.
  PositionMap pos(parsed, rewritten);
  toml::table root;
  try {
    root = toml::parse(parsed);
  } catch (const toml::parse_error& e) {
    // The parse error's position is reported as a document offset, through the rewrites when there
    // are any.
    return syntax_error(std::string(e.description()), pos.offset(e.source().begin.line, e.source().begin.column));
  } catch (const std::exception& e) {
    // Any other exception has no position and is reported at offset 0.
    return syntax_error(e.what(), 0);
  }
  Converter conv{pos, document};
  auto v = conv.convert(root, 0);
  if (!v) {
    // Conversion errors get the source here, so that a span set by convert can be rendered.
    v.error().source = std::string(text);
    return v;
  }
  // On the document path the root table gets span {0,0}, so place_toml_error can still place an
  // error raised at the root.
  if (document) v->set_span(TomlSpan{0, 0});
  return v;
}

}  // namespace

TomlRead<TomlValue> parse_toml_value(std::string_view text) { return parse_toml(text, false); }
TomlRead<TomlValue> parse_toml_document(std::string_view text) { return parse_toml(text, true); }

// Copies a tree without spans. Each date-time becomes a one-key table under kDateTimeKey holding
// its text. Entry order and duplicates are kept.
TomlValue buffer_toml_value(const TomlValue& value) {
  switch (value.kind()) {
    case TomlValue::Kind::String: return TomlValue::string(value.text());
    case TomlValue::Kind::Integer: return TomlValue::integer(value.integer_value());
    case TomlValue::Kind::Float: return TomlValue::floating(value.float_value());
    case TomlValue::Kind::Boolean: return TomlValue::boolean(value.bool_value());
    case TomlValue::Kind::DateTime: {
      TomlValue t = TomlValue::table();
      t.add(std::string(kDateTimeKey), TomlValue::string(value.text()));
      return t;
    }
    case TomlValue::Kind::Array: {
      TomlValue a = TomlValue::array();
      a.items().reserve(value.items().size());
      for (const auto& item : value.items()) a.push(buffer_toml_value(item));
      return a;
    }
    case TomlValue::Kind::Table: {
      TomlValue t = TomlValue::table();
      t.entries().reserve(value.entries().size());
      for (const auto& e : value.entries()) t.add(e.key, buffer_toml_value(e.value));
      return t;
    }
  }
  return TomlValue::table();
}

// ---------------------------------------------------------------------------------------------------------------
// Plain readers

TomlRead<std::string> read_toml_string(const TomlValue& v, TomlPath path) {
  if (v.is_string()) return v.text();
  // On the value-tree path a date-time is accepted as the string of its text.
  if (path == TomlPath::ValueTree && v.kind() == TomlValue::Kind::DateTime) return v.text();
  return std::unexpected(toml_invalid_type(v, path, "a string"));
}

TomlRead<bool> read_toml_bool(const TomlValue& v, TomlPath path) {
  if (v.kind() == TomlValue::Kind::Boolean) return v.bool_value();
  return std::unexpected(toml_invalid_type(v, path, "a boolean"));
}

TomlRead<uint8_t> read_toml_u8(const TomlValue& v, TomlPath path) {
  if (v.kind() != TomlValue::Kind::Integer) return std::unexpected(toml_invalid_type(v, path, "u8"));
  int64_t n = v.integer_value();
  // Only 0..255 is accepted: 300 gives "invalid value: integer `300`, expected u8".
  if (n < 0 || n > 255) return std::unexpected(toml_invalid_value(fmt::format("integer `{}`", n), "u8"));
  return static_cast<uint8_t>(n);
}

TomlRead<uint64_t> read_toml_u64(const TomlValue& v, TomlPath path) {
  if (v.kind() != TomlValue::Kind::Integer) return std::unexpected(toml_invalid_type(v, path, "u64"));
  int64_t n = v.integer_value();
  // Negative numbers are refused. Every non-negative int64_t fits in uint64_t.
  if (n < 0) return std::unexpected(toml_invalid_value(fmt::format("integer `{}`", n), "u64"));
  return static_cast<uint64_t>(n);
}

TomlRead<std::string> read_toml_path_text(const TomlValue& v, TomlPath path) {
  if (v.is_string()) return v.text();
  return std::unexpected(toml_invalid_type(v, path, "a UTF-8 path string"));
}

TomlRead<UtcTime> read_toml_time(const TomlValue& v, TomlPath path) {
  if (!v.is_string()) return std::unexpected(toml_invalid_type(v, path, "an RFC 3339 formatted date and time string"));
  auto t = parse_rfc3339(v.text());
  // The message from parse_rfc3339 becomes the error's message, with no span.
  if (!t) return std::unexpected(toml_error(std::move(t.error())));
  return *t;
}

TomlRead<std::vector<std::string>> read_toml_string_list(const TomlValue& v, TomlPath path) {
  // Each element is read with read_toml_string, so on the value-tree path a date-time element is
  // accepted as text.
  return read_toml_list<std::string>(v, path, read_toml_string);
}

TomlRead<std::vector<std::string>> read_toml_path_list(const TomlValue& v, TomlPath path) {
  return read_toml_list<std::string>(v, path, read_toml_path_text);
}

// ---------------------------------------------------------------------------------------------------------------
// Words

namespace {

// Names the kind in "expected table, found ..." messages.
const char* kind_word(const TomlValue& v) {
  switch (v.kind()) {
    case TomlValue::Kind::String: return "string";
    case TomlValue::Kind::Integer: return "integer";
    case TomlValue::Kind::Float: return "float";
    case TomlValue::Kind::Boolean: return "boolean";
    case TomlValue::Kind::DateTime: return "datetime";
    case TomlValue::Kind::Array: return "array";
    case TomlValue::Kind::Table: return "table";
  }
  return "table";
}

TomlRead<size_t> word_of(const WordList& words, std::string_view word) {
  // Gives the word's index in the list, or an unknown-variant error listing the expected words.
  if (auto i = words.index_of(word)) return *i;
  return std::unexpected(toml_unknown_variant(word, words));
}

}  // namespace

TomlRead<size_t> read_toml_word_index(const WordList& words, const TomlValue& v, TomlPath path) {
  auto placed = [&](TomlReadError e) {
    place_toml_error(e, v, path);
    return std::unexpected(std::move(e));
  };
  // A bare string is the word itself. On the document path an unknown word is placed at the
  // string's span.
  if (v.is_string()) {
    auto r = word_of(words, v.text());
    if (!r) return placed(std::move(r.error()));
    return r;
  }
  // Buffered values have no spans. They accept a string, or a map with exactly one key whose value
  // is an empty table.
  if (path == TomlPath::Buffered) {
    if (!v.is_table()) return std::unexpected(toml_invalid_type(v, path, "string or map"));
    if (v.entries().size() != 1)
      return std::unexpected(toml_invalid_value("map", "map with a single key"));
    const auto& entry = v.entries().front();
    auto r = word_of(words, entry.key);
    if (!r) return r;
    const TomlValue& inner = entry.value;
    if (inner.is_table() && inner.entries().empty()) return r;
    return std::unexpected(toml_invalid_type(inner, path, "unit"));
  }
  // Document and value-tree paths.
  if (!v.is_table()) {
    // On the value-tree path a value that is neither string nor table gives "invalid type: unit
    // variant, expected string only".
    if (path == TomlPath::ValueTree) return std::unexpected(toml_invalid_type_text("unit variant", "string only"));
    return placed(toml_error("wanted string or table"));
  }
  // The document and value-tree paths need exactly one entry, whose value is an empty table or an
  // empty array.
  if (v.entries().empty()) return placed(toml_error("wanted exactly 1 element, found 0 elements"));
  if (v.entries().size() > 1) return placed(toml_error("wanted exactly 1 element, more than 1 element"));
  const auto& entry = v.entries().front();
  auto r = word_of(words, entry.key);
  if (!r) {
    // An unknown key is placed at the key itself instead of at its table, when the key has a span.
    if (path == TomlPath::Document && entry.key_span) r.error().span = entry.key_span;
    return placed(std::move(r.error()));
  }
  const TomlValue& inner = entry.value;
  if (inner.is_table()) {
    if (!inner.entries().empty()) return placed(toml_error("expected empty table"));
  } else if (inner.is_array()) {
    if (!inner.items().empty()) return placed(toml_error("expected empty array"));
  } else {
    // For a value that is neither table nor array: `{ fast = 1 }` gives "expected table, found
    // integer".
    return placed(toml_error(fmt::format("expected table, found {}", kind_word(inner))));
  }
  return r;
}

}  // namespace jov::core

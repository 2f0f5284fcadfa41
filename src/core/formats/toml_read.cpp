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

namespace jov::core {

// ---------------------------------------------------------------------------------------------------------------
// TomlValue

TomlValue TomlValue::of_kind(Kind kind, std::optional<TomlSpan> span) {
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

const TomlValue* TomlValue::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}

TomlValue& TomlValue::push(TomlValue v) {
  items_.push_back(std::move(v));
  return items_.back();
}

TomlValue& TomlValue::add(std::string key, TomlValue v, std::optional<TomlSpan> key_span) {
  entries_.push_back(TomlEntry{std::move(key), key_span, std::move(v)});
  return entries_.back().value;
}

// ---------------------------------------------------------------------------------------------------------------
// Error text

namespace {

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if (!is_utf8_continuation(c)) ++n;
  return n;
}

// A line of at most this many characters is shown whole under an error. A longer one is shown as an excerpt of
// the characters before the place at fault and from it on, each cut side marked with kCut.
constexpr size_t kWholeLineChars = 240;
constexpr size_t kExcerptBefore = 80;
constexpr size_t kExcerptFrom = 160;
constexpr std::string_view kCut = "...";

// The offset `n` characters before `at`, or `floor` when fewer stand between them.
size_t chars_back(std::string_view s, size_t at, size_t floor, size_t n) {
  while (at > floor && n > 0) {
    --at;
    while (at > floor && is_utf8_continuation(s[at])) --at;
    --n;
  }
  return at;
}

// The offset `n` characters after `at`, or `ceiling` when fewer stand between them.
size_t chars_forward(std::string_view s, size_t at, size_t ceiling, size_t n) {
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
  if (span && source) {
    const std::string& src = *source;
    size_t begin = std::min(span->begin, src.size());
    size_t line_start = 0;
    if (begin > 0) {
      size_t nl = src.rfind('\n', begin - 1);
      if (nl != std::string::npos) line_start = nl + 1;
    }
    size_t line_end = src.find('\n', begin);
    if (line_end == std::string::npos) line_end = src.size();
    if (line_end > line_start && line_end > begin && src[line_end - 1] == '\r') --line_end;  // CRLF text
    size_t line_no = 1 + static_cast<size_t>(std::count(src.begin(), src.begin() + static_cast<ptrdiff_t>(begin), '\n'));
    size_t before = count_chars(std::string_view(src).substr(line_start, begin - line_start));
    // The part of the line shown: all of it, or for a long line (a whole file of one line, say) an excerpt around
    // the place at fault, so that the message stays small whatever the file holds.
    size_t shown_begin = line_start, shown_end = line_end;
    if (chars_forward(src, line_start, line_end, kWholeLineChars) < line_end) {
      shown_begin = chars_back(src, begin, line_start, kExcerptBefore);
      shown_end = chars_forward(src, begin, line_end, kExcerptFrom);
    }
    const std::string_view cut_before = shown_begin > line_start ? kCut : "";
    const std::string_view cut_after = shown_end < line_end ? kCut : "";
    const size_t indent =
        cut_before.size() + count_chars(std::string_view(src).substr(shown_begin, begin - shown_begin));
    size_t end = std::min(std::max(span->end, begin), shown_end);
    size_t carets = std::max<size_t>(1, end - begin);
    std::string gutter(std::to_string(line_no).size() + 1, ' ');
    out += fmt::format("TOML parse error at line {}, column {}\n", line_no, before + 1);
    out += gutter + "|\n";
    out += fmt::format("{} | {}{}{}\n", line_no, cut_before,
                       std::string_view(src).substr(shown_begin, shown_end - shown_begin), cut_after);
    out += gutter + "|" + std::string(indent + 1, ' ') + std::string(carets, '^') + "\n";
    out += message + "\n";
    return out;
  }
  out += message + "\n";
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
  switch (value.kind()) {
    case TomlValue::Kind::String: return describe_string(value.text());
    case TomlValue::Kind::Integer: return fmt::format("integer `{}`", value.integer_value());
    case TomlValue::Kind::Float: return fmt::format("floating point `{}`", plain_decimal(value.float_value()));
    case TomlValue::Kind::Boolean: return value.bool_value() ? "boolean `true`" : "boolean `false`";
    case TomlValue::Kind::Array: return "sequence";
    case TomlValue::Kind::Table: return "map";
    case TomlValue::Kind::DateTime: return path == TomlPath::ValueTree ? describe_string(value.text()) : "map";
  }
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
  if (path == TomlPath::Document && !error.span && value.span()) error.span = value.span();
}

namespace toml_detail {

const std::vector<TomlEntry>* table_entries(const TomlValue& v, TomlPath path, std::vector<TomlEntry>& scratch) {
  if (v.is_table()) return &v.entries();
  if (v.kind() == TomlValue::Kind::DateTime && path != TomlPath::ValueTree) {
    scratch.clear();
    scratch.push_back(TomlEntry{std::string(kDateTimeKey), v.span(), TomlValue::string(v.text(), v.span())});
    return &scratch;
  }
  return nullptr;
}

void prefix_key(TomlReadError& e, std::string_view key) { e.keys.insert(e.keys.begin(), std::string(key)); }

}  // namespace toml_detail

// ---------------------------------------------------------------------------------------------------------------
// Parsing

namespace {

// Bounds the nesting that a text can build before it reaches the TOML parser, which recurses over nested tables
// (dotted keys and headers included) without a limit of its own. The estimate is conservative: it may count a
// level too many, never too few. Returns the byte offset where the limit is passed, or npos.
size_t find_excess_nesting(std::string_view s, size_t limit) {
  struct Open {
    char kind;
    size_t depth;
  };
  std::vector<Open> stack;
  size_t base = 0;      // depth of the current section's table
  size_t segs = 1;      // parts of the key being read
  size_t cur = 0;       // depth of the value after the last `=`
  bool line_start = true;
  bool in_value = false;
  const size_t n = s.size();
  size_t i = 0;
  auto skip_string = [&](size_t at) -> size_t {
    char q = s[at];
    bool triple = at + 2 < n && s[at + 1] == q && s[at + 2] == q;
    size_t j = at + (triple ? 3 : 1);
    while (j < n) {
      if (q == '"' && s[j] == '\\') {
        j += 2;
        continue;
      }
      if (!triple && s[j] == '\n') return j;
      if (s[j] == q) {
        if (!triple) return j + 1;
        if (j + 2 < n && s[j + 1] == q && s[j + 2] == q) {
          j += 3;
          while (j < n && s[j] == q) ++j;  // up to two quotes may end the content
          return j;
        }
      }
      ++j;
    }
    return n;
  };
  while (i < n) {
    char c = s[i];
    if (c == '#') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      i = skip_string(i);
      line_start = false;
      continue;
    }
    if (c == '\n') {
      if (stack.empty()) {
        in_value = false;
        segs = 1;
      }
      line_start = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '[' && stack.empty() && !in_value && line_start) {
      size_t dots = 0;
      size_t j = i + 1;
      while (j < n && s[j] != '\n' && s[j] != ']') {
        if (s[j] == '"' || s[j] == '\'') {
          j = skip_string(j);
          continue;
        }
        if (s[j] == '.') ++dots;
        ++j;
      }
      base = dots + 2;
      if (base > limit) return i;
      while (j < n && s[j] == ']') ++j;
      i = j;
      line_start = false;
      continue;
    }
    line_start = false;
    switch (c) {
      case '.': ++segs; break;
      case '=':
        cur = (stack.empty() ? base : stack.back().depth) + segs;
        if (cur > limit) return i;
        if (stack.empty()) in_value = true;
        segs = 1;
        break;
      case '[':
      case '{': {
        size_t d = (!stack.empty() && stack.back().kind == '[') ? stack.back().depth + 1 : cur;
        d = std::max(d, cur);
        if (d + 1 > limit) return i;
        stack.push_back(Open{c, d});
        cur = d;
        segs = 1;
        break;
      }
      case ']':
      case '}':
        // The closed value ends at the depth it was opened at: its siblings start from there again.
        if (!stack.empty()) {
          cur = stack.back().depth;
          stack.pop_back();
        }
        segs = 1;
        break;
      case ',': segs = 1; break;
      default: break;
    }
    ++i;
  }
  return std::string_view::npos;
}

// The text the TOML parser is given. The parser asks a Unicode table whether a non-ASCII character is whitespace,
// and that table has holes (U+00A1..U+0499, U+2C8E..U+3087 and U+FB06..U+FEFE) where the answer is undefined
// behaviour. It asks about every character outside strings and comments, and inside a multi-line basic string
// about the character after a backslash and about the first one after a line-ending backslash. TOML allows
// non-ASCII text only inside strings and comments, so elsewhere such a character is refused here; after a
// backslash it is no valid escape and is refused too; after a line-ending backslash it is written as the
// equivalent \u escape, which the parser reads as the same character without asking.
struct ParserText {
  struct Rewrite {
    size_t original_begin, original_end;  // the character's bytes in the document
    size_t begin, end;                    // its escape in `text`
  };
  std::string text;
  std::vector<Rewrite> rewrites;

  // The document offset of an offset into `text`.
  size_t original_offset(size_t at) const {
    size_t shift = 0;
    for (const Rewrite& r : rewrites) {
      if (at < r.begin) break;
      if (at < r.end) return r.original_begin;
      shift = r.end - r.original_end;
    }
    return at - shift;
  }
};

struct UnsafeCharacter {
  std::string message;
  size_t at;
};

// Returns the refusal, or the rewritten text when the document needed one (nullopt: parse the document as is).
std::expected<std::optional<ParserText>, UnsafeCharacter> text_for_parser(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::nullopt;
  const size_t n = s.size();
  auto non_ascii = [&](size_t at) { return at < n && static_cast<unsigned char>(s[at]) >= 0x80; };
  auto shown = [&](size_t at) {
    size_t len = utf8_sequence_length(s, at);
    return escape_control_chars(s.substr(at, len == 0 ? 1 : len));
  };
  auto refuse = [](std::string message, size_t at) { return std::unexpected(UnsafeCharacter{std::move(message), at}); };
  ParserText out;
  size_t copied = 0;  // the document's bytes before this offset are in out.text or replaced by a rewrite
  auto rewrite = [&](size_t at, size_t len, char32_t cp) {
    out.text.append(s.substr(copied, at - copied));
    ParserText::Rewrite r{at, at + len, out.text.size(), 0};
    out.text += cp > 0xFFFF ? fmt::format("\\U{:08X}", static_cast<uint32_t>(cp))
                            : fmt::format("\\u{:04X}", static_cast<uint32_t>(cp));
    r.end = out.text.size();
    out.rewrites.push_back(r);
    copied = at + len;
  };
  auto is_blank = [&](size_t at) { return at < n && (s[at] == ' ' || s[at] == '\t'); };
  auto is_break = [&](size_t at) { return at < n && (s[at] == '\n' || s[at] == '\r'); };
  // Past the end of a string: the parser stops at the same place, so what follows is never parsed.
  constexpr size_t kStop = std::string_view::npos;
  // Scans a multi-line basic string from its opening quotes; returns the offset after it or kStop.
  auto multi_line_basic = [&](size_t j) -> std::expected<size_t, UnsafeCharacter> {
    for (j += 3; j < n;) {
      if (s.substr(j, 3) == "\"\"\"") {
        for (j += 3; j < n && s[j] == '"';) ++j;
        return j;
      }
      if (s[j] != '\\') {
        ++j;
        continue;
      }
      size_t k = j + 1;
      if (non_ascii(k)) return refuse(fmt::format("invalid escape sequence '\\{}'", shown(k)), j);
      while (is_blank(k)) ++k;
      if (k == j + 1 && !is_break(k)) {
        j += 2;  // an ordinary escape
        continue;
      }
      if (non_ascii(k)) return refuse("line-ending backslashes must be the last non-whitespace character on the line", j);
      while (is_blank(k) || is_break(k)) ++k;
      if (non_ascii(k)) {
        char32_t cp = 0;
        size_t len = utf8_sequence_length(s, k, &cp);
        if (len == 0) return kStop;  // not UTF-8: the parser stops there
        rewrite(k, len, cp);
        k += len;
      }
      j = k;
    }
    return kStop;
  };
  // Skips the string that starts at `at`; gives the offset after it, kStop, or the refusal.
  auto skip_string = [&](size_t at) -> std::expected<size_t, UnsafeCharacter> {
    if (s.substr(at, 3) == "\"\"\"") return multi_line_basic(at);
    if (s.substr(at, 3) == "'''") {
      size_t end = s.find("'''", at + 3);
      if (end == kStop) return kStop;
      for (end += 3; end < n && s[end] == '\'';) ++end;
      return end;
    }
    char quote = s[at];
    size_t j = at + 1;
    while (j < n && s[j] != quote && s[j] != '\n') j += (quote == '"' && s[j] == '\\') ? 2 : 1;
    return (j < n && s[j] == quote) ? j + 1 : kStop;
  };
  // What the parser expects next: a key (with headers and `=`), a value, or what may follow a value. Quotes start
  // strings only where a key or a value may start: the parser reads a bare value (number, date, boolean) up to a
  // blank, `,`, `]`, `}` or `#`, quotes included, and asks about every character on the way.
  enum class Expect { Key, Value, AfterValue };
  Expect expect = Expect::Key;
  std::vector<char> open;  // the arrays and inline tables around the current place
  auto inside = [&](char bracket) { return !open.empty() && open.back() == bracket; };
  auto close = [&](char bracket) {
    if (!inside(bracket)) return false;
    open.pop_back();
    return true;
  };
  auto ends_bare_value = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#';
  };
  size_t i = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a byte order mark, which the parser skips
  while (i < n) {
    char c = s[i];
    if (non_ascii(i)) {
      if (utf8_sequence_length(s, i) == 0) break;  // not UTF-8: the parser stops there
      return refuse(fmt::format("unexpected character '{}' outside a string or comment", shown(i)), i);
    }
    if (c == '#') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '\n' && open.empty()) expect = Expect::Key;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if ((c == '"' || c == '\'') && expect != Expect::AfterValue) {
      auto end = skip_string(i);
      if (!end) return std::unexpected(std::move(end.error()));
      if (*end == kStop) break;
      i = *end;
      if (expect == Expect::Value) expect = Expect::AfterValue;
      continue;
    }
    switch (expect) {
      case Expect::Key:
        if (c == '=') expect = Expect::Value;
        else if (c == '}' && close('{')) expect = Expect::AfterValue;
        ++i;
        break;
      case Expect::Value:
        if (c == '[') {
          open.push_back('[');
        } else if (c == '{') {
          open.push_back('{');
          expect = Expect::Key;
        } else if ((c == ']' && close('[')) || (c == '}' && close('{'))) {
          expect = Expect::AfterValue;
        } else if (c != ',') {
          for (; i < n && !ends_bare_value(s[i]); ++i) {
            if (!non_ascii(i)) continue;
            if (utf8_sequence_length(s, i) == 0) break;
            return refuse(fmt::format("unexpected character '{}' outside a string or comment", shown(i)), i);
          }
          expect = Expect::AfterValue;
          continue;
        }
        ++i;
        break;
      case Expect::AfterValue:
        // What else stands here (the time of a date-time written after a blank, or an error the parser reports)
        // is passed over.
        if (c == ',') expect = inside('{') ? Expect::Key : Expect::Value;
        else if (c == ']') close('[');
        else if (c == '}') close('{');
        ++i;
        break;
    }
  }
  if (out.rewrites.empty()) return std::nullopt;
  out.text.append(s.substr(copied));
  return std::optional<ParserText>(std::move(out));
}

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
    if (!ascii_) {
      char_starts_.reserve(text.size() + 1);
      for (size_t i = 0; i < text.size(); ++i)
        if (!is_utf8_continuation(text[i])) char_starts_.push_back(i);
      char_starts_.push_back(text.size());
      line_first_char_.reserve(line_starts_.size());
      for (size_t ls : line_starts_)
        line_first_char_.push_back(static_cast<size_t>(
            std::lower_bound(char_starts_.begin(), char_starts_.end(), ls) - char_starts_.begin()));
    }
  }

  size_t offset(size_t line, size_t column) const {
    size_t at = parser_offset(line, column);
    return rewritten_ ? rewritten_->original_offset(at) : at;
  }

  TomlSpan span(const toml::source_region& r) const {
    size_t b = offset(r.begin.line, r.begin.column);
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
  if (auto dt = n.as_date_time()) os << dt->get();
  else if (auto d = n.as_date()) os << d->get();
  else if (auto t = n.as_time()) os << t->get();
  return os.str();
}

struct Converter {
  const PositionMap& pos;
  bool document;  // document path: spans and file order; otherwise the value tree

  std::optional<TomlSpan> span_of(const toml::node& n) const {
    if (!document) return std::nullopt;
    return pos.span(n.source());
  }

  TomlRead<TomlValue> convert(const toml::node& n, size_t depth) const {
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
      case toml::node_type::date_time: return TomlValue::date_time(date_time_text(n), span_of(n));
      case toml::node_type::array: {
        TomlValue out = TomlValue::array(span_of(n));
        out.items().reserve(n.as_array()->size());
        for (const auto& item : *n.as_array()) {
          auto v = convert(item, depth + 1);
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
        const bool small = tbl.size() <= kInline;
        if (!small) heap_items.reserve(tbl.size());
        size_t count = 0;
        for (const auto& [k, v] : tbl) {
          size_t order = document ? pos.offset(k.source().begin.line, k.source().begin.column) : count;
          if (small) inline_items[count] = Item{&k, &v, order};
          else heap_items.push_back(Item{&k, &v, order});
          ++count;
        }
        const std::span<Item> items = small ? std::span<Item>(inline_items.data(), count) : std::span<Item>(heap_items);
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
          if (document) key_span = pos.span(it.key->source());
          out.add(std::string(it.key->str()), std::move(*v), key_span);
        }
        return out;
      }
      default: return TomlValue::table(span_of(n));
    }
  }
};

TomlRead<TomlValue> parse_toml(std::string_view text, bool document) {
  auto syntax_error = [&](std::string message, size_t at) {
    TomlReadError e = toml_error(std::move(message));
    e.span = TomlSpan{at, at};
    e.source = std::string(text);
    return std::unexpected(std::move(e));
  };
  if (size_t at = find_excess_nesting(text, kTomlMaxDepth); at != std::string_view::npos)
    return syntax_error(fmt::format("nesting deeper than {} levels", kTomlMaxDepth), at);
  auto prepared = text_for_parser(text);
  if (!prepared) return syntax_error(std::move(prepared.error().message), prepared.error().at);
  const ParserText* rewritten = prepared->has_value() ? &**prepared : nullptr;
  std::string_view parsed = rewritten ? std::string_view(rewritten->text) : text;
  PositionMap pos(parsed, rewritten);
  toml::table root;
  try {
    root = toml::parse(parsed);
  } catch (const toml::parse_error& e) {
    return syntax_error(std::string(e.description()), pos.offset(e.source().begin.line, e.source().begin.column));
  } catch (const std::exception& e) {
    return syntax_error(e.what(), 0);
  }
  Converter conv{pos, document};
  auto v = conv.convert(root, 0);
  if (!v) {
    v.error().source = std::string(text);
    return v;
  }
  if (document) v->set_span(TomlSpan{0, 0});
  return v;
}

}  // namespace

TomlRead<TomlValue> parse_toml_value(std::string_view text) { return parse_toml(text, false); }
TomlRead<TomlValue> parse_toml_document(std::string_view text) { return parse_toml(text, true); }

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
  if (n < 0 || n > 255) return std::unexpected(toml_invalid_value(fmt::format("integer `{}`", n), "u8"));
  return static_cast<uint8_t>(n);
}

TomlRead<uint64_t> read_toml_u64(const TomlValue& v, TomlPath path) {
  if (v.kind() != TomlValue::Kind::Integer) return std::unexpected(toml_invalid_type(v, path, "u64"));
  int64_t n = v.integer_value();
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
  if (!t) return std::unexpected(toml_error(std::move(t.error())));
  return *t;
}

TomlRead<std::vector<std::string>> read_toml_string_list(const TomlValue& v, TomlPath path) {
  return read_toml_list<std::string>(v, path, read_toml_string);
}

TomlRead<std::vector<std::string>> read_toml_path_list(const TomlValue& v, TomlPath path) {
  return read_toml_list<std::string>(v, path, read_toml_path_text);
}

// ---------------------------------------------------------------------------------------------------------------
// Words

namespace {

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
  if (auto i = words.index_of(word)) return *i;
  return std::unexpected(toml_unknown_variant(word, words));
}

}  // namespace

TomlRead<size_t> read_toml_word_index(const WordList& words, const TomlValue& v, TomlPath path) {
  auto placed = [&](TomlReadError e) {
    place_toml_error(e, v, path);
    return std::unexpected(std::move(e));
  };
  if (v.is_string()) {
    auto r = word_of(words, v.text());
    if (!r) return placed(std::move(r.error()));
    return r;
  }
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
    if (path == TomlPath::ValueTree) return std::unexpected(toml_invalid_type_text("unit variant", "string only"));
    return placed(toml_error("wanted string or table"));
  }
  if (v.entries().empty()) return placed(toml_error("wanted exactly 1 element, found 0 elements"));
  if (v.entries().size() > 1) return placed(toml_error("wanted exactly 1 element, more than 1 element"));
  const auto& entry = v.entries().front();
  auto r = word_of(words, entry.key);
  if (!r) {
    if (path == TomlPath::Document && entry.key_span) r.error().span = entry.key_span;
    return placed(std::move(r.error()));
  }
  const TomlValue& inner = entry.value;
  if (inner.is_table()) {
    if (!inner.entries().empty()) return placed(toml_error("expected empty table"));
  } else if (inner.is_array()) {
    if (!inner.items().empty()) return placed(toml_error("expected empty array"));
  } else {
    return placed(toml_error(fmt::format("expected table, found {}", kind_word(inner))));
  }
  return r;
}

}  // namespace jov::core

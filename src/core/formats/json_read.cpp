/*
 * Parses JSON text with a byte cursor into the generic nlohmann value and produces the messages
 * and positions that typed readers report. The cursor's position drives everything: error places a
 * message after the bytes read, peek_error one byte further, and read_value, skip_value,
 * invalid_type and the small readers all move the position as they consume. read_value_inner
 * recurses and spends a depth budget through enter, while skip_value walks a value without
 * building it or recursing. Numbers become 64-bit integers when they fit, else doubles, and
 * describe_json_value with json_value_invalid_type words the "invalid type" messages for values
 * already parsed.
 */
#include "core/formats/json_read.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"

namespace jov::core {

std::string JsonError::text() const {
  // A line of zero marks an error with no position, such as one made from a generic value, and
  // gives the message alone.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// Only the four JSON whitespace bytes; a form feed or any other byte is not skipped.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Appends a code point as UTF-8.
void append_utf8(std::string& out, uint32_t cp) {
  // For example 0xE9 takes the second branch: 0xC0 | 0x03, then 0x80 | 0x29, which are the bytes
  // C3 A9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // The caller passes at most 0x10FFFF, the largest combined surrogate pair, so four bytes
    // always suffice.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The bytes that end a run of plain text in a string: the closing quote, an escape, and the control characters,
// which JSON allows only escaped.
constexpr std::array<bool, 256> kStringStop = [] {
  // Every other byte, including each byte of 0x80 and above, continues a run.
  std::array<bool, 256> stop{};
  for (int c = 0; c < 0x20; ++c) stop[static_cast<size_t>(c)] = true;
  stop['"'] = true;
  stop['\\'] = true;
  return stop;
}();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Cursor

std::optional<char> JsonCursor::peek_after_ws() {
  while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  // Whitespace skipped here stays consumed, so later errors are placed past it.
  return peek();
}

JsonError JsonCursor::error(std::string message) const {
  // The position reached: the line of the last byte read and the count of bytes read on it.
  size_t end = std::min(i_, s_.size());
  size_t line = 1, line_start = 0;
  for (size_t k = 0; k < end; ++k)
    if (s_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  return JsonError{std::move(message), line, end - line_start};
}

JsonError JsonCursor::peek_error(std::string message) const {
  JsonError e = error(std::move(message));
  if (i_ < s_.size()) {
    if (s_[i_] == '\n') {
      ++e.line;
      e.column = 0;
    } else {
      ++e.column;
    }
  }
  return e;
}

JsonRead<std::string> JsonCursor::read_string() {
  // The opening quote is looked for after whitespace, and when it is missing the error is placed
  // at the byte found instead.
  if (peek_after_ws() != '"') return std::unexpected(peek_error("expected a string"));
  ++i_;
  std::string out;
  while (true) {
    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
    auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return out;
    }
    if (c < 0x20) {
      // The position moves past the bad byte before the error is made, so the column includes that
      // byte.
      ++i_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c == '\\') {
      ++i_;
      if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
      char esc = s_[i_++];
      switch (esc) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // Reads exactly four hex digits; with too few bytes left it moves to the end and reports
          // EOF, and a bad digit is reported just after that digit.
          auto read_hex4 = [&]() -> JsonRead<uint32_t> {
            if (i_ + 4 > s_.size()) {
              i_ = s_.size();
              return std::unexpected(error("EOF while parsing a string"));
            }
            uint32_t v = 0;
            for (int k = 0; k < 4; ++k) {
              int h = hex_value(s_[i_]);
              ++i_;
              if (h < 0) return std::unexpected(error("invalid escape"));
              v = v * 16 + static_cast<uint32_t>(h);
            }
            return v;
          };
          auto cp = read_hex4();
          if (!cp) return std::unexpected(std::move(cp.error()));
          uint32_t code = *cp;
          // A low surrogate is accepted only after a high one, so one met first is refused.
          if (code >= 0xDC00 && code <= 0xDFFF) return std::unexpected(error("invalid unicode code point"));
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
              return std::unexpected(error("invalid unicode code point"));
            i_ += 2;
            auto lo = read_hex4();
            if (!lo) return std::unexpected(std::move(lo.error()));
            if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(error("invalid unicode code point"));
            code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default: return std::unexpected(error("invalid escape"));
      }
      continue;
    }
    // Plain bytes are copied one UTF-8 sequence at a time; a length of zero is taken as an invalid
    // sequence.
    size_t len = utf8_sequence_length(s_, i_);
    if (len == 0) {
      ++i_;
      return std::unexpected(error("invalid unicode code point"));
    }
    out.append(s_.substr(i_, len));
    i_ += len;
  }
}

// Moves past a string without building it, for skip_value; the caller has already checked that the
// opening quote is next.
JsonRead<void> JsonCursor::pass_string() {
  ++i_;  // the opening quote
  const size_t size = s_.size();
  while (true) {
    // A run of plain bytes, passed without looking further: neither decoded nor checked as UTF-8.
    while (i_ < size && !kStringStop[static_cast<unsigned char>(s_[i_])]) ++i_;
    if (i_ >= size) return std::unexpected(error("EOF while parsing a string"));
    const char c = s_[i_++];
    if (c == '"') return {};
    // A stop byte other than a quote or a backslash can only be a control character.
    if (c != '\\') return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    // An escape is checked as the reader checks it, but a \u escape only for its four hex digits: a lone surrogate
    // in an unread member (a cut emoji) costs nothing.
    if (i_ >= size) return std::unexpected(error("EOF while parsing a string"));
    switch (s_[i_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u':
        if (i_ + 4 > size) {
          i_ = size;
          return std::unexpected(error("EOF while parsing a string"));
        }
        for (int k = 0; k < 4; ++k)
          if (hex_value(s_[i_++]) < 0) return std::unexpected(error("invalid escape"));
        break;
      default: return std::unexpected(error("invalid escape"));
    }
  }
}

// Checks the JSON number grammar and returns the text unconverted; number_value turns it into a
// value.
JsonRead<std::string> JsonCursor::read_number_text() {
  size_t start = i_;
  if (i_ < s_.size() && s_[i_] == '-') ++i_;
  auto digit = [&](size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
  if (!digit(i_)) {
    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
    return std::unexpected(peek_error("invalid number"));
  }
  if (s_[i_] == '0') {
    ++i_;
    // A leading zero may not be followed by a digit: `01` fails with "invalid number" at the `1`.
    if (digit(i_)) return std::unexpected(peek_error("invalid number"));
  } else {
    while (digit(i_)) ++i_;
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    // A point must be followed by a digit: `1.x` fails with "invalid number" at the `x`, while
    // `1.` at the end of input gives EOF; the exponent below follows the same rule.
    if (!digit(i_)) {
      if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
      return std::unexpected(peek_error("invalid number"));
    }
    while (digit(i_)) ++i_;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (!digit(i_)) {
      if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
      return std::unexpected(peek_error("invalid number"));
    }
    while (digit(i_)) ++i_;
  }
  return std::string(s_.substr(start, i_ - start));
}

namespace {

// A number's text as the generic value holds it: unsigned or signed 64-bit integers when they fit, else a double.
JsonRead<nlohmann::json> number_value(const std::string& text) {
  // For example `-5` becomes an int64, `18446744073709551615` fits a uint64, and
  // `18446744073709551616` fails from_chars and falls through to a double.
  bool integral = text.find_first_of(".eE") == std::string::npos;
  if (integral) {
    if (text.front() == '-') {
      int64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      // An integer that does not fit is not an error here; the double path below takes it.
      if (r.ec == std::errc()) return nlohmann::json(v);
    } else {
      uint64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc()) return nlohmann::json(v);
    }
  }
  // The text is a well-formed JSON number, so strtod (in the "C" locale this program keeps) reads all of it;
  // a magnitude too large for a double comes back infinite, one too small rounds towards zero.
  const std::string copy(text);
  char* end = nullptr;
  const double d = std::strtod(copy.c_str(), &end);
  // For example `1e400` becomes infinite and fails with "number out of range", which the callers
  // place at the cursor.
  if (end != copy.c_str() + copy.size() || !std::isfinite(d))
    return json_fail("number out of range");
  return nlohmann::json(d);
}

}  // namespace

// Words the "invalid type" message for the value at the cursor, consuming a scalar so it can
// describe it, e.g. "invalid type: integer `3`, expected a string".
JsonError JsonCursor::invalid_type(std::string_view expected) {
  auto p = peek_after_ws();
  auto make = [&](const std::string& found) {
    return error(fmt::format("invalid type: {}, expected {}", found, expected));
  };
  if (!p) return error("EOF while parsing a value");
  switch (*p) {
    // Arrays and objects are not consumed and are reported at their opening byte.
    case '[': return peek_error(fmt::format("invalid type: sequence, expected {}", expected));
    case '{': return peek_error(fmt::format("invalid type: map, expected {}", expected));
    case '"': {
      auto s = read_string();
      if (!s) return s.error();
      // Placed after the string, since read_string consumed it; an error inside the string is
      // returned in its place.
      return make(describe_string(*s));
    }
    case 'n':
    case 't':
    case 'f': {
      std::string_view word = *p == 'n' ? "null" : *p == 't' ? "true" : "false";
      // A partial literal is walked up to its first mismatch: `nul` at the end of input gives EOF,
      // and `nux` gives "expected ident" at the `x`.
      if (s_.substr(i_, word.size()) != word) {
        size_t k = 0;
        while (k < word.size() && i_ < s_.size() && s_[i_] == word[k]) {
          ++i_;
          ++k;
        }
        if (i_ >= s_.size()) return error("EOF while parsing a value");
        return peek_error("expected ident");
      }
      i_ += word.size();
      if (*p == 'n') return make("unit value");
      return make(fmt::format("boolean `{}`", word));
    }
    default: break;
  }
  if (*p == '-' || (*p >= '0' && *p <= '9')) {
    auto text = read_number_text();
    if (!text) return text.error();
    auto v = number_value(*text);
    if (!v) return error(v.error().message);
    return make(describe_json_value(*v));
  }
  return peek_error("expected value");
}

JsonRead<void> JsonCursor::enter() {
  // Each nested array or object spends one unit; when one unit or fewer remain, the read fails
  // instead of going deeper.
  if (budget_ <= 1) return std::unexpected(peek_error("recursion limit exceeded"));
  --budget_;
  return {};
}

// Accepts only the closing bracket; a comma followed by `]` is "trailing comma", and any other
// byte, including a comma before another value, is "trailing characters".
JsonRead<void> JsonCursor::end_array() {
  auto q = peek_after_ws();
  if (!q) return std::unexpected(error("EOF while parsing a list"));
  if (*q == ']') {
    ++i_;
    return {};
  }
  if (*q == ',') {
    ++i_;
    auto after = peek_after_ws();
    if (after == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

// Matches the word byte by byte, reporting EOF when the input ends inside it and "expected ident"
// at the first byte that differs.
JsonRead<void> JsonCursor::read_literal(std::string_view word) {
  for (char w : word) {
    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (s_[i_] != w) return std::unexpected(peek_error("expected ident"));
    ++i_;
  }
  return {};
}

JsonRead<void> JsonCursor::skip_value() {
  // Iterative: the open arrays and objects are kept on a heap stack, so no depth can exhaust the call stack.
  std::vector<char> open;
  // What the walk expects next: Value a value, AfterValue a comma or the closer of the innermost
  // open container, KeyOrEnd a key or `}` right after `{`, Key a key after a comma, Colon the
  // colon after a key.
  enum class Want { Value, AfterValue, KeyOrEnd, Key, Colon };
  Want want = Want::Value;
  while (true) {
    auto p = peek_after_ws();
    if (want == Want::AfterValue) {
      // With nothing open, the value just passed was the whole value, and the walk ends without
      // looking past it.
      if (open.empty()) return {};
      if (!p) return std::unexpected(error(open.back() == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      char closer = open.back() == '[' ? ']' : '}';
      if (*p == closer) {
        ++i_;
        open.pop_back();
        continue;
      }
      if (*p != ',') return std::unexpected(peek_error(closer == ']' ? "expected `,` or `]`" : "expected `,` or `}`"));
      ++i_;
      auto q = peek_after_ws();
      // A comma straight before the closer fails here, so the Key state never meets a `}`.
      if (q == closer) return std::unexpected(peek_error("trailing comma"));
      want = open.back() == '[' ? Want::Value : Want::Key;
      continue;
    }
    if (want == Want::KeyOrEnd || want == Want::Key) {
      if (!p) return std::unexpected(error("EOF while parsing an object"));
      if (want == Want::KeyOrEnd && *p == '}') {
        ++i_;
        open.pop_back();
        want = Want::AfterValue;
        continue;
      }
      if (*p != '"') return std::unexpected(peek_error("key must be a string"));
      if (auto k = pass_string(); !k) return k;
      want = Want::Colon;
      continue;
    }
    if (want == Want::Colon) {
      if (!p) return std::unexpected(error("EOF while parsing an object"));
      if (*p != ':') return std::unexpected(peek_error("expected `:`"));
      ++i_;
      want = Want::Value;
      continue;
    }
    // A value.
    if (!p) return std::unexpected(error("EOF while parsing a value"));
    switch (*p) {
      case '[': {
        ++i_;
        open.push_back('[');
        // An empty array closes at once, so the Value state never sees its `]`.
        const auto first = peek_after_ws();
        if (!first) return std::unexpected(error("EOF while parsing a list"));
        if (*first == ']') {
          ++i_;
          open.pop_back();
          want = Want::AfterValue;
        } else {
          want = Want::Value;
        }
        continue;
      }
      case '{':
        ++i_;
        open.push_back('{');
        want = Want::KeyOrEnd;
        continue;
      case '"': {
        if (auto s = pass_string(); !s) return s;
        break;
      }
      case 'n':
      case 't':
      case 'f': {
        auto w = read_literal(*p == 'n' ? "null" : *p == 't' ? "true" : "false");
        if (!w) return w;
        break;
      }
      default:
        if (*p == '-' || (*p >= '0' && *p <= '9')) {
          auto t = read_number_text();
          if (!t) return std::unexpected(std::move(t.error()));
          break;
        }
        return std::unexpected(peek_error("expected value"));
    }
    want = Want::AfterValue;
  }
}

JsonRead<nlohmann::json> JsonCursor::read_value() { return read_value_inner(); }

JsonRead<nlohmann::json> JsonCursor::read_value_inner() {
  auto p = peek_after_ws();
  if (!p) return std::unexpected(error("EOF while parsing a value"));
  switch (*p) {
    case '[': {
      auto e = enter();
      if (!e) return std::unexpected(std::move(e.error()));
      ++i_;
      nlohmann::json arr = nlohmann::json::array();
      bool first = true;
      while (true) {
        auto q = peek_after_ws();
        if (!q) return std::unexpected(error("EOF while parsing a list"));
        if (*q == ']') {
          ++i_;
          break;
        }
        if (!first) {
          if (*q != ',') return std::unexpected(peek_error("expected `,` or `]`"));
          ++i_;
          // For example `[1,]` fails with "trailing comma" at the `]`.
          if (peek_after_ws() == ']') return std::unexpected(peek_error("trailing comma"));
        }
        first = false;
        auto v = read_value_inner();
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
      leave();
      return arr;
    }
    case '{': {
      auto e = enter();
      if (!e) return std::unexpected(std::move(e.error()));
      ++i_;
      nlohmann::json obj = nlohmann::json::object();
      bool first = true;
      while (true) {
        auto q = peek_after_ws();
        if (!q) return std::unexpected(error("EOF while parsing an object"));
        if (*q == '}') {
          // `first` is cleared only after a comma, so reaching `}` with it cleared means a comma
          // came right before; `{}` passes.
          if (!first) return std::unexpected(peek_error("trailing comma"));
          ++i_;
          break;
        }
        if (*q != '"') return std::unexpected(peek_error("key must be a string"));
        auto key = read_string();
        if (!key) return std::unexpected(std::move(key.error()));
        auto colon = peek_after_ws();
        if (!colon) return std::unexpected(error("EOF while parsing an object"));
        if (*colon != ':') return std::unexpected(peek_error("expected `:`"));
        ++i_;
        auto v = read_value_inner();
        if (!v) return v;
        // The object is keyed by name, so its members come back in ascending byte order rather
        // than in text order.
        obj[*key] = std::move(*v);  // a repeated name keeps its last value
        auto sep = peek_after_ws();
        if (!sep) return std::unexpected(error("EOF while parsing an object"));
        if (*sep == ',') {
          ++i_;
          first = false;
          continue;
        }
        if (*sep == '}') {
          ++i_;
          break;
        }
        return std::unexpected(peek_error("expected `,` or `}`"));
      }
      leave();
      return obj;
    }
    case '"': {
      auto s = read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return nlohmann::json(std::move(*s));
    }
    case 'n':
    case 't':
    case 'f': {
      auto w = read_literal(*p == 'n' ? "null" : *p == 't' ? "true" : "false");
      if (!w) return std::unexpected(std::move(w.error()));
      if (*p == 'n') return nlohmann::json(nullptr);
      return nlohmann::json(*p == 't');
    }
    default: break;
  }
  if (*p == '-' || (*p >= '0' && *p <= '9')) {
    auto t = read_number_text();
    if (!t) return std::unexpected(std::move(t.error()));
    auto v = number_value(*t);
    // A number out of range is placed at the cursor, just after the number's text.
    if (!v) return std::unexpected(error(v.error().message));
    return v;
  }
  return std::unexpected(peek_error("expected value"));
}

JsonRead<nlohmann::json> parse_json_value(std::string_view body) {
  // The cursor's read_value is the reader for the body.
  return parse_json_body<nlohmann::json>(body, [](JsonCursor& c) { return c.read_value(); });
}

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "unit value";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Only negative integer text is stored signed; non-negative integers are stored unsigned and
    // take the next case.
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", plain_decimal(value.get<double>()));
    case nlohmann::json::value_t::string: return describe_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "map";
  }
}

JsonError json_value_invalid_type(const nlohmann::json& value, std::string_view expected) {
  // Line and column are zero, so text() gives the message alone; the caller places it.
  return JsonError{fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected), 0, 0};
}

// ---------------------------------------------------------------------------------------------------------------
// Value readers

JsonRead<std::string> json_read_string(JsonCursor& c) {
  // Anything other than a quote is described by invalid_type, so `3` gives "invalid type: integer
  // `3`, expected a string".
  if (c.peek_after_ws() != '"') return std::unexpected(c.invalid_type("a string"));
  return c.read_string();
}

JsonRead<std::optional<std::string>> json_read_optional_string(JsonCursor& c) {
  // Built once on the first call and reused by every later call.
  static const JsonReader<std::optional<std::string>> reader =
      json_optional_reader<std::string>(json_read_string);
  return reader(c);
}

JsonRead<bool> json_read_bool(JsonCursor& c) {
  auto p = c.peek_after_ws();
  if (p == 't' || p == 'f') {
    // The literal is read through read_value, so a broken one such as `tx` gives "expected ident"
    // rather than a type error.
    auto v = c.read_value();
    if (!v) return std::unexpected(std::move(v.error()));
    return v->get<bool>();
  }
  return std::unexpected(c.invalid_type("a boolean"));
}

JsonRead<std::vector<std::string>> json_read_string_list(JsonCursor& c) {
  // Built once on the first call, like the optional reader above.
  static const JsonReader<std::vector<std::string>> reader = json_list_reader<std::string>(json_read_string);
  return reader(c);
}

}  // namespace jov::core

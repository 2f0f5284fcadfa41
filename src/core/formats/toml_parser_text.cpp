// The text the TOML parser is given: its nesting bounded, and the non-ASCII characters it must not ask about
// refused or escaped.
#include "core/formats/toml_parser_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace jov::core::toml_detail {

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

}  // namespace jov::core::toml_detail

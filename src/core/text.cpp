/*
 * Byte-level text helpers. utf8_seq validates one UTF-8 sequence against the standard
 * well-formedness ranges and is the basis of trim_unicode_ws and lossy_utf8. invalid_len decides
 * how many bad bytes a single replacement character covers. ascii_lower and escape_control_chars
 * work byte by byte and leave multi-byte characters untouched.
 */
#include "core/text.hpp"

#include <cstdint>

namespace jov::core {

namespace {

// Decodes one well-formed UTF-8 sequence at text[i]; returns its length, or 0 when it is not well formed.
size_t utf8_seq(std::string_view text, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2; v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3; v = c & 0x0F;
    // The narrowed second-byte ranges reject overlong forms (E0 80..9F, F0 80..8F), surrogates (ED
    // A0..BF) and code points above U+10FFFF (F4 90 and up); lead bytes C0, C1 and F5 and above
    // are never valid.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4; v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    // A sequence cut off by the end of the text is ill-formed.
    if (i + k >= text.size()) return 0;
    unsigned char cc = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  *cp = v;
  return len;
}

// Length of the maximal prefix of an ill-formed sequence starting at i (at least 1).
size_t invalid_len(std::string_view text, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
  else return 1;
  size_t k = 1;
  // Counts the lead byte plus each following byte that would still be valid, so "E2 82 41" gives 2
  // and a lone "80" gives 1.
  for (; k < len && i + k < text.size(); ++k) {
    unsigned char cc = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) break;
  }
  return k;
}

bool is_white_space(char32_t c) {
  // The Unicode White_Space code points, including NEL, NBSP and the line and paragraph
  // separators.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_ws(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    size_t n = utf8_seq(text, start, &cp);
    // An ill-formed byte stops the trimming from the front.
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    char32_t cp;
    size_t n = utf8_seq(text, k, &cp);
    if (n == 0 || k + n != end || !is_white_space(cp)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    size_t n = utf8_seq(bytes, i, &cp);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // One U+FFFD, in UTF-8, for each maximal ill-formed prefix: "E2 82 41" becomes U+FFFD
      // followed by 'A'.
      out.append("\xEF\xBF\xBD");
      i += invalid_len(bytes, i);
    }
  }
  return out;
}

}  // namespace jov::core

namespace jov::core {

namespace {
std::string fmt_escape(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\u{";
  if (c >= 0x10) out += kHex[c >> 4];
  out += kHex[c & 0xF];
  out += '}';
  return out;
}
}  // namespace

std::string escape_control_chars(std::string_view text, bool keep_line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t') {
      // With keep_line_breaks, newline and tab pass through raw; a carriage return is escaped
      // either way.
      if (keep_line_breaks) out += static_cast<char>(c);
      else out += c == '\n' ? "\\n" : "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt_escape(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt_escape(static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace jov::core

#include "core/base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <utf8proc.h>

namespace jov::core {

namespace {

// What the lead byte of a multi-byte UTF-8 sequence says: the sequence's length (0 when the byte cannot lead
// one), the range its second byte must fall in, and the code point bits the lead byte carries.
struct Utf8Lead {
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t bits = 0;
};

Utf8Lead utf8_lead(unsigned char c) {
  Utf8Lead l;
  if (c >= 0xC2 && c <= 0xDF) {
    l.len = 2;
    l.bits = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    l.len = 3;
    l.bits = c & 0x0F;
    if (c == 0xE0) l.lo = 0xA0;
    if (c == 0xED) l.hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    l.len = 4;
    l.bits = c & 0x07;
    if (c == 0xF0) l.lo = 0x90;
    if (c == 0xF4) l.hi = 0x8F;
  }
  return l;
}

bool utf8_continues(const Utf8Lead& lead, size_t k, unsigned char cc) {
  return cc >= (k == 1 ? lead.lo : 0x80) && cc <= (k == 1 ? lead.hi : 0xBF);
}

// Length of the maximal prefix of an ill-formed sequence starting at i (at least 1).
size_t invalid_len(std::string_view text, size_t i) {
  Utf8Lead lead = utf8_lead(static_cast<unsigned char>(text[i]));
  if (lead.len == 0) return 1;
  size_t k = 1;
  while (k < lead.len && i + k < text.size() && utf8_continues(lead, k, static_cast<unsigned char>(text[i + k])))
    ++k;
  return k;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

size_t utf8_sequence_length(std::string_view text, size_t i, char32_t* cp) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  Utf8Lead lead = utf8_lead(c);
  if (lead.len == 0 || lead.len > text.size() - i) return 0;
  char32_t v = lead.bits;
  for (size_t k = 1; k < lead.len; ++k) {
    auto cc = static_cast<unsigned char>(text[i + k]);
    if (!utf8_continues(lead, k, cc)) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  if (cp) *cp = v;
  return lead.len;
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // digits = d1 d2 d3 ..., value = d1.d2d3... * 10^exp; point = digits before the decimal point
  long point = 1 + std::stol(std::string(sci.substr(e + 1)));
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string_view trim_unicode_ws(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    size_t n = utf8_sequence_length(text, start, &cp);
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    char32_t cp;
    size_t n = utf8_sequence_length(text, k, &cp);
    if (n == 0 || k + n != end || !is_white_space(cp)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::vector<std::string> split_nonempty(std::string_view text, std::string_view separators) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
      if (i > start) out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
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
    size_t n = utf8_sequence_length(bytes, i, &cp);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_len(bytes, i);
    }
  }
  return out;
}

}  // namespace jov::core

namespace jov::core {

namespace {
std::string fmt_escape(char32_t c) { return fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c)); }

// Whether a character above ASCII shows as itself: controls, format characters (zero-width space, byte-order mark,
// the bidirectional controls that reorder a line on screen), private-use and unassigned characters, line and paragraph separators and every space but
// U+0020 print as nothing or as something else, so two texts that differ by one could look the same.
bool prints_visibly(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string escape_control_chars(std::string_view text, bool keep_line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t') {
      if (keep_line_breaks) out += static_cast<char>(c);
      else out += c == '\n' ? "\\n" : "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt_escape(c);
    } else if (c >= 0x80) {
      // C1 controls (U+0080..U+009F) and the bidirectional controls are escaped; other well-formed sequences
      // are kept, and so are bytes that are not UTF-8.
      char32_t cp = 0;
      const size_t n = utf8_sequence_length(text, i, &cp);
      if (n > 0 && !prints_visibly(cp)) {
        out += fmt_escape(cp);
        i += n - 1;
      } else {
        out += static_cast<char>(c);
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace jov::core

// Small text helpers shared across modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jov::core {

// Removes leading and trailing Unicode White_Space characters.
std::string_view trim_unicode_ws(std::string_view text);
std::string ascii_lower(std::string_view text);
// The length of the well-formed UTF-8 sequence that starts at text[i] (i < text.size()), or 0 when none does;
// the code point it encodes through cp when asked.
size_t utf8_sequence_length(std::string_view text, size_t i, char32_t* cp = nullptr);
bool is_valid_utf8(std::string_view text);
// The non-empty pieces of a text split at any of the separator characters ("a//b/" gives "a", "b").
std::vector<std::string> split_nonempty(std::string_view text, std::string_view separators = "/");
// Replaces each maximal invalid UTF-8 sequence with one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The shortest digits that read back to the same number, written out without an exponent ("0.001", "1e21" as
// "1000000000000000000000.0"); NaN and the infinities as "NaN", "inf", "-inf".
std::string plain_decimal(double v);
// Makes outside text safe to print on a terminal: C0 controls, DEL, and every character above ASCII that does
// not print as itself (C1 controls, format characters such as U+200B and U+FEFF, private-use and unassigned
// characters, line and paragraph separators, spaces other than U+0020) and the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) become visible escapes
// (\t \r \n \u{1b} \u{9b} \u{202e} as text). With keep_line_breaks, line feeds and tabs stay.
std::string escape_control_chars(std::string_view text, bool keep_line_breaks = false);

}  // namespace jov::core

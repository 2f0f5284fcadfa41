// The shared text helpers: UTF-8 sequences, lossy decoding, trimming, plain decimal numbers and the escaping of
// terminal controls.
#include <gtest/gtest.h>

#include <limits>

#include "core/base/text.hpp"

using namespace jov::core;

TEST(Text, Utf8Sequences) {
  struct Case { std::string in; bool valid; std::string lossy; };
  const Case cases[] = {
      {"", true, ""},
      {"a\xC3\xA9z", true, "a\xC3\xA9z"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong lead
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"x\xE2\x82", false, "x\xEF\xBF\xBD"},                              // cut short at the end
      {"\xE2\x82" "a", false, "\xEF\xBF\xBD" "a"},                        // one U+FFFD for the maximal prefix
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
  }
  char32_t cp = 0;
  EXPECT_EQ(utf8_sequence_length("\xE2\x82\xAC", 0, &cp), 3u);
  EXPECT_EQ(cp, U'\u20AC');
  EXPECT_EQ(utf8_sequence_length("\xE2\x82", 0), 0u);
}

TEST(Text, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_ws("\xE3\x80\x80 a b\t\xC2\x85"), "a b");
  EXPECT_EQ(trim_unicode_ws(" \xFF "), "\xFF");
}

TEST(Text, PlainDecimal) {
  struct Case { double in; std::string want; };
  const Case cases[] = {
      {1.0, "1.0"},     {0.5, "0.5"},   {-2.25, "-2.25"},         {0.001, "0.001"},
      {1e21, "1000000000000000000000.0"}, {1.5e-7, "0.00000015"}, {123.456, "123.456"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_decimal(c.in), c.want) << c.in;
}

TEST(Text, SplitNonEmpty) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_nonempty(""), V{});
  EXPECT_EQ(split_nonempty("//a//b/"), (V{"a", "b"}));
  EXPECT_EQ(split_nonempty("a\\b/c", "/"), (V{"a\\b", "c"}));
  EXPECT_EQ(split_nonempty("a\\b/c", "/\\"), (V{"a", "b", "c"}));
}

TEST(Text, TerminalControlsAreEscaped) {
  struct Case { std::string in; std::string want; };
  const Case cases[] = {
      {"plain caf\xC3\xA9 \xE2\x9C\x93", "plain caf\xC3\xA9 \xE2\x9C\x93"},
      {"a\x1b[2Jb\x7f", "a\\u{1b}[2Jb\\u{7f}"},
      {"tab\tline\nret\r", "tab\\tline\\nret\\r"},
      {"c1 \xC2\x9B" "1m \xC2\x85", "c1 \\u{9b}1m \\u{85}"},
      // Bidirectional controls reorder a line on screen: every one of them is escaped.
      {"evil\xE2\x80\xAEtxt.md", "evil\\u{202e}txt.md"},
      {"\xD8\x9C \xE2\x80\x8E \xE2\x80\x8F", "\\u{61c} \\u{200e} \\u{200f}"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      // Characters that print as nothing or as a plain space: format characters (zero-width space and joiner,
      // byte-order mark), spaces other than U+0020, line and paragraph separators, private-use and unassigned ones.
      {"a\u200Bb", "a\\u{200b}b"},
      {"\uFEFFname", "\\u{feff}name"},
      {"\u200D \u202F \u00A0 \u3000", "\\u{200d} \\u{202f} \\u{a0} \\u{3000}"},
      {"\u2028\u2029\u2065\u206A\u00AD", "\\u{2028}\\u{2029}\\u{2065}\\u{206a}\\u{ad}"},
      {"\uE000 \U000F0000 \u0378", "\\u{e000} \\u{f0000} \\u{378}"},
      // Letters, marks, symbols and emoji of every script print as themselves.
      {"\u4E2D\u6587 \u0915\u093F \U0001F642 e\u0301", "\u4E2D\u6587 \u0915\u093F \U0001F642 e\u0301"},
      // Bytes that are not UTF-8 pass as they are; a cut-short sequence at the end is not read past.
      {"x\xFFy\xE2\x80", "x\xFFy\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.in), c.want) << c.in;
  EXPECT_EQ(escape_control_chars("a\n\tb\xE2\x80\xAE", true), "a\n\tb\\u{202e}");
}

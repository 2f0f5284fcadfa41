// The shared text helpers: UTF-8 sequences, lossy decoding, trimming and plain decimal numbers.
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

/*
 * Checks the RFC 3339 time helpers both ways: format_rfc3339 turns a UtcTime of seconds and
 * nanoseconds into text, and parse_rfc3339 reads text back, giving either the instant or an error
 * message. Tables of cases cover fraction digits, years outside four digits, second 60, offsets
 * and the spellings the parser accepts, and the exact messages of its failures. The round-trip
 * test then ties the two together, so that each sample formatted, the int64 extremes among them,
 * parses back to the same UtcTime.
 */
#include <gtest/gtest.h>

#include <climits>

#include "core/base/time.hpp"

using namespace jov::core;

namespace {

// Base of most cases; the expected strings are literal, so a changed value here breaks every one
// of them.
constexpr int64_t kMar1 = 1'740'821'400;  // 2025-03-01T09:30:00Z

// The fraction takes the shortest of three, six or nine digits that holds it exactly: 250'000 ns
// needs six, 1 ns needs nine, and 120'000'000 keeps its zero as .120. Years past 9999 or below 0
// take a sign, and a nanosecond field of a whole second or more shows as second 60: 1'500'000'000
// gives 23:59:60.500.
TEST(TimeFormat, FractionHasThreeSixOrNineDigitsOnlyWhenPresent) {
  struct Case { UtcTime t; const char* want; };
  const Case cases[] = {
      {{kMar1, 0}, "2025-03-01T09:30:00Z"},
      {{kMar1 + 1, 500'000'000}, "2025-03-01T09:30:01.500Z"},
      {{kMar1, 250'000'000}, "2025-03-01T09:30:00.250Z"},
      {{kMar1, 120'000'000}, "2025-03-01T09:30:00.120Z"},
      {{kMar1, 250'000}, "2025-03-01T09:30:00.000250Z"},
      {{kMar1, 123'456'789}, "2025-03-01T09:30:00.123456789Z"},
      {{kMar1, 1}, "2025-03-01T09:30:00.000000001Z"},
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{951'782'400, 0}, "2000-02-29T00:00:00Z"},
      {{-62'167'219'200, 0}, "0000-01-01T00:00:00Z"},
      {{253'402'300'799, 0}, "9999-12-31T23:59:59Z"},
      {{253'402'300'800, 0}, "+10000-01-01T00:00:00Z"},
      {{-62'167'219'201, 0}, "-0001-12-31T23:59:59Z"},
      {{1'483'228'799, 1'000'000'000}, "2016-12-31T23:59:60Z"},
      {{1'483'228'799, 1'500'000'000}, "2016-12-31T23:59:60.500Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.t), c.want) << c.t.seconds;
}

// Lower-case t and z, a space for T, UTC in any case, trailing spaces, offsets with or without a
// colon and a U+2212 minus all parse; the offset is taken away, so 11:30+02:00 and 07:30-02:00
// both give kMar1. Only nine fraction digits are kept: .1234567891234 gives 123'456'789 ns.
TEST(TimeParse, LenientFormsGiveTheInstantInUtc) {
  struct Case { const char* text; UtcTime want; };
  const Case cases[] = {
      {"2025-03-01T09:30:00Z", {kMar1, 0}},
      {"2025-03-01t09:30:00z", {kMar1, 0}},
      {"2025-03-01 09:30:00 utc", {kMar1, 0}},
      {"2025-03-01 09:30:00UTC  ", {kMar1, 0}},
      {"2025-03-01T11:30:00+02:00", {kMar1, 0}},
      {"2025-03-01T11:30:00+0200", {kMar1, 0}},
      {"2025-03-01T07:30:00-02:00", {kMar1, 0}},
      {"2025-03-01T07:30:00\u221202:00", {kMar1, 0}},
      {"2025-03-01T09:30:00 Z", {kMar1, 0}},
      {"2025-03-01T09:30:00.5Z", {kMar1, 500'000'000}},
      {"2025-03-01T09:30:00.1234567891234Z", {kMar1, 123'456'789}},
      {"2024-05-01T12:00:00+02:00", {1'714'557'600, 0}},
      {"+10000-01-01T00:00:00Z", {253'402'300'800, 0}},
      {"-0001-12-31T23:59:59Z", {-62'167'219'201, 0}},
      {"2016-12-31T23:59:60Z", {1'483'228'799, 1'000'000'000}},
  };
  for (const auto& c : cases) {
    auto got = parse_rfc3339(c.text);
    // ASSERT stops at a failed parse, so *got below is only read from a result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Every failure gives one of four fixed messages: text that stops early (a time with no zone
// included), a wrong separator or zone letter, a field out of range (month 13, 29 February 2025,
// hour 24, offset minute 60), and anything left after the zone.
TEST(TimeParse, ParserMessages) {
  struct Case { const char* text; const char* message; };
  const Case cases[] = {
      {"", "premature end of input"},
      {"2025-03-01", "premature end of input"},
      {"2025-03-01T09:30", "premature end of input"},
      {"2025-03-01T09:30:00", "premature end of input"},
      {"2025-03-01X09:30:00Z", "input contains invalid characters"},
      {"2025/03/01T09:30:00Z", "input contains invalid characters"},
      {"2025-03-01T09:30:00Q", "input contains invalid characters"},
      {"2025-13-01T09:30:00Z", "input is out of range"},
      {"2025-02-29T09:30:00Z", "input is out of range"},
      {"2025-03-01T24:00:00Z", "input is out of range"},
      {"2025-03-01T09:30:00+02:60", "input is out of range"},
      {"2025-03-01T09:30:00Z x", "trailing input"},
      {"2025-03-01T09:30:00Zjunk", "trailing input"},
  };
  for (const auto& c : cases) {
    auto got = parse_rfc3339(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.message) << c.text;
  }
}

// Samples reach INT64_MAX and INT64_MIN seconds, years needing a sign or five digits, and second
// 60 with one nanosecond over, so both directions must agree even at those edges.
TEST(TimeRoundTrip, EveryWrittenTimeReadsBack) {
  const UtcTime samples[] = {
      {0, 0},         {kMar1, 1},      {kMar1, 999'999'999}, {-1, 999'000'000},
      {INT64_MAX, 999'999'999},        {INT64_MIN, 0},       {253'402'300'800, 7'000},
      {-62'167'219'201, 0},            {1'483'228'799, 1'000'000'001},
  };
  for (const auto& t : samples) {
    std::string text = format_rfc3339(t);
    auto back = parse_rfc3339(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(*back, t) << text;
  }
}

}  // namespace

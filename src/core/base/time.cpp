/*
 * Reads the system clock into a UtcTime and converts UtcTime to and from RFC 3339 text. utc_now
 * splits a nanosecond count into floored seconds and a non-negative remainder. format_rfc3339
 * floors the seconds into a day count and a second of the day, then turns the days into a
 * proleptic Gregorian date with civil_from_days. parse_rfc3339 walks the text once with a
 * TimeScanner, checking each field as it reads it, then maps the date back with days_from_civil
 * and subtracts the zone offset in 128-bit arithmetic before the int64 range check. Both
 * directions keep a leap second as second 59 with nanos of one second or more.
 */
#include "core/base/time.hpp"

#include <chrono>

#include <fmt/format.h>

namespace jov::core {

UtcTime utc_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Integer division truncates toward zero, so instants before the epoch leave a negative
  // remainder; moving one second into it keeps nanos in 0 ..= 999'999'999. Example: ns = -1 gives
  // secs 0, rem -1, then rem 999'999'999 and secs -1.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return UtcTime{secs, static_cast<uint32_t>(rem)};
}

}  // namespace jov::core

// ---------------------------------------------------------------------------------------------------------------
// RFC 3339 text

namespace jov::core {

namespace {

constexpr int64_t kSecondsPerDay = 86'400;
constexpr uint32_t kNanosPerSecond = 1'000'000'000;

// Rounds toward negative infinity, unlike the / operator: floor_div(-1, 86'400) is -1, the day
// before the epoch, where -1 / 86'400 is 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Proleptic Gregorian calendar conversions (days since 1970-01-01), valid over the whole int64 second range.
struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Counts from 0000-03-01, 719'468 days before 1970-01-01, so that February ends the year. Era is a
// 400-year block of 146'097 days, doe the day in it, yoe the year in it, doy the day from March 1
// and mp the month from March (0 is March, 11 is February). Example: days 0 gives z 719'468, era
// 4, doe 135'080, yoe 369, doy 306, mp 10, so day 1, month 1, and the year 1969 + 1 = 1970.
Civil civil_from_days(int64_t days) {
  __int128 z = static_cast<__int128>(days) + 719'468;
  __int128 era = (z >= 0 ? z : z - 146'096) / 146'097;
  auto doe = static_cast<int64_t>(z - era * 146'097);
  int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  __int128 y = static_cast<__int128>(yoe) + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
  return Civil{static_cast<int64_t>(y), m, d};
}

// Inverse of civil_from_days; January and February count as months 10 and 11 of the year before.
// Example: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135'080, and 4 * 146'097 +
// 135'080 - 719'468 = 0. The result is 128-bit because the parser admits years of up to 18 digits,
// whose day count times 86'400 would not fit in int64.
__int128 days_from_civil(int64_t year, unsigned month, unsigned day) {
  __int128 y = static_cast<__int128>(year) - (month <= 2 ? 1 : 0);
  __int128 era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<int64_t>(y - era * 400);
  int64_t mp = month > 2 ? month - 3 : month + 9;
  int64_t doy = (153 * mp + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Month must be 1 ..= 12; parse_rfc3339 checks it before calling.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTrailing = "trailing input";

// Forward-only cursor over the text; peek and the digit loops read s_[i_], so peek is called only
// after at_end is false.
class TimeScanner {
 public:
  explicit TimeScanner(std::string_view s) : s_(s) {}

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  std::string_view rest() const { return s_.substr(i_); }
  void advance(size_t n = 1) { i_ += n; }

  // Reads between min and max ASCII digits.
  std::expected<int64_t, std::string_view> number(size_t min, size_t max) {
    size_t start = i_;
    int64_t v = 0;
    while (i_ < s_.size() && i_ - start < max && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + (s_[i_] - '0');
      ++i_;
    }
    if (i_ - start < min) return std::unexpected(at_end() ? kTooShort : kInvalid);
    return v;
  }

  std::expected<void, std::string_view> literal(char c) {
    if (at_end()) return std::unexpected(kTooShort);
    if (s_[i_] != c) return std::unexpected(kInvalid);
    ++i_;
    return {};
  }

  // Skips Unicode white space of the kinds a time text may carry (ASCII white space and the common wide spaces).
  void skip_ws() {
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        ++i_;
        continue;
      }
      size_t n = unicode_ws_len(s_.substr(i_));
      if (n == 0) break;
      i_ += n;
    }
  }

 private:
  // Returns the byte length of the listed space that t starts with, or 0 when none matches.
  static size_t unicode_ws_len(std::string_view t) {
    static constexpr std::string_view kSpaces[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    for (auto sp : kSpaces)
      if (t.starts_with(sp)) return sp.size();
    return 0;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Passes a scanner failure up as the parser's message.
#define JOV_TIME_TRY(var, expr)                                         \
  auto var##_r = (expr);                                                \
  if (!var##_r) return std::unexpected(std::string(var##_r.error()));   \
  auto var = *var##_r
// Same as JOV_TIME_TRY for results without a value; the do/while makes it one statement.
// JOV_TIME_TRY declares var_r and var in the caller's scope, so each name is used once per scope.
#define JOV_TIME_TRY_VOID(expr)                                         \
  do {                                                                  \
    auto r_ = (expr);                                                   \
    if (!r_) return std::unexpected(std::string(r_.error()));           \
  } while (0)

}  // namespace

std::string format_rfc3339(UtcTime time) {
  int64_t seconds = time.seconds;
  uint32_t nanos = time.nanos;
  bool leap = false;
  if (nanos >= kNanosPerSecond) {
    // A leap second shows as second 60 of the minute's last second; anything else is carried over.
    int64_t sod = (seconds % kSecondsPerDay + kSecondsPerDay) % kSecondsPerDay;
    // Only a value in the last second of a minute and below two seconds is a leap second; anything
    // else carries whole seconds over, e.g. seconds 10, nanos 2'500'000'000 become 12 and
    // 500'000'000.
    if (sod % 60 == 59 && nanos < 2 * kNanosPerSecond) {
      leap = true;
    } else {
      seconds += nanos / kNanosPerSecond;
      nanos %= kNanosPerSecond;
    }
  }
  // Floored day and a second of day in 0 ..= 86'399: seconds -1 give day -1 and 86'399, so
  // 1969-12-31T23:59:59Z.
  int64_t days = floor_div(seconds, kSecondsPerDay);
  int64_t sod = (seconds % kSecondsPerDay + kSecondsPerDay) % kSecondsPerDay;
  Civil c = civil_from_days(days);
  std::string out;
  // Years 0 ..= 9999 print as four plain digits; others get a sign and at least four digits, so
  // year -1 is "-0001" and year 10000 is "+10000".
  if (c.year >= 0 && c.year <= 9999) {
    out = fmt::format("{:04}", c.year);
  } else {
    out = fmt::format("{}{:04}", c.year < 0 ? '-' : '+',
                      static_cast<uint64_t>(c.year < 0 ? -c.year : c.year));
  }
  // For a leap second sod % 60 is 59, so this prints 60.
  int64_t sec = sod % 60 + (leap ? 1 : 0);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, sod / 3600, (sod / 60) % 60, sec);
  // The modulo drops the extra second a leap second carries. The fraction uses the fewest of 3, 6
  // or 9 digits that hold it: 120'000'000 gives ".120", 2'000 gives ".000002", 1'500 gives
  // ".000001500".
  uint32_t frac = nanos % kNanosPerSecond;
  if (frac != 0) {
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  out += 'Z';
  return out;
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  TimeScanner sc(text);
  // Year: up to four digits, or a sign and any number of digits (bounded to what the seconds can hold).
  int64_t year = 0;
  if (sc.at_end()) return std::unexpected(std::string(kTooShort));
  if (sc.peek() == '+' || sc.peek() == '-') {
    bool negative = sc.peek() == '-';
    sc.advance();
    // A signed year takes up to 18 digits; a 19th digit still waiting is reported as out of range
    // rather than as an invalid character.
    JOV_TIME_TRY(y, sc.number(1, 18));
    if (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') return std::unexpected(std::string(kOutOfRange));
    year = negative ? -y : y;
  } else {
    // An unsigned year stops after four digits, so "12345-01-01" reads 1234 and then fails on '5'
    // with kInvalid.
    JOV_TIME_TRY(y, sc.number(1, 4));
    year = y;
  }
  JOV_TIME_TRY_VOID(sc.literal('-'));
  JOV_TIME_TRY(month, sc.number(1, 2));
  if (month < 1 || month > 12) return std::unexpected(std::string(kOutOfRange));
  JOV_TIME_TRY_VOID(sc.literal('-'));
  JOV_TIME_TRY(day, sc.number(1, 2));
  if (day < 1 || day > 31) return std::unexpected(std::string(kOutOfRange));

  if (sc.at_end()) return std::unexpected(std::string(kTooShort));
  char sep = sc.peek();
  if (sep != 'T' && sep != 't' && sep != ' ') return std::unexpected(std::string(kInvalid));
  sc.advance();

  JOV_TIME_TRY(hour, sc.number(1, 2));
  if (hour > 23) return std::unexpected(std::string(kOutOfRange));
  JOV_TIME_TRY_VOID(sc.literal(':'));
  JOV_TIME_TRY(minute, sc.number(1, 2));
  if (minute > 59) return std::unexpected(std::string(kOutOfRange));
  JOV_TIME_TRY_VOID(sc.literal(':'));
  JOV_TIME_TRY(second, sc.number(1, 2));
  // 60 is allowed here and turned into a leap second further down.
  if (second > 60) return std::unexpected(std::string(kOutOfRange));

  uint32_t nanos = 0;
  if (!sc.at_end() && sc.peek() == '.') {
    sc.advance();
    // Digits past the ninth are consumed but dropped, so the fraction is truncated, not rounded;
    // fewer digits are scaled up: ".5" gives 5 * 10^8 = 500'000'000.
    size_t digits = 0;
    while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
      if (digits < 9) nanos = nanos * 10 + static_cast<uint32_t>(sc.peek() - '0');
      ++digits;
      sc.advance();
    }
    // A '.' with no digits after it fails.
    if (digits == 0) return std::unexpected(std::string(sc.at_end() ? kTooShort : kInvalid));
    for (size_t d = digits; d < 9; ++d) nanos *= 10;
  }

  sc.skip_ws();
  int64_t offset = 0;
  std::string_view rest = sc.rest();
  // Compares by setting bit 0x20 on both sides, which matches letters of either case; here it is
  // only used against "utc".
  auto ieq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
      if ((a[k] | 0x20) != (b[k] | 0x20)) return false;
    return true;
  };
  // "UTC" is tried before 'Z', and rest must be non-empty before rest[0] is read.
  if (rest.size() >= 3 && ieq(rest.substr(0, 3), "utc")) {
    sc.advance(3);
  } else if (rest.empty()) {
    return std::unexpected(std::string(kTooShort));
  } else if (rest[0] == 'Z' || rest[0] == 'z') {
    sc.advance();
  } else {
    int sign = 0;
    if (rest[0] == '+') {
      sign = 1;
      sc.advance();
    } else if (rest[0] == '-') {
      sign = -1;
      sc.advance();
    } else if (rest.starts_with("\u2212")) {
      sign = -1;
      sc.advance(3);
    } else {
      return std::unexpected(std::string(kInvalid));
    }
    // Offset hours and minutes are exactly two digits each, with an optional ':' or space between
    // them. Example: "+05:30" gives offset 19'800, and subtracting it turns local 10:00 into
    // 04:30Z.
    JOV_TIME_TRY(oh, sc.number(2, 2));
    if (!sc.at_end() && (sc.peek() == ':' || sc.peek() == ' ')) sc.advance();
    JOV_TIME_TRY(om, sc.number(2, 2));
    if (om > 59) return std::unexpected(std::string(kOutOfRange));
    offset = sign * (oh * 3600 + om * 60);
  }
  sc.skip_ws();
  if (!sc.at_end()) return std::unexpected(std::string(kTrailing));

  // The day is checked against its month only after the whole text has parsed, so syntax and
  // trailing-input errors come before a calendar one (e.g. February 30).
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)))
    return std::unexpected(std::string(kOutOfRange));
  if (second == 60) {
    // A leap second: held as the minute's last second with a nanosecond count of one second or more.
    second = 59;
    nanos += kNanosPerSecond;
  }
  // Built in __int128 so that years far beyond the int64 second range reach the check below
  // instead of wrapping.
  __int128 total = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
                   hour * 3600 + minute * 60 + second - offset;
  if (total > INT64_MAX || total < INT64_MIN) return std::unexpected(std::string(kOutOfRange));
  return UtcTime{static_cast<int64_t>(total), nanos};
}

#undef JOV_TIME_TRY
#undef JOV_TIME_TRY_VOID

}  // namespace jov::core

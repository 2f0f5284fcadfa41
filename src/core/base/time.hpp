// UTC wall-clock time as whole seconds since the Unix epoch plus nanoseconds.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace jov::core {

struct UtcTime {
  int64_t seconds = 0;
  // 0 ..= 999'999'999; 1'000'000'000 and above only while a leap second (written as second 60) lasts.
  uint32_t nanos = 0;
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

UtcTime utc_now();

// RFC 3339 text in UTC: `YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z`. The fraction is left out when it is zero
// and otherwise has 3, 6 or 9 digits, the fewest that hold it exactly. Years outside 0000 ..= 9999 are written with
// their sign and at least four digits (`+10000-01-01T00:00:00Z`, `-0001-...`), which parse_rfc3339 reads back, so
// every UtcTime round-trips.
std::string format_rfc3339(UtcTime time);

// Lenient RFC 3339 reading: date and time separated by `T`, `t` or a space; an optional fraction (digits past the
// ninth are ignored); optional white space before the zone; the zone `Z`, `z`, `UTC` in any case, or a numeric
// offset `+HH:MM` / `+HHMM` (also with `-` or U+2212); optional white space after it. The instant is returned in
// UTC. The error is one of the parser's messages: "input is out of range", "input contains invalid characters",
// "premature end of input", "trailing input".
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace jov::core

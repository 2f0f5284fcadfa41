// UTC wall-clock time as whole seconds since the Unix epoch plus nanoseconds.
#pragma once

#include <compare>
#include <cstdint>

namespace jov::core {

struct UtcTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;  // 0 ..= 999'999'999
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

UtcTime utc_now();

}  // namespace jov::core

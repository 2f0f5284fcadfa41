/*
 * Reads the system clock and splits it into UtcTime's seconds and nanoseconds.
 */
#include "core/time.hpp"

#include <chrono>

namespace jov::core {

UtcTime utc_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Before the epoch the remainder is negative: -1 ns becomes -1 s plus 999'999'999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return UtcTime{secs, static_cast<uint32_t>(rem)};
}

}  // namespace jov::core

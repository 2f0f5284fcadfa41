// The numbers in the names jov gives its own temporaries and staging directories, read back by the sweeps that
// remove what a stopped run left: only a number as jov writes it, and only a process id the system can give.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace jov::core {

// A number as jov writes it: decimal digits only, no sign, no leading zero ("0" alone is zero), within 64 bits.
std::optional<uint64_t> jov_number(std::string_view text);

// A process id as jov writes it: a number as above, at least 1 and below the system's pid_max.
std::optional<pid_t> jov_pid(std::string_view text);

// The process id in a directory's name "<prefix><pid>-<n>" as jov writes it (both numbers as above); none for any
// other name.
std::optional<pid_t> run_dir_owner(std::string_view name, std::string_view prefix);

}  // namespace jov::core

/*
 * Parses the numbers jov writes into its run names strictly, so a sweep never takes a name jov did
 * not write as its own. Only one decimal spelling counts for each value, and a process id must
 * also lie below pid_max. pid_max is read once from /proc, and run_dir_owner applies both checks
 * to the two parts of a name.
 */
#include "core/base/run_names.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/base/fs.hpp"

namespace jov::core {

namespace {

// The kernel's upper bound on pid_max, for when the system's own value can't be read.
constexpr uint64_t kPidMaxLimit = 4194304;

// The system's pid_max, read once: process ids are below it.
uint64_t pid_max() {
  // Computed on the first call and cached. A missing file, a failed or empty read, or a value of
  // 0, 1 or above the limit all give kPidMaxLimit.
  static const uint64_t value = [] {
    UniqueFd fd(::open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC));
    char text[32];
    const ssize_t n = fd ? ::read(fd.get(), text, sizeof text) : -1;
    if (n <= 0) return kPidMaxLimit;
    std::string_view read(text, static_cast<size_t>(n));
    while (!read.empty() && (read.back() == '\n' || read.back() == ' ')) read.remove_suffix(1);
    const std::optional<uint64_t> parsed = jov_number(read);
    // Trailing newline and spaces are trimmed first, so "32768\n" gives 32768.
    return parsed && *parsed > 1 && *parsed <= kPidMaxLimit ? *parsed : kPidMaxLimit;
  }();
  return value;
}

}  // namespace

std::optional<uint64_t> jov_number(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Each value has one spelling: "07" is refused, "0" is accepted.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports an error for values beyond 64 bits, such as "18446744073709551616", so they
  // are refused too.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<pid_t> jov_pid(std::string_view text) {
  const std::optional<uint64_t> pid = jov_number(text);
  // Zero and anything at or above pid_max are refused: with pid_max 32768, "32767" passes and
  // "32768" does not.
  if (!pid || *pid == 0 || *pid >= pid_max()) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

std::optional<pid_t> run_dir_owner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  // The first dash after the prefix splits the two numbers. With prefix "x-", "x-12-3" gives pid
  // 12. "x-12-3-4" is refused because "3-4" is not a number.
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::optional<pid_t> pid = jov_pid(name.substr(0, dash));
  if (!pid || !jov_number(name.substr(dash + 1))) return std::nullopt;
  return pid;
}

}  // namespace jov::core

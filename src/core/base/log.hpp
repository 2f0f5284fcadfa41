// Structured logging: events with a level, a target (a module path such as `jov_core::project`), a message
// and optional fields, filtered by directives from JOV_LOG and written one line each to standard error, so that
// standard output carries only results and JSON reports. A warning is written once per run, however often its
// cause is met again.
//
//   JOV_LOG_INFO("jov_core::installer", "wrote {}", path);
//   jov::core::log::event(Level::Debug, "jov_core::fetcher", "download started", {{"url", url}});
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/time.hpp"

namespace jov::core::log {

enum class Level : uint8_t { Error = 1, Warn, Info, Debug, Trace };

using Fields = std::vector<std::pair<std::string_view, std::string>>;

// A parsed filter: comma-separated directives, `level` or `target=level` (a bare target means trace). A target
// covers itself and its `::` descendants; the most specific directive decides; nothing matched is off.
class Filter {
 public:
  // None when any directive does not parse. Levels: off, error, warn, info, debug, trace (any case).
  static std::optional<Filter> parse(std::string_view spec);
  // What an unset, empty or invalid JOV_LOG means: warnings and errors only.
  static Filter warn();
  // The filter from the value of JOV_LOG (null when unset).
  static Filter from_env_value(const char* value);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty for the default
    uint8_t max = 0;     // 0 = off, else the most verbose Level enabled
  };
  std::vector<Directive> directives_;
};

// Installs the process-wide logger once: the filter from JOV_LOG, ANSI colour unless NO_COLOR is set to a
// non-empty value, lines on standard error. Later calls do nothing.
void init_from_env();
// Installs a logger explicitly (tests). Replaces any previous one.
void install(Filter filter, bool colour, std::FILE* out);
void uninstall();

// Something that keeps redrawing the bottom rows of a terminal (the progress display). While one is set, log
// lines are handed to it, so that it writes them above its rows instead of drawing over them later.
class LiveArea {
 public:
  virtual ~LiveArea() = default;
  // Writes the whole text to `out` (flushed) where nothing will be drawn over it.
  virtual void write_above(std::FILE* out, std::string_view text) = 0;
};
// Sets the live area; `clear_live_area` takes it away again, if it is still the one set. Neither is called while
// the area's own lock is held: a log line being written holds the logger's lock and then the area's.
void set_live_area(LiveArea* area);
void clear_live_area(LiveArea* area);

// True when a logger is installed and lets this event through.
bool enabled(Level level, std::string_view target);
// Writes one event when enabled. Message and field values are printed with control characters escaped. A warning
// whose target, message and fields were already written is not written again.
void event(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

// One log line (with its trailing newline): time stamp, level, target, message and fields.
std::string format_line(UtcTime time, Level level, std::string_view target, std::string_view message,
                        const Fields& fields, bool colour);

}  // namespace jov::core::log

#define JOV_LOG_AT(level, target, ...)                                              \
  do {                                                                              \
    if (::jov::core::log::enabled(level, target))                                   \
      ::jov::core::log::event(level, target, ::fmt::format(__VA_ARGS__));           \
  } while (0)
#define JOV_LOG_ERROR(target, ...) JOV_LOG_AT(::jov::core::log::Level::Error, target, __VA_ARGS__)
#define JOV_LOG_WARN(target, ...) JOV_LOG_AT(::jov::core::log::Level::Warn, target, __VA_ARGS__)
#define JOV_LOG_INFO(target, ...) JOV_LOG_AT(::jov::core::log::Level::Info, target, __VA_ARGS__)
#define JOV_LOG_DEBUG(target, ...) JOV_LOG_AT(::jov::core::log::Level::Debug, target, __VA_ARGS__)
#define JOV_LOG_TRACE(target, ...) JOV_LOG_AT(::jov::core::log::Level::Trace, target, __VA_ARGS__)

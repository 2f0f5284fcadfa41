/*
 * Implements the process-wide logger: one lazily built Logger, guarded by a single mutex, holds
 * the installed filter, the colour choice, the output stream, the warnings already written and an
 * optional live area. Filter::parse turns a JOV_LOG spec into directives sorted longest target
 * first, so the first directive that covers a target in Filter::enabled is the most specific one.
 * init_from_env installs only when nothing is installed, while install replaces the state and
 * forgets past warnings. event checks the filter under the lock, drops repeated warnings, formats
 * the line and then hands it to the live area or writes and flushes it.
 */
#include "core/base/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

#include "core/base/text.hpp"

namespace jov::core::log {

namespace {

// "off" maps to 0, below Error (1), so a directive with that max lets no level through.
std::optional<uint8_t> parse_level(std::string_view word) {
  const std::string w = ascii_lower(word);
  if (w == "off") return 0;
  if (w == "error") return static_cast<uint8_t>(Level::Error);
  if (w == "warn") return static_cast<uint8_t>(Level::Warn);
  if (w == "info") return static_cast<uint8_t>(Level::Info);
  if (w == "debug") return static_cast<uint8_t>(Level::Debug);
  if (w == "trace") return static_cast<uint8_t>(Level::Trace);
  return std::nullopt;
}

// An empty target is rejected, so a part such as "=info" makes the whole spec fail to parse.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty directive covers every target. Otherwise it covers the exact target or a `::`
// descendant: "jov_core" covers "jov_core::project" but not "jov_core_x".
bool target_covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// The four-letter words get a leading space so every level word is five columns wide.
std::string_view level_word(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "";
}

// ANSI SGR colour codes, used by the paint step of format_line.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "31";
    case Level::Warn: return "33";
    case Level::Info: return "32";
    case Level::Debug: return "34";
    case Level::Trace: return "35";
  }
  return "0";
}

// Every field is read and written only while `mutex` is held. A fresh Logger is not installed and
// has the warn filter.
struct Logger {
  std::mutex mutex;
  bool installed = false;
  Filter filter = Filter::warn();
  bool colour = false;
  std::FILE* out = stderr;
  std::set<std::string> warned;  // the warnings written so far, as target, message and fields
  // Not owned; set_live_area and clear_live_area change it.
  LiveArea* live = nullptr;
};

Logger& logger() {
  static Logger instance;
  return instance;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  size_t pos = 0;
  // When no comma is left, pos moves past the end to stop the loop. For example, "info,
  // jov_core=debug" yields the parts "info" and "jov_core=debug".
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    std::string_view part = trim_ascii(spec.substr(pos, comma == std::string_view::npos ? std::string_view::npos
                                                                                         : comma - pos));
    pos = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    // Blank parts, as in ",," or after a trailing comma, are skipped.
    if (part.empty()) continue;
    Directive d;
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      std::string_view target = trim_ascii(part.substr(0, eq));
      auto level = parse_level(trim_ascii(part.substr(eq + 1)));
      if (!valid_target(target) || !level) return std::nullopt;
      d.target = std::string(target);
      d.max = *level;
    } else if (auto level = parse_level(part)) {
      d.max = *level;
    } else if (valid_target(part)) {
      d.target = std::string(part);
      d.max = static_cast<uint8_t>(Level::Trace);
    } else {
      return std::nullopt;
    }
    // A later directive for the same target replaces an earlier one.
    std::erase_if(f.directives_, [&](const Directive& o) { return o.target == d.target; });
    f.directives_.push_back(std::move(d));
  }
  // A spec of only commas or blanks gives none, and from_env_value then falls back to warn.
  if (f.directives_.empty()) return std::nullopt;
  // Most specific (longest) target first.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::warn() {
  Filter f;
  f.directives_.push_back(Directive{"", static_cast<uint8_t>(Level::Warn)});
  return f;
}

Filter Filter::from_env_value(const char* value) {
  if (!value) return warn();
  return parse(value).value_or(warn());
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The first covering directive wins. With "info,jov_core::fetcher=trace", a Debug event from
  // "jov_core::fetcher::http" meets the trace directive before the default one and is enabled.
  for (const auto& d : directives_)
    if (target_covers(d.target, target)) return static_cast<uint8_t>(level) <= d.max;
  // When no directive covers the target the event is off, which happens only when the spec has no
  // bare level.
  return false;
}

void init_from_env() {
  {
    // The lock is released before install, which takes the same non-recursive mutex itself.
    std::lock_guard lock(logger().mutex);
    if (logger().installed) return;
  }
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = !(no_color && *no_color);
  install(Filter::from_env_value(std::getenv("JOV_LOG")), colour, stderr);
}

void install(Filter filter, bool colour, std::FILE* out) {
  std::lock_guard lock(logger().mutex);
  logger().filter = std::move(filter);
  logger().colour = colour;
  logger().out = out;
  // Forgetting past warnings lets a new install write warnings that were already seen again.
  logger().warned.clear();
  logger().installed = true;
}

void set_live_area(LiveArea* area) {
  std::lock_guard lock(logger().mutex);
  logger().live = area;
}

void clear_live_area(LiveArea* area) {
  std::lock_guard lock(logger().mutex);
  // A newer area that replaced this one stays set.
  if (logger().live == area) logger().live = nullptr;
}

void uninstall() {
  std::lock_guard lock(logger().mutex);
  // The filter and stream are kept, but event and enabled drop everything until the next install.
  logger().installed = false;
}

bool enabled(Level level, std::string_view target) {
  std::lock_guard lock(logger().mutex);
  // The macros call this first so that disabled events are never formatted; event checks the
  // filter again under the lock.
  return logger().installed && logger().filter.enabled(level, target);
}

std::string format_line(UtcTime time, Level level, std::string_view target, std::string_view message,
                        const Fields& fields, bool colour) {
  std::tm tm{};
  const std::time_t secs = static_cast<std::time_t>(time.seconds);
  gmtime_r(&secs, &tm);
  // The stamp is in UTC to the microsecond: nanos 123456789 gives ".123456".
  const std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                        time.nanos / 1000);
  auto paint = [&](std::string_view text, std::string_view code) {
    return colour ? fmt::format("\x1b[{}m{}\x1b[0m", code, text) : std::string(text);
  };
  std::string line = paint(stamp, "2") + " " + paint(level_word(level), level_colour(level)) + " " +
                     paint(target, "2") + paint(":", "2") + " " + escape_control_chars(message);
  for (const auto& [key, value] : fields)
    line += " " + paint(key, "3") + paint("=", "2") + escape_control_chars(value);
  line += "\n";
  return line;
}

void event(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  std::lock_guard lock(logger().mutex);
  auto& l = logger();
  if (!l.installed || !l.filter.enabled(level, target)) return;
  if (level == Level::Warn) {
    // NUL separators keep a different split of the same text between target, message and fields
    // from producing the same key.
    std::string cause = std::string(target) + '\0' + std::string(message);
    for (const auto& [key, value] : fields) cause += '\0' + std::string(key) + '=' + value;
    // Only warnings are deduplicated; a repeated error is written each time.
    if (!l.warned.insert(std::move(cause)).second) return;
  }
  const std::string line = format_line(utc_now(), level, target, message, fields, l.colour);
  if (l.live != nullptr) {
    // This runs while the logger lock is held, so the area takes its own lock after the logger's.
    l.live->write_above(l.out, line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), l.out);
  // Flushing after each line makes it appear at once.
  std::fflush(l.out);
}

}  // namespace jov::core::log

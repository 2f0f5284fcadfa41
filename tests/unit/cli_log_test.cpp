// The log filter (JOV_LOG), the log line, and the logger that writes one line per warning and run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/base/log.hpp"

using namespace jov::core::log;

// Each case gives a raw JOV_LOG value, or null for an unset variable, to Filter::from_env_value
// and asks enabled() per level and target. An unset, empty, garbled or partly bad value
// ("info,jov_core=x") gives the same result: warn and up for any target, so one bad directive
// throws out the whole value. A target directive matches whole path segments, so jov_core covers
// jov_core::project but not jov_core_extra. The more specific directive wins (installer=info over
// jov_core=off), and a bare target enables every level for it.
TEST(CliLog, FilterDirectives) {
  struct Probe {
    Level level;
    std::string target;
    bool enabled;
  };
  struct Case {
    const char* value;  // null: unset
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      {nullptr,
       {{Level::Warn, "jov_core::project", true},
        {Level::Error, "x", true},
        {Level::Info, "jov_core::project", false}}},
      {"", {{Level::Warn, "a", true}, {Level::Info, "a", false}}},
      {"not a directive!", {{Level::Warn, "a", true}, {Level::Info, "a", false}}},
      {"info,jov_core=x", {{Level::Warn, "a", true}, {Level::Info, "a", false}}},
      {"debug", {{Level::Debug, "anything", true}, {Level::Trace, "anything", false}}},
      {"INFO", {{Level::Info, "a", true}}},
      {"off", {{Level::Error, "a", false}}},
      {"jov_core=debug",
       {{Level::Debug, "jov_core", true},
        {Level::Debug, "jov_core::project", true},
        {Level::Debug, "jov_core_extra", false},
        {Level::Error, "jov_cli::commands::init", false}}},
      {"warn, jov_core::installer=info ,jov_core=off",
       {{Level::Info, "jov_core::installer", true},
        {Level::Debug, "jov_core::installer", false},
        {Level::Error, "jov_core::project", false},
        {Level::Warn, "jov_cli::commands::init", true},
        {Level::Info, "jov_cli::commands::init", false}}},
      {"jov_cli", {{Level::Trace, "jov_cli::commands::init", true}, {Level::Error, "jov_core", false}}},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE needs text, so a null value is labelled "(unset)".
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const Filter f = Filter::from_env_value(c.value);
    for (const auto& p : c.probes) {
      SCOPED_TRACE(p.target);
      EXPECT_EQ(f.enabled(p.level, p.target), p.enabled);
    }
  }
}

// 1700000000 s plus 123456789 ns prints as 22:13:20.123456Z, cut to microseconds. The level is
// right-aligned to five characters (" INFO", " WARN", "ERROR"), then come the target, a colon, the
// message and each field as key=value.
TEST(CliLog, LineLayout) {
  const jov::core::UtcTime t{1700000000, 123456789};
  EXPECT_EQ(format_line(t, Level::Info, "jov_cli::commands::init", "created jov.toml", {}, false),
            "2023-11-14T22:13:20.123456Z  INFO jov_cli::commands::init: created jov.toml\n");
  EXPECT_EQ(format_line(t, Level::Warn, "jov_core::doctor", "binary not found: x", {{"path", "/a"}}, false),
            "2023-11-14T22:13:20.123456Z  WARN jov_core::doctor: binary not found: x path=/a\n");
  // Outside text cannot smuggle terminal controls into a log line.
  EXPECT_EQ(format_line(t, Level::Error, "t", "a\x1b[2Jb\nc", {}, false),
            "2023-11-14T22:13:20.123456Z ERROR t: a\\u{1b}[2Jb\\nc\n");
  // With colour on, the padded level column is wrapped in green and a reset.
  const std::string coloured = format_line(t, Level::Info, "t", "m", {}, true);
  EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << coloured;
}

// Filter::parse is dereferenced without a check because the directive is known good. Info for
// jov_core::project passes and its debug does not. jov_core::fetcher has no directive, so even its
// error is dropped. After uninstall() the macros write nothing.
TEST(CliLog, InstalledLoggerWritesOnlyWhatTheFilterLets) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  install(*Filter::parse("jov_core::project=info"), false, sink);
  JOV_LOG_INFO("jov_core::project", "resolved {}", "a");
  JOV_LOG_DEBUG("jov_core::project", "hidden {}", 1);
  JOV_LOG_ERROR("jov_core::fetcher", "hidden too");
  uninstall();
  JOV_LOG_ERROR("jov_core::project", "not installed");
  // After the writes the file position is at the end, so it must be rewound before reading.
  // Reading at most sizeof buf - 1 bytes keeps a terminating zero.
  std::rewind(sink);
  char buf[512] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, sink);
  std::fclose(sink);
  const std::string text(buf, n);
  EXPECT_NE(text.find(" INFO jov_core::project: resolved a\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(text.find("not installed"), std::string::npos);
}

// A warning is written once per distinct target, message and fields. A.json under plugin_index is
// written once in three tries, b.json is written once more, and the same text under
// jov_core::license is written once more. Info lines are not deduplicated, so they appear 3 times.
TEST(CliLog, AWarningIsWrittenOncePerRun) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  install(*Filter::parse("info"), false, sink);
  for (int i = 0; i < 3; ++i) {
    event(Level::Warn, "jov_core::plugin_index", "skipping an entry", {{"file", "a.json"}});
    JOV_LOG_INFO("jov_core::project", "resolved {}", "a");
  }
  event(Level::Warn, "jov_core::plugin_index", "skipping an entry", {{"file", "b.json"}});
  event(Level::Warn, "jov_core::license", "skipping an entry", {{"file", "a.json"}});
  uninstall();
  std::rewind(sink);
  char buf[2048] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, sink);
  std::fclose(sink);
  const std::string text(buf, n);
  auto count = [&](const std::string& what) {
    size_t c = 0;
    // Each search starts one past the last hit, so overlapping matches are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++c;
    return c;
  };
  EXPECT_EQ(count("jov_core::plugin_index: skipping an entry file=a.json\n"), 1u) << text;
  EXPECT_EQ(count("jov_core::plugin_index: skipping an entry file=b.json\n"), 1u) << text;
  EXPECT_EQ(count("jov_core::license: skipping an entry file=a.json\n"), 1u) << text;
  EXPECT_EQ(count(" INFO jov_core::project: resolved a\n"), 3u) << text;
}

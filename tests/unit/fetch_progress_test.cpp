/*
 * Tests the CLI progress reporting. In plain mode it writes one timestamped key=value line per
 * event. In rich mode it draws steps, spinners and download bars, but only when the output is a
 * terminal. The mode is chosen from environment variables and from whether standard error is a
 * terminal. Capture and Pty collect output from a pipe or a pseudo-terminal, and Redirect points a
 * standard descriptor at one of them for a scope. Each test builds its output through these
 * helpers and then compares the text, or the screen that TerminalScreen rebuilds from it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <thread>

#include "cli/ui/progress.hpp"
#include "core/base/log.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"
#include "support/terminal_screen.hpp"

namespace jov::cli {
namespace {

// A pipe whose read end collects what was written to the write end.
class Capture {
 public:
  // The read end is made non-blocking so that text() returns what is buffered instead of waiting
  // for the writer to close.
  Capture() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(read_, F_SETFL, O_NONBLOCK);
  }
  ~Capture() {
    ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  int fd() const { return write_; }
  std::string text() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // The text with every time stamp replaced by "T".
  std::string stamped() {
    std::string in = text(), out;
    // For example, "ts=1712 a" becomes "ts=T a"; a "ts=" with no digits after it is copied
    // unchanged.
    for (size_t i = 0; i < in.size();) {
      if (in.compare(i, 3, "ts=") == 0) {
        size_t j = i + 3;
        while (j < in.size() && std::isdigit(static_cast<unsigned char>(in[j]))) ++j;
        if (j > i + 3) {
          out += "ts=T";
          i = j;
          continue;
        }
      }
      out.push_back(in[i++]);
    }
    return out;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// A pseudo-terminal: the slave side is a terminal, the master side reads what was drawn.
class Pty {
 public:
  // The slave side is a real terminal, so code that checks for a terminal takes its terminal path.
  // The master is non-blocking so that text() drains without hanging.
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master_);
    ::unlockpt(master_);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    ::close(slave_);
    ::close(master_);
  }
  int slave() const { return slave_; }
  std::string text() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Points a standard descriptor elsewhere for a scope.
class Redirect {
 public:
  // The original descriptor is duplicated before dup2 replaces it, so the destructor can put it
  // back.
  Redirect(int target, int to) : target_(target), saved_(::dup(target)) { ::dup2(to, target); }
  ~Redirect() {
    ::dup2(saved_, target_);
    ::close(saved_);
  }

 private:
  int target_;
  int saved_;
};

TEST(Progress, PlainStepLines) {
  Capture out;
  ProgressMode mode = ProgressMode::plain(out.fd());
  // Beginning a step writes a pending line, and each status change and the finish writes one more
  // line.
  ProgressStep step = begin_progress_step(mode, StepOperation::Install, "review-kit");
  set_step_status(step, StepStatus::Running);
  finish_progress_step(std::move(step), StepStatus::Succeeded);
  // A subject with a space is quoted, and this step goes straight from pending to failed.
  ProgressStep odd = begin_progress_step(mode, StepOperation::Update, "my kit@main");
  finish_progress_step(std::move(odd), StepStatus::Failed);
  // This step is still alive when the output is read, so only its pending line appears; an empty
  // subject leaves nothing after "subject=".
  ProgressStep empty = begin_progress_step(mode, StepOperation::Remove, "");
  EXPECT_EQ(out.stamped(),
            "ts=T jov-progress operation=install subject=review-kit status=pending\n"
            "ts=T jov-progress operation=install subject=review-kit status=running\n"
            "ts=T jov-progress operation=install subject=review-kit status=succeeded\n"
            "ts=T jov-progress operation=update subject=\"my kit@main\" status=pending\n"
            "ts=T jov-progress operation=update subject=\"my kit@main\" status=failed\n"
            "ts=T jov-progress operation=remove subject= status=pending\n");
}

TEST(Progress, PlainDownloadLines) {
  Capture out;
  ProgressMode mode = ProgressMode::plain(out.fd());
  {
    // The subject is the last path segment with the query dropped, here lint.md.
    auto d = mode.start_download("https://raw.example/o/r/main/tools/lint.md?x=1", 10);
    d->advance(4);
    d->advance(6);
    d->finish_succeeded();
  }
  {
    // A trailing slash is ignored, so the subject is b; with no total, total_bytes is left out of
    // every line.
    auto d = mode.start_download("http://h/a/b/", std::nullopt);
    d->finish_failed();
  }
  {
    auto d = mode.start_download("file name.md", std::nullopt);
    d->advance(UINT64_MAX);
    d->advance(5);  // saturates
    d->finish_succeeded();
  }
  { auto cancelled = mode.start_download("https://h/x", 3); }  // released without a finish: no finished line
  EXPECT_EQ(out.stamped(),
            "ts=T jov-progress kind=download phase=started subject=lint.md downloaded_bytes=0 total_bytes=10\n"
            "ts=T jov-progress kind=download phase=finished subject=lint.md downloaded_bytes=10 total_bytes=10 "
            "outcome=succeeded\n"
            "ts=T jov-progress kind=download phase=started subject=b downloaded_bytes=0\n"
            "ts=T jov-progress kind=download phase=finished subject=b downloaded_bytes=0 outcome=failed\n"
            "ts=T jov-progress kind=download phase=started subject=\"file name.md\" downloaded_bytes=0\n"
            "ts=T jov-progress kind=download phase=finished subject=\"file name.md\" "
            "downloaded_bytes=18446744073709551615 outcome=succeeded\n"
            "ts=T jov-progress kind=download phase=started subject=x downloaded_bytes=0 total_bytes=3\n");
}

TEST(Progress, PlainQuotingAndTime) {
  EXPECT_EQ(plain_quote("tools/lint.md"), "tools/lint.md");
  EXPECT_EQ(plain_quote("a b"), "\"a b\"");
  // Quotes, backslashes, tab, newline and carriage return get backslash escapes, while NUL becomes
  // \0.
  EXPECT_EQ(plain_quote("q\"\\\t\n\r"), "\"q\\\"\\\\\\t\\n\\r\"");
  EXPECT_EQ(plain_quote(std::string("nul\0x", 5)), "\"nul\\0x\"");
  EXPECT_EQ(plain_quote("esc\x1b[31m"), "\"esc\\u{1b}[31m\"");
  EXPECT_EQ(plain_quote("café"), "\"café\"");
  EXPECT_EQ(plain_quote("nb\u00a0sp"), "\"nb\\u{a0}sp\"");
  uint64_t now = unix_time_now();
  EXPECT_GT(now, 1700000000u);
  EXPECT_EQ(human_bytes(512), "512 B");
  // 1536 / 1024 = 1.5, printed with two decimals and a binary unit.
  EXPECT_EQ(human_bytes(1536), "1.50 KiB");
}

TEST(Progress, ModeDecision) {
  Pty pty;
  Capture pipe_out;
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool terminal;
    ProgressMode::Kind expected;
  };
  using K = ProgressMode::Kind;
  // The default follows whether fd 2 is a terminal. CI, even when empty, or NO_COLOR forces plain,
  // and a JOV_PROGRESS of plain or rich in any case overrides both, even without a terminal. A
  // value with a trailing blank or an unknown word is ignored. Stdout is a pipe in every case, yet
  // terminal cases still give Rich.
  const std::vector<Case> cases = {
      {"terminal", {}, true, K::Rich},
      {"no terminal", {}, false, K::Plain},
      {"CI empty", {{"CI", ""}}, true, K::Plain},
      {"NO_COLOR", {{"NO_COLOR", "1"}}, true, K::Plain},
      {"NO_COLOR and rich", {{"NO_COLOR", "1"}, {"JOV_PROGRESS", "rich"}}, true, K::Rich},
      {"plain in capitals", {{"JOV_PROGRESS", "PLAIN"}}, true, K::Plain},
      {"Rich without terminal", {{"JOV_PROGRESS", "Rich"}}, false, K::Rich},
      {"trailing blank ignored", {{"JOV_PROGRESS", "plain "}}, true, K::Rich},
      {"other word ignored", {{"JOV_PROGRESS", "fancy"}, {"CI", "1"}}, true, K::Plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::EnvGuard env;
    // Every case starts with all three variables unset, so nothing leaks from the outer
    // environment or the previous case.
    env.unset("JOV_PROGRESS").unset("CI").unset("NO_COLOR");
    for (const auto& [k, v] : c.env) {
      if (v) env.set(k, *v);
      else env.unset(k);
    }
    int fd = c.terminal ? pty.slave() : pipe_out.fd();
    Redirect err(2, fd);
    Redirect out(1, pipe_out.fd());
    EXPECT_EQ(detect_progress_mode().kind(), c.expected);
  }
}

TEST(Progress, RichModeDrawsOnATerminalOnly) {
  Capture pipe_out;
  {
    // Rich mode sends nothing at all to a pipe: no drawing and no plain lines.
    ProgressMode rich = ProgressMode::rich(pipe_out.fd());
    ProgressStep step = begin_progress_step(rich, StepOperation::Install, "review-kit");
    finish_progress_step(std::move(step), StepStatus::Succeeded);
    auto d = rich.start_download("https://h/x/file.md", 100);
    d->advance(50);
    d->finish_failed();
  }
  EXPECT_EQ(pipe_out.text(), "");

  Pty pty;
  {
    ProgressMode rich = ProgressMode::rich(pty.slave());
    ProgressStep step = begin_progress_step(rich, StepOperation::Install, "review-kit");
    set_step_status(step, StepStatus::Running);
    auto d = rich.start_download("https://h/x/file.md", 2048);
    d->advance(1024);
    // The pause gives the spinner time to redraw before the download fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    d->finish_failed();
    finish_progress_step(std::move(step), StepStatus::Succeeded);
  }
  std::string drawn = pty.text();
  EXPECT_NE(drawn.find("\x1b[1m install\x1b[0m • Installing review-kit"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("→ Installing review-kit"), std::string::npos);
  EXPECT_NE(drawn.find("✓ Installed review-kit"), std::string::npos);
  EXPECT_NE(drawn.find("\x1b[1mdownload\x1b[0m ["), std::string::npos);
  // 1024 of 2048 bytes gives 50%.
  EXPECT_NE(drawn.find("50% 1.00 KiB/2.00 KiB file.md"), std::string::npos);
  EXPECT_NE(drawn.find("✖ file.md"), std::string::npos);
  // Plain lines never appear on the terminal.
  EXPECT_EQ(drawn.find("jov-progress"), std::string::npos);
  // What stays on screen: the finished lines, without a spinner.
  test::TerminalScreen screen;
  screen.feed(drawn);
  EXPECT_EQ(screen.rows(),
            (std::vector<std::string>{"   install ✓ Installed review-kit",
                                      "  download [============>-----------]  50% 1.00 KiB/2.00 KiB ✖ file.md"}))
      << screen.text();
}

bool holds_spinner_glyph(const std::string& text) {
  for (std::string_view frame : {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"})
    if (text.find(frame) != std::string::npos) return true;
  return false;
}

// Steps of two modes on one terminal, a log line written while a step runs and text printed after the last step:
// each stays on screen once, in the order it came, and no line is left with a spinner.
TEST(Progress, RichLinesNeverDrawOverOtherOutput) {
  Pty pty;
  // The logger gets a duplicated descriptor, so fclose at the end closes only that copy and leaves
  // the pty's slave open.
  std::FILE* log_out = ::fdopen(::dup(pty.slave()), "w");
  ASSERT_NE(log_out, nullptr);
  core::log::install(core::log::Filter::warn(), false, log_out);
  {
    ProgressMode mode = ProgressMode::rich(pty.slave());
    ProgressStep first = begin_progress_step(mode, StepOperation::Install, "skill:a");
    set_step_status(first, StepStatus::Running);
    {
      // A mode of its own, as a skipped step makes, draws among the same rows.
      ProgressMode other = ProgressMode::rich(pty.slave());
      ProgressStep skipped = begin_progress_step(other, StepOperation::Remove, "skill:old");
      set_step_status(skipped, StepStatus::Skipped);
    }
    JOV_LOG_WARN("jov_core::license", "copyleft license detected for a (skill): GPL-3.0-only");
    // After the pause, the warning must sit above the step rows and not be overwritten by the
    // redraws.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the spinner redraws meanwhile
    finish_progress_step(std::move(first), StepStatus::Succeeded);
    // A step whose owner drops it unfinished stops spinning.
    ProgressStep dropped = begin_progress_step(mode, StepOperation::Update, "skill:c");
    set_step_status(dropped, StepStatus::Running);
  }
  const std::string after = "✓ synced and wrote jov.lock\n";
  // Text written after every mode is gone must land below the step rows.
  ASSERT_EQ(::write(pty.slave(), after.data(), after.size()), static_cast<ssize_t>(after.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The logger is uninstalled before its stream is closed, so it no longer refers to log_out when
  // fclose runs.
  core::log::uninstall();
  std::fclose(log_out);

  test::TerminalScreen screen;
  screen.feed(pty.text());
  const std::vector<std::string> rows = screen.rows();
  // The five rows are: the warning, the finished step, the skipped step, the dropped step frozen
  // at its running text, and the trailing line.
  ASSERT_EQ(rows.size(), 5u) << screen.text();
  EXPECT_NE(rows[0].find(" WARN jov_core::license: copyleft license detected"), std::string::npos) << rows[0];
  EXPECT_EQ(rows[1], "   install ✓ Installed skill:a");
  EXPECT_EQ(rows[2], "    remove ↷ Skipped skill:old");
  EXPECT_EQ(rows[3], "    update → Updating skill:c");
  EXPECT_EQ(rows[4], "✓ synced and wrote jov.lock");
  EXPECT_FALSE(holds_spinner_glyph(screen.text())) << screen.text();
}

TEST(Progress, ASkippedStepUnderCiIsTwoPlainLines) {
  test::EnvGuard env;
  env.set("CI", "1").set("JOV_PROGRESS", "plain");
  Capture err;
  {
    Redirect to(2, err.fd());
    // Under CI with plain mode, a skipped step writes a pending line and then a skipped line to
    // standard error.
    report_skipped_step(StepOperation::Remove, "old-skill");
  }
  EXPECT_EQ(err.stamped(),
            "ts=T jov-progress operation=remove subject=old-skill status=pending\n"
            "ts=T jov-progress operation=remove subject=old-skill status=skipped\n");
}

}  // namespace
}  // namespace jov::cli

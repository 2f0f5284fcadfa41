#include "cli/ui/progress.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/ui/paint.hpp"
#include "core/process/interrupt.hpp"
#include "core/base/log.hpp"
#include "core/process/std_streams.hpp"
#include "core/base/text.hpp"
#include "core/sources/http.hpp"

namespace jov::cli {

// ---------------------------------------------------------------------------------------------------------------
// Words

std::string_view step_operation_word(StepOperation op) {
  switch (op) {
    case StepOperation::Install: return "install";
    case StepOperation::Remove: return "remove";
    case StepOperation::Update: return "update";
  }
  return "install";
}
std::string_view step_operation_ongoing(StepOperation op) {
  switch (op) {
    case StepOperation::Install: return "Installing";
    case StepOperation::Remove: return "Removing";
    case StepOperation::Update: return "Updating";
  }
  return "Installing";
}
std::string_view step_operation_done(StepOperation op) {
  switch (op) {
    case StepOperation::Install: return "Installed";
    case StepOperation::Remove: return "Removed";
    case StepOperation::Update: return "Updated";
  }
  return "Installed";
}
std::string_view step_status_word(StepStatus status) {
  switch (status) {
    case StepStatus::Pending: return "pending";
    case StepStatus::Running: return "running";
    case StepStatus::Succeeded: return "succeeded";
    case StepStatus::Failed: return "failed";
    case StepStatus::Skipped: return "skipped";
  }
  return "pending";
}

namespace {

bool is_final(StepStatus s) {
  return s == StepStatus::Succeeded || s == StepStatus::Failed || s == StepStatus::Skipped;
}

// Escapes a text the way a debug rendering does: quotes and backslashes, \t \r \n \0, and "\u{hex}" for other
// control and non-printable characters; printable characters stay as they are.
std::string debug_escape(std::string_view text, bool escape_quotes) {
  std::string valid = core::lossy_utf8(text);
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(valid.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) break;
    switch (cp) {
      case '"': out += escape_quotes ? "\\\"" : "\""; break;
      case '\\': out += escape_quotes ? "\\\\" : "\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default: {
        auto cat = utf8proc_category(cp);
        bool printable = cp == ' ' ||
                         !(cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CS ||
                           cat == UTF8PROC_CATEGORY_CO || cat == UTF8PROC_CATEGORY_CN || cat == UTF8PROC_CATEGORY_ZL ||
                           cat == UTF8PROC_CATEGORY_ZP || cat == UTF8PROC_CATEGORY_ZS);
        if (printable) out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        else out += fmt::format("\\u{{{:x}}}", cp);
      }
    }
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace

std::string plain_quote(std::string_view text) {
  if (text.empty()) return {};
  bool bare = true;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) {
      bare = false;
      break;
    }
  }
  if (bare) return std::string(text);
  return "\"" + debug_escape(text, true) + "\"";
}

std::string download_label(std::string_view url) {
  if (auto parsed = core::parse_url(url)) {
    auto segs = core::url_path_segments(*parsed);
    if (!segs.empty()) return segs.back();
  }
  return std::string(url);
}

std::string plain_step_line(uint64_t ts, StepOperation operation, std::string_view subject, StepStatus status) {
  return fmt::format("ts={} jov-progress operation={} subject={} status={}\n", ts, step_operation_word(operation),
                     plain_quote(subject), step_status_word(status));
}

std::string plain_download_line(uint64_t ts, std::string_view phase, std::string_view label, uint64_t downloaded,
                                std::optional<uint64_t> total, std::optional<std::string_view> outcome) {
  std::string line = fmt::format("ts={} jov-progress kind=download phase={} subject={} downloaded_bytes={}", ts, phase,
                                 plain_quote(label), downloaded);
  if (total) line += fmt::format(" total_bytes={}", *total);
  if (outcome) line += fmt::format(" outcome={}", *outcome);
  line.push_back('\n');
  return line;
}

uint64_t unix_time_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::string human_bytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes);
  int unit = -1;
  while (v >= 1024.0 && unit < 5) {
    v /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", v, kUnits[unit]);
}

// ---------------------------------------------------------------------------------------------------------------
// Output

// Where plain lines go: each line is written whole while the sink is held, so concurrent lines never interleave.
struct ProgressSink {
  int fd = 2;
  std::mutex mu;
  void write_line(std::string_view line) {
    std::lock_guard lock(mu);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(fd, line.data() + off, line.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A reader that has gone ends the run as a signal does.
        if (fd == STDOUT_FILENO || fd == STDERR_FILENO) core::interrupt::write_failed(errno);
        return;
      }
      off += static_cast<size_t>(n);
    }
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Rich display

namespace {
constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr size_t kFrameCount = std::size(kFrames);
constexpr auto kTick = std::chrono::milliseconds(80);

std::string right_align(std::string_view text, size_t width) {
  std::string out;
  if (text.size() < width) out.assign(width - text.size(), ' ');
  out += text;
  return out;
}

// Whether two descriptors lead to the same terminal device.
bool same_terminal(int a, int b) {
  struct stat sa {}, sb {};
  if (a < 0 || b < 0 || ::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

}  // namespace

namespace {

// A run that a signal ends says so once, whichever display ends last.
std::atomic<bool> g_interrupted_said{false};
// The terminal of the display that ended because a signal stopped the run, which owes the line that says what
// happened; -1 while none has.
std::atomic<int> g_interrupted_owed{-1};

// The change that stands, once the command noted it; the change a take-back undid, and whether it undid all of it.
std::mutex g_standing_mutex;
std::string g_standing;
std::string g_taken_back;
bool g_taken_back_whole = false;
bool g_nothing_changed = false;

// The line that ends a run a signal stopped: the change stands; it was wholly taken back, or never began (a change
// that happens whole or not at all), so that only the command itself can make it; or the run (a sync, a removal, a
// take-back that could not finish) stopped part-way, which a run of it or of `jov sync` finishes.
std::string interrupted_line(bool whole_or_nothing) {
  std::lock_guard lock(g_standing_mutex);
  if (!g_standing.empty()) return fmt::format("Interrupted: {} was recorded in jov.lock and stands\n", g_standing);
  constexpr std::string_view kStopped = "Interrupted: the run stopped before it finished; ";
  if (!g_taken_back.empty() && g_taken_back_whole)
    return fmt::format("{}the {} was taken back and nothing was changed: run the command again\n", kStopped,
                       g_taken_back);
  if (g_taken_back.empty() && (whole_or_nothing || g_nothing_changed))
    return fmt::format("{}nothing was changed: run the command again\n", kStopped);
  return fmt::format("{}run the command again, or `jov sync`, to finish it\n", kStopped);
}

}  // namespace

void note_change_stands(std::string_view change) {
  std::lock_guard lock(g_standing_mutex);
  g_standing = change;
}

void note_change_taken_back(std::string_view change, bool whole) {
  std::lock_guard lock(g_standing_mutex);
  g_taken_back = change;
  g_taken_back_whole = whole;
}

void note_nothing_changed() {
  std::lock_guard lock(g_standing_mutex);
  g_nothing_changed = true;
}

void say_how_the_interrupted_run_ended(bool whole_or_nothing) {
  // On the terminal where a live display drew and ended; else (plain lines, no terminal, a display that had ended
  // before the signal came) on standard error, which may be the very pipe whose reader went: then nobody hears it.
  const int owed = g_interrupted_owed.exchange(-1);
  if (g_interrupted_said.exchange(true)) return;
  write_text(owed >= 0 ? owed : STDERR_FILENO, interrupted_line(whole_or_nothing));
}

struct RichLine {
  enum class Kind : uint8_t { Spinner, Bar };
  Kind kind = Kind::Spinner;
  std::string prefix;
  std::string msg;
  uint64_t pos = 0;
  uint64_t len = 0;
  size_t tick = 0;
  bool finished = false;
  std::string interrupted;  // a step's message should the run be interrupted before it ends; empty: keep msg
};

// The rows at the bottom of a terminal where the live lines are drawn, redrawn in place as they change. A line
// that is finished shows its final message without a spinner; once every line above it is finished too, it is
// drawn one last time and leaves the display, so that nothing printed after it is ever drawn over. Log lines
// written while lines are live go above them (`write_above`).
//
// The display only draws: it takes no signal (its ticker is created with them blocked, so that a signal breaks off
// the command's own wait). A run that a signal ended ends the display on its way out: the display's last drawing
// ends its live lines (a step still under way shows as interrupted), shows the cursor and says once that the run
// stopped.
class RichDisplay final : public core::log::LiveArea {
 public:
  // Every rich mode on one descriptor draws into one display, so that their lines never draw over each other.
  static std::shared_ptr<RichDisplay> of(int fd) {
    static std::mutex registry_mutex;
    static std::vector<std::pair<int, std::weak_ptr<RichDisplay>>> registry;
    std::lock_guard lock(registry_mutex);
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    for (const auto& [entry_fd, weak] : registry)
      if (entry_fd == fd)
        if (auto display = weak.lock()) return display;
    auto display = std::make_shared<RichDisplay>(fd);
    registry.emplace_back(fd, display);
    return display;
  }

  explicit RichDisplay(int fd) : fd_(fd), tty_(::isatty(fd) == 1) {
    if (!tty_) return;
    {
      // Created with the signals that end a run blocked, so that it never takes one: they go to the command's
      // thread, whose waits they break off.
      const core::interrupt::BlockEndingSignals blocked;
      ticker_ = std::thread([this] { run_ticker(); });
    }
    core::log::set_live_area(this);
  }
  ~RichDisplay() override {
    if (!tty_) return;
    core::log::clear_live_area(this);
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      if (core::interrupt::pending() != 0) {
        end_interrupted_locked();
      } else {
        // Lines still live when the display goes lose their spinners and stay as they are.
        for (const auto& l : lines_) l->finished = true;
        draw_locked();
      }
    }
    cv_.notify_all();
    ticker_.join();
  }
  RichDisplay(const RichDisplay&) = delete;
  RichDisplay& operator=(const RichDisplay&) = delete;

  void add(const std::shared_ptr<RichLine>& line) {
    if (!tty_) return;
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    draw_locked();
  }
  void remove(const std::shared_ptr<RichLine>& line) {
    if (!tty_) return;
    std::lock_guard lock(mu_);
    std::erase(lines_, line);
    draw_locked();
  }
  // Changes a line; `now` draws at once (a new message, a finished line), else the ticker draws it.
  template <class F>
  void update(const std::shared_ptr<RichLine>& line, F&& change, bool now) {
    if (!tty_) return;
    std::lock_guard lock(mu_);
    change(*line);
    dirty_ = true;
    if (now) draw_locked();
  }

  void write_above(std::FILE* out, std::string_view text) override {
    std::lock_guard lock(mu_);
    const bool shared = tty_ && drawn_rows_ > 0 && same_terminal(fd_, core::stream_descriptor(out));
    if (shared) {
      write_text(fd_, fmt::format("\x1b[{}A\r\x1b[J", drawn_rows_));
      drawn_rows_ = 0;
    }
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    if (shared) draw_locked();
  }

 private:
  std::string render(const RichLine& l) const {
    std::string_view frame = l.finished ? " " : kFrames[l.tick % kFrameCount];
    std::string head = fmt::format("\x1b[36m{}\x1b[0m \x1b[1m{}\x1b[0m", frame, right_align(l.prefix, 8));
    if (l.kind == RichLine::Kind::Spinner) return fmt::format("{} {}", head, l.msg);
    uint64_t pos = std::min(l.pos, l.len);
    size_t filled = l.len == 0 ? 24 : static_cast<size_t>((static_cast<long double>(pos) * 24) / l.len);
    std::string bar(filled, '=');
    size_t rest = 24 - filled;
    if (rest > 0) {
      bar.push_back('>');
      --rest;
    }
    uint64_t pct = l.len == 0 ? 100 : static_cast<uint64_t>((static_cast<long double>(pos) * 100) / l.len);
    return fmt::format("{} [\x1b[36m{}\x1b[0m\x1b[34m{}\x1b[0m] {:>3}% {}/{} {}", head, bar, std::string(rest, '-'),
                       pct, human_bytes(l.pos), human_bytes(l.len), l.msg);
  }

  // Draws the live lines over the rows drawn last. Each live line is cut to the terminal's width, so that it takes
  // one row, and no more lines are drawn than the terminal has rows: the cursor cannot move back above the screen.
  // Finished lines at the top are final: they are drawn whole (what stays in the scrollback is never cut), and not
  // drawn again.
  void draw_locked() {
    dirty_ = false;
    if (drawn_rows_ == 0 && lines_.empty()) return;
    struct winsize ws {};
    size_t columns = 0;
    size_t rows = lines_.size();
    if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0) {
      if (ws.ws_col > 1) columns = ws.ws_col - 1;
      if (ws.ws_row > 1) rows = std::min<size_t>(rows, ws.ws_row - 1);
    }
    size_t done = 0;
    while (done < rows && lines_[done]->finished) ++done;
    std::string out;
    if (drawn_rows_ > 0) out += fmt::format("\x1b[{}A\r", drawn_rows_);
    out += "\x1b[J";
    for (size_t i = 0; i < rows; ++i)
      out += (i < done ? render(*lines_[i]) : fit_width(render(*lines_[i]), columns)) + "\n";
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(done));
    drawn_rows_ = rows - done;
    write_text(fd_, out);
  }

  // The end of a run that a signal ended: every live line ends (a step still under way shows as interrupted) and the
  // cursor is shown. The line that says what happened comes once the run has done all it does on its way out (a
  // take-back after the display's end included): say_how_the_interrupted_run_ended. Called with the display locked.
  void end_interrupted_locked() {
    for (const auto& l : lines_) {
      if (l->finished) continue;
      l->finished = true;
      if (!l->interrupted.empty()) l->msg = l->interrupted;
    }
    draw_locked();
    write_text(fd_, "\x1b[?25h\x1b[0m");
    g_interrupted_owed = fd_;
  }

  void run_ticker() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      cv_.wait_for(lock, kTick, [this] { return stop_; });
      if (stop_) break;
      bool spinning = false;
      for (auto& l : lines_) {
        if (!l->finished) {
          ++l->tick;
          spinning = true;
        }
      }
      if (spinning || dirty_) draw_locked();
    }
  }

  int fd_;
  bool tty_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<RichLine>> lines_;
  size_t drawn_rows_ = 0;
  bool dirty_ = false;
  bool stop_ = false;
  std::thread ticker_;
};

// ---------------------------------------------------------------------------------------------------------------
// Modes

ProgressMode ProgressMode::plain(int fd) {
  ProgressMode m;
  m.kind_ = Kind::Plain;
  m.sink_ = std::make_shared<ProgressSink>();
  m.sink_->fd = fd;
  return m;
}

ProgressMode ProgressMode::rich(int fd) {
  ProgressMode m;
  m.kind_ = Kind::Rich;
  m.sink_ = std::make_shared<ProgressSink>();
  m.sink_->fd = fd;
  m.display_ = RichDisplay::of(fd);
  return m;
}

ProgressMode detect_progress_mode() {
  if (const char* v = std::getenv("JOV_PROGRESS")) {
    std::string word = core::ascii_lower(core::lossy_utf8(v));
    if (word == "rich") return ProgressMode::rich();
    if (word == "plain") return ProgressMode::plain();
  }
  bool rich = !std::getenv("NO_COLOR") && !std::getenv("CI") && (::isatty(2) == 1 || ::isatty(1) == 1);
  return rich ? ProgressMode::rich() : ProgressMode::plain();
}

// ---------------------------------------------------------------------------------------------------------------
// Steps

namespace {

std::string rich_step_message(StepOperation op, StepStatus status, std::string_view subject) {
  std::string s = debug_escape(subject, false);
  switch (status) {
    case StepStatus::Pending: return fmt::format("• {} {}", step_operation_ongoing(op), s);
    case StepStatus::Running: return fmt::format("→ {} {}", step_operation_ongoing(op), s);
    case StepStatus::Succeeded: return fmt::format("✓ {} {}", step_operation_done(op), s);
    case StepStatus::Failed: return fmt::format("✖ Failed {}", s);
    case StepStatus::Skipped: return fmt::format("↷ Skipped {}", s);
  }
  return s;
}
}  // namespace

ProgressStep begin_progress_step(const ProgressMode& mode, StepOperation operation, std::string_view subject) {
  ProgressStep step;
  step.subject = std::string(subject);
  step.operation = operation;
  step.status = StepStatus::Pending;
  step.sink = mode.sink();
  step.display = mode.display();
  if (mode.is_rich()) {
    step.bar = std::make_shared<RichLine>();
    step.bar->prefix = std::string(step_operation_word(operation));
    step.bar->msg = rich_step_message(operation, StepStatus::Pending, subject);
    step.bar->interrupted = fmt::format("\u2716 Interrupted {}", debug_escape(subject, false));
    step.display->add(step.bar);
  } else {
    step.sink->write_line(plain_step_line(unix_time_now(), operation, subject, StepStatus::Pending));
  }
  return step;
}

void set_step_status(ProgressStep& step, StepStatus status) {
  step.status = status;
  if (step.bar && step.display) {
    // A step that fails once a signal has ended the run failed because of it (its child process may have had the
    // same Ctrl-C and ended first): it shows as interrupted.
    std::string msg = status == StepStatus::Failed && core::interrupt::arriving()
                          ? step.bar->interrupted
                          : rich_step_message(step.operation, status, step.subject);
    std::string prefix(step_operation_word(step.operation));
    bool fin = is_final(status);
    step.display->update(
        step.bar,
        [&](RichLine& l) {
          l.prefix = prefix;
          l.msg = msg;
          if (fin) l.finished = true;
        },
        true);
  } else if (step.sink) {
    step.sink->write_line(plain_step_line(unix_time_now(), step.operation, step.subject, status));
  }
}

void finish_progress_step(ProgressStep step, StepStatus status) { set_step_status(step, status); }

namespace {
// A rich line whose owner went away before finishing it stops spinning and keeps its last message; in a run that
// a signal ended, a step's line shows as interrupted.
void settle_line(const std::shared_ptr<RichDisplay>& display, const std::shared_ptr<RichLine>& line) {
  if (!display || !line) return;
  const bool interrupted = core::interrupt::pending() != 0;
  display->update(
      line,
      [&](RichLine& l) {
        l.finished = true;
        if (interrupted && !l.interrupted.empty()) l.msg = l.interrupted;
      },
      true);
}
}  // namespace

ProgressStep& ProgressStep::operator=(ProgressStep&& other) noexcept {
  if (this != &other) {
    if (!is_final(status)) settle_line(display, bar);
    subject = std::move(other.subject);
    operation = other.operation;
    status = other.status;
    bar = std::move(other.bar);
    sink = std::move(other.sink);
    display = std::move(other.display);
  }
  return *this;
}

ProgressStep::~ProgressStep() {
  if (!is_final(status)) settle_line(display, bar);
}

void report_skipped_step(StepOperation operation, std::string_view subject) {
  ProgressMode mode = detect_progress_mode();
  ProgressStep step = begin_progress_step(mode, operation, subject);
  set_step_status(step, StepStatus::Skipped);
}

// ---------------------------------------------------------------------------------------------------------------
// Downloads

namespace {

class PlainDownload final : public core::DownloadProgress {
 public:
  PlainDownload(std::shared_ptr<ProgressSink> sink, std::string label, std::optional<uint64_t> total)
      : sink_(std::move(sink)), label_(std::move(label)), total_(total) {}
  void advance(uint64_t bytes) override {
    downloaded_ = bytes > UINT64_MAX - downloaded_ ? UINT64_MAX : downloaded_ + bytes;
  }
  void finish_succeeded() override { finish("succeeded"); }
  void finish_failed() override { finish("failed"); }

 private:
  void finish(std::string_view outcome) {
    sink_->write_line(plain_download_line(unix_time_now(), "finished", label_, downloaded_, total_, outcome));
  }
  std::shared_ptr<ProgressSink> sink_;
  std::string label_;
  std::optional<uint64_t> total_;
  uint64_t downloaded_ = 0;
};

class RichDownload final : public core::DownloadProgress {
 public:
  RichDownload(std::shared_ptr<RichDisplay> display, std::shared_ptr<RichLine> line, std::string label)
      : display_(std::move(display)), line_(std::move(line)), label_(std::move(label)) {}
  void advance(uint64_t bytes) override {
    display_->update(line_, [&](RichLine& l) { l.pos = bytes > UINT64_MAX - l.pos ? UINT64_MAX : l.pos + bytes; },
                     false);
  }
  // A reporter dropped without a finish counts as a failed download: its line must not keep spinning. In a run
  // that a signal ended, the line stays as it was when the transfer stopped.
  ~RichDownload() override {
    if (finished_) return;
    if (core::interrupt::pending() != 0) display_->update(line_, [](RichLine& l) { l.finished = true; }, true);
    else finish_failed();
  }
  RichDownload(const RichDownload&) = delete;
  RichDownload& operator=(const RichDownload&) = delete;
  void finish_succeeded() override {
    finished_ = true;
    display_->remove(line_);
  }
  void finish_failed() override {
    finished_ = true;
    std::string msg = "✖ " + label_;
    display_->update(
        line_,
        [&](RichLine& l) {
          l.msg = msg;
          l.finished = true;
        },
        true);
  }

 private:
  std::shared_ptr<RichDisplay> display_;
  std::shared_ptr<RichLine> line_;
  std::string label_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<core::DownloadProgress> ProgressMode::start_download(std::string_view url,
                                                                     std::optional<uint64_t> total) {
  std::string label = download_label(url);
  if (kind_ == Kind::Plain) {
    sink_->write_line(plain_download_line(unix_time_now(), "started", label, 0, total, std::nullopt));
    return std::make_unique<PlainDownload>(sink_, std::move(label), total);
  }
  auto line = std::make_shared<RichLine>();
  line->kind = total ? RichLine::Kind::Bar : RichLine::Kind::Spinner;
  line->len = total.value_or(0);
  line->prefix = "download";
  line->msg = debug_escape(label, false);
  display_->add(line);
  return std::make_unique<RichDownload>(display_, std::move(line), debug_escape(label, false));
}

}  // namespace jov::cli

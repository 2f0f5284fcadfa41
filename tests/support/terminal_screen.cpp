/*
 * Models what a terminal shows and runs programs on a pseudo-terminal. feed walks the bytes: it
 * hands CSI sequences to csi, skips OSC and other escapes, and writes each UTF-8 sequence as one
 * cell through put. row_at grows cells_ on demand, so the cursor may move to any row below without
 * bounds checks. rows, text and count read the grid back trimmed. run_on_terminal spawns the
 * program as a session leader on a new pty and polls the master side, optionally delivering one
 * interrupt. It stops when read reports end or EIO, or when the deadline kills the program, and
 * then reaps it.
 */
#include "support/terminal_screen.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace jov::test {

namespace {

// The length of the UTF-8 sequence a lead byte starts (1 for anything that is not a lead byte).
size_t sequence_length(unsigned char lead) {
  // Bytes 0xF5–0xFF pass the first test, fall into the 0xE0 branch and get 1. Continuation bytes
  // and 0xC0/0xC1 also get 1.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Only the leading digits count, so "3;5" gives 3. A value of 0, or no digits at all, gives the
// fallback: with fallback 1, "0" becomes 1.
size_t number_or(std::string_view params, size_t fallback) {
  if (params.empty()) return fallback;
  size_t n = 0;
  for (char c : params) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n == 0 ? fallback : n;
}

// A cell that was never written or was erased counts as a blank. Trailing blanks are then cut,
// including spaces the program wrote itself.
std::string trimmed(const std::vector<std::string>& cells) {
  std::string row;
  for (const auto& cell : cells) row += cell.empty() ? " " : cell;
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

}  // namespace

std::vector<std::string>& TerminalScreen::row_at(size_t r) {
  if (cells_.size() <= r) cells_.resize(r + 1);
  return cells_[r];
}

// Writing past the row's end pads it with empty cells. The cursor moves one column right and never
// wraps.
void TerminalScreen::put(std::string cell) {
  auto& row = row_at(row_);
  if (row.size() <= col_) row.resize(col_ + 1);
  row[col_++] = std::move(cell);
}

void TerminalScreen::csi(std::string_view params, char final_byte) {
  // With fallback 1 and the clamps below, "\x1b[5D" at column 3 leaves the cursor at column 0, not
  // below it.
  const size_t n = number_or(params, 1);
  switch (final_byte) {
    case 'A': row_ = row_ >= n ? row_ - n : 0; break;
    case 'B': row_ += n; break;
    case 'C': col_ += n; break;
    case 'D': col_ = col_ >= n ? col_ - n : 0; break;
    // G and H take 1-based positions. number_or never returns 0 here, so subtracting 1 cannot
    // underflow.
    case 'G': col_ = n - 1; break;
    case 'H': {
      const size_t semi = params.find(';');
      // "2;7" puts the cursor at row 1, column 6. Without a ';' the column becomes 0.
      row_ = number_or(params.substr(0, semi), 1) - 1;
      col_ = semi == std::string_view::npos ? 0 : number_or(params.substr(semi + 1), 1) - 1;
      break;
    }
    case 'J': {
      // Fallback 0 makes both an empty parameter and "0" mean "from the cursor to the end".
      const size_t mode = number_or(params, 0);
      if (mode == 0) {
        auto& row = row_at(row_);
        if (row.size() > col_) row.resize(col_);
        // Drops every row below the cursor. row_at above guarantees the cursor's row exists, so
        // this cannot cut it.
        cells_.resize(row_ + 1);
      } else if (mode == 1) {
        // Cleared cells stay as empty strings, so cells to their right keep their columns.
        for (size_t r = 0; r < row_ && r < cells_.size(); ++r) cells_[r].clear();
        auto& row = row_at(row_);
        for (size_t c = 0; c <= col_ && c < row.size(); ++c) row[c].clear();
      } else {
        cells_.clear();
      }
      break;
    }
    case 'K': {
      const size_t mode = number_or(params, 0);
      auto& row = row_at(row_);
      if (mode == 0) {
        if (row.size() > col_) row.resize(col_);
      } else if (mode == 1) {
        for (size_t c = 0; c <= col_ && c < row.size(); ++c) row[c].clear();
      } else {
        row.clear();
      }
      break;
    }
    default: break;  // styles and everything else leave the cells as they are
  }
}

void TerminalScreen::feed(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1b) {
      if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
        size_t j = i + 2;
        // Parameter and intermediate bytes lie in 0x20–0x3F. The first byte outside that range is
        // the final byte.
        while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= 0x20 &&
               static_cast<unsigned char>(bytes[j]) <= 0x3F)
          ++j;
        // A CSI that does not end within this call ends feed. Nothing is carried over to the next
        // call.
        if (j >= bytes.size()) return;
        csi(bytes.substr(i + 2, j - i - 2), bytes[j]);
        i = j + 1;
      } else if (i + 1 < bytes.size() && bytes[i + 1] == ']') {
        // An operating-system command ends at BEL or ESC backslash.
        size_t j = i + 2;
        while (j < bytes.size() && bytes[j] != '\a' && !(bytes[j] == 0x1b && j + 1 < bytes.size())) ++j;
        // On BEL, only the BEL is skipped. On ESC, two bytes are skipped (ESC and the byte after
        // it). An unterminated command sets i past the end, which ends the loop.
        i = j < bytes.size() && bytes[j] == 0x1b ? j + 2 : j + 1;
      } else {
        // Any other escape is taken as two bytes long. A lone ESC at the very end moves i past the
        // end.
        i += 2;
      }
      continue;
    }
    if (c == '\r') {
      col_ = 0;
    } else if (c == '\n') {
      ++row_;
      col_ = 0;
      // Makes the new row exist even if nothing is written on it. rows() still drops it when it
      // stays empty at the end.
      row_at(row_);
    } else if (c == '\b') {
      if (col_ > 0) --col_;
    } else if (c == '\t') {
      // Moves to the next multiple of 8: column 3 goes to 8, column 8 goes to 16.
      col_ = (col_ / 8 + 1) * 8;
    } else if (c >= 0x20) {
      // A sequence cut off by the end of the input becomes one shorter cell. Control bytes below
      // 0x20 that are not handled above only advance i.
      const size_t n = std::min(sequence_length(c), bytes.size() - i);
      put(std::string(bytes.substr(i, n)));
      i += n;
      continue;
    }
    ++i;
  }
}

std::vector<std::string> TerminalScreen::rows() const {
  std::vector<std::string> out;
  for (const auto& cells : cells_) out.push_back(trimmed(cells));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string TerminalScreen::text() const {
  std::string out;
  for (const auto& row : rows()) out += row + "\n";
  return out;
}

// Compares against the trimmed rows, so a row with trailing spaces never matches.
size_t TerminalScreen::count(std::string_view row) const {
  size_t n = 0;
  for (const auto& r : rows())
    if (r == row) ++n;
  return n;
}

namespace {

TerminalRun run_on_terminal(const ProcessSpec& spec, const TerminalInterrupt* interrupt, unsigned short columns,
                            unsigned short rows) {
  // O_NOCTTY keeps the pty from becoming the test process's own controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
    throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
  // The size is set before the spawn, so the program sees these columns and rows from its start.
  struct winsize size {};
  size.ws_col = columns;
  size.ws_row = rows;
  ::ioctl(master, TIOCSWINSZ, &size);
  const std::string slave_path = ::ptsname(master);
  // Held open until the program has its own side of the terminal, so that the terminal stays up meanwhile.
  const int slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    ::close(master);
    throw std::runtime_error(std::string("cannot open the terminal side: ") + std::strerror(errno));
  }

  // The program leads a session of its own and opens the terminal as its controlling terminal, as a login shell's
  // command would: its process group, children included, is the terminal's foreground group, so that a Ctrl-C
  // typed on the terminal reaches all of them.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened without O_NOCTTY in the new session, so it becomes the program's controlling terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, slave_path.c_str(), O_RDWR, 0);
  // Standard output and error share that one descriptor.
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, fd);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  std::vector<std::string> argv_s = {spec.program.string()};
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  // The program gets exactly spec.env, not this process's environment.
  std::vector<std::string> env_s = spec.env;
  std::vector<char*> argv, envp;
  // These pointers point into argv_s and env_s, which outlive the posix_spawn call.
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(slave);
  if (rc != 0) {
    ::close(master);
    throw std::runtime_error("cannot start " + spec.program.string() + ": " + std::strerror(rc));
  }

  TerminalRun run;
  // The timeout counts from the spawn.
  const auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  std::optional<std::chrono::steady_clock::time_point> interrupt_at;
  bool interrupted = false;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The 50 ms wait lets the deadline and the interrupt be checked even while the program writes
    // nothing.
    const int n = ::poll(&p, 1, 50);
    if (n < 0 && errno != EINTR) break;
    const auto now = std::chrono::steady_clock::now();
    // Only the program itself is killed. Its status then reads 128 + 9 = 137.
    if (now > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (interrupt != nullptr && !interrupted) {
      // The trigger is searched for in all output so far. The delay counts from the first pass
      // that sees it, so the signal can come up to one poll interval later than the delay alone.
      if (!interrupt_at && run.bytes.find(interrupt->trigger) != std::string::npos)
        interrupt_at = now + interrupt->delay;
      // The interrupted flag makes the interrupt fire at most once.
      if (interrupt_at && now >= *interrupt_at && (!interrupt->ready || interrupt->ready())) {
        // Ctrl-C is typed: the terminal's line discipline sends SIGINT to its foreground process group. Any other
        // signal goes to the program (or the target) alone.
        if (interrupt->signal == SIGINT) {
          const char ctrl_c = '\x03';
          // If typing Ctrl-C fails, the program alone gets SIGINT.
          if (::write(master, &ctrl_c, 1) != 1) ::kill(pid, SIGINT);
        } else {
          ::kill(interrupt->target ? interrupt->target() : pid, interrupt->signal);
        }
        interrupted = true;
      }
    }
    // On a poll timeout or EINTR, the loop goes back without reading.
    if (n <= 0) continue;
    char buf[8192];
    const ssize_t r = ::read(master, buf, sizeof buf);
    if (r > 0) run.bytes.append(buf, static_cast<size_t>(r));
    else if (r == 0 || errno != EINTR) break;  // EIO: no process holds the terminal any more
  }
  ::close(master);

  int status = 0;
  // Retries the wait when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // If the program neither exited nor was killed by a signal, status stays -1.
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) run.status = 128 + WTERMSIG(status);
  return run;
}

}  // namespace

TerminalRun run_in_terminal(const ProcessSpec& spec, unsigned short columns, unsigned short rows) {
  return run_on_terminal(spec, nullptr, columns, rows);
}

TerminalRun run_in_terminal(const ProcessSpec& spec, const TerminalInterrupt& interrupt, unsigned short columns,
                            unsigned short rows) {
  return run_on_terminal(spec, &interrupt, columns, rows);
}

}  // namespace jov::test

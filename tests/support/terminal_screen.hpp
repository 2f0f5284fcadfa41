// What a terminal shows: a program run on a pseudo-terminal, and a small screen model that applies what the
// program wrote there (text, carriage returns, line feeds, cursor moves and erasures) to rows of cells, so that a
// test can read the final screen instead of the bytes that drew it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace jov::test {

// Rows of cells, one code point each, with a cursor. It knows carriage return, line feed, backspace, tab, the
// CSI cursor moves (A B C D G H), erase in display (J: 0, 1, 2) and erase in line (K: 0, 1, 2); style sequences
// and other escapes are dropped. The screen grows downwards without limit: nothing scrolls away, and the cursor
// stops at the top row.
class TerminalScreen {
 public:
  void feed(std::string_view bytes);

  // Every row, trailing blanks trimmed; empty rows at the end left out.
  std::vector<std::string> rows() const;
  // The rows joined with line feeds.
  std::string text() const;
  // How many rows equal the text, after trimming.
  size_t count(std::string_view row) const;

 private:
  void put(std::string cell);
  void csi(std::string_view params, char final_byte);
  std::vector<std::string>& row_at(size_t r);

  std::vector<std::vector<std::string>> cells_;
  size_t row_ = 0;
  size_t col_ = 0;
};

struct TerminalRun {
  int status = -1;     // the exit status, or 128 + the signal number
  std::string bytes;   // everything the program wrote on the terminal
};

// Runs a program with standard input, output and error on one new pseudo-terminal of the given size, which is the
// controlling terminal of the program's own session, and reads what it writes there until it and every process it
// left holding the terminal are gone.
TerminalRun run_in_terminal(const ProcessSpec& spec, unsigned short columns = 160, unsigned short rows = 60);

// As run_in_terminal, interrupting the program once the terminal has shown `trigger` and `delay` has passed (and,
// when `ready` is given, once it says so), as a user's Ctrl-C would come while a step is under way: SIGINT is
// typed as Ctrl-C on the terminal, which sends it to the foreground process group (the program and its children);
// another signal is sent to the program alone, or to the process that `target` names.
struct TerminalInterrupt {
  std::string trigger;
  int signal = 2;
  std::chrono::milliseconds delay{300};
  std::function<bool()> ready{};
  std::function<pid_t()> target{};
};
TerminalRun run_in_terminal(const ProcessSpec& spec, const TerminalInterrupt& interrupt, unsigned short columns = 160,
                            unsigned short rows = 60);

}  // namespace jov::test

// The controlling terminal: whether standard input is one, and a prompt whose answer is not echoed.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace jov::core {

bool stdin_is_terminal();

// Writes the prompt to the controlling terminal (/dev/tty), turns echo off, reads one line from it and gives the
// line without its end-of-line. The terminal's settings are put back on every way out: a normal return, an error,
// and a signal that ends the process while the prompt waits (SIGINT, SIGTERM, SIGHUP, SIGQUIT). Where those signals
// are recorded instead (interrupt.hpp), one that arrives ends the prompt with `Interrupted`. Other errors are Io.
Result<std::string> prompt_hidden(std::string_view prompt);

}  // namespace jov::core

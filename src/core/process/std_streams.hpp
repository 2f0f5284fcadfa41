// Standard output and standard error as jov writes them. A reader that has gone (`jov … | head -1`) makes a write
// fail with EPIPE once SIGPIPE is ignored; that records SIGPIPE as the signal that ends the run (interrupt.hpp) and
// the write counts as done, so that no writer of either stream, the C library's or fmt's, ever fails half-way
// through a change because nobody reads any more.
#pragma once

#include <cstdio>

namespace jov::core {

// Puts streams over descriptors 1 and 2 in place of stdout and stderr, with the same buffering (standard output
// by lines on a terminal, else by blocks; standard error unbuffered), before anything is written to them.
void guard_standard_streams();

// The descriptor a stream writes to (fileno(), which the guarded streams don't answer): -1 when it has none.
int stream_descriptor(std::FILE* stream);

}  // namespace jov::core

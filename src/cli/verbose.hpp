// The process-wide verbose switch (-v/--verbose). Written once by the dispatch before any command runs;
// only the "[verbose] " strategy lines of `add` and `sync` read it.
#pragma once

namespace jov::cli {

void set_verbose(bool on);
bool verbose_enabled();

}  // namespace jov::cli

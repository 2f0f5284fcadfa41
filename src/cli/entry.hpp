// The process entry's main flow: hand-over check, logger, parse, the locks of a command that changes the disk,
// dispatch, final report and exit status.
#pragma once

#include <string>
#include <vector>

#include "cli/handover.hpp"
#include "core/base/error.hpp"

namespace jov::cli {

// Runs jov with the arguments after the program path and returns the process exit status:
// 0 success, help or version; 1 a failed command or hand-over; 2 a usage error; a handed-over child's status.
int run_cli(const std::vector<std::string>& args);

// The report of a command error: its message and its cause, if any.
Report report_from_error(const core::CoreError& error);
// "Error: " followed by the message, then the causes, with control characters of outside text escaped.
std::string render_report(const Report& report);

}  // namespace jov::cli

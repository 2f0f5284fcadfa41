// The two forms of `jov overview`: the text sections and the JSON document.
#pragma once

#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/resolve/overview.hpp"

namespace jov::cli {

// The document with two-space indentation, without a final line feed.
core::Result<std::string> overview_report_to_json(const core::OverviewReport& report);

// The text sections, each line ending in a line feed. The status details come from the findings themselves and
// are shown only when asked for.
std::string render_overview(const core::OverviewReport& report, const std::vector<core::StatusIssue>& status,
                            bool with_status);

}  // namespace jov::cli

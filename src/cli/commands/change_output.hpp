// What remove, reset, promote and demote share: their result and warning lines, and the one uninstall they all
// go through.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/host/unmanaged_scan.hpp"

namespace jov::cli {

// Text from files shown with its control characters escaped.
std::string shown_text(std::string_view text);

// A result line on standard output.
void print_result_line(std::string_view line);

// "! <text>" on standard error, the mark yellow.
void print_warning(std::string_view text);

// The warning for a path that a removal refused to touch: "! skipped <path>: <reason>".
void warn_skipped_path(const std::filesystem::path& path, std::string_view reason);

// Removes what was installed for a lock record in its scope (project root ".").
core::Result<void> uninstall_record(const core::LockfileRecord& record);

// `reset --dry-run`: the managed records and the unmanaged installs the reset would remove; below an install,
// the paths its removal takes beyond the one its line names (`paths`, one list per install).
void print_reset_plan(const std::vector<core::LockfileRecord>& records, bool hard,
                      const std::vector<core::UnmanagedInstall>& installs,
                      const std::vector<std::vector<std::filesystem::path>>& paths);

}  // namespace jov::cli

// What remove, reset, promote and demote share: their result and warning lines, and the one uninstall they all
// go through.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/host/installed_by_jov.hpp"
#include "core/host/unmanaged_scan.hpp"
#include "core/project/claims.hpp"

namespace jov::cli {

// Text from files shown with its control characters escaped.
std::string shown_text(std::string_view text);

// A result line on standard output.
void print_result_line(std::string_view line);

// "! <text>" on standard error, the mark yellow.
void print_warning(std::string_view text);

// The warning for a path that a removal refused to touch: "! skipped <path>: <reason>".
void warn_skipped_path(const std::filesystem::path& path, std::string_view reason);

// Removes what was installed for a lock record in its scope (project root "."), with the one judge: an install's
// files through release_files, an MCP server through core::uninstall_mcp_server. What the judge does not vouch for
// stays where it stands (or is kept), named in the one warning, and an MCP server that no record of jov's names stays
// with "! left the <scope> MCP server '<name>' in place: jov did not put it there".
core::Result<void> uninstall_record(const core::LockfileRecord& record, const core::InstalledByJov& judge);

// A global install that another project's claim names is never taken away by this project: true, after the
// warning "! kept the global <kind> '<name>': the project <path> relies on it", when the record is such an
// install; the caller then releases only this project's claim and records.
core::Result<bool> keep_claimed_install(const core::LockfileRecord& record, const core::GlobalLockfileDocument& claims);

// A plug-in installed through the host as the claims name it: kind plugin, the name, global scope.
core::LockfileRecord host_plugin_record(const std::string& name);

// uninstall_record, unless keep_claimed_install keeps the install.
core::Result<void> release_install(const core::LockfileRecord& record, const core::GlobalLockfileDocument& claims,
                                   const core::InstalledByJov& judge);

// Checks, before a command's first change, that release_install can do its part: nothing when another project's
// claim keeps the install, else check_uninstall.
core::Result<void> check_release(const core::LockfileRecord& record, const core::GlobalLockfileDocument& claims);

// The manifest and the lock rendered as their writes will render them, before the first change: a manifest that
// reads but cannot be written back (an asset declared twice with conflicting sources) stops the command while
// everything is as it was.
core::Result<void> check_documents_render(const core::Manifest& manifest, const core::LockfileDocument& lock);

// This project's claims after its lock changed, rendered: the document to save, none when nothing changed. With
// `only`, the claims of just those assets (the ones the command acts on) change.
core::Result<std::optional<core::GlobalLockfileDocument>> claims_to_save(const core::LockfileDocument& lock,
                                                                        const core::GlobalLockfileDocument& loaded,
                                                                        const core::ClaimKeys* only = nullptr);
core::Result<void> save_claims(const std::optional<core::GlobalLockfileDocument>& claims);

// `reset --dry-run`: the managed records and the unmanaged installs the reset would remove; below an install,
// the paths its removal takes beyond the one its line names (`paths`, one list per install).
void print_reset_plan(const std::vector<core::LockfileRecord>& records, bool hard,
                      const std::vector<core::UnmanagedInstall>& installs,
                      const std::vector<std::vector<std::filesystem::path>>& paths);

}  // namespace jov::cli

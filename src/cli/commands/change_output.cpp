/*
 * Shared output and release steps for commands that change installed assets. Warnings go to
 * stderr, and their paths and names are escaped first. A lockfile record is released by
 * release_install unless claims_to_save's global claims show that another project still relies on
 * it: MCP records leave their configuration, and other records release their files. The check_
 * functions run the same decisions without changing anything. claims_to_save renders the refreshed
 * claims before returning them, so save_claims only writes a document that has already rendered.
 */
#include "cli/commands/change_output.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "cli/commands/take_back.hpp"
#include "cli/ui/paint.hpp"
#include "core/undo/keep.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/host/installer.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"

namespace jov::cli {

// Control characters in paths and names are escaped, so they cannot act on the terminal.
std::string shown_text(std::string_view text) { return core::escape_control_chars(text); }

void print_result_line(std::string_view line) {
  // The line is written with a single fwrite and then flushed, so it is not interleaved with
  // warnings.
  std::string out = fmt::format("{}\n", line);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void print_warning(std::string_view text) {
  // stdout is flushed first, so pending result lines appear before this warning when both streams
  // go to the same terminal.
  std::fflush(stdout);
  std::string out = fmt::format("{} {}\n", paint_yellow("!"), text);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

namespace {

// Every road names a kept file in the same warning line.
void print_kept_file(std::string_view warning) { print_warning(warning); }
// Runs during static initialisation, so the kept-file reporter is registered before any command
// runs.
[[maybe_unused]] const bool kKeptFilesReported = (core::set_kept_file_reporter(&print_kept_file), true);

}  // namespace

void warn_skipped_path(const std::filesystem::path& path, std::string_view reason) {
  print_warning(fmt::format("skipped {}: {}", shown_text(core::to_portable_path_string(path)), shown_text(reason)));
}

core::Result<void> uninstall_record(const core::LockfileRecord& record, const core::InstalledByJov& judge) {
  // Files move aside and are judged there before any goes; an MCP server's entry leaves its configuration file.
  if (record.kind != core::AssetKind::Mcp) return release_files(record, judge);
  // "." is the project directory that the MCP server is removed relative to.
  JOV_TRY(const core::Uninstalled done, core::uninstall_mcp_server(record, ".", judge));
  // A server that jov judges it did not install is left in place, with a warning.
  if (done.server_left)
    print_warning(fmt::format("left the {} MCP server '{}' in place: jov did not put it there",
                              core::fmt_scope(record.scope), shown_text(record.name)));
  return {};
}

core::Result<bool> keep_claimed_install(const core::LockfileRecord& record, const core::GlobalLockfileDocument& claims) {
  JOV_TRY(const std::optional<std::string> other, core::claimant_keeping_install(claims, record, "."));
  // No other claimant means the install may be released.
  if (!other) return false;
  print_warning(fmt::format("kept the global {} '{}': the project {} relies on it", core::fmt_asset_kind(record.kind),
                            shown_text(record.name), shown_text(*other)));
  return true;
}

core::LockfileRecord host_plugin_record(const std::string& name) {
  core::LockfileRecord record;
  record.kind = core::AssetKind::Plugin;
  record.name = name;
  // A global plug-in record built from a name alone; every other field keeps its default.
  record.scope = core::Scope::Global;
  return record;
}

core::Result<void> release_install(const core::LockfileRecord& record, const core::GlobalLockfileDocument& claims,
                                   const core::InstalledByJov& judge) {
  // A claimed install is kept and counts as success.
  JOV_TRY(const bool kept, keep_claimed_install(record, claims));
  if (kept) return {};
  return uninstall_record(record, judge);
}

core::Result<void> check_release(const core::LockfileRecord& record, const core::GlobalLockfileDocument& claims) {
  JOV_TRY(const std::optional<std::string> other, core::claimant_keeping_install(claims, record, "."));
  // A kept install needs no uninstall check.
  if (other) return {};
  return core::check_uninstall(record, ".");
}

core::Result<void> check_documents_render(const core::Manifest& manifest, const core::LockfileDocument& lock) {
  // Both documents must render before anything is saved, so a failure here stops the command with
  // nothing written.
  JOV_TRY_VOID(core::render_manifest(manifest));
  JOV_TRY_VOID(core::render_lockfile(lock));
  return {};
}

core::Result<std::optional<core::GlobalLockfileDocument>> claims_to_save(const core::LockfileDocument& lock,
                                                                        const core::GlobalLockfileDocument& loaded,
                                                                        const core::ClaimKeys* only) {
  JOV_TRY(core::GlobalLockfileDocument refreshed, core::refresh_global_claims(lock, loaded, ".", only));
  // Returns no document when refreshing does not change the claims, so save_claims writes nothing.
  if (!core::global_lockfile_differs(refreshed, loaded)) return std::optional<core::GlobalLockfileDocument>{};
  JOV_TRY_VOID(core::render_global_lockfile(refreshed));
  return std::optional<core::GlobalLockfileDocument>(std::move(refreshed));
}

core::Result<void> save_claims(const std::optional<core::GlobalLockfileDocument>& claims) {
  // No document means no change, so there is nothing to write.
  if (!claims) return {};
  return core::save_global_lockfile(*claims);
}

}  // namespace jov::cli

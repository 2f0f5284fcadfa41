/*
 * Checks each asset the manifest declares against its lock record and against what is on disk,
 * giving at most one finding per entry. compute_status loads the host's installed plug-ins and the
 * machine-wide claim issues once, then, kind by kind, finds each entry's record by name, kind and
 * scope. A missing record gives Unlocked and a record the entry no longer matches gives Stale.
 * Otherwise check_installed picks a check by the record's shape: the MCP binary, the
 * host-installed plug-in and its manifest hash, or the installed files. A clean entry gets a
 * GlobalState finding only when a claim issue names its asset.
 */
#include "core/resolve/status.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/host/plugin_discovery.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"
#include "core/resolve/installed_files.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "jov_core::status";

// True when any of the four plug-in fields is set. This tells a plug-in the host installs (no
// files, but metadata) from a plug-in record that merely lists no files.
bool carries_plugin_metadata(const LockfileRecord& r) {
  return r.plugin && (r.plugin->registry || r.plugin->version || r.plugin->source_url || r.plugin->json_hash);
}

// The finding of a file that is gone or that can't be reached without following a link.
std::string unreachable_file_detail(const ExpectedFileHash& f, const InstalledFileLook& look,
                                    const LockfileRecord& record) {
  // Falls back to the record's combined hash when the file has no hash of its own, so the finding
  // always shows an expected value.
  const std::string& expected = f.hash_text ? *f.hash_text : record.hash;
  if (look.state == InstalledFileLook::State::Refused)
    return fmt::format("file refused: {} (expected {})", look.reason, expected);
  return fmt::format("file missing: {} (expected {})", f.full_path.string(), expected);
}

// The recorded binary of an MCP server: opened without blocking, and read only when it is a regular file.
Result<std::optional<std::string>> check_binary(const LockfileRecord& record) {
  // bin_path is dereferenced unchecked: check_installed calls this only when the record has one.
  JOV_TRY(const RecordedBinary binary, look_at_recorded_binary(*record.bin_path));
  if (binary.look.state == InstalledFileLook::State::Missing)
    return std::optional<std::string>{fmt::format("binary not found: {}", record.bin_path->string())};
  if (binary.look.state == InstalledFileLook::State::Refused)
    return std::optional<std::string>{fmt::format("binary refused: {}", binary.look.reason)};
  // Checked only after Missing and Refused, so a digest is compared only for a file that was
  // actually read.
  if (binary.digest != record.hash)
    return std::optional<std::string>{
        fmt::format("binary hash mismatch: expected {}, got {}", record.hash, binary.digest)};
  return std::optional<std::string>{};
}

Result<std::optional<std::string>> check_delegated_plugin(const LockfileRecord& record,
                                                          const std::vector<InstalledPlugin>& installed) {
  // Looked up by the record's name alone. Scope plays no part, since such a record counts as
  // global.
  const InstalledPlugin* found = find_installed_plugin(installed, record.name);
  if (!found)
    return std::optional<std::string>{
        fmt::format("delegated plugin missing: {} is not installed in Vestrel", record.name)};
  // With no recorded manifest hash, being installed is enough.
  if (!record.plugin->json_hash) return std::optional<std::string>{};
  JOV_TRY(PluginManifestFile manifest, open_plugin_manifest(*found));
  if (manifest.file.state == AnchoredRead::State::Missing)
    return std::optional<std::string>{
        fmt::format("plugin manifest missing: expected {} for {}", *record.plugin->json_hash, record.name)};
  // A FIFO or a device where the manifest should be is a finding, never read.
  if (manifest.file.state == AnchoredRead::State::Refused)
    return std::optional<std::string>{fmt::format("plugin manifest refused: {}", manifest.file.reason)};
  // The opened manifest is moved into the hash call, which reads it through the handle already
  // opened.
  JOV_TRY(const std::string hash, plugin_manifest_file_hash(std::move(manifest)));
  if (hash != *record.plugin->json_hash)
    return std::optional<std::string>{
        fmt::format("plugin manifest hash mismatch: expected {}, got {}", *record.plugin->json_hash, hash)};
  return std::optional<std::string>{};
}

Result<std::optional<std::string>> check_files(const LockfileRecord& record, const fs::path& root) {
  // A record with no files has nothing on disk to compare and is clean here.
  if (record.files.empty()) return std::optional<std::string>{};
  JOV_TRY(InstalledFilesCheck check, check_installed_files(record, root));
  // Precedence: an unreachable file, then the first differing file, then the combined hash. Only
  // one detail is ever reported.
  if (check.unreachable)
    return std::optional<std::string>{unreachable_file_detail(
        expected_file_row(record, check.unreachable->first, check.install_dir), check.unreachable->second, record)};
  if (!check.differing.empty()) {
    const auto& [i, digest] = check.differing.front();
    const ExpectedFileHash f = expected_file_row(record, i, check.install_dir);
    return std::optional<std::string>{
        fmt::format("file hash mismatch: {} expected {}, got {}", f.full_path.string(), *f.hash_text, digest)};
  }
  // The combined hash is compared only when the check produced one.
  if (check.combined && *check.combined != record.hash)
    return std::optional<std::string>{fmt::format("hash mismatch: expected {}, got {}", record.hash, *check.combined)};
  return std::optional<std::string>{};
}

// What is installed for the record, by its kind: the drift detail, or nothing when it matches.
Result<std::optional<std::string>> check_installed(const LockfileRecord& record,
                                                   const std::vector<InstalledPlugin>& installed,
                                                   const fs::path& root) {
  // An MCP record without a binary path falls through to the file check.
  if (record.kind == AssetKind::Mcp && record.bin_path) return check_binary(record);
  if (record.kind == AssetKind::Plugin && record.files.empty() && carries_plugin_metadata(record))
    return check_delegated_plugin(record, installed);
  return check_files(record, root);
}

}  // namespace

Result<std::vector<StatusIssue>> compute_status(const Manifest& manifest, const LockfileDocument& lock,
                                                const GlobalLockfileDocument& claims, const fs::path& project_root) {
  // Both are gathered once, before the loop. A failure in either aborts the whole status instead
  // of becoming a finding.
  JOV_TRY(std::vector<InstalledPlugin> installed, load_installed_plugins());
  JOV_TRY(std::vector<ClaimIssue> claim_issues, check_global_claims(lock, claims, project_root));
  const std::vector<const LockfileRecord*> records = lockfile_records(lock);

  std::vector<StatusIssue> issues;
  for (AssetKind kind : kAllKinds) {
    for (const auto& [name, declared] : collect_entries_of_kind(manifest, kind)) {
      ManifestEntry entry = declared;
      // A plug-in without a local path is installed through the host for the user: its record is global
      // whatever scope the entry declares.
      if (kind == AssetKind::Plugin && !entry.path) entry.scope = Scope::Global;

      auto it = std::find_if(records.begin(), records.end(), [&](const LockfileRecord* r) {
        return r->name == name && r->kind == kind && r->scope == entry.scope;
      });
      if (it == records.end()) {
        issues.emplace_back(status_issue::Unlocked{name});
        continue;
      }
      const LockfileRecord& record = **it;

      // Stale wins over drift: the installed files of a record the manifest no longer matches are
      // not examined.
      if (!entry_still_locked_by(entry, record)) {
        // An entry with no rev, such as a changed local source, shows "(source change)" as the
        // wanted side.
        issues.emplace_back(status_issue::Stale{name, record.rev, entry.rev.value_or("(source change)")});
        continue;
      }

      // An error here ends the whole computation rather than becoming a Drift finding.
      JOV_TRY(std::optional<std::string> drift, check_installed(record, installed, project_root));
      if (drift) {
        issues.emplace_back(status_issue::Drift{name, std::move(*drift)});
        continue;
      }

      JOV_LOG_DEBUG(kTarget, "asset '{}' ({}) is clean", name, fmt_asset_kind(kind));
      // Claim issues are matched by name and kind only, and only the first match is reported.
      auto claim = std::find_if(claim_issues.begin(), claim_issues.end(), [&](const ClaimIssue& issue) {
        const LockfileRecord& r = claim_issue_record(issue);
        return r.name == name && r.kind == kind;
      });
      if (claim != claim_issues.end()) issues.emplace_back(status_issue::GlobalState{name, claim_issue_text(*claim)});
    }
  }
  return issues;
}

}  // namespace jov::core

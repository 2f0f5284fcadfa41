/*
 * Checks each lock record against the disk: an MCP binary by its digest, other records file by
 * file plus a combined hash. It then turns each global-claim issue into a finding. Every mismatch,
 * absence or refused read becomes a DoctorFinding of name, location, expected and actual value;
 * only read errors are returned as failures.
 */
#include "core/resolve/doctor.hpp"

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/base/overload.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "core/resolve/installed_files.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "jov_core::doctor";
constexpr const char* kClaimsLocation = "~/.vestrel/jov.lock";
constexpr const char* kClaimedHere = "claimed by current repository";

// A file that is gone, or that can only be reached through a symbolic link (it is not read then).
DoctorFinding unreachable(const LockfileRecord& record, const ExpectedFileHash& f, const InstalledFileLook& look) {
  const bool refused = look.state == InstalledFileLook::State::Refused;
  // The expected value is the file's own hash when its row has one, otherwise the record's overall
  // hash.
  return DoctorFinding{record.name, f.full_path.string(), f.hash_text ? *f.hash_text : record.hash,
                       refused ? fmt::format("<refused: {}>", look.reason) : std::string(kMissingValue)};
}

// The recorded binary of an MCP server: opened without blocking, and read only when it is a regular file.
Result<void> check_binary(const LockfileRecord& record, std::vector<DoctorFinding>& out) {
  // Called only when bin_path is set; a digest equal to the recorded hash adds no finding.
  const std::string location = record.bin_path->string();
  JOV_TRY(const RecordedBinary binary, look_at_recorded_binary(*record.bin_path));
  if (binary.look.state == InstalledFileLook::State::Missing) {
    JOV_LOG_WARN(kTarget, "binary not found: {}", location);
    out.push_back({record.name, location, record.hash, kMissingValue});
    return {};
  }
  if (binary.look.state == InstalledFileLook::State::Refused) {
    out.push_back({record.name, location, record.hash, fmt::format("<refused: {}>", binary.look.reason)});
    return {};
  }
  if (binary.digest != record.hash) out.push_back({record.name, location, record.hash, binary.digest});
  return {};
}

Result<void> check_files(const LockfileRecord& record, const fs::path& root, std::vector<DoctorFinding>& out) {
  JOV_TRY(InstalledFilesCheck check, check_installed_files(record, root));
  // One unreachable file ends this record's check with a single finding, so its differing files
  // and combined hash are not reported.
  if (check.unreachable) {
    out.push_back(unreachable(record, expected_file_row(record, check.unreachable->first, check.install_dir),
                              check.unreachable->second));
    return {};
  }
  for (const auto& [i, digest] : check.differing) {
    const ExpectedFileHash f = expected_file_row(record, i, check.install_dir);
    out.push_back({record.name, f.full_path.string(), *f.hash_text, digest});
  }
  // The combined hash is compared only when the check produced one, and it is reported against the
  // install directory.
  if (check.combined && *check.combined != record.hash)
    out.push_back({record.name, check.install_dir.string(), record.hash, *check.combined});
  return {};
}

DoctorFinding claim_finding(const ClaimIssue& issue) {
  return std::visit(
      Overload{
          [](const claim_issue::MissingClaim& i) {
            return DoctorFinding{i.record.name, kClaimsLocation, kClaimedHere, kMissingValue};
          },
          [](const claim_issue::ClaimedByOther& i) {
            return DoctorFinding{i.record.name, kClaimsLocation, kClaimedHere, i.claimed_by};
          },
          [](const claim_issue::RecordedDifferently& i) {
            // Both sides show rev and hash, and the found side also names claimed_by.
            return DoctorFinding{i.record.name, kClaimsLocation, fmt::format("rev {} / {}", i.record.rev, i.record.hash),
                                 fmt::format("rev {} / {} ({})", i.rev, i.hash, i.claimed_by)};
          },
      },
      issue);
}

}  // namespace

Result<std::vector<DoctorFinding>> run_doctor_checks(const LockfileDocument& lock, const GlobalLockfileDocument& claims,
                                                     const fs::path& project_root, bool fail_fast) {
  std::vector<DoctorFinding> findings;
  for (const LockfileRecord* record : lockfile_records(lock)) {
    // The count taken before this record lets fail_fast tell whether this record itself added
    // findings.
    const size_t before = findings.size();
    // An MCP record with a binary path is checked through the binary alone, even if it also lists
    // files.
    if (record->kind == AssetKind::Mcp && record->bin_path) {
      JOV_TRY_VOID(check_binary(*record, findings));
    } else if (record->files.empty()) {
      // A record without files gives no finding and no error, only a debug log.
      JOV_LOG_DEBUG(kTarget, "no files to verify for asset '{}'", record->name);
    } else {
      JOV_TRY_VOID(check_files(*record, project_root, findings));
    }
    if (fail_fast && findings.size() > before) return findings;
  }
  // The claims are reached only when the record loop ran to its end without a fail_fast return.
  JOV_TRY(std::vector<ClaimIssue> issues, check_global_claims(lock, claims, project_root));
  for (const ClaimIssue& issue : issues) {
    findings.push_back(claim_finding(issue));
    if (fail_fast) break;
  }
  return findings;
}

}  // namespace jov::core

// The machine-wide claims file ~/.vestrel/jov.lock: which project owns each globally installed asset.
// Loading and saving, the project identity, the claim checks and the refresh after a project's lock changed.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/project/lock_forms.hpp"
#include "core/base/model.hpp"

namespace jov::core {

// `jov.lock` inside the host's configuration directory.
Result<std::filesystem::path> global_lockfile_path();

// A missing file gives the empty document (version 1, generated now, no claims). A file that exists but cannot
// be read as UTF-8 text is Io; text that is not a claims file is Parse naming the path, with the reader's frame.
Result<GlobalLockfileDocument> load_global_lockfile();
Result<GlobalLockfileDocument> load_global_lockfile_at(const std::filesystem::path& path);

// Writes the document in its fixed layout through the atomic write (to the claims file, or to a given path).
Result<void> save_global_lockfile(const GlobalLockfileDocument& doc);
Result<void> save_global_lockfile_at(const std::filesystem::path& path, const GlobalLockfileDocument& doc);
// The text that save_global_lockfile writes.
Result<std::string> render_global_lockfile(const GlobalLockfileDocument& doc);

// The stored document of an in-memory claims document, and back.
StoredClaimsDocument write_global_lockfile_document(const GlobalLockfileDocument& doc);
GlobalLockfileDocument read_global_lockfile_document(StoredClaimsDocument stored);

// The project's identity: its root made canonical, as portable path text. Io when the root cannot be resolved.
Result<std::string> project_claim_id(const std::filesystem::path& root);

// The first claim on the same asset (name and kind) as the record, in list order.
const GlobalClaimRecord* find_claim(const GlobalLockfileDocument& claims, const LockfileRecord& record);
// The claimant of another project (not `claim_id`) that claims the asset of the record's name and kind.
std::optional<std::string> other_project_claimant(const GlobalLockfileDocument& claims, const LockfileRecord& record,
                                                  std::string_view claim_id);
// The project that relies on a global install this project is about to take away: another project's claim on
// the record's asset. None for a local record. Io when the project root cannot be made canonical.
Result<std::optional<std::string>> claimant_keeping_install(const GlobalLockfileDocument& claims,
                                                            const LockfileRecord& record,
                                                            const std::filesystem::path& root);
// True when the claim's record and the record agree on name, kind, scope, rev and hash.
bool claim_matches_record(const GlobalClaimRecord& claim, const LockfileRecord& record);

namespace claim_issue {
struct MissingClaim { LockfileRecord record; };
struct ClaimedByOther { LockfileRecord record; std::string claimed_by; };
struct RecordedDifferently { LockfileRecord record; std::string claimed_by; std::string rev; std::string hash; };
}  // namespace claim_issue
using ClaimIssue = std::variant<claim_issue::MissingClaim, claim_issue::ClaimedByOther,
                                claim_issue::RecordedDifferently>;
// The record an issue is about, and the text the status check shows for it.
const LockfileRecord& claim_issue_record(const ClaimIssue& issue);
std::string claim_issue_text(const ClaimIssue& issue);

// One issue at most per global record of the lock, in lock order.
Result<std::vector<ClaimIssue>> check_global_claims(const LockfileDocument& lock, const GlobalLockfileDocument& claims,
                                                    const std::filesystem::path& root);
// The claims after this project's refresh: other projects' claims kept unless this project now holds the asset
// globally, one claim per global record of the lock, sorted by kind text, name and claimant. The generated time
// stays when the list is unchanged.
// With `only`, just the claims of those assets change: a command that acts on one asset neither takes over nor
// drops the claims of the others.
using ClaimKeys = std::set<std::pair<AssetKind, std::string>>;
Result<GlobalLockfileDocument> refresh_global_claims(const LockfileDocument& lock,
                                                     const GlobalLockfileDocument& claims,
                                                     const std::filesystem::path& root,
                                                     const ClaimKeys* only = nullptr);

// Same length, and position by position equal claimants (as paths) and equal records (every field).
bool claim_lists_equal(const std::vector<GlobalClaimRecord>& a, const std::vector<GlobalClaimRecord>& b);
inline bool claim_records_eq(const std::vector<GlobalClaimRecord>& a, const std::vector<GlobalClaimRecord>& b) {
  return claim_lists_equal(a, b);
}
// True when the version, the generated time or the claim list differ.
bool global_lockfile_differs(const GlobalLockfileDocument& refreshed, const GlobalLockfileDocument& loaded);

}  // namespace jov::core

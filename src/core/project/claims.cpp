/*
 * Reads and writes the machine-wide claims file, which records which project claims each globally
 * scoped asset. A document moves between the stored form that the parser and serializer use and
 * the in-memory form that the checks use, through write_global_lockfile_document and
 * read_global_lockfile_document. A project is named by its canonical root, so the checks and the
 * refresh compare claimants as paths. check_global_claims reports how the claims disagree with a
 * project's lock. refresh_global_claims builds the claim list that the project should leave
 * behind, and claim_lists_equal decides whether anything changed.
 */
#include "core/project/claims.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/project/lockfile.hpp"
#include "core/base/paths.hpp"
#include "core/base/project_paths.hpp"
#include "core/base/overload.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

// Two records name the same asset when their name and kind match, whatever their scope, revision
// or hash; every lookup by asset goes through this.
bool same_asset(const LockfileRecord& a, const LockfileRecord& b) { return a.name == b.name && a.kind == b.kind; }

}  // namespace

Result<fs::path> global_lockfile_path() {
  JOV_TRY(fs::path dir, host_config_dir());
  return dir / "jov.lock";
}

// Each record is written with its kind stored beside it, because read_global_lockfile_document
// needs that kind to read the record back. Claim order is kept.
StoredClaimsDocument write_global_lockfile_document(const GlobalLockfileDocument& doc) {
  StoredClaimsDocument out;
  out.version = doc.version;
  out.generated = doc.generated;
  out.claims.reserve(doc.claims.size());
  for (const auto& c : doc.claims)
    out.claims.push_back(StoredClaimRecord{c.claimed_by, c.record.kind, write_lockfile_record(c.record)});
  return out;
}

GlobalLockfileDocument read_global_lockfile_document(StoredClaimsDocument stored) {
  GlobalLockfileDocument doc;
  doc.version = stored.version;
  std::vector<const StoredLockRecord*> all;
  for (const auto& c : stored.claims) all.push_back(&c.record);
  // The generated time is worked out from the stored time and all stored records, so the pointers
  // in `all` must be used here, before the loop below moves each record out.
  doc.generated = stored_generated_time(stored.generated, all);
  doc.claims.reserve(stored.claims.size());
  for (auto& c : stored.claims)
    doc.claims.push_back(GlobalClaimRecord{std::move(c.claimed_by), read_lockfile_record(std::move(c.record), c.kind)});
  return doc;
}

// A missing file gives the default document. After parsing, each claim's record is passed to
// check_record_file_paths with the claims file's path, and the first failure fails the whole load.
Result<GlobalLockfileDocument> load_global_lockfile_at(const fs::path& path) {
  JOV_TRY(std::optional<std::string> text, read_document_text(path));
  if (!text) return global_lockfile_document_default();
  auto stored = parse_global_lockfile_document(*text);
  if (!stored) return fail(stored.error().to_parse_error(path.string()));
  GlobalLockfileDocument doc = read_global_lockfile_document(std::move(*stored));
  for (const auto& claim : doc.claims) JOV_TRY_VOID(check_record_file_paths(claim.record, path));
  return doc;
}

Result<GlobalLockfileDocument> load_global_lockfile() {
  JOV_TRY(fs::path path, global_lockfile_path());
  return load_global_lockfile_at(path);
}

Result<std::string> render_global_lockfile(const GlobalLockfileDocument& doc) {
  JOV_TRY(std::string text, serialize_global_lockfile_document(write_global_lockfile_document(doc)));
  // The claims file's path is resolved only when the text is over kMaxDocumentBytes, so that
  // check_document_size can name it; an unresolvable path then fails the render.
  if (text.size() > kMaxDocumentBytes) {
    JOV_TRY(fs::path path, global_lockfile_path());
    JOV_TRY_VOID(check_document_size(text, path));
  }
  return text;
}

Result<void> save_global_lockfile_at(const fs::path& path, const GlobalLockfileDocument& doc) {
  JOV_TRY(std::string text, render_global_lockfile(doc));
  return write_file_atomic(path, text);
}

Result<void> save_global_lockfile(const GlobalLockfileDocument& doc) {
  JOV_TRY(fs::path path, global_lockfile_path());
  return save_global_lockfile_at(path, doc);
}

// fs::canonical resolves symlinks and `..`, so two routes to the same root give one id; a root
// that does not exist fails with Io.
Result<std::string> project_claim_id(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return fail(io_error(fmt::format("failed to resolve project root {}: {}", root.string(), ec.message())));
  return to_portable_path_string(canonical);
}

const GlobalClaimRecord* find_claim(const GlobalLockfileDocument& claims, const LockfileRecord& record) {
  for (const auto& c : claims.claims)
    if (same_asset(c.record, record)) return &c;
  return nullptr;
}

// The first claim in list order on the same asset whose claimant is not `claim_id` (compared with
// paths_equal, not byte equality).
std::optional<std::string> other_project_claimant(const GlobalLockfileDocument& claims, const LockfileRecord& record,
                                                  std::string_view claim_id) {
  for (const GlobalClaimRecord& claim : claims.claims)
    if (same_asset(claim.record, record) && !paths_equal(std::string_view(claim.claimed_by), claim_id))
      return claim.claimed_by;
  return std::nullopt;
}

Result<std::optional<std::string>> claimant_keeping_install(const GlobalLockfileDocument& claims,
                                                            const LockfileRecord& record, const fs::path& root) {
  // A local record returns before the root is resolved, so it can never fail with Io.
  if (record.scope != Scope::Global) return std::optional<std::string>{};
  JOV_TRY(const std::string me, project_claim_id(root));
  return other_project_claimant(claims, record, me);
}

// Stricter than same_asset: a claim on the same asset at another revision or hash does not match.
bool claim_matches_record(const GlobalClaimRecord& claim, const LockfileRecord& record) {
  const LockfileRecord& r = claim.record;
  return r.name == record.name && r.kind == record.kind && r.scope == record.scope && r.rev == record.rev &&
         r.hash == record.hash;
}

const LockfileRecord& claim_issue_record(const ClaimIssue& issue) {
  return std::visit([](const auto& i) -> const LockfileRecord& { return i.record; }, issue);
}

std::string claim_issue_text(const ClaimIssue& issue) {
  return std::visit(
      Overload{
          [](const claim_issue::MissingClaim&) {
            return std::string("missing machine-local claim in ~/.vestrel/jov.lock");
          },
          [](const claim_issue::ClaimedByOther& i) {
            return fmt::format("machine-local claim currently belongs to {}", i.claimed_by);
          },
          [](const claim_issue::RecordedDifferently& i) {
            return fmt::format("machine-local claim from {} records revision {} with hash {}", i.claimed_by, i.rev,
                               i.hash);
          },
      },
      issue);
}

// The checks run in a fixed order, so each record gives at most one issue. Example: another
// project's claim at a different revision gives RecordedDifferently, not ClaimedByOther.
Result<std::vector<ClaimIssue>> check_global_claims(const LockfileDocument& lock, const GlobalLockfileDocument& claims,
                                                    const fs::path& root) {
  JOV_TRY(std::string me, project_claim_id(root));
  std::vector<ClaimIssue> issues;
  for (const LockfileRecord* r : lockfile_records(lock)) {
    if (r->scope != Scope::Global) continue;
    const GlobalClaimRecord* claim = find_claim(claims, *r);
    if (!claim) {
      issues.emplace_back(claim_issue::MissingClaim{*r});
    } else if (!claim_matches_record(*claim, *r)) {
      issues.emplace_back(
          claim_issue::RecordedDifferently{*r, claim->claimed_by, claim->record.rev, claim->record.hash});
    } else if (!paths_equal(std::string_view(claim->claimed_by), me)) {
      issues.emplace_back(claim_issue::ClaimedByOther{*r, claim->claimed_by});
    }
  }
  return issues;
}

// With `only` null, every asset counts as touched. Example: claims [A by p2, B by me, D by me],
// and the lock holds B globally while D is gone. A is kept, B is dropped and then added again, and
// D is dropped, giving [A p2, B me].
Result<GlobalLockfileDocument> refresh_global_claims(const LockfileDocument& lock,
                                                     const GlobalLockfileDocument& claims, const fs::path& root,
                                                     const ClaimKeys* only) {
  JOV_TRY(std::string me, project_claim_id(root));
  auto touched = [&](AssetKind kind, const std::string& name) {
    return only == nullptr || only->contains({kind, name});
  };
  std::vector<const LockfileRecord*> held;
  for (const LockfileRecord* r : lockfile_records(lock))
    if (r->scope == Scope::Global && touched(r->kind, r->name)) held.push_back(r);
  ClaimKeys keys;
  for (const auto* r : held) keys.emplace(r->kind, r->name);

  std::vector<GlobalClaimRecord> list;
  for (const auto& c : claims.claims) {
    if (touched(c.record.kind, c.record.name)) {
      // This project's own touched claims are always dropped, including those on assets it no
      // longer holds globally; the ones it still holds are added again below from the lock.
      if (paths_equal(std::string_view(c.claimed_by), me)) continue;
      // Another project's claim on an asset this project now holds globally is dropped, since this
      // project takes the asset over.
      if (keys.contains({c.record.kind, c.record.name})) continue;
    }
    list.push_back(c);
  }
  for (const auto* r : held) list.push_back(GlobalClaimRecord{me, *r});
  // stable_sort keeps claims whose kind text, name and claimant are all equal in their input
  // order.
  std::stable_sort(list.begin(), list.end(), [](const GlobalClaimRecord& a, const GlobalClaimRecord& b) {
    std::string_view ka = fmt_asset_kind(a.record.kind), kb = fmt_asset_kind(b.record.kind);
    if (ka != kb) return ka < kb;
    if (a.record.name != b.record.name) return a.record.name < b.record.name;
    return a.claimed_by < b.claimed_by;
  });

  GlobalLockfileDocument out;
  out.version = claims.version;
  // The comparison is made after sorting, so an unsorted input list counts as changed and gets a
  // new time, even when it holds the same claims.
  out.generated = claim_lists_equal(list, claims.claims) ? claims.generated : utc_now();
  out.claims = std::move(list);
  return out;
}

// The comparison is by position, so the same claims in another order are not equal.
bool claim_lists_equal(const std::vector<GlobalClaimRecord>& a, const std::vector<GlobalClaimRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!paths_equal(std::string_view(a[i].claimed_by), b[i].claimed_by) || !lock_records_equal(a[i].record, b[i].record))
      return false;
  return true;
}

bool global_lockfile_differs(const GlobalLockfileDocument& refreshed, const GlobalLockfileDocument& loaded) {
  return refreshed.version != loaded.version || refreshed.generated != loaded.generated ||
         !claim_lists_equal(refreshed.claims, loaded.claims);
}

}  // namespace jov::core

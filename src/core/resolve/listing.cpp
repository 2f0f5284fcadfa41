/*
 * Gathers what list, tree and show display from the project's lock records and the machine-wide
 * claims, then filters, de-duplicates, sorts and places those assets. collect_filtered takes the
 * lock records first and remembers each listing_key. It then admits only claims whose key is new.
 * collect_show_assets instead compares fields with same_listing, using the recorded scope. Each
 * sort builds on compare_text and compare_claimed_by, and sub-asset paths are ordered by
 * compare_paths_by_components.
 */
#include "core/resolve/listing.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/paths.hpp"
#include "core/host/installer.hpp"
#include "core/host/mcp_config.hpp"
#include "core/host/plugin_discovery.hpp"

namespace jov::core {

namespace fs = std::filesystem;

bool is_delegated_plugin(const LockfileRecord& record) {
  return record.kind == AssetKind::Plugin && !record.entry.path;
}

Scope effective_scope(const LockfileRecord& record) {
  // Because a delegated plug-in always keys and filters as Global, a local lock record and a
  // global claim of that plug-in produce the same listing key.
  return is_delegated_plugin(record) ? Scope::Global : record.scope;
}

std::string listing_key(const LockfileRecord& record) {
  std::string groups;
  // Groups join in their recorded order, so ["a","b"] gives "a,b" while ["b","a"] gives a
  // different key.
  for (size_t i = 0; i < record.entry.groups.size(); ++i) {
    if (i) groups += ',';
    groups += record.entry.groups[i];
  }
  return fmt::format("{}|{}|{}|{}|{}|{}", fmt_asset_kind(record.kind), record.name,
                     fmt_scope(effective_scope(record)), groups, record.rev, record.hash);
}

namespace {

bool passes(const LockfileRecord& record, const std::array<bool, 7>& kinds, std::optional<Scope> scope) {
  // True when no flag is set; the kind check is then skipped and every kind passes.
  const bool any_kind = std::none_of(kinds.begin(), kinds.end(), [](bool b) { return b; });
  // The flags are indexed by the enum's integer value.
  if (!any_kind && !kinds[static_cast<size_t>(record.kind)]) return false;
  // With no scope filter everything passes; otherwise the effective scope must match.
  return !scope || effective_scope(record) == *scope;
}

std::vector<ListedAsset> collect_filtered(const LockfileDocument& lock, const GlobalLockfileDocument& claims,
                                          const std::array<bool, 7>& kinds, std::optional<Scope> scope) {
  std::unordered_set<std::string> seen;
  std::vector<ListedAsset> out;
  for (const LockfileRecord* record : lockfile_records(lock)) {
    if (!passes(*record, kinds, scope)) continue;
    // Lock records are never de-duplicated against each other; their keys only screen out claims
    // below.
    seen.insert(listing_key(*record));
    out.push_back(ListedAsset{*record, std::nullopt});
  }
  for (const GlobalClaimRecord& claim : claims.claims) {
    if (!passes(claim.record, kinds, scope)) continue;
    // A claim is dropped when insert reports that its key already exists. This catches repeats of
    // a lock record and repeats of an earlier claim.
    if (!seen.insert(listing_key(claim.record)).second) continue;
    out.push_back(ListedAsset{claim.record, to_portable_path_string(claim.claimed_by)});
  }
  return out;
}

bool same_listing(const LockfileRecord& a, const LockfileRecord& b) {
  // The name is not compared, since the caller already matched it. The recorded scope is used, not
  // the effective one.
  return a.kind == b.kind && a.scope == b.scope && a.entry.groups == b.entry.groups && a.rev == b.rev &&
         a.hash == b.hash;
}

// Absent first, then bytes.
int compare_claimed_by(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Absent sorts first. If a is absent and b is present, 0 - 1 gives -1; two absent values give 0.
  if (!a || !b) return static_cast<int>(a.has_value()) - static_cast<int>(b.has_value());
  return a->compare(*b) < 0 ? -1 : (*a == *b ? 0 : 1);
}

int compare_text(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The components of a path text for ordering; a leading "/" gives the root piece "".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  // The root piece is pushed before the loop. For example, "/a//./b" yields ["", "a", "b"].
  if (path.starts_with('/')) out.emplace_back();
  size_t i = 0;
  // The <= bound lets the piece after the last slash be read. A trailing slash only adds an empty
  // piece, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    // Empty pieces are dropped. "." is kept only as the very first piece of a relative path, so
    // "./x" yields [".", "x"] and "a/./x" yields ["a", "x"].
    if (!piece.empty() && !(piece == "." && !(out.empty() && i == 0))) out.push_back(piece);
    i = j + 1;
  }
  return out;
}

// Root < "." < ".." < names; names as bytes.
int piece_rank(std::string_view piece, bool root) {
  if (root) return 0;
  if (piece == ".") return 1;
  if (piece == "..") return 2;
  return 3;
}

}  // namespace

int compare_paths_by_components(std::string_view a, std::string_view b) {
  const auto ca = components(a);
  const auto cb = components(b);
  const bool a_root = a.starts_with('/');
  const bool b_root = b.starts_with('/');
  for (size_t i = 0; i < ca.size() && i < cb.size(); ++i) {
    // The root rank applies only to index 0 of a path that starts with "/".
    const int ra = piece_rank(ca[i], i == 0 && a_root);
    const int rb = piece_rank(cb[i], i == 0 && b_root);
    if (ra != rb) return ra < rb ? -1 : 1;
    // Pieces of equal rank below 3 are the same text, so only names need a byte comparison.
    if (ra == 3) {
      if (int c = compare_text(ca[i], cb[i]); c != 0) return c;
    }
  }
  if (ca.size() == cb.size()) return 0;
  // When all shared pieces tie, the shorter path sorts first: "a" comes before "a/b".
  return ca.size() < cb.size() ? -1 : 1;
}

std::vector<ListedAsset> collect_listed_assets(const LockfileDocument& lock, const GlobalLockfileDocument& claims,
                                               const std::array<bool, 7>& kinds, std::optional<Scope> scope) {
  return collect_filtered(lock, claims, kinds, scope);
}

std::vector<ListedAsset> collect_tree_assets(const LockfileDocument& lock, const GlobalLockfileDocument& claims) {
  // An all-false kinds array lets every kind through.
  return collect_filtered(lock, claims, {}, std::nullopt);
}

std::vector<ListedAsset> collect_named_records(const LockfileDocument& lock, std::string_view name) {
  std::vector<ListedAsset> out;
  for (const LockfileRecord* record : lockfile_records(lock))
    if (record->name == name) out.push_back(ListedAsset{*record, std::nullopt});
  return out;
}

std::vector<ListedAsset> collect_show_assets(const LockfileDocument& lock, const GlobalLockfileDocument& claims,
                                             std::string_view name) {
  std::vector<ListedAsset> out = collect_named_records(lock, name);
  for (const GlobalClaimRecord& claim : claims.claims) {
    if (claim.record.name != name) continue;
    // The scan also covers claims admitted earlier, so a repeated claim is added once.
    const bool repeated = std::any_of(out.begin(), out.end(), [&](const ListedAsset& a) {
      return same_listing(a.record, claim.record);
    });
    if (!repeated) out.push_back(ListedAsset{claim.record, to_portable_path_string(claim.claimed_by)});
  }
  return out;
}

std::vector<const ListedAsset*> collect_records_of_kind(const std::vector<ListedAsset>& assets, AssetKind kind) {
  std::vector<const ListedAsset*> out;
  for (const ListedAsset& a : assets)
    if (a.record.kind == kind) out.push_back(&a);
  return out;
}

Result<std::string> install_target_text(const LockfileRecord& record) {
  // Relative paths are resolved against the process's current directory.
  const fs::path root(".");
  if (record.kind == AssetKind::Mcp) {
    JOV_TRY(fs::path file, mcp_config_path(record.scope, root));
    return to_portable_path_string(file);
  }
  // A plug-in with no recorded files is located by its name and optional registry instead of a
  // target directory.
  if (record.kind == AssetKind::Plugin && record.files.empty()) {
    const std::optional<std::string> registry = record.plugin ? record.plugin->registry : std::nullopt;
    JOV_TRY(std::optional<fs::path> dir, locate_plugin_dir(record.name, registry));
    if (dir) return to_portable_path_string(*dir);
    // A name that can't be a directory name has no plug-in directory: show where plug-ins live.
    JOV_TRY(fs::path plugins, host_plugins_dir());
    return to_portable_path_string(plugins);
  }
  JOV_TRY(fs::path dir, asset_target_dir(record.kind, record.scope, root));
  // A record with no files shows its install directory.
  if (record.files.empty()) return to_portable_path_string(dir);
  std::string out;
  for (size_t i = 0; i < record.files.size(); ++i) {
    if (i) out += ", ";
    const fs::path& file = record.files[i].path;
    // Absolute paths are shown as they are; relative ones go under dir. For example, files "a.md"
    // and "sub/b.md" under D give "D/a.md, D/sub/b.md".
    out += to_portable_path_string(file.is_absolute() ? file : dir / file);
  }
  return out;
}

void sort_listed_by_kind_scope(std::vector<ListedAsset>& assets) {
  std::stable_sort(assets.begin(), assets.end(), [](const ListedAsset& a, const ListedAsset& b) {
    // Kinds are ordered by enum position here, but sort_listed_for_show orders them by kind text.
    if (a.record.kind != b.record.kind) return a.record.kind < b.record.kind;
    if (int c = compare_text(a.record.name, b.record.name); c != 0) return c < 0;
    if (int c = compare_text(fmt_scope(effective_scope(a.record)), fmt_scope(effective_scope(b.record))); c != 0)
      return c < 0;
    // Ties that survive every key keep their collection order because the sort is stable.
    return compare_claimed_by(a.claimed_by, b.claimed_by) < 0;
  });
}

void sort_listed_for_show(std::vector<ListedAsset>& assets) {
  std::stable_sort(assets.begin(), assets.end(), [](const ListedAsset& a, const ListedAsset& b) {
    if (int c = compare_text(fmt_asset_kind(a.record.kind), fmt_asset_kind(b.record.kind)); c != 0) return c < 0;
    // The recorded scope is used here, not the effective one.
    if (int c = compare_text(fmt_scope(a.record.scope), fmt_scope(b.record.scope)); c != 0) return c < 0;
    return compare_claimed_by(a.claimed_by, b.claimed_by) < 0;
  });
}

void sort_refs_by_name(std::vector<const ListedAsset*>& assets) {
  std::stable_sort(assets.begin(), assets.end(), [](const ListedAsset* a, const ListedAsset* b) {
    // Assets with equal names keep their list order.
    return compare_text(a->record.name, b->record.name) < 0;
  });
}

std::vector<const SubAsset*> sorted_sub_asset_refs(const std::vector<SubAsset>& subs) {
  std::vector<const SubAsset*> out;
  out.reserve(subs.size());
  // The returned pointers point into subs, so subs must outlive them and must not be resized.
  for (const SubAsset& s : subs) out.push_back(&s);
  std::stable_sort(out.begin(), out.end(), [](const SubAsset* a, const SubAsset* b) {
    if (int c = compare_text(fmt_asset_kind(a->kind), fmt_asset_kind(b->kind)); c != 0) return c < 0;
    if (int c = compare_text(a->name, b->name); c != 0) return c < 0;
    // native() is compared, and on POSIX that is the path text with "/" separators.
    return compare_paths_by_components(a->path.native(), b->path.native()) < 0;
  });
  return out;
}

}  // namespace jov::core

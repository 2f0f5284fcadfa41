// One picture of a project for `jov overview`: counts by kind, scope and group, status counters, the locked
// assets and their sub-assets, what lies in the install locations without a record, and optionally what the
// host's global places hold beyond the project.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/host/external_state.hpp"
#include "core/host/unmanaged_scan.hpp"
#include "core/resolve/status.hpp"

namespace jov::core {

struct Manifest;

struct StatusCounts {
  uint64_t clean = 0;
  uint64_t unlocked = 0;
  uint64_t stale = 0;
  uint64_t drift = 0;
  uint64_t global_state = 0;
  friend bool operator==(const StatusCounts&, const StatusCounts&) = default;
};

struct LockedAssetRow {
  std::string name;
  std::string kind;
  std::string scope;  // the effective scope
  std::optional<std::string> group;
  std::optional<std::vector<std::string>> groups;
  std::optional<std::string> rev;
  uint64_t sub_asset_count = 0;
  std::string install_target;
  std::optional<std::string> source_url;
  std::optional<std::string> source_path;
  friend bool operator==(const LockedAssetRow&, const LockedAssetRow&) = default;
};

struct NestedAssetRow {
  std::string parent_name;
  std::string parent_kind;
  std::string parent_scope;  // the parent's recorded scope
  std::string kind;
  std::string name;
  std::string path;
  std::string ownership;
  friend bool operator==(const NestedAssetRow&, const NestedAssetRow&) = default;
};

struct OverviewReport {
  uint64_t manifest_count = 0;
  uint64_t locked_count = 0;
  uint64_t sub_asset_count = 0;
  uint64_t unmanaged_count = 0;
  std::map<std::string, uint64_t> by_kind;  // keys in byte order
  std::map<std::string, uint64_t> by_scope;
  std::map<std::string, uint64_t> groups;
  StatusCounts status;
  std::vector<LockedAssetRow> locked_assets;
  std::vector<NestedAssetRow> nested_assets;
  std::vector<UnmanagedInstall> unmanaged;
  std::optional<ExternalState> external;
};

// The row of one lock record.
Result<LockedAssetRow> next_locked_asset_row(const LockfileRecord& record);
// The rows of every record, in kind order and then record order.
Result<std::vector<LockedAssetRow>> collect_locked_asset_rows(const LockfileDocument& lock);

// Selection by kind and scope: the manifest count and the locked rows by effective scope; the sub-assets and the
// three count maps by recorded scope. A failure can only come from working out an install target.
Result<OverviewReport> build_overview_report(const Manifest& manifest, const LockfileDocument& lock,
                                             const std::vector<StatusIssue>& status,
                                             std::vector<UnmanagedInstall> unmanaged,
                                             std::optional<ExternalState> external, std::span<const AssetKind> kinds,
                                             std::optional<Scope> scope);

// The text after "entry:": "{path} (bundle directory, {n} file(s))", "{path} (directory, {n} file(s))", or the
// path alone.
std::string unmanaged_entry_label(const UnmanagedInstall& finding);

}  // namespace jov::core

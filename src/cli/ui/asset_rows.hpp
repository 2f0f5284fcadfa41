// The rows of `list`, `show`, `tree` and `status` and their JSON documents: arrays of records whose keys come in
// a fixed order, absent values written as null (or left out where a record says so), two-space indentation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/resolve/listing.hpp"
#include "core/resolve/status.hpp"

namespace jov::cli {

struct SubAssetRow {
  std::string kind;
  std::string name;
  std::string path;
  std::string ownership;  // "parent" or "standalone"
  friend bool operator==(const SubAssetRow&, const SubAssetRow&) = default;
};

// One asset of `list --json` and of a group of `tree --json`.
struct ListRow {
  std::string name;
  std::string kind;
  std::string scope;  // the effective scope
  std::optional<std::string> group;               // the only group besides "default", when there is exactly one
  std::optional<std::vector<std::string>> groups;  // the groups besides "default", when there is any
  std::optional<std::string> claimed_by;
  std::optional<std::string> rev;  // none when empty
  std::string install_target;
  std::optional<std::string> source_url;
  std::optional<std::string> source_path;
  std::vector<SubAssetRow> sub_assets;
  friend bool operator==(const ListRow&, const ListRow&) = default;
};

// One asset of `show --json`.
struct DetailRow {
  std::string name;
  std::string kind;
  std::string scope;  // the recorded scope
  std::optional<std::string> group;
  std::optional<std::vector<std::string>> groups;
  std::optional<std::string> claimed_by;
  std::optional<std::string> rev;
  std::string hash;
  std::optional<std::string> source_url;
  std::optional<std::string> source_path;
  std::optional<core::McpTransport> transport;
  std::vector<std::string> args;
  std::vector<core::EnvSpec> env;
  std::vector<core::LockfileFileEntry> files;
  std::string install_target;
  std::vector<SubAssetRow> sub_assets;
  std::optional<core::LicenseInfo> license;
  std::optional<std::string> bin_path;
};

// One section of `tree`: the kind's heading word and its rows sorted by name.
struct KindGroup {
  std::string kind;
  std::vector<ListRow> assets;
};

// What a row of a stopped jov run (status "stopped_run") says besides the keys every row has: the kind of the asset
// its change names (none for a run that changes many, a sync say), the command that stopped ("remove", "sync
// --frozen"), where its record is, and each file it holds in its set-aside with where that file waits.
struct StoppedRunFacts {
  std::optional<std::string> kind;
  std::string command;
  std::optional<std::string> record;
  std::vector<std::pair<std::string, std::string>> held;
  friend bool operator==(const StoppedRunFacts&, const StoppedRunFacts&) = default;
};

// What a row of a process a stopped jov run started (status "stopped_run") says besides the keys every row has: its
// pid, whether it is stopped (by a signal), and its command line.
struct LeftProcessFacts {
  int pid = 0;
  bool stopped = false;
  std::string command_line;
  friend bool operator==(const LeftProcessFacts&, const LeftProcessFacts&) = default;
};

// One line of `status`.
struct StatusRow {
  std::string status;
  std::string name;
  std::optional<std::string> detail;
  std::optional<std::string> locked_rev;
  std::optional<std::string> requested_rev;
  std::optional<std::string> recommendation;
  std::optional<StoppedRunFacts> stopped;  // its keys follow the others, on a stopped run's row only
  std::optional<LeftProcessFacts> process;  // its keys follow the others, on a left process's row only
  friend bool operator==(const StatusRow&, const StatusRow&) = default;
};

// "Plugins", "Skills", "Agents", "MCPs", "Hooks", "Workflows", "Instructions".
std::string_view kind_heading(core::AssetKind kind);

SubAssetRow build_sub_asset_row(const core::SubAsset& sub);
core::Result<ListRow> build_list_row(const core::ListedAsset& asset);
core::Result<DetailRow> build_detail_row(const core::ListedAsset& asset);
StatusRow status_issue_rows(const core::StatusIssue& issue);

core::Result<std::vector<ListRow>> collect_list_rows(const std::vector<core::ListedAsset>& assets);
core::Result<std::vector<DetailRow>> collect_detail_rows(const std::vector<core::ListedAsset>& assets);
// One group per kind that has assets, in kind order, its rows sorted by name.
core::Result<std::vector<KindGroup>> collect_kind_groups(const std::vector<core::ListedAsset>& assets);
std::vector<StatusRow> collect_status_rows(const std::vector<core::StatusIssue>& issues);

// The JSON documents, without a final line feed. A path transport whose path is not valid UTF-8 fails with Json.
std::string serialize_list_rows(const std::vector<ListRow>& rows);
core::Result<std::string> serialize_detail_rows(const std::vector<DetailRow>& rows);
std::string serialize_kind_groups(const std::vector<KindGroup>& groups);
core::Result<std::string> status_rows_to_json(const std::vector<StatusRow>& rows);

}  // namespace jov::cli

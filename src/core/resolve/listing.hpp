// What `list`, `show` and `tree` describe: the project's lock records and the claims of the machine-wide claims
// file, collected, de-duplicated, filtered and sorted, and where each asset is installed.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::core {

// A lock record with the root of the project that claims it, as portable text, when it comes from the claims
// file; the project's own records have none.
struct ListedAsset {
  LockfileRecord record;
  std::optional<std::string> claimed_by;
};

// A plug-in without a local path, installed through the host's own command line.
bool is_delegated_plugin(const LockfileRecord& record);
// Global for a delegated plug-in, whatever it records; otherwise the recorded scope.
Scope effective_scope(const LockfileRecord& record);

// "{kind}|{name}|{effective scope}|{groups joined with ","}|{rev}|{hash}": how a claim that repeats an asset
// already listed is recognised.
std::string listing_key(const LockfileRecord& record);

// The assets of `list`: the lock records that pass the filters, in kind order and file order, then the claims
// that pass them, in file order, unless their listing key was seen before. With no kind flag set every kind
// passes; the scope filter is compared with the effective scope.
std::vector<ListedAsset> collect_listed_assets(const LockfileDocument& lock, const GlobalLockfileDocument& claims,
                                               const std::array<bool, 7>& kinds, std::optional<Scope> scope);
// The assets of `tree`: the same without filters.
std::vector<ListedAsset> collect_tree_assets(const LockfileDocument& lock, const GlobalLockfileDocument& claims);
// Every lock record of that exact name, in kind order, without claimed_by.
std::vector<ListedAsset> collect_named_records(const LockfileDocument& lock, std::string_view name);
// The assets of `show`: collect_named_records, then each claim of that name unless an asset already collected has
// the same kind, recorded scope, group list, rev and hash. Not sorted.
std::vector<ListedAsset> collect_show_assets(const LockfileDocument& lock, const GlobalLockfileDocument& claims,
                                             std::string_view name);

// References to the assets of one kind, in list order.
std::vector<const ListedAsset*> collect_records_of_kind(const std::vector<ListedAsset>& assets, AssetKind kind);

// Where the asset is installed, as portable text, with the project root ".": the scope's MCP configuration file for
// an MCP server, the host's plug-in directory for a plug-in without files, else the kind's install directory, or
// each recorded file under it joined with ", ".
Result<std::string> install_target_text(const LockfileRecord& record);

// Stable sorts. List order: kind position, name, effective scope text, claimed_by (absent first).
void sort_listed_by_kind_scope(std::vector<ListedAsset>& assets);
// Show order: kind text, recorded scope text, claimed_by (absent first).
void sort_listed_for_show(std::vector<ListedAsset>& assets);
// Tree order within one kind: name.
void sort_refs_by_name(std::vector<const ListedAsset*>& assets);
// Sub-asset order: kind text, name, path in component order.
std::vector<const SubAsset*> sorted_sub_asset_refs(const std::vector<SubAsset>& subs);

// Paths compared component by component: empty pieces and `.` pieces other than a leading one are dropped, a
// leading `/` is a root component; root < "." < ".." < names, names as bytes, a proper prefix first.
int compare_paths_by_components(std::string_view a, std::string_view b);

}  // namespace jov::core

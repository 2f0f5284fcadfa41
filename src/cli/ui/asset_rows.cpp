/*
 * Turns listed lockfile assets and status issues into row structs, then into JSON text. The build
 * functions fill one row from a record, and the collect functions run them over a list, stopping
 * at the first error. The serialize functions write each row as an object in an array. Because
 * ordered_json keeps insertion order, the keys come out in the order they are assigned. An absent
 * optional value is written as null, so its key is still present. The kind-grouped form takes
 * kinds in kAllKinds order and sorts each kind's rows by name.
 */
#include "cli/ui/asset_rows.hpp"

#include <nlohmann/json.hpp>

#include "core/base/overload.hpp"
#include "core/base/paths.hpp"
#include "core/formats/forms_json.hpp"
#include "core/formats/json_write.hpp"

namespace jov::cli {

using nlohmann::ordered_json;

// Indexes the table by the kind's underlying value, so the headings must follow AssetKind's
// enumerator order, and only values 0 to 6 have a heading.
std::string_view kind_heading(core::AssetKind kind) {
  constexpr std::string_view kHeadings[] = {"Plugins", "Skills", "Agents", "MCPs", "Hooks", "Workflows", "Instructions"};
  return kHeadings[static_cast<size_t>(kind)];
}

// Any ownership other than Parent is written as "standalone".
SubAssetRow build_sub_asset_row(const core::SubAsset& sub) {
  return SubAssetRow{std::string(core::fmt_asset_kind(sub.kind)), sub.name, core::to_portable_path_string(sub.path),
                     sub.ownership == core::SubAssetOwnership::Parent ? "parent" : "standalone"};
}

namespace {

// Row order comes from sorted_sub_asset_refs, not from the record's own order, so output is the
// same whatever order the lockfile stored them in.
std::vector<SubAssetRow> sub_asset_rows(const std::vector<core::SubAsset>& subs) {
  std::vector<SubAssetRow> rows;
  for (const core::SubAsset* sub : core::sorted_sub_asset_refs(subs)) rows.push_back(build_sub_asset_row(*sub));
  return rows;
}

// The group and groups of a row: the groups besides "default"; `group` only when there is exactly one.
template <class Row>
void set_groups(Row& row, const core::GroupList& groups) {
  // For example, {"default","docs"} leaves {"docs"}, which sets both group and groups. {"a","b"}
  // sets only groups. {"default"} alone sets neither, so both serialize as null.
  core::GroupList rest = core::groups_without_default(groups);
  if (rest.size() == 1) row.group = rest.front();
  if (!rest.empty()) row.groups = std::move(rest);
}

// An empty revision becomes absent, so the JSON shows null rather than "".
std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// Always an array, empty when there are no sub-assets, never null.
ordered_json sub_assets_json(const std::vector<SubAssetRow>& rows) {
  ordered_json out = ordered_json::array();
  for (const SubAssetRow& r : rows) {
    ordered_json o = ordered_json::object();
    o["kind"] = r.kind;
    o["name"] = r.name;
    o["path"] = r.path;
    o["ownership"] = r.ownership;
    out.push_back(std::move(o));
  }
  return out;
}

ordered_json groups_json(const std::optional<std::vector<std::string>>& groups) {
  return groups ? ordered_json(*groups) : ordered_json(nullptr);
}

// Shared by the flat list and the kind-grouped output, so a row has the same keys in both.
ordered_json list_row_json(const ListRow& row) {
  ordered_json o = ordered_json::object();
  o["name"] = row.name;
  o["kind"] = row.kind;
  o["scope"] = row.scope;
  o["group"] = optional_text(row.group);
  o["groups"] = groups_json(row.groups);
  o["claimed_by"] = optional_text(row.claimed_by);
  o["rev"] = optional_text(row.rev);
  o["install_target"] = row.install_target;
  o["source_url"] = optional_text(row.source_url);
  o["source_path"] = optional_text(row.source_path);
  o["sub_assets"] = sub_assets_json(row.sub_assets);
  return o;
}

}  // namespace

// If the install target can't be formed, the error propagates and no row is made.
core::Result<ListRow> build_list_row(const core::ListedAsset& asset) {
  const core::LockfileRecord& r = asset.record;
  ListRow row;
  row.name = r.name;
  row.kind = core::fmt_asset_kind(r.kind);
  // Uses the record's effective scope, while the detail row shows the record's stored scope, so
  // the two views can differ for one asset.
  row.scope = core::fmt_scope(core::effective_scope(r));
  set_groups(row, r.entry.groups);
  row.claimed_by = asset.claimed_by;
  row.rev = non_empty(r.rev);
  JOV_TRY(row.install_target, core::install_target_text(r));
  row.source_url = r.entry.url;
  row.source_path = r.entry.path;
  row.sub_assets = sub_asset_rows(r.sub_assets);
  return row;
}

core::Result<DetailRow> build_detail_row(const core::ListedAsset& asset) {
  const core::LockfileRecord& r = asset.record;
  DetailRow row;
  row.name = r.name;
  row.kind = core::fmt_asset_kind(r.kind);
  row.scope = core::fmt_scope(r.scope);
  set_groups(row, r.entry.groups);
  row.claimed_by = asset.claimed_by;
  row.rev = non_empty(r.rev);
  row.hash = r.hash;
  row.source_url = r.entry.url;
  row.source_path = r.entry.path;
  row.transport = r.entry.transport;
  row.args = r.entry.args;
  row.env = r.entry.env;
  row.files = r.files;
  JOV_TRY(row.install_target, core::install_target_text(r));
  row.sub_assets = sub_asset_rows(r.sub_assets);
  row.license = r.license;
  if (r.bin_path) row.bin_path = core::to_portable_path_string(*r.bin_path);
  return row;
}

// Maps each issue alternative to a status word and a fixed recommendation. Only Stale fills the
// locked and requested revisions.
StatusRow status_issue_rows(const core::StatusIssue& issue) {
  using namespace core::status_issue;
  return std::visit(
      core::Overload{
          [](const Drift& i) {
            return StatusRow{"drift", i.name, i.detail, std::nullopt, std::nullopt, "run `jov doctor` or `jov sync`"};
          },
          [](const Stale& i) {
            // The detail is fixed text here, whereas Drift and GlobalState carry the issue's own
            // detail.
            return StatusRow{"stale", i.name, "manifest and lockfile disagree", i.locked, i.wanted,
                             "run `jov lock` or `jov sync`"};
          },
          [](const Unlocked& i) {
            return StatusRow{"unlocked", i.name, "in manifest but not locked", std::nullopt, std::nullopt,
                             "run `jov lock` or `jov sync`"};
          },
          [](const GlobalState& i) {
            return StatusRow{"global_state", i.name, i.detail, std::nullopt, std::nullopt,
                             "run `jov doctor` or inspect the global lock state"};
          },
      },
      issue);
}

// The first asset whose row fails ends the call with that error, and rows built so far are
// dropped.
core::Result<std::vector<ListRow>> collect_list_rows(const std::vector<core::ListedAsset>& assets) {
  std::vector<ListRow> rows;
  rows.reserve(assets.size());
  for (const core::ListedAsset& a : assets) {
    JOV_TRY(ListRow row, build_list_row(a));
    rows.push_back(std::move(row));
  }
  return rows;
}

core::Result<std::vector<DetailRow>> collect_detail_rows(const std::vector<core::ListedAsset>& assets) {
  std::vector<DetailRow> rows;
  rows.reserve(assets.size());
  for (const core::ListedAsset& a : assets) {
    JOV_TRY(DetailRow row, build_detail_row(a));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Kinds with no assets are skipped, so every group has at least one row.
core::Result<std::vector<KindGroup>> collect_kind_groups(const std::vector<core::ListedAsset>& assets) {
  std::vector<KindGroup> groups;
  for (core::AssetKind kind : core::kAllKinds) {
    std::vector<const core::ListedAsset*> refs = core::collect_records_of_kind(assets, kind);
    if (refs.empty()) continue;
    core::sort_refs_by_name(refs);
    KindGroup group{std::string(kind_heading(kind)), {}};
    for (const core::ListedAsset* a : refs) {
      JOV_TRY(ListRow row, build_list_row(*a));
      group.assets.push_back(std::move(row));
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

std::vector<StatusRow> collect_status_rows(const std::vector<core::StatusIssue>& issues) {
  std::vector<StatusRow> rows;
  rows.reserve(issues.size());
  for (const core::StatusIssue& issue : issues) rows.push_back(status_issue_rows(issue));
  return rows;
}

// Each object is written by list_row_json.
std::string serialize_list_rows(const std::vector<ListRow>& rows) {
  ordered_json doc = ordered_json::array();
  for (const ListRow& row : rows) doc.push_back(list_row_json(row));
  return core::write_json_text(doc);
}

// Returns a Result because converting an MCP transport to JSON can fail; the first failure ends
// the whole serialization.
core::Result<std::string> serialize_detail_rows(const std::vector<DetailRow>& rows) {
  ordered_json doc = ordered_json::array();
  for (const DetailRow& row : rows) {
    ordered_json o = ordered_json::object();
    o["name"] = row.name;
    o["kind"] = row.kind;
    o["scope"] = row.scope;
    o["group"] = optional_text(row.group);
    o["groups"] = groups_json(row.groups);
    o["claimed_by"] = optional_text(row.claimed_by);
    o["rev"] = optional_text(row.rev);
    o["hash"] = row.hash;
    o["source_url"] = optional_text(row.source_url);
    o["source_path"] = optional_text(row.source_path);
    // A record without a transport writes null, keeping the key present.
    if (row.transport) {
      JOV_TRY(o["transport"], core::mcp_transport_to_json(*row.transport));
    } else {
      o["transport"] = nullptr;
    }
    // Unlike the optional fields, args, env and files are always arrays, empty when the record has
    // none.
    o["args"] = ordered_json(row.args);
    ordered_json env = ordered_json::array();
    for (const core::EnvSpec& spec : row.env) env.push_back(core::env_spec_to_json(spec));
    o["env"] = std::move(env);
    ordered_json files = ordered_json::array();
    for (const core::LockfileFileEntry& f : row.files) files.push_back(core::file_entry_to_json(f));
    o["files"] = std::move(files);
    o["install_target"] = row.install_target;
    o["sub_assets"] = sub_assets_json(row.sub_assets);
    // A missing license becomes null rather than an omitted key.
    o["license"] = row.license ? core::license_info_to_json(*row.license) : ordered_json(nullptr);
    o["bin_path"] = optional_text(row.bin_path);
    doc.push_back(std::move(o));
  }
  return core::write_json_text(doc);
}

std::string serialize_kind_groups(const std::vector<KindGroup>& groups) {
  ordered_json doc = ordered_json::array();
  for (const KindGroup& g : groups) {
    ordered_json o = ordered_json::object();
    o["kind"] = g.kind;
    ordered_json assets = ordered_json::array();
    for (const ListRow& row : g.assets) assets.push_back(list_row_json(row));
    o["assets"] = std::move(assets);
    doc.push_back(std::move(o));
  }
  return core::write_json_text(doc);
}

// Rows of plain issues have only the six base keys; the stopped-run and process keys are added
// only when those parts are set, so rows in one array can differ in shape.
core::Result<std::string> status_rows_to_json(const std::vector<StatusRow>& rows) {
  ordered_json doc = ordered_json::array();
  for (const StatusRow& row : rows) {
    ordered_json o = ordered_json::object();
    o["status"] = row.status;
    o["name"] = row.name;
    o["detail"] = optional_text(row.detail);
    o["locked_rev"] = optional_text(row.locked_rev);
    o["requested_rev"] = optional_text(row.requested_rev);
    o["recommendation"] = optional_text(row.recommendation);
    if (row.stopped) {
      o["kind"] = optional_text(row.stopped->kind);
      o["command"] = row.stopped->command;
      o["record"] = optional_text(row.stopped->record);
      ordered_json held = ordered_json::array();
      // Each held file becomes an object pairing its path with where it was kept.
      for (const auto& [path, kept_at] : row.stopped->held) {
        ordered_json file = ordered_json::object();
        file["path"] = path;
        file["kept_at"] = kept_at;
        held.push_back(std::move(file));
      }
      o["held"] = std::move(held);
    }
    // Process details come from their own optional part, so a row may have stopped-run keys
    // without pid keys, or the reverse.
    if (row.process) {
      o["pid"] = row.process->pid;
      o["stopped"] = row.process->stopped;
      o["command_line"] = row.process->command_line;
    }
    doc.push_back(std::move(o));
  }
  return core::write_json_text(doc);
}

}  // namespace jov::cli

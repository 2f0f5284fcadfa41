/*
 * Produces both forms of the overview report. overview_report_to_json builds an ordered_json
 * document whose keys keep insertion order: the totals, the count maps, the status counts, then
 * the locked, nested and unmanaged records, with "external" added only when that state exists.
 * Serialization errors are caught and returned as a Json failure instead of propagating.
 * render_overview writes the totals, the non-empty count maps and the status counts, then adds
 * each detail section only when it has entries, with the status details shown only when
 * with_status is set. File-derived texts are escaped through esc, and filesystem paths through
 * shown_path.
 */
#include "cli/ui/overview_report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cli/ui/paint.hpp"
#include "core/base/overload.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/formats/json_write.hpp"

namespace jov::cli {

using nlohmann::ordered_json;

namespace {

// An absent text becomes null instead of a missing key, so every record of an array carries the
// same keys.
ordered_json text_or_null(const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(nullptr); }

// std::map iterates in key order and ordered_json keeps insertion order, so the object's keys come
// out sorted: {"skill": 2, "agent": 1} is written with "agent" first.
ordered_json counts_json(const std::map<std::string, uint64_t>& counts) {
  ordered_json o = ordered_json::object();
  for (const auto& [key, count] : counts) o[key] = count;
  return o;
}

// All four arrays are always present, empty when there is nothing to report; the plugin fields may
// each be null.
ordered_json external_json(const core::ExternalState& state) {
  ordered_json plugins = ordered_json::array();
  for (const auto& p : state.unindexed_plugins)
    plugins.push_back(ordered_json{{"name", text_or_null(p.name)},
                                   {"source", text_or_null(p.source)},
                                   {"version", text_or_null(p.version)},
                                   {"registry", text_or_null(p.registry)}});
  ordered_json unclaimed = ordered_json::array();
  for (const auto& e : state.unclaimed_global)
    unclaimed.push_back(ordered_json{{"kind", e.kind},
                                     {"path", e.path},
                                     {"full_path", core::to_portable_path_string(e.full_path)},
                                     {"file_count", e.file_count},
                                     {"entry_type", e.entry_type}});
  ordered_json claims = ordered_json::array();
  for (const auto& c : state.cross_repo_claims)
    claims.push_back(ordered_json{
        {"claimed_by", c.claimed_by}, {"name", c.name}, {"kind", c.kind}, {"source", text_or_null(c.source)}});
  ordered_json servers = ordered_json::array();
  for (const auto& s : state.unmanaged_mcp) servers.push_back(ordered_json{{"name", s.name}});
  return ordered_json{{"unindexed_plugins", std::move(plugins)},
                      {"unclaimed_global", std::move(unclaimed)},
                      {"cross_repo_claims", std::move(claims)},
                      {"unmanaged_mcp", std::move(servers)}};
}

// Texts from files are shown with their control characters escaped.
std::string esc(std::string_view text) { return core::escape_control_chars(text); }

// "    {key}: {value}"
std::string field(std::string_view key, std::string_view value) {
  return fmt::format("    {} {}\n", paint_field_label(key), value);
}

// The path's native string goes through lossy_utf8 and then escaping, so a path that is not valid
// UTF-8 still prints.
std::string shown_path(const std::filesystem::path& path) { return esc(core::lossy_utf8(path.string())); }

}  // namespace

// Keys are set in the order they should appear in the output, since ordered_json preserves it.
core::Result<std::string> overview_report_to_json(const core::OverviewReport& report) {
  ordered_json doc = ordered_json::object();
  doc["manifest_count"] = report.manifest_count;
  doc["locked_count"] = report.locked_count;
  doc["sub_asset_count"] = report.sub_asset_count;
  doc["unmanaged_count"] = report.unmanaged_count;
  doc["by_kind"] = counts_json(report.by_kind);
  doc["by_scope"] = counts_json(report.by_scope);
  doc["groups"] = counts_json(report.groups);
  const core::StatusCounts& s = report.status;
  doc["status"] = ordered_json{{"clean", s.clean},
                               {"unlocked", s.unlocked},
                               {"stale", s.stale},
                               {"drift", s.drift},
                               {"global_state", s.global_state}};
  ordered_json locked = ordered_json::array();
  for (const auto& r : report.locked_assets) {
    ordered_json o = ordered_json::object();
    o["name"] = r.name;
    o["kind"] = r.kind;
    o["scope"] = r.scope;
    o["group"] = text_or_null(r.group);
    // "groups" and "group" are independent nullable keys, each copied from its own optional.
    o["groups"] = r.groups ? ordered_json(*r.groups) : ordered_json(nullptr);
    o["rev"] = text_or_null(r.rev);
    o["sub_asset_count"] = r.sub_asset_count;
    o["install_target"] = r.install_target;
    o["source_url"] = text_or_null(r.source_url);
    o["source_path"] = text_or_null(r.source_path);
    locked.push_back(std::move(o));
  }
  doc["locked_assets"] = std::move(locked);
  ordered_json nested = ordered_json::array();
  for (const auto& n : report.nested_assets)
    nested.push_back(ordered_json{{"parent_name", n.parent_name},
                                  {"parent_kind", n.parent_kind},
                                  {"parent_scope", n.parent_scope},
                                  {"kind", n.kind},
                                  {"name", n.name},
                                  {"path", n.path},
                                  {"ownership", n.ownership}});
  doc["nested_assets"] = std::move(nested);
  ordered_json unmanaged = ordered_json::array();
  for (const auto& u : report.unmanaged) {
    ordered_json o = ordered_json::object();
    o["full_path"] = core::to_portable_path_string(u.full_path);
    o["kind"] = u.kind;
    o["scope"] = u.scope;
    o["path"] = u.path;
    o["entry_type"] = u.entry_type;
    o["file_count"] = u.file_count;
    // Unlike the other optional values, config_key is left out entirely when absent rather than
    // written as null.
    if (u.config_key) o["config_key"] = *u.config_key;
    unmanaged.push_back(std::move(o));
  }
  doc["unmanaged"] = std::move(unmanaged);
  // The "external" key is omitted, not null, when the report carries no external state.
  if (report.external) doc["external"] = external_json(*report.external);
  try {
    return core::write_json_text(doc);
  } catch (const std::exception& e) {
    // Any exception from writing the JSON text is turned into a Json error carrying its message,
    // so callers only ever see a Result.
    return core::fail(core::err::Json{e.what()});
  }
}

std::string render_overview(const core::OverviewReport& report, const std::vector<core::StatusIssue>& status,
                            bool with_status) {
  std::string out;
  out += fmt::format("Manifest:  {} asset(s)\n", paint_count(report.manifest_count));
  out += fmt::format("Locked:    {} asset(s)\n", paint_count(report.locked_count));
  out += fmt::format("Nested:    {} sub-asset(s)\n", paint_count(report.sub_asset_count));
  out += fmt::format("Unmanaged: {} file(s)\n", paint_count(report.unmanaged_count));
  if (report.external) {
    const core::ExternalState& x = *report.external;
    // The External total is the sum of the four lists that the later external sections print one
    // by one.
    uint64_t items = x.unindexed_plugins.size() + x.unclaimed_global.size() + x.cross_repo_claims.size() +
                     x.unmanaged_mcp.size();
    out += fmt::format("External:  {} item(s)\n", paint_count(items));
  }
  out += "\n";
  // An empty map prints nothing at all, not even its heading; keys are escaped because they come
  // from records, and each printed map ends with a blank line.
  auto counts = [&](std::string_view heading, const std::map<std::string, uint64_t>& map) {
    if (map.empty()) return;
    out += paint_bold_cyan(heading) + "\n";
    for (const auto& [key, count] : map) out += fmt::format("  {} {}\n", paint_field_label(esc(key)), count);
    out += "\n";
  };
  counts("By kind:", report.by_kind);
  counts("By scope:", report.by_scope);
  counts("By group:", report.groups);

  const core::StatusCounts& s = report.status;
  // The status section always appears with all five counts, including zeros.
  out += paint_bold_cyan("Status:") + "\n";
  out += fmt::format("  {} {}\n", paint_field_label("clean"), paint_count(s.clean));
  out += fmt::format("  {} {}\n", paint_field_label("unlocked"), paint_count(s.unlocked));
  out += fmt::format("  {} {}\n", paint_field_label("stale"), paint_count(s.stale));
  out += fmt::format("  {} {}\n", paint_field_label("drift"), paint_count(s.drift));
  out += fmt::format("  {} {}\n", paint_field_label("global"), s.global_state);

  if (!report.locked_assets.empty()) {
    out += "\n" + paint_bold_cyan("Locked assets:") + "\n";
    for (const auto& r : report.locked_assets) {
      out += "  " + asset_heading_from_texts(r.kind, r.scope, esc(r.name)) + "\n";
      out += field("installed", esc(r.install_target));
      if (r.source_url) out += field("source-url", esc(*r.source_url));
      if (r.source_path) out += field("source-path", esc(*r.source_path));
      // When both are set, the groups list wins and the single group is not shown; the list is
      // joined before escaping, so the separators pass through unchanged.
      if (r.groups) out += field("groups", esc(fmt::format("{}", fmt::join(*r.groups, ", "))));
      else if (r.group) out += field("group", esc(*r.group));
      if (r.rev) out += field("rev", esc(*r.rev));
      // A zero sub-asset count is left out rather than printed.
      if (r.sub_asset_count != 0) out += field("sub-assets", std::to_string(r.sub_asset_count));
    }
  }
  if (!report.nested_assets.empty()) {
    out += "\n" + paint_bold_cyan("Nested assets:") + "\n";
    for (const auto& n : report.nested_assets)
      out += esc(fmt::format("  {} [{}] {} -> {} {} [{}] path={}", n.parent_kind, n.parent_scope, n.parent_name,
                             n.kind, n.name, n.ownership, n.path)) +
             "\n";
  }
  // Both conditions are needed: the details appear only when asked for and only when there are
  // findings.
  if (with_status && !status.empty()) {
    out += "\n" + paint_bold_cyan("Status details:") + "\n";
    for (const core::StatusIssue& issue : status)
      out += std::visit(
          core::Overload{
              [](const core::status_issue::Drift& d) {
                return fmt::format("  {} {} {}\n", paint_field_label("drift"), esc(d.name), esc(d.detail));
              },
              [](const core::status_issue::Stale& st) {
                return fmt::format("  {} {}\n", paint_field_label("stale"),
                                   esc(fmt::format("{} locked={} requested={}", st.name, st.locked, st.wanted)));
              },
              [](const core::status_issue::Unlocked& u) {
                return fmt::format("  {} {}\n", paint_field_label("unlocked"), esc(u.name));
              },
              [](const core::status_issue::GlobalState& g) {
                return fmt::format("  {} {} {}\n", paint_field_label("global"), esc(g.name), esc(g.detail));
              }},
          issue);
  }
  if (!report.unmanaged.empty()) {
    out += "\n" + paint_bold_cyan("Unmanaged installs:") + "\n";
    for (const auto& u : report.unmanaged) {
      out += "  " + asset_heading_from_texts(u.kind, u.scope, esc(u.path)) + "\n";
      out += field("entry", esc(core::unmanaged_entry_label(u)));
      out += field("full-path", shown_path(u.full_path));
    }
  }
  if (report.external) {
    const core::ExternalState& x = *report.external;
    if (!x.unindexed_plugins.empty()) {
      out += "\n" + paint_bold_cyan("External plugins (Vestrel discovery, not in manifest):") + "\n";
      for (const auto& p : x.unindexed_plugins) {
        // A plugin without a name still gets a heading line, "<unnamed>".
        out += "  " + paint_bold_cyan(p.name ? esc(*p.name) : "<unnamed>") + "\n";
        if (p.source) out += field("source", esc(*p.source));
        if (p.version) out += field("version", esc(*p.version));
        if (p.registry) out += field("registry", esc(*p.registry));
      }
    }
    if (!x.unclaimed_global.empty()) {
      out += "\n" + paint_bold_cyan("Unclaimed global assets (~/.vestrel/):") + "\n";
      for (const auto& e : x.unclaimed_global) {
        // Unclaimed global assets are always headed with the Global scope, whatever their own
        // record would say.
        out += "  " + asset_heading_from_row(e.kind, core::Scope::Global, esc(e.path)) + "\n";
        out += field("files", fmt::format("{} file(s)", e.file_count));
        out += field("full-path", shown_path(e.full_path));
      }
    }
    if (!x.cross_repo_claims.empty()) {
      out += "\n" + paint_bold_cyan("Global assets claimed by other repos:") + "\n";
      for (const auto& c : x.cross_repo_claims) {
        out += fmt::format("  {} [{}] claimed by {}\n", paint_bold_cyan(esc(c.name)), c.kind, esc(c.claimed_by));
        if (c.source) out += field("source", esc(*c.source));
      }
    }
    if (!x.unmanaged_mcp.empty()) {
      out += "\n" + paint_bold_cyan("Unmanaged MCP servers (~/.vestrel/mcp-config.json):") + "\n";
      for (const auto& m : x.unmanaged_mcp) out += "  " + paint_bold_cyan(esc(m.name)) + "\n";
    }
  }
  return out;
}

}  // namespace jov::cli

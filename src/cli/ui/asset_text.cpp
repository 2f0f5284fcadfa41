/*
 * Builds the plain-text output of `list`, `show`, `tree` and `status` from listed assets and
 * status issues. Small helpers escape file-derived text, paint field labels and join vectors with
 * ", " (or "-" when empty); the format_* functions turn one env spec or file entry into text and
 * the join_* functions apply them through join_mapped. render_list and render_tree reach
 * install_target_text for every asset and render_show for every asset too, so the first failure
 * there aborts the whole output through JOV_TRY. render_status visits each issue variant and adds
 * one closing tip when any drift or global-state issue was seen.
 */
#include "cli/ui/asset_text.hpp"

#include <fmt/format.h>

#include "cli/ui/asset_rows.hpp"
#include "cli/ui/paint.hpp"
#include "core/base/overload.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace jov::cli {

namespace {

// Every text that comes from the lockfile or manifest is passed through this before it reaches the
// output.
std::string esc(std::string_view text) { return core::escape_control_chars(text); }

// "{indent}{key}: {value}\n" with the key painted as a field label and the value escaped.
std::string field(std::string_view indent, std::string_view key, std::string_view value) {
  // Only the value is escaped; the key is a fixed word from this file, so callers pass raw record
  // text as the value. For example, field("  ", "rev", "abc") yields two spaces, the painted label
  // "rev", a space, "abc" and a line feed.
  return fmt::format("{}{} {}\n", indent, paint_field_label(key), esc(value));
}

// Maps each item through f and joins the results with ", ", so a field never shows up blank: no
// items gives "-", and two items mapping to "a" and "b" give "a, b".
template <class T, class F>
std::string join_mapped(const std::vector<T>& items, F&& f) {
  if (items.empty()) return "-";
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes only before the second and later items, so there is no leading or
    // trailing comma.
    if (i) out += ", ";
    out += f(items[i]);
  }
  return out;
}

}  // namespace

std::string join_or_dash(const std::vector<std::string>& texts) {
  // The identity mapping lets plain string lists share the "-" rule of join_mapped.
  return join_mapped(texts, [](const std::string& t) { return t; });
}

std::string format_env_specs(const core::EnvSpec& spec) {
  // A FromEnv value is shown with a "$" before its text, so key TOKEN with text HOME prints
  // "TOKEN=$HOME"; every other value type prints its text as is. Escaping is left to the field
  // call that shows the result.
  if (spec.value.type == core::EnvValue::Type::FromEnv) return fmt::format("{}=${}", spec.key, spec.value.text);
  return fmt::format("{}={}", spec.key, spec.value.text);
}

std::string join_env_specs(const std::vector<core::EnvSpec>& env) { return join_mapped(env, format_env_specs); }

std::string format_file_entries(const core::LockfileFileEntry& file) {
  // The path is converted to its portable string first; a file without a sha256 is shown as that
  // bare path, one with a hash as "path (sha256:hex)".
  const std::string path = core::to_portable_path_string(file.path);
  if (!file.sha256) return path;
  return fmt::format("{} (sha256:{})", path, *file.sha256);
}

std::string join_file_entries(const std::vector<core::LockfileFileEntry>& files) {
  return join_mapped(files, format_file_entries);
}

std::string describe_transport(const std::optional<core::McpTransport>& transport) {
  if (!transport) return "-";
  // Each transport alternative has its own lambda, so adding an alternative to McpTransport makes
  // this visit fail to compile until it is handled here.
  return std::visit(
      core::Overload{
          [](const core::McpHttp& t) { return fmt::format("type=http ({})", t.url); },
          [](const core::McpSse& t) { return fmt::format("type=sse ({})", t.url); },
          [](const core::McpNpx& t) { return fmt::format("type=stdio runner=npx ({})", t.package); },
          [](const core::McpUvx& t) { return fmt::format("type=stdio runner=uvx ({})", t.package); },
          [](const core::McpDocker& t) { return fmt::format("type=stdio runner=docker ({})", t.image); },
          [](const core::McpBinary& t) { return fmt::format("type=stdio runner=binary ({}, bin={})", t.url, t.bin); },
          [](const core::McpPath& t) {
            // A local path is a filesystem path rather than a string, so it goes through
            // lossy_utf8 before formatting.
            return fmt::format("type=stdio runner=local ({})", core::lossy_utf8(t.path));
          },
          [](const core::McpScript& t) { return fmt::format("type=stdio runner=command ({})", t.command); },
      },
      *transport);
}

// Uses the effective scope in the heading, whereas render_show uses the recorded scope.
// install_target_text is checked before any field is added, so a failure returns an error and no
// partial block.
core::Result<std::string> render_listed_asset(const core::ListedAsset& asset) {
  const core::LockfileRecord& r = asset.record;
  std::string out = listed_asset_heading(r.kind, core::effective_scope(r), r.name) + "\n";
  JOV_TRY(std::string target, core::install_target_text(r));
  out += field("  ", "installed", target);
  if (r.entry.url) out += field("  ", "source-url", *r.entry.url);
  if (r.entry.path) out += field("  ", "source-path", *r.entry.path);
  // A single "source -" line appears only when neither url nor path is set; it is formatted
  // directly because "-" needs no escaping.
  if (!r.entry.url && !r.entry.path) out += fmt::format("  {} -\n", paint_field_label("source"));
  // join_groups gives no value when there is nothing to show, and then the line is left out; this
  // line is formatted directly, so the joined text goes in exactly as join_groups returns it.
  if (auto groups = join_groups(r.entry.groups)) out += fmt::format("  {} {}\n", paint_field_label("groups"), *groups);
  if (asset.claimed_by) out += field("  ", "claimed-by", *asset.claimed_by);
  if (!r.rev.empty()) out += field("  ", "rev", r.rev);
  if (!r.sub_assets.empty()) {
    out += fmt::format("  {} {}\n", paint_field_label("sub-assets"), r.sub_assets.size());
    // Sub-assets are listed in the order sorted_sub_asset_refs gives, four spaces in, each behind
    // an arrow, after a line carrying their count.
    for (const core::SubAsset* sub : core::sorted_sub_asset_refs(r.sub_assets))
      out += fmt::format("    \u21b3 {}\n", format_sub_asset_line(*sub));
  }
  return out;
}

core::Result<std::string> render_list(const std::vector<core::ListedAsset>& assets) {
  // An empty selection prints a message instead of nothing, which is the only case that ends
  // without an asset block.
  if (assets.empty()) return std::string("No assets matched the current filters.\n");
  std::string out;
  for (size_t i = 0; i < assets.size(); ++i) {
    // A blank line goes between blocks, never before the first one or after the last.
    if (i) out += "\n";
    JOV_TRY(std::string block, render_listed_asset(assets[i]));
    out += block;
  }
  return out;
}

// Unlike `list`, every field is printed even when absent, with "-" standing in, and an empty
// vector yields an empty string with no message.
core::Result<std::string> render_show(const std::vector<core::ListedAsset>& assets) {
  std::string out;
  for (size_t i = 0; i < assets.size(); ++i) {
    const core::ListedAsset& asset = assets[i];
    const core::LockfileRecord& r = asset.record;
    if (i) out += "\n";
    out += asset_heading(r.kind, r.scope, r.name) + "\n";
    // When join_groups gives no value, the line reads "default".
    out += fmt::format("{} {}\n", paint_field_label("groups"), join_groups(r.entry.groups).value_or("default"));
    if (asset.claimed_by) out += field("", "claimed-by", *asset.claimed_by);
    out += field("", "rev", r.rev.empty() ? "-" : r.rev);
    out += field("", "hash", r.hash);
    out += field("", "source-url", r.entry.url.value_or("-"));
    out += field("", "source-path", r.entry.path.value_or("-"));
    out += field("", "transport", describe_transport(r.entry.transport));
    out += field("", "args", join_or_dash(r.entry.args));
    out += field("", "env", join_env_specs(r.entry.env));
    out += field("", "files", join_file_entries(r.files));
    JOV_TRY(std::string target, core::install_target_text(r));
    out += field("", "installed", target);
    if (!r.sub_assets.empty()) {
      out += fmt::format("{} {}\n", paint_field_label("sub-assets"), r.sub_assets.size());
      for (const core::SubAsset* sub : core::sorted_sub_asset_refs(r.sub_assets))
        out += fmt::format("  {}\n", format_sub_asset_line(*sub));
    }
    // The three license lines appear only together, and only when the record has a license.
    if (r.license) {
      out += field("", "license.spdx", r.license->spdx);
      out += field("", "license.verified", r.license->verified ? "true" : "false");
      out += field("", "license.url", r.license->url.value_or("-"));
    }
    out += field("", "bin-path", r.bin_path ? core::to_portable_path_string(*r.bin_path) : "-");
  }
  return out;
}

core::Result<std::string> render_tree(const std::vector<core::ListedAsset>& assets) {
  // An empty input gets its own message; otherwise kinds are visited in kAllKinds order and kinds
  // without assets are skipped, so no empty heading is printed.
  if (assets.empty()) return std::string("No visible assets found.\n");
  std::string out;
  bool first = true;
  for (core::AssetKind kind : core::kAllKinds) {
    std::vector<const core::ListedAsset*> refs = core::collect_records_of_kind(assets, kind);
    if (refs.empty()) continue;
    core::sort_refs_by_name(refs);
    // The first flag puts a blank line between kind groups but not before the first printed one.
    if (!first) out += "\n";
    first = false;
    out += paint_bold_cyan(kind_heading(kind)) + "\n";
    for (const core::ListedAsset* asset : refs) {
      const core::LockfileRecord& r = asset->record;
      out += "\u2514\u2500\u2500 " + listed_asset_heading(r.kind, core::effective_scope(r), r.name) + "\n";
      JOV_TRY(std::string target, core::install_target_text(r));
      out += field("    ", "installed", target);
      if (auto groups = join_groups(r.entry.groups))
        out += fmt::format("    {} {}\n", paint_field_label("groups"), *groups);
      if (asset->claimed_by) out += field("    ", "claimed-by", *asset->claimed_by);
      if (!r.rev.empty()) out += field("    ", "rev", r.rev);
      if (r.entry.url) out += field("    ", "source-url", *r.entry.url);
      if (r.entry.path) out += field("    ", "source-path", *r.entry.path);
      if (!r.sub_assets.empty()) {
        out += fmt::format("    {}\n", paint_field_label("sub-assets"));
        const auto subs = core::sorted_sub_asset_refs(r.sub_assets);
        // The last sub-asset takes the closing corner and the rest take the tee, so three
        // sub-assets draw tee, tee, corner.
        for (size_t i = 0; i < subs.size(); ++i)
          out += fmt::format("        {} {}\n", i + 1 == subs.size() ? "\u2514\u2500\u2500" : "\u251c\u2500\u2500",
                             format_sub_asset_line(*subs[i]));
      }
    }
  }
  return out;
}

std::string render_status(const std::vector<core::StatusIssue>& issues, bool stopped_run_waits,
                          const std::function<std::optional<std::string>(std::string_view name)>& stopped_change) {
  // No issues prints a single check-mark line with no heading and no tip.
  if (issues.empty()) return fmt::format("{} Everything is up to date.\n", paint_green("\u2713"));
  using namespace core::status_issue;
  std::string out = paint_bold_cyan("Status issues:") + "\n";
  bool tip = false;
  for (const core::StatusIssue& issue : issues) {
    out += std::visit(
        core::Overload{
            [&](const Drift& i) {
              // Drift and global-state issues set tip, so the `jov doctor` hint is added once
              // after the loop, however many such issues there are.
              tip = true;
              return fmt::format("{} {}: {}\n", paint_red("\u2716"), esc(i.name), esc(i.detail));
            },
            [](const Stale& i) {
              return fmt::format("{} {}: locked at {}, manifest wants {}\n", paint_yellow("\u21bb"), esc(i.name),
                                 esc(i.locked), esc(i.wanted));
            },
            [&](const Unlocked& i) {
              // A stopped run's change may be what left the entry unlocked: the settling finishes or takes it back
              // before anything else, so the advice waits for it.
              if (const auto command = stopped_change ? stopped_change(i.name) : std::nullopt)
                return fmt::format("{} {}: in manifest but not locked \u2014 a stopped `jov {}` of it waits to be "
                                   "taken back or finished by the next changing command (below)\n",
                                   paint_yellow("\u26a0"), esc(i.name), esc(*command));
              // Without a per-name answer from stopped_change, a waiting stopped run still holds
              // back the lock/sync advice for every unlocked entry.
              if (stopped_run_waits)
                return fmt::format("{} {}: in manifest but not locked \u2014 a stopped jov run's change waits to be "
                                   "finished or taken back first (below)\n",
                                   paint_yellow("\u26a0"), esc(i.name));
              // The lock/sync advice is given only when no stopped run waits at all.
              return fmt::format("{} {}: in manifest but not locked \u2014 run `jov lock` or `jov sync`\n",
                                 paint_yellow("\u26a0"), esc(i.name));
            },
            [&](const GlobalState& i) {
              tip = true;
              return fmt::format("{} {}: {}\n", paint_red("!"), esc(i.name), esc(i.detail));
            },
        },
        issue);
  }
  if (tip) out += fmt::format("\n{} `jov doctor` for hash verification details.\n", paint_field_label("Tip"));
  return out;
}

}  // namespace jov::cli

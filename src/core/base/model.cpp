/*
 * Implements the text forms and small helpers of the model: kind names come from three parallel
 * tables indexed by the AssetKind value, and scopes parse from trimmed lower-cased words. Group
 * lists are normalised to a fixed order with "default" first. MCP transport tags are looked up by
 * variant index, and fresh lockfile documents start at version 1 stamped with the current time.
 */
#include "core/base/model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace jov::core {

namespace {
// All three tables are indexed by the AssetKind value and must keep the enum order; kKindDir
// differs from kKindTable only at Mcp.
constexpr std::array<std::string_view, 7> kKindText = {"plugin", "skill",    "agent",      "mcp",
                                                       "hook",   "workflow", "instruction"};
constexpr std::array<std::string_view, 7> kKindTable = {"plugins", "skills",    "agents",      "mcps",
                                                        "hooks",   "workflows", "instructions"};
constexpr std::array<std::string_view, 7> kKindDir = {"plugins", "skills",    "agents",      "mcp",
                                                      "hooks",   "workflows", "instructions"};
}  // namespace

std::string_view fmt_asset_kind(AssetKind kind) { return kKindText[static_cast<size_t>(kind)]; }
std::string_view manifest_table_key(AssetKind kind) { return kKindTable[static_cast<size_t>(kind)]; }
std::string_view kind_install_dir_name(AssetKind kind) { return kKindDir[static_cast<size_t>(kind)]; }

// Exact, case-sensitive match on the singular form, so "plugins" or "Skill" gives none.
std::optional<AssetKind> asset_kind_from_str(std::string_view text) {
  for (AssetKind k : kAllKinds)
    if (fmt_asset_kind(k) == text) return k;
  return std::nullopt;
}

std::string_view fmt_scope(Scope scope) { return scope == Scope::Local ? "local" : "global"; }

std::expected<Scope, std::string> parse_scope(std::string_view text) {
  std::string word = ascii_lower(trim_unicode_ws(text));
  if (word == "local") return Scope::Local;
  if (word == "global") return Scope::Global;
  // The message quotes the normalised word: " Both " gives "unsupported scope `both`".
  return std::unexpected(fmt::format("unsupported scope `{}`", word));
}

GroupList default_groups() { return {"default"}; }

// Names are trimmed, blanks dropped and duplicates after the first removed; an empty result
// becomes {"default"}. For example, {" b", "a", "default", "a"} becomes {"default", "a", "b"}.
GroupList normalize_groups(GroupList names) {
  GroupList result;
  for (auto& raw : names) {
    std::string name(trim_unicode_ws(raw));
    if (name.empty()) continue;
    if (std::find(result.begin(), result.end(), name) != result.end()) continue;
    result.push_back(std::move(name));
  }
  if (result.empty()) return default_groups();
  GroupList out;
  bool has_default = std::find(result.begin(), result.end(), "default") != result.end();
  if (has_default) out.emplace_back("default");
  for (auto& n : result)
    if (n != "default") out.push_back(std::move(n));
  // Sorting starts after "default" so it stays first.
  std::sort(out.begin() + (has_default ? 1 : 0), out.end());
  return out;
}

// An empty or all-whitespace name gives the default list.
GroupList groups_from_name(std::string_view name) { return normalize_groups({std::string(name)}); }

GroupList groups_without_default(const GroupList& groups) {
  GroupList out;
  for (const auto& g : groups)
    if (g != "default") out.push_back(g);
  return out;
}

bool string_list_contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool is_single_group(const GroupList& groups, std::string_view text) {
  // True only for a list of exactly one group equal to `text`.
  return groups.size() == 1 && groups.front() == text;
}

std::string_view mcp_transport_tag(const McpTransport& transport) {
  static constexpr std::array<std::string_view, 8> kTags = {"http",   "sse",    "npx",  "uvx",
                                                            "docker", "binary", "path", "script"};
  // The tags are indexed by variant index, so their order must match the alternatives of
  // McpTransport.
  return kTags[transport.index()];
}

LockfileDocument new_lockfile_document() {
  LockfileDocument doc;
  doc.version = 1;
  // The lists start empty; only the version and the generated time are set.
  doc.generated = utc_now();
  return doc;
}

GlobalLockfileDocument global_lockfile_document_default() {
  GlobalLockfileDocument doc;
  doc.version = 1;
  doc.generated = utc_now();
  return doc;
}

// The pointers point into `doc` and stay valid only while its lists are neither changed nor
// destroyed; the order follows AssetKind because `lists` is indexed by it.
std::vector<const LockfileRecord*> lockfile_records(const LockfileDocument& doc) {
  std::vector<const LockfileRecord*> out;
  for (const auto& list : doc.lists)
    for (const auto& r : list) out.push_back(&r);
  return out;
}

}  // namespace jov::core

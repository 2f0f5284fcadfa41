// Entry helpers: path and transport equality, the merge of group tables into the effective entries of a kind,
// and the selection of entries by group and scope.
#include <fmt/format.h>

#include "core/formats/forms.hpp"
#include "core/project/manifest.hpp"
#include "core/base/project_paths.hpp"

namespace jov::core {

namespace {

bool optional_path_eq(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || path_eq(*a, *b);
}

}  // namespace

bool path_eq(const std::filesystem::path& a, const std::filesystem::path& b) { return paths_equal(a, b); }

bool entries_equal_except_groups(const ManifestEntry& a, const ManifestEntry& b) {
  if (a.url != b.url || a.rev != b.rev || !optional_path_eq(a.path, b.path) || a.scope != b.scope) return false;
  if (a.transport.has_value() != b.transport.has_value()) return false;
  if (a.transport && !mcp_transport_eq(*a.transport, *b.transport)) return false;
  return a.env == b.env && a.args == b.args && a.engine == b.engine;
}

namespace {

GroupList merged_groups(const GroupList& first, const GroupList& second) {
  GroupList all = first;
  all.insert(all.end(), second.begin(), second.end());
  return normalize_groups(std::move(all));
}

// Walks the group tables of a kind in order; `on_conflict` decides what a differing redeclaration does.
template <class OnConflict>
Result<EntryTable> merge_group_entries(const Manifest& manifest, AssetKind kind, OnConflict on_conflict) {
  EntryTable result = manifest.table(kind);
  for (const auto& [group_name, group] : manifest.groups) {
    for (const auto& [name, entry] : group.entries.of(kind)) {
      ManifestEntry copy = entry;
      GroupList groups = copy.groups;
      groups.push_back(group_name);
      copy.groups = normalize_groups(std::move(groups));
      ManifestEntry* existing = result.get(name);
      if (existing == nullptr) {
        result.insert_or_assign(name, std::move(copy));
      } else if (entries_equal_except_groups(*existing, copy)) {
        existing->groups = merged_groups(existing->groups, copy.groups);
      } else {
        JOV_TRY_VOID(on_conflict(name, *existing, std::move(copy)));
      }
    }
  }
  return result;
}

}  // namespace

EntryTable collect_entries_of_kind(const Manifest& manifest, AssetKind kind) {
  auto result = merge_group_entries(manifest, kind, [](const std::string&, ManifestEntry& existing,
                                                       ManifestEntry copy) -> Result<void> {
    existing = std::move(copy);
    return {};
  });
  return std::move(*result);
}

Result<EntryTable> dedupe_entries_of_kind(const Manifest& manifest, AssetKind kind) {
  return merge_group_entries(manifest, kind, [kind](const std::string& name, ManifestEntry&,
                                                    ManifestEntry) -> Result<void> {
    return fail(err::InvalidConfig{
        fmt::format("{}.{}", fmt_asset_kind(kind), name),
        fmt::format("asset '{}' is declared more than once with conflicting sources; keep a single canonical entry "
                    "in jov.toml",
                    name)});
  });
}

bool entry_in_selection(const ManifestEntry& entry, const std::optional<std::string>& group, ScopeFilter filter) {
  bool group_ok = string_list_contains(entry.groups, "default") ||
                  (group.has_value() && string_list_contains(entry.groups, *group));
  bool scope_ok = filter == ScopeFilter::Any || (filter == ScopeFilter::Local && entry.scope == Scope::Local) ||
                  (filter == ScopeFilter::Global && entry.scope == Scope::Global);
  return group_ok && scope_ok;
}

}  // namespace jov::core

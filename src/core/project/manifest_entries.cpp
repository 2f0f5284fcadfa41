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

// Compares every field that says where an entry comes from and how it runs, leaving out `groups`.
// The same asset declared in two groups therefore merges instead of counting as a conflict. Paths
// go through path_eq rather than plain string equality.
bool entries_equal_except_groups(const ManifestEntry& a, const ManifestEntry& b) {
  if (a.url != b.url || a.rev != b.rev || !optional_path_eq(a.path, b.path) || a.scope != b.scope) return false;
  // Transports are dereferenced on the next line only after this check shows both or neither are
  // present.
  if (a.transport.has_value() != b.transport.has_value()) return false;
  if (a.transport && !mcp_transport_eq(*a.transport, *b.transport)) return false;
  return a.env == b.env && a.args == b.args && a.engine == b.engine;
}

namespace {

// The concatenated list goes through normalize_groups, the same step read_entry applies to freshly
// read group lists.
GroupList merged_groups(const GroupList& first, const GroupList& second) {
  GroupList all = first;
  all.insert(all.end(), second.begin(), second.end());
  return normalize_groups(std::move(all));
}

// Walks the group tables of a kind in order; `on_conflict` decides what a differing redeclaration does.
template <class OnConflict>
Result<EntryTable> merge_group_entries(const Manifest& manifest, AssetKind kind, OnConflict on_conflict) {
  // Starts from the top-level table of the kind, so top-level declarations hold their slot first
  // and group tables are layered on in the iteration order of manifest.groups.
  EntryTable result = manifest.table(kind);
  for (const auto& [group_name, group] : manifest.groups) {
    for (const auto& [name, entry] : group.entries.of(kind)) {
      // Each group entry is copied and tagged with its group's name, so an entry under
      // [groups.dev] that lists no groups still ends up in "dev".
      ManifestEntry copy = entry;
      GroupList groups = copy.groups;
      groups.push_back(group_name);
      copy.groups = normalize_groups(std::move(groups));
      ManifestEntry* existing = result.get(name);
      // The first declaration of a name is taken as it stands.
      if (existing == nullptr) {
        result.insert_or_assign(name, std::move(copy));
      } else if (entries_equal_except_groups(*existing, copy)) {
        // Same source, so only the group lists combine: a top-level entry in {"default"} met again
        // in group "dev" keeps one entry carrying both groups.
        existing->groups = merged_groups(existing->groups, copy.groups);
      } else {
        // The callback may overwrite `*existing` or fail; a failure propagates out and stops the
        // walk at this name.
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

// Any differing redeclaration is an error whose key path is "<kind>.<name>"; identical ones still
// merge their groups.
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

// An entry listed in "default" is selected whatever `group` is; any other entry needs `group`
// given and listed. For example, groups {"dev"} with no group is not selected. ScopeFilter::Any
// lets both scopes through.
bool entry_in_selection(const ManifestEntry& entry, const std::optional<std::string>& group, ScopeFilter filter) {
  bool group_ok = string_list_contains(entry.groups, "default") ||
                  (group.has_value() && string_list_contains(entry.groups, *group));
  bool scope_ok = filter == ScopeFilter::Any || (filter == ScopeFilter::Local && entry.scope == Scope::Local) ||
                  (filter == ScopeFilter::Global && entry.scope == Scope::Global);
  return group_ok && scope_ok;
}

// ---------------------------------------------------------------------------------------------------------------
// Lookups of one entry

Scope effective_entry_scope(AssetKind kind, const ManifestEntry& entry) {
  // A plugin without a local path counts as global whatever scope its entry declares.
  if (kind == AssetKind::Plugin && !entry.path) return Scope::Global;
  return entry.scope;
}

namespace {

// The table holding the first match in search order, or null.
template <class M>
auto* table_of_match(M& manifest, AssetKind kind, std::string_view name, std::optional<Scope> scope) {
  // The scope filter uses the effective scope, so asking for Global finds a pathless plugin even
  // if its entry says local.
  auto passes = [&](const ManifestEntry& entry) { return !scope || effective_entry_scope(kind, entry) == *scope; };
  // Searches the top-level table first, then each group in order, and returns the first table that
  // holds a passing entry. Being a template over M, the same search serves the const and the
  // mutable lookups.
  auto* table = &manifest.table(kind);
  if (const ManifestEntry* entry = table->get(name); entry && passes(*entry)) return table;
  for (auto& [group_name, group] : manifest.groups) {
    auto* group_table = &group.entries.of(kind);
    if (const ManifestEntry* entry = group_table->get(name); entry && passes(*entry)) return group_table;
  }
  // The cast gives null the same pointer type as `table`, so every return agrees for the deduced
  // `auto*`.
  return static_cast<decltype(table)>(nullptr);
}

}  // namespace

const ManifestEntry* find_manifest_entry_scoped(const Manifest& manifest, AssetKind kind, std::string_view name,
                                                std::optional<Scope> scope) {
  // The name is looked up again in the table that matched.
  const EntryTable* table = table_of_match(manifest, kind, name, scope);
  return table ? table->get(name) : nullptr;
}

ManifestEntry* find_manifest_entry_scoped(Manifest& manifest, AssetKind kind, std::string_view name,
                                          std::optional<Scope> scope) {
  EntryTable* table = table_of_match(manifest, kind, name, scope);
  return table ? table->get(name) : nullptr;
}

std::optional<ManifestEntry> remove_manifest_entry(Manifest& manifest, AssetKind kind, std::string_view name,
                                                   std::optional<Scope> scope) {
  // Only the first matching table loses the entry; other groups may still declare the same name.
  EntryTable* table = table_of_match(manifest, kind, name, scope);
  if (table == nullptr) return std::nullopt;
  return table->erase(name);
}

// ---------------------------------------------------------------------------------------------------------------
// The upsert of `jov add`

bool source_spec_eq(const McpTransport& a, const McpTransport& b) { return mcp_transport_eq(a, b); }

GroupList drop_default_group(GroupList groups) {
  // Removes every occurrence of "default", not only the first.
  std::erase(groups, "default");
  return groups;
}

void merge_entry_groups(ManifestEntry& existing, GroupList groups) {
  existing.groups = merged_groups(existing.groups, groups);
}

// Returns the entry as it was before the change, or none when the name was new. A scope of nullopt
// means the lookup matches entries of any scope.
std::optional<ManifestEntry> upsert_manifest_entry(Manifest& manifest, AssetKind kind, std::string name,
                                                   ManifestEntry entry) {
  // An existing entry with the same source keeps its place, even in a group table, and only gains
  // the new groups.
  if (ManifestEntry* existing = find_manifest_entry_scoped(manifest, kind, name, std::nullopt);
      existing && entries_equal_except_groups(*existing, entry)) {
    // Copied before the groups change so the caller sees the prior state.
    ManifestEntry before = *existing;
    merge_entry_groups(*existing, std::move(entry.groups));
    return before;
  }
  // Otherwise the first match is removed wherever it lived, and the new entry always lands in the
  // top-level table.
  std::optional<ManifestEntry> removed = remove_manifest_entry(manifest, kind, name, std::nullopt);
  manifest.table(kind).insert_or_assign(std::move(name), std::move(entry));
  return removed;
}

// Among records named `name`, keeps only those whose scope and group list equal the given ones.
// The rest are moved out and returned, and records of other names are untouched. Both vectors keep
// the original order.
std::vector<LockfileRecord> prune_conflicting_lock_records(LockfileDocument& document, AssetKind kind,
                                                           std::string_view name, Scope scope,
                                                           const GroupList& groups) {
  std::vector<LockfileRecord> dropped;
  std::vector<LockfileRecord> kept;
  for (auto& record : document.of(kind)) {
    if (record.name == name && (record.scope != scope || record.entry.groups != groups))
      dropped.push_back(std::move(record));
    else
      kept.push_back(std::move(record));
  }
  // The kind's record list is replaced wholesale, because the loop has moved out of every record.
  document.of(kind) = std::move(kept);
  return dropped;
}

}  // namespace jov::core

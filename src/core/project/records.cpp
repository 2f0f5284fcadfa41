/*
 * Lookups and small conversions over lock records and manifest entries that several commands
 * share; each function works only on what it is given and keeps no state between calls.
 */
#include "core/project/records.hpp"

#include "core/project/lockfile.hpp"

namespace jov::core {

const LockfileRecord* find_locked_record(const LockfileDocument& doc, AssetKind kind, std::string_view name) {
  // A linear scan over the records in lockfile_records order that returns the first match, so a
  // later duplicate is never reached.
  for (const LockfileRecord* record : lockfile_records(doc))
    if (record->kind == kind && record->name == name) return record;
  return nullptr;
}

LockfileRecord* find_locked_record(LockfileDocument& doc, AssetKind kind, std::string_view name) {
  // Reuses the const search; casting the result back is sound because the document itself was
  // passed in non-const.
  return const_cast<LockfileRecord*>(find_locked_record(std::as_const(doc), kind, name));
}

Result<LockfileDocument> lockfile_or_default(const std::filesystem::path& path) {
  // The loader already reads a missing file as the empty document; every other failure is passed on.
  return load_lockfile(path);
}

bool matches_locked_target(const LockfileRecord& record, AssetKind kind, std::string_view name, Scope scope) {
  return record.kind == kind && record.name == name && record.scope == scope;
}

bool matches_previous_record(const LockfileRecord& previous, const LockfileRecord& fresh) {
  return previous.kind == fresh.kind && previous.name == fresh.name;
}

NamedEntryList entries_into_named_pairs(EntryTable entries) {
  NamedEntryList out;
  out.reserve(entries.size());
  // The table is taken by value, so each entry is moved out rather than copied.
  for (auto& [name, entry] : entries) out.emplace_back(name, std::move(entry));
  return out;
}

void retain_entries_named(NamedEntryList& entries, std::string_view name) {
  std::erase_if(entries, [&](const auto& pair) { return pair.first != name; });
}

void insert_native_record_keys(const LockfileDocument& doc, std::set<RecordKey>& keys) {
  for (const LockfileRecord* record : lockfile_records(doc)) {
    if (record->kind == AssetKind::Plugin && !record->entry.path) continue;  // installed through the host
    // The set drops repeats, so two records with the same kind, name and scope give a single key.
    keys.emplace(record->kind, record->name, record->scope);
  }
}

std::vector<std::filesystem::path> collect_executable_paths(const std::vector<LockfileFileEntry>& files) {
  std::vector<std::filesystem::path> out;
  for (const auto& file : files)
    if (file.executable) out.push_back(file.path);
  return out;
}

}  // namespace jov::core

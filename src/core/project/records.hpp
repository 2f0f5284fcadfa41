// Small helpers the commands share over lock documents, lock records and manifest entries: finders, the loading
// of jov.lock for commands that change it, and the keys and lists the flows build from records.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::core {

// The first record of that kind whose name equals `name` byte for byte, searching the lists in kind order; null
// when there is none.
const LockfileRecord* find_locked_record(const LockfileDocument& doc, AssetKind kind, std::string_view name);
LockfileRecord* find_locked_record(LockfileDocument& doc, AssetKind kind, std::string_view name);

// jov.lock for a command that is about to rewrite it: a missing file gives a new empty document stamped now. A
// file that exists but cannot be read or parsed is the loader's error, so that it is never replaced by an empty
// document behind the user's back.
Result<LockfileDocument> lockfile_or_default(const std::filesystem::path& path);

// True when the record's kind, name and scope field equal the wanted ones (the scope field as stored, even for a
// plug-in installed through the host).
bool matches_locked_target(const LockfileRecord& record, AssetKind kind, std::string_view name, Scope scope);
// True when a previous record stands for the same asset as a fresh one: same kind and name, whatever the scope.
bool matches_previous_record(const LockfileRecord& previous, const LockfileRecord& fresh);

using NamedEntryList = std::vector<std::pair<std::string, ManifestEntry>>;
// The entries of one kind as (name, entry) pairs, in the map's order.
NamedEntryList entries_into_named_pairs(EntryTable entries);
// Keeps only the pairs whose name equals `name` byte for byte, in their order.
void retain_entries_named(NamedEntryList& entries, std::string_view name);

// (kind, name, scope field) of a record.
using RecordKey = std::tuple<AssetKind, std::string, Scope>;
// Inserts the key of every record that is not a plug-in installed through the host.
void insert_native_record_keys(const LockfileDocument& doc, std::set<RecordKey>& keys);

// The paths of the executable files, in order.
std::vector<std::filesystem::path> collect_executable_paths(const std::vector<LockfileFileEntry>& files);

}  // namespace jov::core

#include "core/host/installed_by_jov.hpp"

#include <fmt/format.h>

#include "core/base/paths.hpp"
#include "core/undo/installed_here.hpp"

namespace jov::core {

namespace {

std::string key_of(AssetKind kind, Scope scope, std::string_view rest) {
  return fmt::format("{} {} {}", fmt_asset_kind(kind), fmt_scope(scope), rest);
}

}  // namespace

void InstalledByJov::add(const LockfileRecord& record) const {
  names_[key_of(record.kind, record.scope, record.name)] = true;
  for (const LockfileFileEntry& file : record.files)
    files_[key_of(record.kind, record.scope, install_path_key(file.path.generic_string()))].push_back(
        file.sha256.value_or(std::string()));
  // The compiled workflow's bytes are the compiler's, which no record of the project holds: its path is named with
  // no digest, so that only this machine's record of what the compiler wrote for jov vouches for them.
  if (record.compiled_path)
    files_.try_emplace(key_of(record.kind, record.scope, install_path_key(record.compiled_path->generic_string())));
}

void InstalledByJov::read_now() const {
  for (const auto& [lock, only] : locals_)
    for (const auto& list : lock->lists)
      for (const LockfileRecord& record : list)
        if (record.scope == Scope::Local && (!only || only(record))) add(record);
  for (const GlobalLockfileDocument* claims : claims_)
    for (const GlobalClaimRecord& claim : claims->claims)
      if (claim.record.scope == Scope::Global) add(claim.record);
  // Each document is read once; what is given later is read at the next question.
  locals_.clear();
  claims_.clear();
}

std::optional<KeptWhy> InstalledByJov::judge(AssetKind kind, Scope scope, std::string_view path,
                                             const Sha256Digest& held) const {
  read_now();
  const auto found = files_.find(key_of(kind, scope, install_path_key(path)));
  const std::string hex = held.hex();
  if (found != files_.end())
    for (const std::string& recorded : found->second)
      if (recorded.empty() || recorded == hex) return std::nullopt;
  // In local scope, what jov itself wrote here is jov's too, though jov.lock records newer bytes since (`jov lock`,
  // a pull): this machine's record of what jov installed says so.
  if (scope == Scope::Local) {
    InstalledHere& here = InstalledHere::of(root_);
    if (here.wrote(kind, path, held)) return std::nullopt;
    // A damaged record can't tell jov's own older install from the user's file: the keep says so, and blames no one.
    if (here.damaged()) return KeptWhy::RecordDamaged;
    if (found == files_.end() && here.names(kind, path)) return KeptWhy::ChangedSince;
  }
  if (found == files_.end()) return KeptWhy::UsersOwn;
  return KeptWhy::ChangedSince;
}

bool InstalledByJov::has_record(AssetKind kind, Scope scope, std::string_view name) const {
  read_now();
  return names_.contains(key_of(kind, scope, name));
}

}  // namespace jov::core

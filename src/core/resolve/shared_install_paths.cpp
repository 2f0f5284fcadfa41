#include "core/resolve/shared_install_paths.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/paths.hpp"
#include "core/host/installed_by_jov.hpp"
#include "core/host/installer.hpp"
#include "core/host/plugin_records.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

bool installs_files(const LockfileRecord& record) { return !is_delegated_plugin_record(record); }

// The records of one kind in the given scopes that install files, with `last` (when given) moved to the end: a
// clash with it is then found at its own files and names the other asset first.
std::vector<const LockfileRecord*> records_of(const LockfileDocument& document, AssetKind kind,
                                              std::initializer_list<Scope> scopes, const LockfileRecord* last) {
  std::vector<const LockfileRecord*> out;
  for (Scope scope : scopes)
    for (const LockfileRecord& record : document.of(kind))
      if (&record != last && record.scope == scope && installs_files(record)) out.push_back(&record);
  if (last != nullptr) out.push_back(last);
  return out;
}

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

std::optional<DirId> dir_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

// A scope's root (the project's `.tarnel`, or the host directory) and the kind's install directory below it, each
// when it is there, opened as an install opens them: the host directory may be the user's link and is followed,
// nothing below it (nor `.tarnel`) is.
Result<std::array<std::optional<DirId>, 2>> scope_dir_ids(AssetKind kind, Scope scope, const fs::path& project_root) {
  std::array<std::optional<DirId>, 2> ids;  // the scope's root, the kind's install directory
  JOV_TRY(const AnchoredDir dir, asset_target_anchor(kind, scope, project_root));
  JOV_TRY(std::optional<UniqueFd> anchor, open_anchor_dir(dir.anchor, MissingDir::Absent));
  if (!anchor) return ids;
  UniqueFd current = std::move(*anchor);
  fs::path walked = dir.anchor;
  for (size_t i = 0; i < dir.dirs.size(); ++i) {
    if (i + 1 == dir.dirs.size()) ids[0] = dir_id(current.get());
    walked /= dir.dirs[i];
    JOV_TRY(AnchoredRead next, open_subdir_nofollow(current.get(), dir.dirs[i], walked));
    if (next.state != AnchoredRead::State::Opened) return ids;
    current = std::move(next.fd);
  }
  ids[1] = dir_id(current.get());
  return ids;
}

// Whether the kind's files of both scopes land in one directory (the host directory leads into the project, say).
// The directories themselves are compared, not their paths: the two install directories when both are there, else
// the two scopes' roots.
Result<bool> install_dirs_are_one(AssetKind kind, const fs::path& project_root) {
  JOV_TRY(const auto local_ids, scope_dir_ids(kind, Scope::Local, project_root));
  JOV_TRY(const auto global_ids, scope_dir_ids(kind, Scope::Global, project_root));
  if (local_ids[1] && global_ids[1]) return *local_ids[1] == *global_ids[1];
  return local_ids[0] && global_ids[0] && *local_ids[0] == *global_ids[0];
}

// Whether the kind's files of both scopes land in one directory, when the document installs files of the kind in
// both.
Result<bool> scopes_are_one(const LockfileDocument& document, AssetKind kind, const fs::path& project_root) {
  bool local = false;
  bool global = false;
  for (const LockfileRecord& record : document.of(kind))
    if (installs_files(record)) (record.scope == Scope::Local ? local : global) = true;
  if (!local || !global) return false;
  return install_dirs_are_one(kind, project_root);
}

Result<fs::path> shown_path(const LockfileRecord& record, const fs::path& project_root, std::string_view key) {
  JOV_TRY(fs::path dir, asset_target_dir(record.kind, record.scope, project_root));
  return join_portable_path(dir, key);
}

// Checks the records of one kind that install into one directory (of one scope, or of two whose directories are
// one); a path is shown in the scope of the record it is met at. With `only`, just the clashes in which that
// record takes part.
Result<void> check_group(const std::vector<const LockfileRecord*>& records, AssetKind kind,
                         const fs::path& project_root, const LockfileRecord* only) {
  size_t total = 0;
  for (const LockfileRecord* record : records) total += record->files.size();
  if (total == 0) return {};
  std::vector<std::string> keys;
  std::vector<uint32_t> owner;  // per key: the position of its record in `records`
  keys.reserve(total);
  owner.reserve(total);
  for (uint32_t r = 0; r < records.size(); ++r)
    for (const LockfileFileEntry& file : records[r]->files) {
      std::string key = install_path_key(file.path.native());
      if (key.empty()) continue;
      keys.push_back(std::move(key));
      owner.push_back(r);
    }
  auto concerns = [&](uint32_t a, uint32_t b) {
    return a != b && (only == nullptr || records[a] == only || records[b] == only);
  };
  const std::string_view word = fmt_asset_kind(kind);

  // Each path's first owner; a later record's file at the same path meets it.
  std::unordered_map<std::string_view, uint32_t> first_owner;
  first_owner.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto [at, inserted] = first_owner.try_emplace(keys[i], owner[i]);
    if (inserted || !concerns(at->second, owner[i])) continue;
    JOV_TRY(fs::path shown, shown_path(*records[owner[i]], project_root, keys[i]));
    return fail(err::InvalidSource{
        records[owner[i]]->name,
        fmt::format("{} `{}` and {} `{}` would both be installed at {}", word, records[at->second]->name, word,
                    records[owner[i]]->name, shown.string())});
  }

  // A file of one asset at a path that another's file needs as a directory.
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = keys[i];
    for (size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
      auto at = first_owner.find(key.substr(0, slash));
      if (at == first_owner.end() || !concerns(at->second, owner[i])) continue;
      // The asset the check is about comes second; otherwise the one whose file stands at the directory's path.
      const bool file_first = only == nullptr || records[owner[i]] == only;
      const uint32_t first = file_first ? at->second : owner[i];
      const uint32_t second = file_first ? owner[i] : at->second;
      JOV_TRY(fs::path file_path, shown_path(*records[at->second], project_root, key.substr(0, slash)));
      JOV_TRY(fs::path under_path, shown_path(*records[owner[i]], project_root, key));
      const fs::path& first_path = file_first ? file_path : under_path;
      const fs::path& second_path = file_first ? under_path : file_path;
      return fail(err::InvalidSource{
          records[second]->name,
          fmt::format("{} `{}` and {} `{}` would be installed at {} and {}: {} can't be a file and a directory at once",
                      word, records[first]->name, word, records[second]->name, first_path.string(),
                      second_path.string(), file_path.string())});
    }
  }
  return {};
}

}  // namespace

Result<void> check_shared_install_paths(const LockfileDocument& document, const fs::path& project_root) {
  for (AssetKind kind : kAllKinds) {
    if (kind == AssetKind::Mcp) continue;
    JOV_TRY(const bool one, scopes_are_one(document, kind, project_root));
    if (one) {
      JOV_TRY_VOID(check_group(records_of(document, kind, {Scope::Local, Scope::Global}, nullptr), kind,
                               project_root, nullptr));
      continue;
    }
    for (Scope scope : {Scope::Local, Scope::Global})
      JOV_TRY_VOID(check_group(records_of(document, kind, {scope}, nullptr), kind, project_root, nullptr));
  }
  return {};
}

Result<void> check_shared_install_paths_of(const LockfileDocument& document, AssetKind kind, std::string_view name,
                                           Scope scope, const fs::path& project_root) {
  if (kind == AssetKind::Mcp) return {};
  JOV_TRY(const bool one, scopes_are_one(document, kind, project_root));
  for (const LockfileRecord& record : document.of(kind)) {
    if (record.name != name || record.scope != scope || !installs_files(record)) continue;
    const auto others = one ? records_of(document, kind, {Scope::Local, Scope::Global}, &record)
                            : records_of(document, kind, {scope}, &record);
    JOV_TRY_VOID(check_group(others, kind, project_root, &record));
  }
  return {};
}

Result<LockfileRecord> apart_from_install(LockfileRecord replaced, const LockfileRecord& installed,
                                          const fs::path& project_root) {
  if (replaced.kind != installed.kind || replaced.scope == installed.scope || replaced.files.empty() ||
      !installs_files(replaced) || !installs_files(installed))
    return replaced;
  JOV_TRY(const bool one, install_dirs_are_one(replaced.kind, project_root));
  if (!one) return replaced;
  std::unordered_set<std::string> own;
  own.reserve(installed.files.size());
  for (const LockfileFileEntry& file : installed.files) own.insert(install_path_key(file.path.native()));
  std::erase_if(replaced.files, [&](const LockfileFileEntry& file) { return own.contains(install_path_key(file.path.native())); });
  return replaced;
}

}  // namespace jov::core

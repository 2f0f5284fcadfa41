#include "core/resolve/project.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/sources/code_host.hpp"
#include "core/sources/downloads.hpp"
#include "core/sources/local_source.hpp"
#include "core/sources/bundles.hpp"
#include "core/host/installer.hpp"
#include "core/resolve/license.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "core/base/log.hpp"
#include "core/project/manifest.hpp"
#include "core/host/installed_by_jov.hpp"
#include "core/resolve/materialize.hpp"
#include "core/host/mcp_config.hpp"
#include "core/resolve/mcp_packages.hpp"
#include "core/resolve/shared_install_paths.hpp"
#include "core/base/fs.hpp"
#include "core/base/paths.hpp"
#include "core/base/project_paths.hpp"
#include "core/undo/set_aside.hpp"
#include "core/base/staging.hpp"
#include "core/base/text.hpp"
#include "core/sources/source.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "jov_core::project";

// The last non-empty path segment of a parsed URL (percent-escapes kept), or "asset" when there is none.
std::string url_file_name(const Url& url) {
  auto segments = url_path_segments(url);
  if (segments.empty()) return "asset";
  return segments.back();
}

// A relative path in the form it is installed at: split at '/' and '\' as the install does, empty pieces left out,
// joined with '/'. What jov.lock records is then the path the file is installed at, on every road.
std::string installed_form(std::string_view path) {
  std::string out;
  for (const std::string& piece : split_nonempty(path, "/\\")) {
    if (!out.empty()) out.push_back('/');
    out += piece;
  }
  return out;
}

// The first two install paths (in "/"-separated installed form, no empty pieces) of which the first is a directory
// of the second: "a/b.md" beside "a/b.md/c.md". Each path's directories are looked up among all the paths, so the
// cost grows with the number of files times their depth.
std::optional<std::pair<size_t, size_t>> find_file_under_file(const std::vector<std::string_view>& paths) {
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) index.emplace(paths[i], i);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string_view path = paths[i];
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      if (auto it = index.find(path.substr(0, slash)); it != index.end()) return std::pair{it->second, i};
  }
  return std::nullopt;
}

// Maps fetched paths to install paths. Two files that would land on one install path are refused rather than
// silently overwriting each other (for instructions "a.md" and "a.instructions.md" both become the latter; from a
// listing, "c\d.md" and "c/d.md"), so is a file whose install path another file needs as a directory ("a/b.md"
// beside "a/b.md\c.md" or "a/b.md/c.md"), and every install path must stay inside the install directory.
Result<std::vector<AssetFile>> map_install_paths(AssetKind kind, std::string_view name, std::vector<AssetFile> files) {
  std::vector<std::string> sources;
  sources.reserve(files.size());
  for (auto& file : files) {
    // The fetched path is judged as it came: in installed form "/x" loses the separator that makes it absolute.
    std::string target = installed_form(asset_target_path(kind, name, file.path));
    if (!is_confined_relative_path(file.path) || !is_confined_relative_path(target))
      return fail(err::InvalidSource{std::string(name),
                                     fmt::format("file `{}` would be installed outside the install directory", file.path)});
    sources.push_back(std::exchange(file.path, std::move(target)));
  }
  // Install paths sorted with their positions: two files on one path stand side by side, the earlier one first.
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return files[a].path < files[b].path; });
  for (size_t i = 1; i < order.size(); ++i) {
    const size_t first = order[i - 1], second = order[i];
    if (files[first].path == files[second].path)
      return fail(err::InvalidSource{std::string(name),
                                     fmt::format("files `{}` and `{}` would both be installed as `{}`", sources[first],
                                                 sources[second], files[second].path)});
  }
  std::vector<std::string_view> targets;
  targets.reserve(files.size());
  for (const AssetFile& file : files) targets.emplace_back(file.path);
  if (auto clash = find_file_under_file(targets))
    return fail(err::InvalidSource{
        std::string(name), fmt::format("files `{}` and `{}` would be installed as `{}` and `{}`: `{}` can't be a file "
                                       "and a directory at once",
                                       sources[clash->first], sources[clash->second], files[clash->first].path,
                                       files[clash->second].path, files[clash->first].path)});
  return files;
}

// A new staging directory for the fetched files of an asset of `scope`, on the file system they are installed on:
// in the host directory for a global asset (when it exists: else nothing has been installed there, and the project
// directory does), in the project directory for a local one.
// The assets of one run share the staging directory of each place while any of them holds files there, so that a
// run that holds many fetched assets at once holds a few directories, not one (and its descriptors) per asset.
Result<std::shared_ptr<StagingDir>> shared_staging_in(const fs::path& parent) {
  static std::mutex guard;
  static std::vector<std::pair<fs::path, std::weak_ptr<StagingDir>>> live;
  std::lock_guard<std::mutex> lock(guard);
  std::erase_if(live, [](const auto& entry) { return entry.second.expired(); });
  for (const auto& [at, dir] : live)
    if (at == parent)
      if (std::shared_ptr<StagingDir> held = dir.lock()) return held;
  JOV_TRY(std::shared_ptr<StagingDir> made, StagingDir::create(parent));
  live.emplace_back(parent, made);
  return made;
}

Result<std::shared_ptr<StagingDir>> staging_for(const ResolveContext& context, Scope scope) {
  if (scope == Scope::Global) {
    JOV_TRY(fs::path host_dir, host_config_dir());
    JOV_TRY(std::optional<UniqueFd> host, open_anchor_dir(host_dir, MissingDir::Absent));
    if (host) return shared_staging_in(host_dir);
  }
  return shared_staging_in(context.project_root);
}

void fill_file_views(LockfileRecord& record) {
  record.executable.clear();
  record.file_hashes.clear();
  record.file_hashes.reserve(record.files.size());
  for (const auto& f : record.files) {
    if (f.executable) record.executable.push_back(f.path);
    if (f.sha256) record.file_hashes.insert_or_assign(f.path.generic_string(), "sha256:" + *f.sha256);
  }
}

}  // namespace

// Plug-in, skill and hook names name their install directory, an MCP server's name its legacy `<name>.mcp.json`
// file and an instruction's name its file when its path has none: such a name must be one plain file name.
// Agents and workflows are installed under their own file names.
Result<void> check_entry_name(AssetKind kind, std::string_view name) {
  if (kind == AssetKind::Agent || kind == AssetKind::Workflow || is_single_path_component(name)) return {};
  return fail(err::InvalidSource{
      std::string(name), fmt::format("a {} name must be a single file name: not empty, `.` or `..`, and without "
                                     "`/`, `\\` or NUL",
                                     fmt_asset_kind(kind))});
}

Result<void> check_record_install_paths(const LockfileRecord& record) {
  std::vector<std::string> paths;
  paths.reserve(record.files.size());
  for (const LockfileFileEntry& file : record.files) paths.push_back(installed_form(file.path.native()));
  const std::vector<std::string_view> views(paths.begin(), paths.end());
  if (auto clash = find_file_under_file(views))
    return fail(err::InvalidSource{record.name, fmt::format("the recorded files `{}` and `{}` can't both be installed: "
                                                            "`{}` can't be a file and a directory at once",
                                                            paths[clash->first], paths[clash->second],
                                                            paths[clash->first])});
  return {};
}

Result<ResolvedAsset> resolve_asset(const ResolveContext& context, const std::optional<std::string>& fixed_rev,
                                    std::string_view name, const ManifestEntry& entry, UtcTime resolved_at,
                                    AssetKind kind) {
  JOV_TRY_VOID(check_entry_name(kind, name));
  JOV_TRY_VOID(reject_global_workflow(kind, entry.scope));
  if (kind == AssetKind::Mcp) return resolve_mcp_entry(context, fixed_rev, name, entry, resolved_at);

  std::string rev;
  if (fixed_rev) {
    rev = *fixed_rev;
  } else {
    JOV_TRY(auto commit, resolve_commit_sha(context.client, context.sources, context.token, entry.url, entry.rev));
    rev = commit ? *commit : entry.rev.value_or("");
  }

  std::vector<AssetFile> files;
  if (entry.path) {
    JOV_TRY(files, read_local_asset_files(*entry.path, context.project_root));
  } else if (!entry.url) {
    return fail(err::InvalidSource{std::string(name), "asset source must define either `url` or `path`"});
  } else if (auto source = parse_tarnel_tree_url(*entry.url)) {
    std::string source_path = source->path.generic_string();
    if (source->mode == GitSourceKind::Blob) {
      auto slash = source_path.rfind('/');
      // The URL's last segment, decoded once: the same name the file has in a listing of its directory. A
      // decoded name that is no single file name (an escaped separator, a NUL, a dot name) is refused.
      std::string file_name =
          percent_decode(slash == std::string::npos ? source_path : source_path.substr(slash + 1));
      if (!is_single_path_component(file_name))
        return fail(err::InvalidSource{*entry.url, fmt::format("`{}` is not a file name", file_name)});
      std::string url = raw_file_url(source->owner, source->repo, rev, source_path);
      JOV_TRY(auto staging, staging_for(context, entry.scope));
      JOV_TRY(LocalFileOrigin staged, fetch_file_with_source_rules(context.client, url, context.sources, context.token,
                                                                   staging, context.progress));
      files.push_back(AssetFile{std::move(file_name), {}, std::move(staged)});
    } else if (kind == AssetKind::Agent || kind == AssetKind::Workflow) {
      return fail(err::InvalidSource{
          tarnel_web_url(source->owner, source->repo, GitSourceKind::Tree, source->ref, source_path),
          fmt::format("{} sources must point to a single file", fmt_asset_kind(kind))});
    } else {
      JOV_TRY(auto staging, staging_for(context, entry.scope));
      JOV_TRY(files, list_tarnel_tree_files(context.client, context.sources, context.token, staging,
                                            context.progress, *source, rev));
    }
  } else {
    SourceRoute route = apply_source_rules(*entry.url, context.sources);
    auto parsed = parse_url(route.url);
    if (!parsed) return fail(err::UnsupportedUrl{*entry.url});
    JOV_TRY(auto staging, staging_for(context, entry.scope));
    JOV_TRY(LocalFileOrigin staged,
            fetch_route_file(context.client, route, context.token, staging, context.progress));
    files.push_back(AssetFile{url_file_name(*parsed), {}, std::move(staged)});
  }

  if (files.empty())
    return fail(err::InvalidSource{std::string(name), "asset source resolved to no installable files"});
  JOV_TRY(files, map_install_paths(kind, name, std::move(files)));

  std::vector<SubAsset> sub_assets = scan_plugin_bundle(kind, files);
  HashedFiles hashed = hash_resolved_files(kind, files);
  JOV_TRY(std::optional<LicenseInfo> license,
          discover_license(entry, rev, context.project_root, context.client, context.sources, context.token));

  LockfileRecord record;
  record.name = std::string(name);
  record.kind = kind;
  record.entry = entry;
  record.rev = std::move(rev);
  record.resolved = resolved_at;
  record.hash = std::move(hashed.hash);
  record.scope = entry.scope;
  record.ownership = AssetOwnership::Upstream;
  record.files = std::move(hashed.entries);
  fill_file_views(record);
  record.git = entry_git_source(entry);
  record.sub_assets = std::move(sub_assets);
  record.license = std::move(license);
  record.compiled_path = compiled_workflow_path(kind, files);
  return ResolvedAsset{std::move(record), std::move(files), std::nullopt};
}

std::optional<GitSource> entry_git_source(const ManifestEntry& entry) {
  if (!entry.url) return std::nullopt;
  auto source = parse_tarnel_tree_url(*entry.url);
  if (source && entry.rev) source->ref = *entry.rev;
  return source;
}

std::string plugin_source_label(std::string_view name, const ManifestEntry& entry) {
  if (entry.path) return to_portable_path_string(std::filesystem::path(*entry.path));
  if (entry.url) {
    if (auto git = parse_tarnel_tree_url(*entry.url))
      return fmt::format("{}/{}:{}", git->owner, git->repo, to_portable_path_string(git->path));
    return *entry.url;
  }
  return std::string(name);
}

ManifestEntry apply_source_rules_to_entry(const ManifestEntry& entry, const SourceRules& rules) {
  ManifestEntry out = entry;
  if (!out.transport) return out;
  std::visit(
      [&](auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, McpHttp> || std::is_same_v<T, McpSse> || std::is_same_v<T, McpBinary>)
          t.url = apply_source_rules(t.url, rules).url;
      },
      *out.transport);
  return out;
}

bool reusable_entry(const ManifestEntry& locked, const ManifestEntry& declared) {
  if (lock_entries_equal(locked, declared)) return true;
  // A record read back from jov.lock holds the entry in its stored form (transport keys shared with the entry,
  // groups normalized); the revision is compared as requested.
  if (locked.rev != declared.rev) return false;
  ManifestEntry stored = entry_as_locked(declared);
  stored.rev = declared.rev;
  ManifestEntry held = entry_as_locked(locked);
  held.rev = locked.rev;
  return lock_entries_equal(held, stored);
}

Result<ResolvedAsset> resolve_or_reuse_entry(AssetKind kind, std::string_view name, const ManifestEntry& entry,
                                             const std::optional<LockfileDocument>& previous, UtcTime resolved_at,
                                             const ResolveContext& context) {
  JOV_TRY_VOID(check_entry_name(kind, name));
  if (previous) {
    for (const LockfileRecord* record : lockfile_records(*previous)) {
      if (record->kind != kind || record->name != name) continue;
      if (!reusable_entry(record->entry, entry)) break;
      // A local source can change without its entry changing: it is read again, and its record stays as it is
      // (resolution time included) only while what it holds is the same.
      if (entry.path && kind != AssetKind::Mcp) {
        JOV_TRY(ResolvedAsset fresh, resolve_asset(context, std::nullopt, name, entry, resolved_at, kind));
        if (fresh.record.hash == record->hash && fresh.record.files == record->files &&
            fresh.record.sub_assets == record->sub_assets && fresh.record.license == record->license) {
          JOV_LOG_DEBUG(kTarget, "reusing locked {} {}: its local source is unchanged", fmt_asset_kind(kind), name);
          return ResolvedAsset{*record, std::move(fresh.files), std::nullopt};
        }
        JOV_LOG_DEBUG(kTarget, "the local source of {} {} changed", fmt_asset_kind(kind), name);
        return fresh;
      }
      JOV_LOG_DEBUG(kTarget, "reusing locked {} {}", fmt_asset_kind(kind), name);
      return ResolvedAsset{*record, {}, std::nullopt};
    }
  }
  return resolve_asset(context, std::nullopt, name, entry, resolved_at, kind);
}

void carry_over_ownership(LockfileDocument& document, const LockfileDocument& previous) {
  std::map<std::pair<AssetKind, std::string>, AssetOwnership> marked;
  for (const LockfileRecord* record : lockfile_records(previous))
    if (record->ownership != AssetOwnership::Upstream) marked[{record->kind, record->name}] = record->ownership;
  for (auto& list : document.lists)
    for (auto& record : list)
      if (auto it = marked.find({record.kind, record.name}); it != marked.end()) record.ownership = it->second;
}

namespace {

// The record of `previous` that resolve_or_reuse_entry would reuse for the entry, if any.
LockfileRecord* reusable_record(LockfileDocument& previous, AssetKind kind, std::string_view name,
                                const ManifestEntry& entry) {
  for (LockfileRecord& record : previous.of(kind)) {
    if (record.name != name) continue;
    return reusable_entry(record.entry, entry) ? &record : nullptr;
  }
  return nullptr;
}

// A copy of the record whose file lists are moved rather than copied.
LockfileRecord take_record_files(LockfileRecord& record) {
  std::vector<LockfileFileEntry> files = std::move(record.files);
  std::vector<std::filesystem::path> executable = std::move(record.executable);
  OrderedMap<std::string> file_hashes = std::move(record.file_hashes);
  std::vector<SubAsset> sub_assets = std::move(record.sub_assets);
  record.files.clear();
  record.executable.clear();
  record.file_hashes = {};
  record.sub_assets.clear();
  LockfileRecord copy = record;
  copy.files = std::move(files);
  copy.executable = std::move(executable);
  copy.file_hashes = std::move(file_hashes);
  copy.sub_assets = std::move(sub_assets);
  return copy;
}

// resolve_project, taking the file lists of reused records out of `donor` when one is given (then `previous` is
// empty).
Result<LockfileDocument> resolve_project_from(const Manifest& manifest, const std::optional<LockfileDocument>& previous,
                                              LockfileDocument* donor, const ResolveContext& context,
                                              std::vector<FreshAssetFiles>* fresh) {
  const UtcTime now = utc_now();
  LockfileDocument document;
  document.version = 1;
  document.generated = now;
  for (AssetKind kind : kAllKinds) {
    EntryTable entries = collect_entries_of_kind(manifest, kind);
    for (const auto& [name, entry] : entries) {
      if (donor != nullptr) {
        JOV_TRY_VOID(check_entry_name(kind, name));
        if (LockfileRecord* reused = reusable_record(*donor, kind, name, entry)) {
          JOV_LOG_DEBUG(kTarget, "reusing locked {} {}", fmt_asset_kind(kind), name);
          document.of(kind).push_back(take_record_files(*reused));
          continue;
        }
      }
      JOV_TRY(ResolvedAsset resolved, resolve_or_reuse_entry(kind, name, entry, previous, now, context));
      // A reused record comes without files; an MCP server's install is its rendered entry, not files.
      if (fresh != nullptr && resolved.record.kind != AssetKind::Mcp && !resolved.files.empty())
        fresh->push_back(FreshAssetFiles{resolved.record.kind, resolved.record.name, resolved.record.scope,
                                         std::move(resolved.files)});
      document.of(resolved.record.kind).push_back(std::move(resolved.record));
    }
  }
  if (previous) carry_over_ownership(document, *previous);
  if (donor != nullptr) carry_over_ownership(document, *donor);
  JOV_TRY_VOID(check_scope_conflicts(document));
  JOV_TRY_VOID(check_shared_install_paths(document, context.project_root));
  for (const LockfileRecord* record : lockfile_records(document))
    JOV_TRY_VOID(check_license_policy(*record, context.settings));
  return document;
}

}  // namespace

Result<LockfileDocument> resolve_project(const Manifest& manifest, const std::optional<LockfileDocument>& previous,
                                         const ResolveContext& context, std::vector<FreshAssetFiles>* fresh) {
  return resolve_project_from(manifest, previous, nullptr, context, fresh);
}

Result<LockfileDocument> resolve_project_moving_files(const Manifest& manifest, LockfileDocument& previous,
                                                      const ResolveContext& context,
                                                      std::vector<FreshAssetFiles>* fresh) {
  return resolve_project_from(manifest, std::nullopt, &previous, context, fresh);
}

Result<LockfileDocument> resolve_single_entry(const ManifestEntry& entry, std::string_view name, AssetKind kind,
                                              const std::optional<LockfileDocument>& previous, bool materialize,
                                              const ResolveContext& context, ResolvedAsset* resolved_out) {
  const UtcTime now = utc_now();
  JOV_TRY(ResolvedAsset resolved, resolve_asset(context, std::nullopt, name, entry, now, kind));
  JOV_TRY_VOID(check_license_policy(resolved.record, context.settings));

  LockfileDocument document;
  if (previous) {
    document = *previous;
  } else {
    document.version = 1;
    document.generated = now;
  }
  auto& list = document.of(kind);
  auto same = std::find_if(list.begin(), list.end(), [&](const LockfileRecord& r) {
    return r.name == resolved.record.name && r.scope == resolved.record.scope &&
           r.entry.groups == resolved.record.entry.groups;
  });
  if (same != list.end()) {
    *same = resolved.record;
  } else {
    list.push_back(resolved.record);
  }
  if (materialize) {
    // A file of the user's where a file goes is kept: jov's own are those that `previous` (local scope) or the
    // claims file (global scope) name.
    InstalledByJov installed_by_jov;
    if (previous) installed_by_jov.add_local_records(*previous);
    std::optional<GlobalLockfileDocument> claims;  // read by the judge while the asset is installed
    if (resolved.record.scope == Scope::Global) {
      JOV_TRY(claims, load_global_lockfile());
      installed_by_jov.add_claims(*claims);
    }
    JOV_TRY_VOID(materialize_asset(resolved, context.project_root, context.settings.auto_compile_workflows, nullptr,
                                   installed_by_jov));
  } else if (resolved_out != nullptr) {
    *resolved_out = std::move(resolved);
  }
  return document;
}

Result<ResolvedAsset> resolve_locked_record(const LockfileRecord& record, const ResolveContext& context) {
  JOV_TRY(ResolvedAsset resolved,
          resolve_asset(context, record.rev, record.name, record.entry, record.resolved, record.kind));
  resolved.record.ownership = record.ownership;
  return resolved;
}

Result<void> materialize_asset(const ResolvedAsset& asset, const fs::path& project_root, bool compile_workflows,
                               SetAside* aside, const InstalledByJov& judge, InstallBatch* batch) {
  const LockfileRecord& record = asset.record;
  if (record.kind == AssetKind::Mcp) {
    // The server goes into the configuration file; a legacy per-server file of its name is never jov's by its
    // bytes (jov writes none): it goes to the kept place, named (with a set-aside, once the change stands).
    if (aside != nullptr) {
      JOV_TRY_VOID(set_aside_legacy_mcp_file(record.name, record.scope, project_root, *aside, KeptWhy::UsersOwn));
    } else {
      JOV_TRY_VOID(keep_legacy_mcp_file(record.name, record.scope, project_root));
    }
    if (asset.server_entry) return upsert_mcp_server(record.name, *asset.server_entry, record.scope, project_root);
    return install_asset(record, project_root);
  }
  return materialize_asset_files(record, asset.files, project_root, compile_workflows, aside, judge, batch);
}

Result<InstallAdditions> scan_materialize_target(const ResolvedAsset& asset, const fs::path& project_root,
                                                         bool compile_workflows) {
  const LockfileRecord& record = asset.record;
  std::vector<std::string> paths;
  paths.reserve(asset.files.size() + 1);
  if (record.kind != AssetKind::Mcp)
    for (const AssetFile& file : asset.files) paths.push_back(file.path);
  if (compile_workflows && record.kind == AssetKind::Workflow && record.compiled_path)
    paths.push_back(record.compiled_path->generic_string());
  JOV_TRY(AnchoredDir target, asset_target_anchor(record.kind, record.scope, project_root));
  return scan_asset_files_target(paths, target);
}

Result<void> materialize_asset_files(const LockfileRecord& record, const std::vector<AssetFile>& files,
                                     const fs::path& project_root, bool compile_workflows, SetAside* aside,
                                     const InstalledByJov& installed_by_jov, InstallBatch* batch) {
  JOV_TRY(AnchoredDir target, asset_target_anchor(record.kind, record.scope, project_root));
  return write_asset_files(record, files, target, compile_workflows, aside, installed_by_jov, batch);
}

}  // namespace jov::core

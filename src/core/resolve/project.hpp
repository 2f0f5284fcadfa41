// Project resolution: manifest entries resolved into lock records (revision, files, hashes, sub-assets,
// licence), records of unchanged entries reused, ownership carried over, and resolved assets put on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/sources/http.hpp"
#include "core/resolve/license.hpp"
#include "core/base/model.hpp"
#include "core/resolve/materialize.hpp"
#include "core/base/progress.hpp"

namespace jov::core {

// What resolving one declared asset yields: its new lock record, its files in memory (install paths relative
// to the kind's install directory) and, for an MCP server, the rendered server entry of the host's configuration.
struct ResolvedAsset {
  LockfileRecord record;
  std::vector<AssetFile> files;
  std::optional<nlohmann::json> server_entry;
};

// The values every resolver operation passes on unchanged. Borrowed from the calling command.
struct ResolveContext {
  const HttpClient& client;
  DefaultToken token;
  DownloadProgressFactory* progress = nullptr;
  std::filesystem::path project_root = ".";
  const Settings& settings;
  const SourceRules& sources;
};

// Resolves one declared asset. With a fixed revision no commit lookup is made and that revision is recorded.
// MCP entries are handed to resolve_mcp_entry. Nothing is written to the install locations.
Result<ResolvedAsset> resolve_asset(const ResolveContext& context, const std::optional<std::string>& fixed_rev,
                                    std::string_view name, const ManifestEntry& entry, UtcTime resolved_at,
                                    AssetKind kind);

// The files of an asset that resolve_project resolved afresh (not reused from the previous document), kept so that
// a caller installing it need not fetch or read its source again.
struct FreshAssetFiles {
  AssetKind kind;
  std::string name;
  Scope scope;
  std::vector<AssetFile> files;
};

// Plug-in, skill and hook names name their install directory, an MCP server's name its legacy `<name>.mcp.json`
// file and an instruction's name its file when its path has none: such a name must be one plain file name, else
// InvalidSource naming it. Agents and workflows are installed under their own file names.
Result<void> check_entry_name(AssetKind kind, std::string_view name);

// InvalidSource when one of the record's files stands at a path that another of its files needs as a directory
// ("a/b.md" beside "a/b.md/c.md"): such a record can't be installed as it stands.
Result<void> check_record_install_paths(const LockfileRecord& record);

// Every entry of the manifest resolved (or reused from `previous` when its entry is unchanged) into a new
// document; then ownership carried over, scope conflicts refused and the licence policy applied. Writes nothing.
// With `fresh`, the files of every asset other than an MCP server that was resolved afresh are moved there.
Result<LockfileDocument> resolve_project(const Manifest& manifest, const std::optional<LockfileDocument>& previous,
                                         const ResolveContext& context,
                                         std::vector<FreshAssetFiles>* fresh = nullptr);
// The same, with the file lists of every reused record (files, executable marks, file hashes, sub-assets) moved out
// of `previous` rather than copied: those records keep everything else, and lose only what the new document now
// holds.
Result<LockfileDocument> resolve_project_moving_files(const Manifest& manifest, LockfileDocument& previous,
                                                      const ResolveContext& context,
                                                      std::vector<FreshAssetFiles>* fresh = nullptr);

// The previous record of the same kind and name when its entry equals the manifest entry, else a fresh resolution.
Result<ResolvedAsset> resolve_or_reuse_entry(AssetKind kind, std::string_view name, const ManifestEntry& entry,
                                             const std::optional<LockfileDocument>& previous, UtcTime resolved_at,
                                             const ResolveContext& context);

// True when a locked entry still stands for the manifest entry: every field equal, paths by components. A
// record read back from jov.lock holds its entry in the stored form, which is also accepted.
bool reusable_entry(const ManifestEntry& locked, const ManifestEntry& declared);

// Resolves one entry, checks its licence, upserts its record into a copy of `previous` (same name, scope and
// groups replaced in place, else appended) and, when asked, materializes it. The caller writes the document.
// Without materializing, `resolved` (when given) receives what was resolved, for the caller to install later
// (materialize_asset).
Result<LockfileDocument> resolve_single_entry(const ManifestEntry& entry, std::string_view name, AssetKind kind,
                                              const std::optional<LockfileDocument>& previous, bool materialize,
                                              const ResolveContext& context, ResolvedAsset* resolved = nullptr);

// Resolves a locked record again at its locked revision, its ownership kept, installing nothing.
Result<ResolvedAsset> resolve_locked_record(const LockfileRecord& record, const ResolveContext& context);

// Ownership other than upstream marked in `previous` is carried to the new records of the same kind and name.
void carry_over_ownership(LockfileDocument& document, const LockfileDocument& previous);

// The code-host location of an entry's url (a web blob or tree URL), with the entry's rev in place of the
// URL's ref when set; none for any other url or without one.
std::optional<GitSource> entry_git_source(const ManifestEntry& entry);

// The install request handed to the host's CLI for a plug-in entry: the local path as portable text; else for a
// code-host blob or tree URL "{owner}/{repo}:{path}" (no ref), for any other URL the URL; else the name.
std::string plugin_source_label(std::string_view name, const ManifestEntry& entry);

// A copy of the entry whose http, sse or binary endpoint went through the source rules (their tokens unused).
ManifestEntry apply_source_rules_to_entry(const ManifestEntry& entry, const SourceRules& rules);

// Puts a resolved asset in place: an MCP server's entry into the scope's MCP configuration file, any other
// kind's files into its install directory (compiling a workflow when asked).
// With `aside`, what the install replaces is moved aside into it (write_asset_files), the legacy per-server file of
// an MCP server included. What `installed_by_jov` does not vouch for where a file goes is kept and named in a
// warning (write_asset_files), and so is a legacy per-server file that no record of jov's accounts for.
// With `batch`, the files staged are put in place with it (write_asset_files).
Result<void> materialize_asset(const ResolvedAsset& asset, const std::filesystem::path& project_root,
                               bool compile_workflows, SetAside* aside, const InstalledByJov& installed_by_jov,
                               InstallBatch* batch = nullptr);
// What materialize_asset would add, found before anything is written: the install paths (relative to the kind's
// install directory) at which nothing stands yet, with the compiled workflow's path when `compile_workflows` asks
// for it, and the directories it would create. A symbolic link on the way to the install directory or below it is
// refused, naming it, as the install would refuse it. An MCP server adds no files here.
Result<InstallAdditions> scan_materialize_target(const ResolvedAsset& asset, const std::filesystem::path& project_root,
                                                 bool compile_workflows);
// The same for the files of an asset other than an MCP server, installed as its record says.
Result<void> materialize_asset_files(const LockfileRecord& record, const std::vector<AssetFile>& files,
                                     const std::filesystem::path& project_root, bool compile_workflows,
                                     SetAside* aside, const InstalledByJov& installed_by_jov,
                                     InstallBatch* batch = nullptr);

}  // namespace jov::core

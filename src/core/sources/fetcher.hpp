// Getting bytes from the outside world: code-host requests and commit resolution with the resolution cache,
// downloads (single and up to eight side by side), the directory walk of a code-host tree with its archive
// fallback, local sources and the plug-in bundle scan.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/sources/http.hpp"
#include "core/base/model.hpp"
#include "core/base/paths.hpp"
#include "core/base/progress.hpp"
#include "core/sources/source.hpp"

namespace jov::core {

inline constexpr size_t MAX_CONCURRENT_DOWNLOADS = 8;
inline constexpr std::chrono::seconds kResolutionMaxAge{300};

// ---------------------------------------------------------------------------------------------------------------
// Cache directory and resolution cache

// JOV_CACHE_DIR as given when set (empty means the current directory), else the user cache directory's `jov`,
// else /tmp/.jov-cache/jov. Creates nothing.
std::filesystem::path cache_dir();
// <cache dir>/resolution/<sha256 hex of the key>.
std::filesystem::path resolution_cache_path(std::string_view key);
// The cached answer when the file is at most max_age old (a future time counts as age zero), trimmed.
Result<std::optional<std::string>> read_cached_resolution(std::string_view key, std::chrono::seconds max_age);
Result<void> write_cached_resolution(std::string_view key, std::string_view value);

// ---------------------------------------------------------------------------------------------------------------
// Code-host requests

// Pins a code-host source to a commit: without a URL, or for a URL that is no code-host location, `rev` comes
// back unchanged; a 40-digit commit id comes back unchanged without a request; otherwise the commits endpoint
// answers (cached for five minutes under "tarnel-ref:{owner}/{repo}:{ref}").
Result<std::optional<std::string>> resolve_commit_sha(const HttpClient& client, const SourceRules& rules,
                                                      const std::optional<std::string>& token,
                                                      const std::optional<std::string>& url,
                                                      const std::optional<std::string>& rev);

// Raw-file URL of one repository file: raw base + "/{owner}/{repo}/{rev}/{path}", each part percent-encoded
// where it is not already.
std::string raw_file_url(std::string_view owner, std::string_view repo, std::string_view rev, std::string_view path);

// ---------------------------------------------------------------------------------------------------------------
// Downloads

// Downloads one URL as given, sending exactly `token` (pick it with route_token). 401/403 give AuthRequired,
// other statuses from 400 Network; progress starts only after the status checks. A body that announces or
// reaches more than max_bytes stops the transfer with InvalidSource naming the URL.
Result<std::string> fetch_url_bytes(const HttpClient& client, std::string_view url,
                                    const std::optional<std::string>& token, DownloadProgressFactory* progress,
                                    uint64_t max_bytes = kFetchLimits.file_bytes);
// Downloads a routed URL with the token the route allows (route_token).
Result<std::string> fetch_route_bytes(const HttpClient& client, const SourceRoute& route,
                                      const std::optional<std::string>& default_token,
                                      DownloadProgressFactory* progress,
                                      uint64_t max_bytes = kFetchLimits.file_bytes);
// apply_source_rules, then fetch_route_bytes.
Result<std::string> fetch_with_source_rules(const HttpClient& client, std::string_view url, const SourceRules& rules,
                                            const std::optional<std::string>& default_token,
                                            DownloadProgressFactory* progress,
                                            uint64_t max_bytes = kFetchLimits.file_bytes);

// Downloads the files of one code-host directory, at most eight in flight. `paths` are repository paths as the
// contents listing gives them (plain text, not URL-encoded), sorted by the caller. Results come in completion
// order, each path relative to `base_path`; the first failure cancels the transfers still in flight. Each file
// is held to limits.file_bytes and all of them together to limits.asset_bytes (InvalidSource naming the URL).
Result<std::vector<AssetFile>> fetch_tree_files(const HttpClient& client, const std::vector<std::string>& paths,
                                                std::string_view owner, std::string_view repo, std::string_view rev,
                                                std::string_view base_path, const std::optional<std::string>& token,
                                                DownloadProgressFactory* progress, const SourceRules& rules,
                                                const FetchLimits& limits = kFetchLimits);

// The files of a code-host directory at `rev`: the contents listing walked depth first, one request at a time,
// then the files downloaded with fetch_tree_files and sorted by path. A listing refused with 401/403 falls back
// to the repository archive of `rev`. A tree deeper than limits.tree_depth below the source's directory, or with
// more than limits.tree_entries listing entries, is InvalidSource naming the path or the listing's URL; bodies and
// files are held to the size ceilings.
Result<std::vector<AssetFile>> list_tarnel_tree_files(const HttpClient& client, const SourceRules& rules,
                                                      const std::optional<std::string>& token,
                                                      DownloadProgressFactory* progress, const GitSource& source,
                                                      std::string_view rev, const FetchLimits& limits = kFetchLimits);

// ---------------------------------------------------------------------------------------------------------------
// Local sources

// A local file (one AssetFile named by its file name) or directory (every file below it, walk order).
Result<std::vector<AssetFile>> read_local_asset_files(std::string_view declared_path,
                                                      const std::filesystem::path& project_root);
// Appends every file below `dir`, depth first in directory order, with paths relative to `root`. Symbolic links
// to directories are not followed.
Result<void> collect_directory_files(const std::filesystem::path& root, const std::filesystem::path& dir,
                                     std::vector<AssetFile>& files);

// ---------------------------------------------------------------------------------------------------------------
// Plug-in bundles

// The agents and skills nested in a plug-in's files (paths relative to the kind's install directory).
std::vector<SubAsset> scan_plugin_bundle(AssetKind kind, const std::vector<AssetFile>& files);
bool path_within_dirs(std::string_view path, const std::vector<std::string>& dirs);
std::string normalize_bundle_dir(std::string_view text);

}  // namespace jov::core

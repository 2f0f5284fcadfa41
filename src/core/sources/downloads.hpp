// Downloads: one URL, one routed URL, or the files of a code-host directory at most eight at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/base/progress.hpp"
#include "core/base/staging.hpp"
#include "core/sources/http.hpp"
#include "core/sources/source.hpp"

namespace jov::core {

inline constexpr size_t MAX_CONCURRENT_DOWNLOADS = 8;

// Downloads one URL as given, sending exactly `token` (pick it with route_token), into a new file of `staging`
// written as the body arrives and hashed on the way: the origin names the staged file with its size and digest.
// 401/403 give AuthRequired, other statuses from 400 Network; progress starts only after the status checks. A body
// that announces or reaches more than max_bytes stops the transfer with InvalidSource naming the URL, and its
// partial file is removed, as on every failure.
Result<LocalFileOrigin> fetch_url_file(const HttpClient& client, std::string_view url,
                                       const std::optional<std::string>& token, const std::shared_ptr<StagingDir>& staging,
                                       DownloadProgressFactory* progress, uint64_t max_bytes = kFetchLimits.file_bytes);
// Downloads a routed URL with the token the route allows (route_token).
Result<LocalFileOrigin> fetch_route_file(const HttpClient& client, const SourceRoute& route,
                                         const DefaultToken& default_token, const std::shared_ptr<StagingDir>& staging,
                                         DownloadProgressFactory* progress,
                                         uint64_t max_bytes = kFetchLimits.file_bytes);
// apply_source_rules, then fetch_route_file.
Result<LocalFileOrigin> fetch_file_with_source_rules(const HttpClient& client, std::string_view url,
                                                     const SourceRules& rules, const DefaultToken& default_token,
                                                     const std::shared_ptr<StagingDir>& staging,
                                                     DownloadProgressFactory* progress,
                                                     uint64_t max_bytes = kFetchLimits.file_bytes);

// Downloads the files of one code-host directory, at most eight in flight. `paths` are repository paths as the
// contents listing gives them (plain text, not URL-encoded), sorted by the caller. Results come in completion
// order, each path relative to `base_path` and its bytes staged in `staging` (fetch_url_file); the first failure
// cancels the transfers still in flight and removes their partial files. Each file is held to limits.file_bytes
// and all of them together to limits.asset_bytes (InvalidSource naming the URL).
Result<std::vector<AssetFile>> fetch_tree_files(const HttpClient& client, const std::vector<std::string>& paths,
                                                std::string_view owner, std::string_view repo, std::string_view rev,
                                                std::string_view base_path, const DefaultToken& token,
                                                const std::shared_ptr<StagingDir>& staging,
                                                DownloadProgressFactory* progress, const SourceRules& rules,
                                                const FetchLimits& limits = kFetchLimits);

}  // namespace jov::core

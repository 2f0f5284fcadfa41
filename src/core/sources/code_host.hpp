// Code-host requests: pinning a ref to a commit, raw-file URLs and the walk of a code-host directory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/base/progress.hpp"
#include "core/sources/http.hpp"
#include "core/sources/source.hpp"

namespace jov::core {

// Pins a code-host source to a commit: without a URL, or for a URL that is no code-host location, `rev` comes
// back unchanged; a 40-digit commit id comes back unchanged without a request; otherwise the commits endpoint
// answers (cached for five minutes under "tarnel-ref:{owner}/{repo}:{ref}").
Result<std::optional<std::string>> resolve_commit_sha(const HttpClient& client, const SourceRules& rules,
                                                      const DefaultToken& token,
                                                      const std::optional<std::string>& url,
                                                      const std::optional<std::string>& rev);

// Raw-file URL of one repository file: raw base + "/{owner}/{repo}/{rev}/{path}", each part percent-encoded
// where it is not already.
std::string raw_file_url(std::string_view owner, std::string_view repo, std::string_view rev, std::string_view path);

// The path of a repository file relative to the directory the source names (the path itself when it is not below).
std::string relative_to_base(std::string_view path, std::string_view base);

// The files of a code-host directory at `rev`: the contents listing walked depth first, one request at a time,
// then the files downloaded with fetch_tree_files into `staging` and sorted by path. A listing refused with 401/403
// falls back to the repository archive of `rev`, itself staged and its entries staged from it. A tree deeper than
// limits.tree_depth below the source's directory, or with more than limits.tree_entries files (or as many
// directories, or as many entries of other types), is InvalidSource naming the path or the listing's URL; bodies
// and files are held to the size ceilings, the listings' bodies together to the asset's.
Result<std::vector<AssetFile>> list_tarnel_tree_files(const HttpClient& client, const SourceRules& rules,
                                                      const DefaultToken& token,
                                                      const std::shared_ptr<StagingDir>& staging,
                                                      DownloadProgressFactory* progress, const GitSource& source,
                                                      std::string_view rev, const FetchLimits& limits = kFetchLimits);

}  // namespace jov::core

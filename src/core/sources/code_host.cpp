#include "core/sources/code_host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/process/interrupt.hpp"
#include "core/base/paths.hpp"
#include "core/base/project_paths.hpp"
#include "core/base/staging.hpp"
#include "core/base/text.hpp"
#include "core/sources/api_docs.hpp"
#include "core/sources/archive.hpp"
#include "core/sources/cache_dir.hpp"
#include "core/sources/downloads.hpp"
#include "core/sources/source.hpp"

namespace jov::core {

namespace fs = std::filesystem;

std::string raw_file_url(std::string_view owner, std::string_view repo, std::string_view rev, std::string_view path) {
  return fmt::format("{}/{}/{}/{}/{}", kTarnelRawBase, encode_url_path(owner), encode_url_path(repo),
                     encode_url_path(rev), encode_url_path(path));
}

Result<std::optional<std::string>> resolve_commit_sha(const HttpClient& client, const SourceRules& rules,
                                                      const DefaultToken& token,
                                                      const std::optional<std::string>& url,
                                                      const std::optional<std::string>& rev) {
  if (!url) return rev;
  auto loc = parse_tarnel_location(*url);
  if (!loc) return rev;
  std::string ref = rev ? *rev : loc->ref;
  if (is_commit_sha(ref)) return std::optional<std::string>(ref);

  std::string key = fmt::format("tarnel-ref:{}/{}:{}", loc->owner, loc->repo, ref);
  JOV_TRY(auto cached, read_cached_resolution(key, kResolutionMaxAge));
  // The cached text is an earlier answer of the code host: one that is no commit id counts as no cache entry.
  if (cached && is_commit_id(*cached)) return cached;

  std::string request_url = fmt::format("{}/repos/{}/{}/commits/{}", kTarnelApiBase, encode_url_path(loc->owner),
                                        encode_url_path(loc->repo), encode_url_path(ref));
  SourceRoute route = apply_source_rules(request_url, rules);
  HttpRequest req;
  req.url = route.url;
  req.user_agent = "jov-core";
  req.bearer_token = route_token(route, token);
  JOV_TRY(auto resp, client.get(req, kMaxJsonBody));
  if (resp.status == 401 || resp.status == 403) return fail(err::AuthRequired{route.url});
  if (resp.status == 404)
    return fail(err::InvalidSource{fmt::format("{}/{}/{} @ {}", kTarnelWebBase, loc->owner, loc->repo, ref),
                                   "Tarnel ref could not be resolved to a commit"});
  if (resp.status >= 400 && resp.status <= 599) return fail(err::Network{http_status_error(resp.status, route.url)});
  auto commit = parse_tarnel_commit(resp.body);
  if (!commit) return fail(err::Network{fmt::format("error decoding response body: {}", commit.error().text())});
  // The answer goes into jov.lock and into the URLs of the next requests: only a commit id is taken.
  if (!is_commit_id(commit->sha))
    return fail(err::InvalidSource{route.url, fmt::format("the code host answered `{}`, which is not a commit id",
                                                          commit->sha)});
  JOV_TRY_VOID(write_cached_resolution(key, commit->sha));
  return std::optional<std::string>(commit->sha);
}

// The path of a repository file relative to the directory the source names.
std::string relative_to_base(std::string_view path, std::string_view base) {
  if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/')
    return std::string(path.substr(base.size() + 1));
  return std::string(path);
}

namespace {

// A listing path with its "." and empty components dropped, joined with '/'.
std::string without_dot_components(std::string_view path) {
  std::string out;
  for (const auto& part : split_nonempty(path)) {
    if (part == ".") continue;
    if (!out.empty()) out.push_back('/');
    out += part;
  }
  return out;
}

CoreError unsafe_listing_path(std::string_view path) {
  return err::InvalidSource{std::string(path), "refusing a directory listing path that is empty, absolute or holds `..`"};
}

}  // namespace

Result<std::vector<AssetFile>> list_tarnel_tree_files(const HttpClient& client, const SourceRules& rules,
                                                      const DefaultToken& token,
                                                      const std::shared_ptr<StagingDir>& staging,
                                                      DownloadProgressFactory* progress, const GitSource& source,
                                                      std::string_view rev, const FetchLimits& limits) {
  // Parts taken from the source URL are decoded once; every URL below is built from plain text.
  std::string owner = percent_decode(source.owner);
  std::string repo = percent_decode(source.repo);
  std::string base = percent_decode(source.path.generic_string());
  std::string source_web_url = tarnel_web_url(source.owner, source.repo, GitSourceKind::Tree, source.ref,
                                              source.path.generic_string());

  // Directories still to list, each with its depth below the source's directory. A hostile listing can answer
  // one deeper directory forever, or millions of entries: the walk stops at the tree ceilings, and every entry it
  // reads counts toward one. Files count toward the file ceiling as on every other road; directories are not
  // files, but each one costs a request, so a listing that keeps naming new ones stops at as many directories as a
  // tree may hold files; entries of other types (links, submodules) are not fetched, but each was read, so they
  // stop at as many again. The listings' bodies together are held to the asset's ceiling, so many listings padded
  // to the ceiling of one body can't make the walk read without end either.
  std::vector<std::pair<std::string, size_t>> stack{{base, 0}};
  std::set<std::string> listed;
  std::vector<std::string> files;
  size_t directories = 0;
  size_t other_entries = 0;
  uint64_t listing_bytes = 0;
  while (!stack.empty()) {
    JOV_TRY_VOID(interrupt::check());
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    // A listing that names a directory again (a loop in a broken or hostile answer) is not walked twice.
    if (!listed.insert(dir).second) continue;
    std::string listing_url = fmt::format("{}/repos/{}/{}/contents/{}?ref={}", kTarnelApiBase,
                                          encode_url_path_text(owner), encode_url_path_text(repo),
                                          encode_url_path_text(dir), encode_url_query_value(rev));
    SourceRoute route = apply_source_rules(listing_url, rules);
    HttpRequest req;
    req.url = route.url;
    req.bearer_token = route_token(route, token);
    JOV_TRY(auto resp, client.get(req, std::min(limits.file_bytes, kMaxJsonBody)));
    if (resp.status == 401 || resp.status == 403) {
      // Archive fallback: the repository archive of rev, cut down to the source's directory.
      std::string archive_url = fmt::format("{}/{}/{}/archive/{}.tar.gz", kTarnelWebBase, encode_url_path_text(owner),
                                            encode_url_path_text(repo), encode_url_path(rev));
      auto staged = fetch_file_with_source_rules(client, archive_url, rules, token, staging, progress, limits.file_bytes);
      if (!staged) {
        // An archive past the ceiling is reported as such, not as the refused listing.
        if (staged.error().get<err::InvalidSource>()) return fail(staged.error());
        return fail(err::AuthRequired{route.url});
      }
      // The archive is read from its open file, its name gone at once: it lasts only as long as it is read.
      UniqueFd archive(::openat(staging->fd(), staged_name(*staged).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      const int open_error = errno;
      ::unlinkat(staging->fd(), staged_name(*staged).c_str(), 0);
      if (!archive)
        return fail(io_error_from_errno(open_error, fmt::format("failed to read {}", staged->path.string())));
      auto read = read_archive_directory(archive.get(), source, rev, staging, limits);
      if (!read) {
        // An unsafe entry is reported as such; any other failure of the fallback reports the refused listing.
        if (is_archive_refusal(read.error()) || is_archive_ceiling(read.error())) return fail(read.error());
        return fail(err::AuthRequired{route.url});
      }
      return std::move(*read);
    }
    if (resp.status == 404)
      return fail(err::InvalidSource{source_web_url, "Tarnel asset directory could not be fetched"});
    if (resp.status >= 400 && resp.status <= 599) return fail(err::Network{http_status_error(resp.status, route.url)});
    listing_bytes += resp.body.size();
    if (listing_bytes > limits.asset_bytes)
      return fail(err::InvalidSource{route.url, fmt::format("the directory listings are larger than {} together",
                                                            describe_size(limits.asset_bytes))});
    auto value = parse_json_value(resp.body);
    if (!value) return fail(err::Network{fmt::format("error decoding response body: {}", value.error().text())});
    if (!value->is_array()) return fail(err::InvalidSource{route.url, "expected a Tarnel directory listing"});
    for (const auto& element : *value) {
      auto item = tarnel_content_entry_from_value(element);
      if (!item) return fail(err::Json{item.error().text()});
      if (item->type != "dir" && item->type != "file") {
        if (++other_entries > limits.tree_entries)
          return fail(err::InvalidSource{
              route.url, fmt::format("the directory tree holds more than {} entries other than files and directories",
                                     limits.tree_entries)});
        continue;
      }
      if (!is_confined_relative_path(item->path)) return fail(unsafe_listing_path(item->path));
      // "a/./b" and "a/b" name one file: the install paths and the collision check see one spelling.
      std::string path = without_dot_components(item->path);
      if (path.empty()) return fail(unsafe_listing_path(item->path));
      if (item->type == "dir") {
        if (depth + 1 > limits.tree_depth)
          return fail(err::InvalidSource{path, fmt::format("the directory tree is deeper than {} levels",
                                                           limits.tree_depth)});
        if (++directories > limits.tree_entries)
          return fail(err::InvalidSource{route.url, fmt::format("the directory tree holds more than {} directories",
                                                                limits.tree_entries)});
        stack.emplace_back(std::move(path), depth + 1);
      } else {
        if (files.size() + 1 > limits.tree_entries)
          return fail(err::InvalidSource{route.url, fmt::format("the directory tree holds more than {} files",
                                                                limits.tree_entries)});
        files.push_back(std::move(path));
      }
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::string rel = relative_to_base(f, base);
    if (!is_confined_relative_path(rel)) return fail(unsafe_listing_path(f));
  }
  JOV_TRY(auto fetched,
          fetch_tree_files(client, files, owner, repo, rev, base, token, staging, progress, rules, limits));
  std::sort(fetched.begin(), fetched.end(),
            [](const AssetFile& a, const AssetFile& b) { return fs::path(a.path) < fs::path(b.path); });
  return fetched;
}

}  // namespace jov::core

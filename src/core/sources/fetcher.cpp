/*
 * Resolves code-host refs to commit ids through an on-disk cache, downloads bodies into memory,
 * walks a code-host directory listing into a list of files, reads local asset files, and finds
 * agents and skills inside plugin bundles. Cache entries live at a path hashed from their key
 * under cache_dir, and the /tmp fallback base is made private before any use. The in-memory
 * DownloadTask follows the same protocol as the staged one: prepare installs callbacks, the client
 * calls on_head and on_chunk, and complete converts the recorded state into a result.
 * list_tarnel_tree_files builds a sorted, confined file list, or reads the repository archive when
 * the listing is refused, and then hands the list to fetch_tree_files. scan_plugin_bundle works on
 * the AssetFile lists these functions produce.
 */
#include "core/sources/fetcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/sources/api_docs.hpp"
#include "core/sources/archive.hpp"
#include "core/base/fs.hpp"
#include "core/base/digest.hpp"
#include "core/base/paths.hpp"
#include "core/base/project_paths.hpp"
#include "core/base/text.hpp"

#include "core/base/log.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "jov_core::fetcher";
// A body's announced length is only a hint: never reserve more than this up front.

}  // namespace

namespace {

// Last-resort cache base, used only when neither variable is usable and no home directory is
// found.
const fs::path kTempCacheBase = "/tmp/.jov-cache";

// Only a path under the /tmp base triggers the check, which makes that shared base a private
// directory before anything is read or written there. "/tmp/.jov-cache/jov/resolution/…" matches
// the prefix, while a path under the home cache does not and passes unchecked.
Result<void> check_cache_base(const fs::path& dir) {
  if (dir.begin() != dir.end() && dir.string().starts_with(kTempCacheBase.string() + "/"))
    return ensure_private_dir(kTempCacheBase);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Cache

fs::path cache_dir() {
  // Precedence: JOV_CACHE_DIR as given (when valid UTF-8), then XDG_CACHE_HOME only if it is
  // non-empty and absolute, then the home directory, then /tmp. A relative XDG value is ignored.
  if (const char* v = std::getenv("JOV_CACHE_DIR"); v && is_valid_utf8(v)) return fs::path(v);
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x && fs::path(x).is_absolute()) return fs::path(x) / "jov";
  if (auto home = home_dir()) return *home / ".cache" / "jov";
  return kTempCacheBase / "jov";
}

// Hashing the key gives every entry a fixed-length file name, whatever characters the key holds.
fs::path resolution_cache_path(std::string_view key) { return cache_dir() / "resolution" / sha256_hex(key); }

// A missing entry or one older than max_age is returned as an empty optional rather than an error;
// other stat failures and non-UTF-8 contents fail.
Result<std::optional<std::string>> read_cached_resolution(std::string_view key, std::chrono::seconds max_age) {
  fs::path path = resolution_cache_path(key);
  JOV_TRY_VOID(check_cache_base(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(io_error_from_errno(errno, fmt::format("failed to inspect {}", path.string())));
  }
  auto now = std::chrono::system_clock::now();
  auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A modification time in the future counts as age zero, so clock skew makes an entry look fresh,
  // never negative.
  auto age = now > mtime ? now - mtime : std::chrono::system_clock::duration::zero();
  // A stale entry is only ignored here; the next write replaces it.
  if (age > max_age) return std::optional<std::string>{};
  JOV_TRY(auto text, read_file(path));
  if (!is_valid_utf8(text)) return fail(io_error(fmt::format("cache file {} is not valid UTF-8", path.string())));
  // Surrounding whitespace is trimmed, so a trailing newline added by hand does not spoil the
  // comparison.
  return std::optional<std::string>(std::string(trim_unicode_ws(text)));
}

Result<void> write_cached_resolution(std::string_view key, std::string_view value) {
  fs::path path = resolution_cache_path(key);
  JOV_TRY_VOID(check_cache_base(path));
  // Written atomically, so a concurrent reader sees either the old value or the whole new one.
  return write_file_atomic(path, value);
}

// ---------------------------------------------------------------------------------------------------------------
// Code-host requests

std::string raw_file_url(std::string_view owner, std::string_view repo, std::string_view rev, std::string_view path) {
  // Each component is percent-encoded separately, so a slash inside owner, repo or rev cannot add
  // path segments.
  return fmt::format("{}/{}/{}/{}/{}", kTarnelRawBase, encode_url_path(owner), encode_url_path(repo),
                     encode_url_path(rev), encode_url_path(path));
}

// Returns rev unchanged when there is no URL or the URL is not a code-host location. Otherwise an
// explicit rev overrides the ref named in the URL, and a ref that already passes is_commit_sha is
// returned without a request.
Result<std::optional<std::string>> resolve_commit_sha(const HttpClient& client, const SourceRules& rules,
                                                      const std::optional<std::string>& token,
                                                      const std::optional<std::string>& url,
                                                      const std::optional<std::string>& rev) {
  if (!url) return rev;
  auto loc = parse_tarnel_location(*url);
  if (!loc) return rev;
  std::string ref = rev ? *rev : loc->ref;
  if (is_commit_sha(ref)) return std::optional<std::string>(ref);

  // The key holds owner, repo and ref, so the same ref name in two repositories has two entries.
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
  JOV_TRY(auto resp, client.get(req));
  // 401 and 403 map to AuthRequired, and 404 to InvalidSource naming the web URL; other error
  // statuses become Network errors.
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
  // The cache is written only after validation, and a failed write fails the whole resolution.
  JOV_TRY_VOID(write_cached_resolution(key, commit->sha));
  return std::optional<std::string>(commit->sha);
}

// ---------------------------------------------------------------------------------------------------------------
// Downloads

namespace {

// What the downloads of one asset have received so far, against the ceiling for all its files.
struct AssetBudget {
  uint64_t received = 0;
  uint64_t limit = kFetchLimits.asset_bytes;
};

// One download: judges the status, reports progress and collects the body, up to the ceiling of one file (and of
// the asset's files together when a budget is given). Past either, the transfer stops.
class DownloadTask {
 public:
  // Same contract as the staged task, except that the body collects in memory and complete returns
  // the bytes.
  DownloadTask(std::string url, DownloadProgressFactory* factory, uint64_t max_bytes = kFetchLimits.file_bytes,
               AssetBudget* budget = nullptr)
      : url_(std::move(url)), factory_(factory), max_bytes_(max_bytes), budget_(budget) {}

  PreparedTransfer prepare(const std::optional<std::string>& token) {
    JOV_LOG_DEBUG(kTarget, "fetching {}", url_);
    PreparedTransfer t;
    t.request.url = url_;
    t.request.bearer_token = token;
    t.handlers.on_head = [this](long status, std::optional<uint64_t> total) { return on_head(status, total); };
    t.handlers.on_chunk = [this](std::string_view chunk) { return on_chunk(chunk); };
    return t;
  }

  // The same error order as the staged task; with no error, the collected body is moved out, so
  // complete is meant to be called once.
  Result<std::string> complete(const TransferOutcome& out) {
    if (status_error_) return fail(*status_error_);
    if (limit_error_) {
      if (progress_) progress_->finish_failed();
      progress_.reset();
      return fail(*limit_error_);
    }
    if (out.error) {
      if (out.failed_in_body) {
        if (progress_) progress_->finish_failed();
        progress_.reset();
        return fail(err::Network{fmt::format("error reading response body from {}: {}", url_, *out.error)});
      }
      return fail(err::Network{fmt::format("error sending request for url ({}): {}", url_, *out.error)});
    }
    if (progress_) progress_->finish_succeeded();
    progress_.reset();
    JOV_LOG_INFO(kTarget, "fetched {} bytes from {}", body_.size(), url_);
    return std::move(body_);
  }

 private:
  bool on_head(long status, std::optional<uint64_t> total) {
    if (status == 401 || status == 403) {
      status_error_ = err::AuthRequired{url_};
      return false;
    }
    if (status >= 400 && status <= 599) {
      status_error_ = err::Network{http_status_error(status, url_)};
      return false;
    }
    // The announced length is only a hint, but one past the ceiling needs no body to be refused.
    if (total && *total > max_bytes_) {
      limit_error_ = too_large(fmt::format("the response announces {} bytes, more than the {} a download may have",
                                           *total, describe_size(max_bytes_)));
      return false;
    }
    if (factory_) progress_ = factory_->start_download(url_, total);
    // The announced length only sizes the reservation, capped at kMaxBodyReserve; the chunk checks
    // still enforce the real ceiling.
    if (total) body_.reserve(static_cast<size_t>(std::min(*total, kMaxBodyReserve)));
    return true;
  }

  bool on_chunk(std::string_view chunk) {
    // Body size never exceeds max_bytes_, so the subtraction cannot wrap; with a ceiling of 50 and
    // 45 bytes held, a 6-byte chunk is refused.
    if (chunk.size() > max_bytes_ - body_.size()) {
      limit_error_ = too_large(fmt::format("the response is larger than the {} a download may have",
                                         describe_size(max_bytes_)));
      return false;
    }
    if (budget_) {
      if (chunk.size() > budget_->limit - budget_->received) {
        limit_error_ =
            too_large(fmt::format("the asset's files are larger than {} together", describe_size(budget_->limit)));
        return false;
      }
      // Charged only after the check passes, so the shared total stays at or below its limit.
      budget_->received += chunk.size();
    }
    if (progress_) progress_->advance(chunk.size());
    body_.append(chunk);
    return true;
  }

  CoreError too_large(std::string reason) const { return err::InvalidSource{url_, std::move(reason)}; }

  std::string url_;
  DownloadProgressFactory* factory_;
  uint64_t max_bytes_;
  AssetBudget* budget_;
  std::optional<CoreError> limit_error_;
  std::unique_ptr<DownloadProgress> progress_;
  std::string body_;
  std::optional<CoreError> status_error_;
};

// The path of a repository file relative to the directory the source names.
std::string relative_to_base(std::string_view path, std::string_view base) {
  if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/')
    return std::string(path.substr(base.size() + 1));
  return std::string(path);
}

}  // namespace

// Single-transfer driver like the staged fetch_url_file, with no interrupt check after the run.
Result<std::string> fetch_url_bytes(const HttpClient& client, std::string_view url,
                                    const std::optional<std::string>& token, DownloadProgressFactory* progress,
                                    uint64_t max_bytes) {
  DownloadTask task{std::string(url), progress, max_bytes};
  std::optional<Result<std::string>> result;
  bool handed = false;
  client.run_transfers(
      1,
      [&]() -> std::optional<PreparedTransfer> {
        if (handed) return std::nullopt;
        handed = true;
        return task.prepare(token);
      },
      [&](size_t, TransferOutcome out) {
        result = task.complete(out);
        return true;
      });
  // Reached only when the client delivered no completion.
  if (!result) return fail(err::Network{fmt::format("error sending request for url ({})", url)});
  return std::move(*result);
}

Result<std::string> fetch_route_bytes(const HttpClient& client, const SourceRoute& route,
                                      const std::optional<std::string>& default_token,
                                      DownloadProgressFactory* progress, uint64_t max_bytes) {
  return fetch_url_bytes(client, route.url, route_token(route, default_token), progress, max_bytes);
}

Result<std::string> fetch_with_source_rules(const HttpClient& client, std::string_view url, const SourceRules& rules,
                                            const std::optional<std::string>& default_token,
                                            DownloadProgressFactory* progress, uint64_t max_bytes) {
  return fetch_route_bytes(client, apply_source_rules(url, rules), default_token, progress, max_bytes);
}

// Same scheduling and budget sharing as the staged version; here the bytes are held in memory and
// nothing needs cleanup on failure beyond dropping the tasks.
Result<std::vector<AssetFile>> fetch_tree_files(const HttpClient& client, const std::vector<std::string>& paths,
                                                std::string_view owner, std::string_view repo, std::string_view rev,
                                                std::string_view base_path, const std::optional<std::string>& token,
                                                DownloadProgressFactory* progress, const SourceRules& rules,
                                                const FetchLimits& limits) {
  std::vector<AssetFile> results;
  if (paths.empty()) return results;
  AssetBudget budget{0, limits.asset_bytes};
  // The base path comes from a URL: compare it with the listing's plain paths in decoded form.
  std::string base = percent_decode(base_path);
  std::vector<std::unique_ptr<DownloadTask>> tasks;
  std::vector<std::string> relative;
  std::optional<CoreError> first_error;
  size_t pos = 0;

  client.run_transfers(
      MAX_CONCURRENT_DOWNLOADS,
      [&]() -> std::optional<PreparedTransfer> {
        if (pos >= paths.size()) return std::nullopt;
        const std::string& path = paths[pos++];
        std::string url = raw_file_url(owner, repo, rev, encode_url_path_text(path));
        SourceRoute route = apply_source_rules(url, rules);
        tasks.push_back(std::make_unique<DownloadTask>(route.url, progress, limits.file_bytes, &budget));
        relative.push_back(relative_to_base(path, base));
        return tasks.back()->prepare(route_token(route, token));
      },
      [&](size_t index, TransferOutcome out) {
        auto r = tasks[index]->complete(out);
        tasks[index].reset();
        if (!r) {
          first_error = r.error();
          return false;
        }
        // Completion order again; list_tarnel_tree_files re-sorts afterwards.
        results.push_back(AssetFile{std::move(relative[index]), std::move(*r)});
        return true;
      });
  // Transfers cancelled by a failure drop their progress reporters here without a finish call.
  tasks.clear();
  if (first_error) return fail(*first_error);
  return results;
}

namespace {

// A listing path with its "." and empty components dropped, joined with '/'.
std::string without_dot_components(std::string_view path) {
  // "a/./b//c" gives "a/b/c", while "." alone gives an empty string, which the caller refuses.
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

// Walks the listing depth first from the source's directory, gathering file paths and queueing
// subdirectories. A 401 or 403 on any listing abandons the walk and answers from the repository
// archive instead. The collected paths are checked, sorted, downloaded through fetch_tree_files,
// and returned sorted by path.
Result<std::vector<AssetFile>> list_tarnel_tree_files(const HttpClient& client, const SourceRules& rules,
                                                      const std::optional<std::string>& token,
                                                      DownloadProgressFactory* progress, const GitSource& source,
                                                      std::string_view rev, const FetchLimits& limits) {
  // Parts taken from the source URL are decoded once; every URL below is built from plain text.
  std::string owner = percent_decode(source.owner);
  std::string repo = percent_decode(source.repo);
  std::string base = percent_decode(source.path.generic_string());
  // Built from the undecoded source parts and used only in the 404 message.
  std::string source_web_url = tarnel_web_url(source.owner, source.repo, GitSourceKind::Tree, source.ref,
                                              source.path.generic_string());

  // Directories still to list, each with its depth below the source's directory. A hostile listing can answer
  // one deeper directory forever, or millions of entries: the walk stops at the tree ceilings.
  std::vector<std::pair<std::string, size_t>> stack{{base, 0}};
  // Holds the normalized spellings, since the queued directories are the normalized paths.
  std::set<std::string> listed;
  std::vector<std::string> files;
  size_t entries = 0;
  while (!stack.empty()) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    // A listing that names a directory again (a loop in a broken or hostile answer) is not walked twice.
    if (!listed.insert(dir).second) continue;
    // Each listing asks the contents endpoint for one directory at rev; every part is encoded from
    // plain text.
    std::string listing_url = fmt::format("{}/repos/{}/{}/contents/{}?ref={}", kTarnelApiBase,
                                          encode_url_path_text(owner), encode_url_path_text(repo),
                                          encode_url_path_text(dir), encode_url_query_value(rev));
    SourceRoute route = apply_source_rules(listing_url, rules);
    HttpRequest req;
    req.url = route.url;
    req.bearer_token = route_token(route, token);
    // A listing body is held to the per-file ceiling like a download.
    JOV_TRY(auto resp, client.get(req, limits.file_bytes));
    if (resp.status == 401 || resp.status == 403) {
      // Archive fallback: the repository archive of rev, cut down to the source's directory.
      std::string archive_url = fmt::format("{}/{}/{}/archive/{}.tar.gz", kTarnelWebBase, encode_url_path_text(owner),
                                            encode_url_path_text(repo), encode_url_path(rev));
      // The archive is a single download under the same rules, token and per-file ceiling.
      auto bytes = fetch_with_source_rules(client, archive_url, rules, token, progress, limits.file_bytes);
      if (!bytes) {
        // An archive past the ceiling is reported as such, not as the refused listing.
        if (bytes.error().get<err::InvalidSource>()) return fail(bytes.error());
        return fail(err::AuthRequired{route.url});
      }
      auto read = read_archive_directory(*bytes, source, rev, limits);
      if (!read) {
        // An unsafe entry is reported as such; any other failure of the fallback reports the refused listing.
        if (is_archive_refusal(read.error()) || is_archive_ceiling(read.error())) return fail(read.error());
        return fail(err::AuthRequired{route.url});
      }
      // The archive answer replaces the whole walk, including listings already done.
      return std::move(*read);
    }
    if (resp.status == 404)
      return fail(err::InvalidSource{source_web_url, "Tarnel asset directory could not be fetched"});
    if (resp.status >= 400 && resp.status <= 599) return fail(err::Network{http_status_error(resp.status, route.url)});
    auto value = parse_json_value(resp.body);
    if (!value) return fail(err::Network{fmt::format("error decoding response body: {}", value.error().text())});
    // An answer that is not a JSON array is refused as a listing.
    if (!value->is_array()) return fail(err::InvalidSource{route.url, "expected a Tarnel directory listing"});
    // Entries are counted across all listings and checked before any is read. With a ceiling of
    // 1000, listings of 600 and then 500 entries fail at the second.
    entries += value->size();
    if (entries > limits.tree_entries)
      return fail(err::InvalidSource{route.url, fmt::format("the directory tree holds more than {} entries",
                                                            limits.tree_entries)});
    for (const auto& element : *value) {
      auto item = tarnel_content_entry_from_value(element);
      // An entry that cannot be decoded fails the walk instead of being skipped.
      if (!item) return fail(err::Json{item.error().text()});
      // Entries whose type is neither "dir" nor "file" are skipped.
      if (item->type != "dir" && item->type != "file") continue;
      // The raw path is checked before normalizing, so a ".." anywhere is refused even where
      // dropping "." would hide it.
      if (!is_confined_relative_path(item->path)) return fail(unsafe_listing_path(item->path));
      // "a/./b" and "a/b" name one file: the install paths and the collision check see one spelling.
      std::string path = without_dot_components(item->path);
      if (path.empty()) return fail(unsafe_listing_path(item->path));
      if (item->type == "dir") {
        // The source's directory is depth 0; with a tree_depth of 2, a directory found at depth 2
        // would be depth 3 and fails.
        if (depth + 1 > limits.tree_depth)
          return fail(err::InvalidSource{path, fmt::format("the directory tree is deeper than {} levels",
                                                           limits.tree_depth)});
        stack.emplace_back(std::move(path), depth + 1);
      } else {
        files.push_back(std::move(path));
      }
    }
  }
  // Sorted so that fetch_tree_files receives its paths in order.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    // A path outside the base is kept whole by relative_to_base and must still pass the
    // confinement check.
    std::string rel = relative_to_base(f, base);
    if (!is_confined_relative_path(rel)) return fail(unsafe_listing_path(f));
  }
  JOV_TRY(auto fetched, fetch_tree_files(client, files, owner, repo, rev, base, token, progress, rules, limits));
  // fs::path compares component by component, so "a/b" sorts before "a-b" even though '-' is below
  // '/' in plain text order.
  std::sort(fetched.begin(), fetched.end(),
            [](const AssetFile& a, const AssetFile& b) { return fs::path(a.path) < fs::path(b.path); });
  return fetched;
}

// ---------------------------------------------------------------------------------------------------------------
// Local sources

Result<std::vector<AssetFile>> read_local_asset_files(std::string_view declared_path, const fs::path& project_root) {
  fs::path declared(declared_path);
  // A relative declared path is resolved against the project root.
  fs::path path = declared.is_absolute() ? declared : project_root / declared;
  std::error_code ec;
  // fs::status follows a symbolic link, so a declared link is judged by its target.
  auto st = fs::status(path, ec);
  std::vector<AssetFile> files;
  if (!ec && fs::is_directory(st)) {
    // The directory is its own root, so the collected paths are relative to it.
    JOV_TRY_VOID(collect_directory_files(path, path, files));
    return files;
  }
  if (!ec && fs::is_regular_file(st)) {
    // A single file becomes one entry named by its file name alone.
    fs::path name = path.filename();
    if (name.empty()) return fail(err::InvalidSource{path.string(), "expected a file name"});
    if (!is_valid_utf8(name.string())) return fail(err::InvalidSource{path.string(), "file names must be valid UTF-8"});
    JOV_TRY(auto contents, read_file(path));
    files.push_back(AssetFile{name.string(), std::move(contents)});
    return files;
  }
  // A failed status or any kind other than directory or regular file is reported as a path that no
  // longer exists.
  return fail(err::InvalidSource{std::string(declared_path), "local asset path no longer exists"});
}

// Appends the regular files under dir with paths relative to root, in directory-iteration order;
// recursion passes the same root down.
Result<void> collect_directory_files(const fs::path& root, const fs::path& dir, std::vector<AssetFile>& files) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(io_error(fmt::format("failed to read directory {}: {}", dir.string(), ec.message())));
  // increment reports errors through ec, which is checked at the top of the next pass and once
  // more after the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_error(fmt::format("failed to read directory {}: {}", dir.string(), ec.message())));
    const fs::path& entry = it->path();
    std::error_code sec;
    // symlink_status describes the link itself, so a link to a directory is not taken for a
    // directory.
    auto lst = fs::symlink_status(entry, sec);
    if (sec) return fail(io_error(fmt::format("failed to inspect {}: {}", entry.string(), sec.message())));
    if (fs::is_directory(lst)) {
      JOV_TRY_VOID(collect_directory_files(root, entry, files));
      continue;
    }
    // The walk never follows a symbolic link, to a directory or to a file: no loops, nothing read from outside
    // the tree. Only regular files are read; a pipe or a device would block or never end.
    if (!fs::is_regular_file(lst)) continue;
    JOV_TRY(auto contents, read_file(entry));
    // The portable form gives '/' separators whatever the platform.
    files.push_back(AssetFile{to_portable_path_string(entry.lexically_relative(root)), std::move(contents)});
  }
  if (ec) return fail(io_error(fmt::format("failed to read directory {}: {}", dir.string(), ec.message())));
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Plug-in bundles

bool path_within_dirs(std::string_view path, const std::vector<std::string>& dirs) {
  // With dirs {"agents"}: "agents" and "agents/x.md" match, "agentsx/y.md" does not. Empty entries
  // are skipped so they cannot match every path.
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    if (path == d) return true;
    if (path.size() > d.size() && path.starts_with(d) && path[d.size()] == '/') return true;
  }
  return false;
}

// " ./skills/custom/ " gives "skills/custom" and ".\\a\\b\\" gives "a/b": one "./" or ".\\" prefix
// is removed, leading and trailing separators are stripped, and backslashes become '/'.
std::string normalize_bundle_dir(std::string_view text) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::string s(trim_unicode_ws(text));
  std::string_view v = s;
  while (!v.empty() && is_ws(v.front())) v.remove_prefix(1);
  if (v.starts_with("./") || v.starts_with(".\\")) v.remove_prefix(2);
  while (!v.empty() && (v.front() == '/' || v.front() == '\\')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '/' || v.back() == '\\')) v.remove_suffix(1);
  std::string out(v);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

std::vector<SubAsset> scan_plugin_bundle(AssetKind kind, const std::vector<AssetFile>& files) {
  std::vector<SubAsset> out;
  // Only plugin assets are scanned; any other kind, or an empty file list, yields nothing.
  if (kind != AssetKind::Plugin || files.empty()) return out;
  auto first = path_components(files.front().path);
  if (first.empty()) return out;
  // The first component of the first file is taken as the bundle root; files under any other
  // top-level component are ignored below.
  std::string root(first.front());

  std::optional<PluginBundleManifest> manifest;
  for (const auto& f : files) {
    auto comps = path_components(f.path);
    size_t n = comps.size();
    // The manifest is the first file ending in .tarnel/plugin/plugin.json. A manifest that fails
    // to parse leaves the defaults alone, and the search stops at the first match either way.
    if (n >= 3 && comps[n - 3] == ".tarnel" && comps[n - 2] == "plugin" && comps[n - 1] == "plugin.json") {
      auto parsed = parse_plugin_bundle_manifest(f.contents);
      if (parsed) manifest = std::move(*parsed);
      break;
    }
  }
  // The default directories stay even when a manifest names others, which add to them.
  std::vector<std::string> agent_dirs{"agents"};
  std::vector<std::string> skill_dirs{"skills"};
  if (manifest) {
    for (const auto& d : manifest->agents) agent_dirs.push_back(normalize_bundle_dir(d));
    for (const auto& d : manifest->skills) skill_dirs.push_back(normalize_bundle_dir(d));
  }

  for (const auto& f : files) {
    auto comps = path_components(f.path);
    if (comps.empty() || comps.front() != root) continue;
    std::string rel;
    // rel is the path without the bundle root, which is the form the bundle directories are
    // matched against.
    for (size_t i = 1; i < comps.size(); ++i) {
      if (i > 1) rel.push_back('/');
      rel += comps[i];
    }
    if (rel.empty()) continue;
    std::string_view last_seg = std::string_view(rel).substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    // Any .md file under an agent directory is an agent, except README.md and SKILL.md in any
    // letter case.
    if (path_within_dirs(rel, agent_dirs) && rel.size() >= 3 && rel.ends_with(".md") &&
        !iequals_ascii(last_seg, "README.md") && !iequals_ascii(last_seg, "SKILL.md")) {
      std::string name = fs::path(f.path).filename().string();
      // "reviewer.agent.md" gives "reviewer" and "notes.md" gives "notes".
      if (name.size() >= 9 && name.ends_with(".agent.md")) name.resize(name.size() - 9);
      else if (name.ends_with(".md")) name.resize(name.size() - 3);
      out.push_back(SubAsset{name, AssetKind::Agent, fs::path(f.path), SubAssetOwnership::Parent});
      continue;
    }
    // A skill is marked by a file named exactly SKILL.md under a skill directory; the skill takes
    // its parent directory's name and points at that directory.
    if (path_within_dirs(rel, skill_dirs) && rel.size() > 8 && rel.ends_with("/SKILL.md")) {
      fs::path parent = fs::path(f.path).parent_path();
      if (parent.empty() || parent.filename().empty()) continue;
      out.push_back(SubAsset{parent.filename().string(), AssetKind::Skill, parent, SubAssetOwnership::Parent});
    }
  }
  // Stable sort by the kind's text and then by path, so equal entries become adjacent for the pass
  // below.
  std::stable_sort(out.begin(), out.end(), [](const SubAsset& a, const SubAsset& b) {
    auto ka = fmt_asset_kind(a.kind), kb = fmt_asset_kind(b.kind);
    if (ka != kb) return ka < kb;
    return a.path.compare(b.path) < 0;
  });
  std::vector<SubAsset> deduped;
  for (auto& s : out) {
    // An entry with the same kind and path as the one before it is dropped, so each sub-asset
    // appears once.
    if (!deduped.empty() && deduped.back().kind == s.kind && deduped.back().path.compare(s.path) == 0) continue;
    deduped.push_back(std::move(s));
  }
  return deduped;
}

}  // namespace jov::core

/*
 * Downloads files into a staging directory, writing each body to a staged file as it arrives while
 * holding it to a per-file ceiling and, for a directory, to a ceiling shared by all its files. A
 * DownloadTask serves one transfer: prepare builds the request and installs head and chunk
 * callbacks that point back into the task, the HttpClient drives those callbacks, and complete
 * turns the recorded errors or the finished staged file into a result. fetch_url_file runs a
 * single task with concurrency 1, and the two wrappers above it pick the URL and token from source
 * rules. fetch_tree_files runs one task per path, up to MAX_CONCURRENT_DOWNLOADS at once, all
 * charging one AssetBudget, and keeps the staged files only when nothing failed and no interrupt
 * is pending.
 */
#include "core/sources/downloads.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/process/interrupt.hpp"
#include "core/base/log.hpp"
#include "core/base/staging.hpp"
#include "core/sources/code_host.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "jov_core::fetcher";

}  // namespace

namespace {

// What the downloads of one asset have received so far, against the ceiling for all its files.
struct AssetBudget {
  // Charged by every task holding a pointer to this budget; on_chunk adds to it only after
  // checking that the chunk fits, so it never passes limit.
  uint64_t received = 0;
  uint64_t limit = kFetchLimits.asset_bytes;
};

// One download: judges the status, reports progress and writes the body to a staged file as it arrives, hashed
// and counted on the way, up to the ceiling of one file (and of the asset's files together when a budget is
// given). Past either, the transfer stops and the partial file is removed.
class DownloadTask {
 public:
  // A null budget leaves only the per-file ceiling; a null factory means no progress is reported.
  // The shared staging pointer keeps the staging directory alive for as long as the task lives.
  DownloadTask(std::string url, std::shared_ptr<StagingDir> staging, DownloadProgressFactory* factory,
               uint64_t max_bytes = kFetchLimits.file_bytes, AssetBudget* budget = nullptr)
      : url_(std::move(url)), staging_(std::move(staging)), factory_(factory), max_bytes_(max_bytes), budget_(budget) {}

  // The handlers capture `this`, so the task must stay at one address until complete has run,
  // which is why fetch_tree_files holds its tasks through unique_ptr.
  PreparedTransfer prepare(const std::optional<std::string>& token) {
    JOV_LOG_DEBUG(kTarget, "fetching {}", url_);
    PreparedTransfer t;
    t.request.url = url_;
    t.request.bearer_token = token;
    t.handlers.on_head = [this](long status, std::optional<uint64_t> total) { return on_head(status, total); };
    t.handlers.on_chunk = [this](std::string_view chunk) { return on_chunk(chunk); };
    return t;
  }

  // Errors are checked in a fixed order. A status error comes first because on_head sets it before
  // any file or reporter exists, so there is nothing to close. A limit error comes next and may
  // have a running reporter. Transport errors come last.
  Result<LocalFileOrigin> complete(const TransferOutcome& out) {
    if (status_error_) return fail(*status_error_);
    if (limit_error_) {
      if (progress_) progress_->finish_failed();
      progress_.reset();
      return fail(*limit_error_);
    }
    if (out.error) {
      // A failure while reading the body means the head passed, so a reporter may be open and has
      // to be finished as failed.
      if (out.failed_in_body) {
        if (progress_) progress_->finish_failed();
        progress_.reset();
        return fail(err::Network{fmt::format("error reading response body from {}: {}", url_, *out.error)});
      }
      return fail(err::Network{fmt::format("error sending request for url ({}): {}", url_, *out.error)});
    }
    // The head opens the staged file, and comes before the end of every transfer that ends without an error.
    if (!body_) return fail(err::Network{fmt::format("error reading response body from {}", url_)});
    // finish turns the open write into the origin with its size and digest; resetting the optional
    // afterwards drops the finished write.
    auto staged = body_->finish();
    body_.reset();
    // A finish that fails still counts as a failed download for the progress display.
    if (!staged) {
      if (progress_) progress_->finish_failed();
      progress_.reset();
      return fail(staged.error());
    }
    if (progress_) progress_->finish_succeeded();
    progress_.reset();
    JOV_LOG_INFO(kTarget, "fetched {} bytes from {}", staged->size, url_);
    return std::move(*staged);
  }

 private:
  // Returning false stops the transfer; the reason is kept in a member for complete to report.
  bool on_head(long status, std::optional<uint64_t> total) {
    // The auth statuses are tested before the general error range, so 401 and 403 become
    // AuthRequired while, for example, 404 or 500 become Network. Statuses below 400 pass.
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
    // The file is opened only after the status and announced length pass, so a refused response
    // leaves no file behind.
    auto opened = StagedWrite::open(staging_, url_);
    if (!opened) {
      limit_error_ = opened.error();
      return false;
    }
    body_.emplace(std::move(*opened));
    // Progress starts only once the file is open; if opening fails, no reporter exists that would
    // need finishing.
    if (factory_) progress_ = factory_->start_download(url_, total);
    return true;
  }

  bool on_chunk(std::string_view chunk) {
    // A chunk that arrives without an open file is refused.
    if (!body_) return false;
    // Written as a subtraction so it cannot overflow: each accepted chunk fits, so body size never
    // exceeds max_bytes_. With a ceiling of 100 and 90 bytes written, a 20-byte chunk is refused
    // because 20 > 10.
    if (chunk.size() > max_bytes_ - body_->size()) {
      limit_error_ = too_large(fmt::format("the response is larger than the {} a download may have",
                                         describe_size(max_bytes_)));
      return false;
    }
    if (budget_) {
      // The same test against the shared budget. With a limit of 1000 and 995 received across the
      // tasks, a 10-byte chunk from any task is refused.
      if (chunk.size() > budget_->limit - budget_->received) {
        limit_error_ =
            too_large(fmt::format("the asset's files are larger than {} together", describe_size(budget_->limit)));
        return false;
      }
      // The budget is charged before the write is attempted.
      budget_->received += chunk.size();
    }
    // A write failure is stored as a limit error so that complete reports it and closes the
    // reporter.
    if (auto written = body_->write(chunk); !written) {
      limit_error_ = written.error();
      return false;
    }
    // Progress advances only by bytes that were actually written.
    if (progress_) progress_->advance(chunk.size());
    return true;
  }

  // Every ceiling failure is an InvalidSource that names this download's URL.
  CoreError too_large(std::string reason) const { return err::InvalidSource{url_, std::move(reason)}; }

  std::string url_;
  std::shared_ptr<StagingDir> staging_;
  DownloadProgressFactory* factory_;
  uint64_t max_bytes_;
  AssetBudget* budget_;
  std::optional<CoreError> limit_error_;  // a ceiling, or the staged file that could not be written
  std::unique_ptr<DownloadProgress> progress_;
  std::optional<StagedWrite> body_;  // opened once the status is judged; removed unless finished
  // Set only by on_head for 401, 403 and statuses 400 to 599.
  std::optional<CoreError> status_error_;
};

}  // namespace

// The producer hands out exactly one transfer and the completion stores its result; the handed
// flag makes the second call end the run.
Result<LocalFileOrigin> fetch_url_file(const HttpClient& client, std::string_view url,
                                       const std::optional<std::string>& token, const std::shared_ptr<StagingDir>& staging,
                                       DownloadProgressFactory* progress, uint64_t max_bytes) {
  DownloadTask task{std::string(url), staging, progress, max_bytes};
  std::optional<Result<LocalFileOrigin>> result;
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
  // Checked after the run, so an interrupted run reports the interruption instead of whatever
  // result was stored.
  JOV_TRY_VOID(interrupt::check());
  // An empty result means the client delivered no completion for the single transfer.
  if (!result) return fail(err::Network{fmt::format("error sending request for url ({})", url)});
  return std::move(*result);
}

Result<LocalFileOrigin> fetch_route_file(const HttpClient& client, const SourceRoute& route,
                                         const DefaultToken& default_token, const std::shared_ptr<StagingDir>& staging,
                                         DownloadProgressFactory* progress, uint64_t max_bytes) {
  // The token is chosen per route, so a rule that redirects the URL also decides whether the
  // default token is sent.
  return fetch_url_file(client, route.url, route_token(route, default_token), staging, progress, max_bytes);
}

Result<LocalFileOrigin> fetch_file_with_source_rules(const HttpClient& client, std::string_view url,
                                                     const SourceRules& rules, const DefaultToken& default_token,
                                                     const std::shared_ptr<StagingDir>& staging,
                                                     DownloadProgressFactory* progress, uint64_t max_bytes) {
  return fetch_route_file(client, apply_source_rules(url, rules), default_token, staging, progress, max_bytes);
}

Result<std::vector<AssetFile>> fetch_tree_files(const HttpClient& client, const std::vector<std::string>& paths,
                                                std::string_view owner, std::string_view repo, std::string_view rev,
                                                std::string_view base_path, const DefaultToken& token,
                                                const std::shared_ptr<StagingDir>& staging,
                                                DownloadProgressFactory* progress, const SourceRules& rules,
                                                const FetchLimits& limits) {
  std::vector<AssetFile> results;
  // An empty path list returns at once, with no transfer and no guard.
  if (paths.empty()) return results;
  // Bound to results; keep() is reached only after every download succeeded and no interrupt is
  // pending, so every earlier return leaves the guard in charge of the files staged so far.
  StagedFilesGuard staged(results);
  AssetBudget budget{0, limits.asset_bytes};
  // The base path comes from a URL: compare it with the listing's plain paths in decoded form.
  std::string base = percent_decode(base_path);
  // tasks and relative grow together in the order transfers are handed out, so the completion
  // index selects both the task and its relative path.
  std::vector<std::unique_ptr<DownloadTask>> tasks;
  std::vector<std::string> relative;
  std::optional<CoreError> first_error;
  size_t pos = 0;

  client.run_transfers(
      MAX_CONCURRENT_DOWNLOADS,
      [&]() -> std::optional<PreparedTransfer> {
        if (pos >= paths.size()) return std::nullopt;
        const std::string& path = paths[pos++];
        // The listing path is plain text and is encoded here before it goes into the raw-file URL.
        std::string url = raw_file_url(owner, repo, rev, encode_url_path_text(path));
        SourceRoute route = apply_source_rules(url, rules);
        // All tasks share one budget, so the asset ceiling counts the bytes of every file
        // together, including those still in flight.
        tasks.push_back(std::make_unique<DownloadTask>(route.url, staging, progress, limits.file_bytes, &budget));
        relative.push_back(relative_to_base(path, base));
        return tasks.back()->prepare(route_token(route, token));
      },
      [&](size_t index, TransferOutcome out) {
        // The task is released right after complete, which frees its reporter and any staged write
        // it still holds.
        auto r = tasks[index]->complete(out);
        tasks[index].reset();
        if (!r) {
          // Returning false asks the client to stop the run; the remaining in-flight tasks stay in
          // tasks until the clear below.
          first_error = r.error();
          return false;
        }
        // Results come in completion order, not in the order of paths.
        results.push_back(AssetFile{std::move(relative[index]), {}, std::move(*r)});
        return true;
      });
  // Transfers cancelled by a failure drop their progress reporters and their partial files here.
  tasks.clear();
  JOV_TRY_VOID(interrupt::check());
  if (first_error) return fail(*first_error);
  staged.keep();
  return results;
}

}  // namespace jov::core

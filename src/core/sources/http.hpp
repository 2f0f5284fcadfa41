// The HTTP client of jov: libcurl behind one multi handle. URL reading and building, and where a token may go,
// are in url_routing.hpp.
//
// The client is synchronous: a call runs its transfers to completion on the calling thread. All transfers of one
// client share its multi handle, so connections and DNS answers are reused across requests. A status of 400 or
// above is a status, not a transport error: callers judge it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/sources/url_routing.hpp"

namespace jov::core {

// ---------------------------------------------------------------------------------------------------------------
// Requests

struct HttpRequest {
  std::string url;
  // Replaces the client's default user agent for this request.
  std::optional<std::string> user_agent;
  // The Accept header; none sends no Accept header at all (curl's default one is removed).
  std::optional<std::string> accept;
  // Sent as "Authorization: Bearer <token>". It is never logged, and it is dropped by the transport on a
  // redirect to another host, port or scheme.
  std::optional<std::string> bearer_token;
};

// What a transfer ended with.
struct TransferOutcome {
  long status = 0;               // the final response's status, 0 when none arrived
  std::string effective_url;     // the URL of the final response, after redirects
  // Transport failure text (connection, TLS, time-out, redirect limit, body read); none on success. A transfer
  // that the caller stopped (on_head returned false) has no error.
  std::optional<std::string> error;
  // True when the failure happened after the response head was handed to on_head, i.e. while reading the body.
  bool failed_in_body = false;
  bool stopped = false;          // the caller stopped it after the head
};

// How much of an announced Content-Length a body buffer reserves up front. The header is only a hint: a server
// may announce any size, so larger bodies grow as their bytes arrive.
inline constexpr uint64_t kMaxBodyReserve = uint64_t{64} << 20;

// The streaming callbacks of one transfer. on_head is called once, before the first body chunk (or at the end for
// an empty body), with the final status and the announced length when the response carries one. Returning false
// stops the transfer: no body is read.
// on_chunk receives the body piece by piece; returning false stops the transfer there (a body past a ceiling).
struct TransferHandlers {
  std::function<bool(long status, std::optional<uint64_t> content_length)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
};

struct PreparedTransfer {
  HttpRequest request;
  TransferHandlers handlers;
};

// Ceilings against hostile servers. They are fixed, not settings: every production call uses kFetchLimits; the
// functions that enforce them take them as an argument only so that each can be reached at a smaller scale.
struct FetchLimits {
  uint64_t file_bytes = uint64_t{512} << 20;  // one response body, downloaded file or archive entry
  uint64_t asset_bytes = uint64_t{2} << 30;   // all files of one asset together
  size_t tree_depth = 64;                     // directory levels below the directory a source names
  size_t tree_entries = 100'000;              // files of one directory tree (and, on a listing, its directories)
};
inline constexpr FetchLimits kFetchLimits{};
// A JSON document from a registry or the code host's API: the npm registry's full documents of very large
// packages run to about 20 MB.
inline constexpr uint64_t kMaxJsonBody = uint64_t{64} << 20;

// A size for messages: "512 MiB", "2 GiB", "1500 bytes".
std::string describe_size(uint64_t bytes);

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string url;  // the final URL after redirects
};

class HttpClient {
 public:
  // Builds a client with a default user agent and an overall time-out per request, from the start of the
  // connection until the whole body has been received. A failure is Network.
  static Result<HttpClient> build(std::string user_agent, uint64_t timeout_seconds);

  const std::string& user_agent() const;
  uint64_t timeout_seconds() const;

  // Sends one GET and reads the whole body. A transport failure is Network; any status comes back as it is. A body
  // longer than max_body (announced or received) stops the transfer with InvalidSource naming the URL. A signal
  // that ends the run stops it with Interrupted.
  Result<HttpResponse> get(const HttpRequest& request, uint64_t max_body = kFetchLimits.file_bytes) const;

  // Runs a lazy sequence of transfers with at most `max_in_flight` open at once. `next` is asked for a transfer
  // whenever there is room and returns none when the sequence is exhausted. `finished` receives the index (in the
  // order `next` produced them) and the outcome of each transfer as it completes; returning false cancels the
  // transfers still in flight and asks `next` for no more. The callbacks must not send requests on this client.
  // A signal that ends the run (interrupt.hpp) cancels the transfers in flight at once, without a `finished` for
  // them: the caller sees it by interrupt::check().
  void run_transfers(size_t max_in_flight, const std::function<std::optional<PreparedTransfer>()>& next,
                     const std::function<bool(size_t index, TransferOutcome outcome)>& finished) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The command's client: the given default user agent and a time-out of the settings' network_timeout seconds.
Result<HttpClient> build_http_client(std::string_view user_agent, const Settings& settings);

// The status error text that Network carries for a refused request.
std::string http_status_error(long status, std::string_view url);

}  // namespace jov::core

#include "core/sources/http.hpp"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/process/interrupt.hpp"
#include "core/base/text.hpp"

namespace jov::core {

std::string describe_size(uint64_t bytes) {
  constexpr uint64_t kib = 1024, mib = kib << 10, gib = mib << 10;
  if (bytes >= gib && bytes % gib == 0) return fmt::format("{} GiB", bytes / gib);
  if (bytes >= mib && bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
  if (bytes >= kib && bytes % kib == 0) return fmt::format("{} KiB", bytes / kib);
  return fmt::format("{} bytes", bytes);
}

// ---------------------------------------------------------------------------------------------------------------
// The client

namespace {

std::once_flag g_curl_init_once;
CURLcode g_curl_init_result = CURLE_OK;

std::string_view reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct Active {
  CURL* easy = nullptr;
  CURLU* url = nullptr;  // the parsed URL the transfer uses, when libcurl could read it
  curl_slist* headers = nullptr;
  TransferHandlers handlers;
  size_t index = 0;
  bool head_done = false;
  bool stopped = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Active() {
    if (easy) curl_easy_cleanup(easy);
    if (url) curl_url_cleanup(url);
    if (headers) curl_slist_free_all(headers);
  }

  // Hands the final head to the caller once; returns false when the caller stops the transfer.
  bool deliver_head() {
    if (head_done) return !stopped;
    head_done = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<uint64_t> total;
    if (length >= 0) total = static_cast<uint64_t>(length);
    if (handlers.on_head && !handlers.on_head(status, total)) stopped = true;
    return !stopped;
  }
};

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* active = static_cast<Active*>(user);
  size_t len = size * count;
  if (!active->deliver_head()) return CURL_WRITEFUNC_ERROR;
  if (active->handlers.on_chunk && !active->handlers.on_chunk(std::string_view(data, len))) {
    active->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

}  // namespace

struct HttpClient::Impl {
  CURLM* multi = nullptr;
  std::string user_agent;
  uint64_t timeout_seconds = 30;
  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
  }
};

Result<HttpClient> HttpClient::build(std::string user_agent, uint64_t timeout_seconds) {
  std::call_once(g_curl_init_once, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK)
    return fail(err::Network{fmt::format("failed to build HTTP client: {}", curl_easy_strerror(g_curl_init_result))});
  auto impl = std::make_shared<Impl>();
  impl->multi = curl_multi_init();
  if (!impl->multi) return fail(err::Network{"failed to build HTTP client: cannot create a transfer handle"});
  // Keep enough idle connections for a full pool of downloads.
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, 16L);
  impl->user_agent = std::move(user_agent);
  impl->timeout_seconds = timeout_seconds;
  HttpClient client;
  client.impl_ = std::move(impl);
  return client;
}

const std::string& HttpClient::user_agent() const { return impl_->user_agent; }
uint64_t HttpClient::timeout_seconds() const { return impl_->timeout_seconds; }

namespace {

// Creates the easy handle of one transfer. The URL is parsed once, by libcurl, and that very parse is what the
// transfer uses (CURLOPT_CURLU) and what the token decision reads: the bearer token is only attached over https,
// or over plain http to a loopback address, and never to a URL with a user name or password. The transport drops
// it on a redirect to another host, port or scheme (no UNRESTRICTED_AUTH).
bool setup_transfer(Active& a, const HttpRequest& req, const std::string& default_agent, uint64_t timeout) {
  a.easy = curl_easy_init();
  if (!a.easy) return false;
  CURL* e = a.easy;
  std::optional<TransferOrigin> origin;
  if (TransferUrl parsed = parse_transfer_url(req.url)) {
    origin = origin_of(parsed.get());
    a.url = parsed.release();
    curl_easy_setopt(e, CURLOPT_CURLU, a.url);
  } else {
    // A text libcurl cannot read fails in the transfer with libcurl's own error; it carries no token.
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  const std::string& agent = req.user_agent ? *req.user_agent : default_agent;
  curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  // A zero time-out times out at once rather than meaning "none".
  long timeout_ms = timeout == 0 ? 1L : static_cast<long>(std::min<uint64_t>(timeout, 86400ULL * 365) * 1000);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, a.errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &a);

  a.headers = curl_slist_append(a.headers, req.accept ? fmt::format("Accept: {}", *req.accept).c_str() : "Accept:");
  if (req.bearer_token) {
    if (origin && origin_may_carry_token(*origin)) {
      std::string header = "Authorization: Bearer " + *req.bearer_token;
      a.headers = curl_slist_append(a.headers, header.c_str());
      std::fill(header.begin(), header.end(), '\0');
    }
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, a.headers);
  return true;
}

std::string transfer_error_text(CURLcode code, const char* errbuf) {
  std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string();
  std::string base = curl_easy_strerror(code);
  if (detail.empty() || detail == base) return base;
  return fmt::format("{}: {}", base, detail);
}

}  // namespace

void HttpClient::run_transfers(size_t max_in_flight, const std::function<std::optional<PreparedTransfer>()>& next,
                               const std::function<bool(size_t, TransferOutcome)>& finished) const {
  if (max_in_flight == 0) max_in_flight = 1;
  CURLM* multi = impl_->multi;
  std::vector<std::unique_ptr<Active>> active;
  size_t next_index = 0;
  bool exhausted = false;

  auto remove = [&](Active* a) {
    curl_multi_remove_handle(multi, a->easy);
    active.erase(std::find_if(active.begin(), active.end(), [&](const auto& p) { return p.get() == a; }));
  };
  auto cancel_all = [&] {
    for (auto& a : active) curl_multi_remove_handle(multi, a->easy);
    active.clear();
  };
  // Tops the pool up in order; returns whether anything was added.
  auto fill = [&]() -> bool {
    bool added = false;
    while (!exhausted && active.size() < max_in_flight) {
      auto t = next();
      if (!t) {
        exhausted = true;
        break;
      }
      auto a = std::make_unique<Active>();
      a->index = next_index++;
      a->handlers = std::move(t->handlers);
      if (!setup_transfer(*a, t->request, impl_->user_agent, impl_->timeout_seconds)) {
        TransferOutcome out;
        out.error = "failed to create a transfer";
        if (!finished(a->index, std::move(out))) {
          exhausted = true;
          cancel_all();
          return false;
        }
        continue;
      }
      curl_multi_add_handle(multi, a->easy);
      active.push_back(std::move(a));
      added = true;
    }
    return added;
  };

  // A signal that ends the run stops every transfer at once: the wait below wakes on it.
  if (interrupt::stopping()) return;
  fill();
  while (!active.empty()) {
    if (interrupt::stopping()) {
      cancel_all();
      return;
    }
    int running = 0;
    CURLMcode mc = CURLM_OK;
    {
      // libcurl starts its name-resolving threads in here: they are created with the ending signals blocked.
      const interrupt::BlockEndingSignals blocked;
      mc = curl_multi_perform(multi, &running);
    }
    if (mc != CURLM_OK) {
      // The multi handle itself failed: every open transfer fails with it.
      std::string text = curl_multi_strerror(mc);
      while (!active.empty()) {
        Active* a = active.front().get();
        TransferOutcome out;
        out.error = text;
        out.failed_in_body = a->head_done;
        size_t idx = a->index;
        remove(a);
        if (!finished(idx, std::move(out))) {
          cancel_all();
          return;
        }
      }
      return;
    }
    bool changed = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Active* a = nullptr;
      for (auto& p : active)
        if (p->easy == msg->easy_handle) a = p.get();
      if (!a) continue;
      CURLcode code = msg->data.result;
      TransferOutcome out;
      if (code == CURLE_OK && !a->head_done) a->deliver_head();  // an empty body
      curl_easy_getinfo(a->easy, CURLINFO_RESPONSE_CODE, &out.status);
      char* eff = nullptr;
      curl_easy_getinfo(a->easy, CURLINFO_EFFECTIVE_URL, &eff);
      if (eff) out.effective_url = eff;
      if (a->stopped) {
        out.stopped = true;
      } else if (code != CURLE_OK) {
        out.error = transfer_error_text(code, a->errbuf);
        out.failed_in_body = a->head_done;
      }
      size_t idx = a->index;
      remove(a);
      if (!finished(idx, std::move(out))) {
        exhausted = true;
        cancel_all();
        return;
      }
      changed = true;
    }
    if (changed && fill()) continue;  // start the new transfers at once
    if (active.empty()) break;
    // The wake descriptor is watched until a signal is recorded; one recorded under a Shield (it stays readable)
    // lets the transfers run on.
    curl_waitfd wake{};
    wake.fd = interrupt::wake_fd();
    wake.events = CURL_WAIT_POLLIN;
    if (interrupt::stopping()) continue;  // stopped at the top of the loop
    curl_multi_poll(multi, &wake, wake.fd >= 0 ? 1 : 0, 200, nullptr);
  }
}

Result<HttpResponse> HttpClient::get(const HttpRequest& request, uint64_t max_body) const {
  HttpResponse response;
  std::optional<TransferOutcome> outcome;
  bool handed = false;
  bool too_long = false;
  run_transfers(
      1,
      [&]() -> std::optional<PreparedTransfer> {
        if (handed) return std::nullopt;
        handed = true;
        PreparedTransfer t;
        t.request = request;
        // The announced length is a hint: the body is counted as it arrives.
        t.handlers.on_head = [&](long, std::optional<uint64_t> length) {
          too_long = length && *length > max_body;
          if (!too_long && length) response.body.reserve(static_cast<size_t>(std::min(*length, kMaxBodyReserve)));
          return !too_long;
        };
        t.handlers.on_chunk = [&](std::string_view chunk) {
          too_long = chunk.size() > max_body - response.body.size();
          if (!too_long) response.body.append(chunk);
          return !too_long;
        };
        return t;
      },
      [&](size_t, TransferOutcome out) {
        outcome = std::move(out);
        return true;
      });
  JOV_TRY_VOID(interrupt::check());
  if (!outcome) return fail(err::Network{fmt::format("error sending request for url ({})", request.url)});
  if (too_long)
    return fail(err::InvalidSource{request.url,
                                   fmt::format("the response is larger than the {} a download may have",
                                               describe_size(max_body))});
  if (outcome->error) {
    if (outcome->failed_in_body)
      return fail(err::Network{fmt::format("error reading response body from {}: {}", request.url, *outcome->error)});
    return fail(err::Network{fmt::format("error sending request for url ({}): {}", request.url, *outcome->error)});
  }
  response.status = outcome->status;
  response.url = outcome->effective_url.empty() ? request.url : outcome->effective_url;
  return response;
}

Result<HttpClient> build_http_client(std::string_view user_agent, const Settings& settings) {
  return HttpClient::build(std::string(user_agent), settings.network_timeout);
}

std::string http_status_error(long status, std::string_view url) {
  std::string_view cls = status >= 500 ? "server error" : "client error";
  std::string_view reason = reason_phrase(status);
  if (reason.empty()) return fmt::format("HTTP status {} ({}) for url ({})", cls, status, url);
  return fmt::format("HTTP status {} ({} {}) for url ({})", cls, status, reason, url);
}

}  // namespace jov::core

#include "core/sources/http.hpp"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace jov::core {

// ---------------------------------------------------------------------------------------------------------------
// URL reading

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}
std::optional<uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

// Percent-encodes every byte for which `keep` is false, except a '%' (kept as typed, as browsers do).
template <class Keep>
std::string encode_set(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '%' || keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool c0_or_non_ascii(unsigned char c) { return c < 0x20 || c >= 0x7f; }
bool keep_fragment(unsigned char c) { return !c0_or_non_ascii(c) && c != ' ' && c != '"' && c != '<' && c != '>' && c != '`'; }
bool keep_query(unsigned char c, bool special) {
  return !c0_or_non_ascii(c) && c != ' ' && c != '"' && c != '#' && c != '<' && c != '>' && !(special && c == '\'');
}
bool keep_path(unsigned char c) {
  return keep_fragment(c) && c != '#' && c != '?' && c != '{' && c != '}';
}

bool is_single_dot(std::string_view seg) { return seg == "." || ascii_lower(seg) == "%2e"; }
bool is_double_dot(std::string_view seg) {
  std::string l = ascii_lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Reads a hierarchical path (text after the authority, before '?' or '#') into "/seg/seg" form.
std::string parse_hier_path(std::string_view text, bool special) {
  std::vector<std::string> segs;
  if (!text.empty() && (text.front() == '/' || (special && text.front() == '\\'))) text.remove_prefix(1);
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    bool end = i == text.size();
    if (end || text[i] == '/' || (special && text[i] == '\\')) {
      std::string_view seg = text.substr(start, i - start);
      bool last = end;
      if (is_double_dot(seg)) {
        if (!segs.empty()) segs.pop_back();
        if (last) segs.emplace_back();
      } else if (is_single_dot(seg)) {
        if (last) segs.emplace_back();
      } else {
        segs.push_back(encode_set(seg, keep_path));
      }
      start = i + 1;
    }
  }
  std::string out;
  for (const auto& s : segs) out += "/" + s;
  if (out.empty()) out = "/";
  return out;
}

std::optional<std::string> parse_host(std::string_view raw, bool special) {
  if (raw.empty()) return std::string();
  if (raw.front() == '[') {
    if (raw.back() != ']') return std::nullopt;
    std::string_view inner = raw.substr(1, raw.size() - 2);
    if (inner.empty()) return std::nullopt;
    for (char c : inner)
      if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
    return ascii_lower(raw);
  }
  if (!special) {
    for (unsigned char c : raw)
      if (c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' ||
          c == '[' || c == '\\' || c == ']' || c == '^' || c == '|')
        return std::nullopt;
    return encode_set(raw, [](unsigned char c) { return !c0_or_non_ascii(c); });
  }
  std::string decoded = percent_decode(raw);
  bool ascii = std::all_of(decoded.begin(), decoded.end(), [](unsigned char c) { return c < 0x80; });
  std::string host;
  if (ascii) {
    host = ascii_lower(decoded);
  } else {
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return std::nullopt;
    host = ascii_lower(out);
    idn2_free(out);
  }
  if (host.empty()) return std::nullopt;
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
        c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|')
      return std::nullopt;
  return host;
}

}  // namespace

std::optional<Url> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and line breaks removed anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

  if (text.empty() || !is_ascii_alpha(text[0])) return std::nullopt;
  size_t colon = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') {
      colon = i;
      break;
    }
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  if (colon == 0) return std::nullopt;

  Url url;
  url.scheme = ascii_lower(std::string_view(text).substr(0, colon));
  bool special = is_special_scheme(url.scheme);
  std::string_view rest = std::string_view(text).substr(colon + 1);

  // Fragment and query come off the end first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode_set(rest.substr(hash + 1), keep_fragment);
    rest = rest.substr(0, hash);
  }
  auto slash_like = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && slash_like(rest.front())) rest.remove_prefix(1);
    authority = true;
  } else if (rest.size() >= 2 && slash_like(rest[0]) && slash_like(rest[1])) {
    rest.remove_prefix(2);
    authority = true;
  }
  std::string_view query_text;
  bool has_query = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query_text = rest.substr(q + 1);
    has_query = true;
    rest = rest.substr(0, q);
  }
  if (has_query) url.query = encode_set(query_text, [&](unsigned char c) { return keep_query(c, special); });

  if (authority) {
    url.has_authority = true;
    size_t end = 0;
    while (end < rest.size() && !slash_like(rest[end])) ++end;
    std::string_view auth = rest.substr(0, end);
    rest = rest.substr(end);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      auth = auth.substr(at + 1);
      auto userinfo_keep = [](unsigned char c) {
        return keep_path(c) && c != '/' && c != ':' && c != ';' && c != '=' && c != '@' && c != '[' &&
               c != '\\' && c != ']' && c != '^' && c != '|';
      };
      if (auto c = info.find(':'); c != std::string_view::npos) {
        url.username = encode_set(info.substr(0, c), userinfo_keep);
        url.password = encode_set(info.substr(c + 1), userinfo_keep);
      } else {
        url.username = encode_set(info, userinfo_keep);
      }
    }
    std::string_view host_text = auth;
    std::string_view port_text;
    bool has_port = false;
    size_t search_from = 0;
    if (!auth.empty() && auth.front() == '[') {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      search_from = close;
    }
    if (auto c = auth.find(':', search_from); c != std::string_view::npos) {
      host_text = auth.substr(0, c);
      port_text = auth.substr(c + 1);
      has_port = true;
    }
    auto host = parse_host(host_text, special);
    if (!host) return std::nullopt;
    if (special && url.scheme != "file" && host->empty()) return std::nullopt;
    url.host = *host;
    if (has_port && !port_text.empty()) {
      uint32_t port = 0;
      for (char c : port_text) {
        if (!is_ascii_digit(c)) return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;
      }
      if (default_port(url.scheme) != static_cast<uint16_t>(port)) url.port = static_cast<uint16_t>(port);
    }
    if (url.host.empty() && (!url.username.empty() || url.port)) return std::nullopt;
    url.path = parse_hier_path(rest, special);
    if (!special && rest.empty()) url.path.clear();
  } else if (special || (!rest.empty() && rest.front() == '/')) {
    url.path = parse_hier_path(rest, special);
  } else {
    url.opaque_path = true;
    url.path = encode_set(rest, [](unsigned char c) { return !c0_or_non_ascii(c); });
  }
  return url;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::vector<std::string> url_path_segments(const Url& url) {
  if (url.opaque_path) return {};
  return split_nonempty(url.path);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 in dotted-decimal form.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (!is_ascii_digit(c)) return false;
  }
  return dots == 3;
}

namespace {

// The options libcurl parses CURLOPT_URL with: a missing scheme is guessed, unknown schemes are read too (the
// transfer refuses them later).
constexpr unsigned int kTransferUrlFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// libcurl's parse of a URL, as a transfer of it reads it. A NUL would end the C string libcurl sees: refused.
CurlUrl parse_transfer_url(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return nullptr;
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), kTransferUrlFlags) != CURLUE_OK)
    return nullptr;
  return u;
}

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::optional<TransferOrigin> origin_of(CURLU* u) {
  auto scheme = url_part(u, CURLUPART_SCHEME);
  // The host as written. An international name stays in its Unicode form: it equals no base and no loopback
  // name, so it never gets a token (libcurl's own conversion of such names leaks on invalid input).
  auto host = url_part(u, CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  TransferOrigin origin;
  origin.scheme = ascii_lower(*scheme);
  origin.host = ascii_lower(*host);
  if (auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    unsigned long n = 0;
    for (char c : *port) {
      if (!is_ascii_digit(c)) return std::nullopt;
      n = n * 10 + static_cast<unsigned long>(c - '0');
      if (n > 65535) return std::nullopt;
    }
    origin.port = static_cast<uint16_t>(n);
  }
  origin.has_userinfo = url_part(u, CURLUPART_USER).has_value() || url_part(u, CURLUPART_PASSWORD).has_value() ||
                        url_part(u, CURLUPART_OPTIONS).has_value();
  return origin;
}

bool origin_may_carry_token(const TransferOrigin& origin) {
  if (origin.has_userinfo) return false;
  return origin.scheme == "https" || (origin.scheme == "http" && is_loopback_host(origin.host));
}

}  // namespace

std::optional<TransferOrigin> transfer_origin(std::string_view url) {
  CurlUrl u = parse_transfer_url(url);
  if (!u) return std::nullopt;
  return origin_of(u.get());
}

bool may_carry_token(std::string_view url) {
  auto origin = transfer_origin(url);
  return origin && origin_may_carry_token(*origin);
}

std::string describe_size(uint64_t bytes) {
  constexpr uint64_t kib = 1024, mib = kib << 10, gib = mib << 10;
  if (bytes >= gib && bytes % gib == 0) return fmt::format("{} GiB", bytes / gib);
  if (bytes >= mib && bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
  if (bytes >= kib && bytes % kib == 0) return fmt::format("{} KiB", bytes / kib);
  return fmt::format("{} bytes", bytes);
}

namespace {
bool is_unreserved(unsigned char c) {
  return is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
template <class Allowed>
std::string encode_component(std::string_view text, Allowed allowed, bool keep_escapes = true) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (keep_escapes && c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back('%');
    } else if (c != '%' && allowed(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}
}  // namespace

namespace {
bool path_char_allowed(unsigned char c) {
  return is_unreserved(c) || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@' || c == '/';
}
}  // namespace

std::string encode_url_path(std::string_view text) { return encode_component(text, path_char_allowed); }
std::string encode_url_path_text(std::string_view text) { return encode_component(text, path_char_allowed, false); }

std::string encode_url_query_value(std::string_view text) {
  return encode_component(text, [](unsigned char c) {
    return is_unreserved(c) || c == '!' || c == '$' || c == '\'' || c == '(' || c == ')' || c == '*' ||
           c == ',' || c == ':' || c == '@' || c == '/';
  });
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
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
  if (CurlUrl parsed = parse_transfer_url(req.url)) {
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

  fill();
  while (!active.empty()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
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
    if (!active.empty()) curl_multi_poll(multi, nullptr, 0, 200, nullptr);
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

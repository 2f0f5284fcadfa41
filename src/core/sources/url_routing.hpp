// Reading and building URLs, and deciding on libcurl's own reading of a URL where a bearer token may go.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// libcurl's handle of a parsed URL (CURLU).
struct Curl_URL;

namespace jov::core {

// ---------------------------------------------------------------------------------------------------------------
// URLs

// An absolute URL read by the WHATWG rules this program needs: scheme and host lower-cased (international host
// names turned into their ASCII form), the default port dropped, backslashes of special schemes read as '/', dot
// segments resolved and characters that may not stand in a path percent-encoded. Existing percent-escapes are kept.
struct Url {
  std::string scheme;
  bool has_authority = false;
  std::string username;
  std::string password;
  std::string host;                 // empty when there is none
  std::optional<uint16_t> port;     // none for the scheme's default port
  std::string path;                 // "/a/b" for hierarchical URLs, the opaque text otherwise
  bool opaque_path = false;         // "mailto:x" style URLs have no hierarchical path
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The URL written back in its normalized form.
  std::string serialize() const;
};

// Parses an absolute URL; text without a scheme, or with a malformed authority, gives nothing.
std::optional<Url> parse_url(std::string_view text);

// The non-empty segments of a hierarchical URL's path, percent-escapes kept. An opaque path gives none.
std::vector<std::string> url_path_segments(const Url& url);

// True for "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// Where a transfer of a URL goes, read by libcurl's own URL parser with the options a transfer uses. Decisions
// about tokens are made on this reading, never on parse_url's: the two readers differ on some texts (a backslash
// before an '@', for one), and only this one is what the request is sent to.
struct TransferOrigin {
  std::string scheme;        // lower-case
  std::string host;          // ASCII letters lower-cased, IPv6 addresses in brackets; international names as written
  uint16_t port = 0;         // the scheme's default port filled in; 0 for a scheme without one
  bool has_userinfo = false; // a user name or password stands before the host
  friend bool operator==(const TransferOrigin&, const TransferOrigin&) = default;
};
// The origin of a URL as a transfer reads it; none when libcurl refuses the text (or it holds a NUL).
std::optional<TransferOrigin> transfer_origin(std::string_view url);

// libcurl's parse of a URL with the options a transfer reads CURLOPT_URL with. A transfer is handed this very parse
// (CURLOPT_CURLU), so that the request and the token decision read one URL.
struct TransferUrlFree {
  void operator()(Curl_URL* u) const;
};
using TransferUrl = std::unique_ptr<Curl_URL, TransferUrlFree>;
// None when libcurl refuses the text or it holds a NUL.
TransferUrl parse_transfer_url(std::string_view url);
// The origin of a parsed URL; none when it has no scheme or host.
std::optional<TransferOrigin> origin_of(Curl_URL* u);
// https, or plain http to a loopback address, and no user name or password.
bool origin_may_carry_token(const TransferOrigin& origin);

// A bearer token may go to this URL as a transfer reads it: https, or plain http to a loopback address only, and
// never to a URL that carries a user name or password.
bool may_carry_token(std::string_view url);

// Percent-encodes the characters of `text` that could change a request when inserted into a URL path: everything
// but the unreserved characters, the sub-delimiters, ':', '@' and '/'. A '%' that starts a valid escape is kept,
// so text that is already encoded is not encoded twice.
std::string encode_url_path(std::string_view text);
// Percent-encodes plain text (a path read from a JSON listing, not from a URL) for a URL path: like
// encode_url_path, but every '%' is encoded too.
std::string encode_url_path_text(std::string_view text);
// Like encode_url_path, for one query value: '&', '=', '+', '#' and ';' are encoded too.
std::string encode_url_query_value(std::string_view text);
// Decodes each valid %XX escape once; other bytes are kept.
std::string percent_decode(std::string_view text);

}  // namespace jov::core

/*
 * Reads URLs in two ways. parse_url normalizes text by the WHATWG rules into a Url that is used to
 * build and compare addresses. parse_transfer_url and origin_of read the same text with libcurl,
 * using the flags a transfer uses, and every token decision (origin_may_carry_token,
 * may_carry_token) rests on that second reading. parse_url cuts off the fragment first, then the
 * query, then splits the authority from the path, so a '#' or '?' never counts as part of a host
 * or user name. The encode helpers build path and query pieces for requests, and percent_decode
 * undoes escapes when a special host is read.
 */
#include "core/sources/url_routing.hpp"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace jov::core {

// ---------------------------------------------------------------------------------------------------------------
// URL reading

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only called after is_hex has accepted c, so the last branch covers 'A' to 'F'.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Special schemes read a backslash as '/' and run their host through percent-decoding and IDNA.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}
// file has no default port here, so an explicit port on file or on a non-special scheme is always
// kept.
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
  // A space gives "%20" and byte 0xC3 gives "%C3"; a '%' stays even when no hex digits follow it,
  // so "100%" passes unchanged.
  for (unsigned char c : text) {
    if (c == '%' || keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// DEL (0x7f) counts too, so every byte of a multi-byte UTF-8 character is encoded by any keep set
// built on this.
bool c0_or_non_ascii(unsigned char c) { return c < 0x20 || c >= 0x7f; }
bool keep_fragment(unsigned char c) { return !c0_or_non_ascii(c) && c != ' ' && c != '"' && c != '<' && c != '>' && c != '`'; }
// The apostrophe is encoded only in the queries of special schemes.
bool keep_query(unsigned char c, bool special) {
  return !c0_or_non_ascii(c) && c != ' ' && c != '"' && c != '#' && c != '<' && c != '>' && !(special && c == '\'');
}
// '/' is absent from this list because segments have already been split on it.
bool keep_path(unsigned char c) {
  return keep_fragment(c) && c != '#' && c != '?' && c != '{' && c != '}';
}

// Dot segments may be written with a percent-escaped dot in either case, e.g. "%2E" or ".%2e".
bool is_single_dot(std::string_view seg) { return seg == "." || ascii_lower(seg) == "%2e"; }
bool is_double_dot(std::string_view seg) {
  std::string l = ascii_lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Reads a hierarchical path (text after the authority, before '?' or '#') into "/seg/seg" form.
std::string parse_hier_path(std::string_view text, bool special) {
  std::vector<std::string> segs;
  // One leading separator is dropped so the first segment is not empty; further leading slashes
  // give empty segments, so "//x" stays "//x".
  if (!text.empty() && (text.front() == '/' || (special && text.front() == '\\'))) text.remove_prefix(1);
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    bool end = i == text.size();
    if (end || text[i] == '/' || (special && text[i] == '\\')) {
      std::string_view seg = text.substr(start, i - start);
      bool last = end;
      // A ".." pops the previous segment (never above the root) and, when it is the last segment,
      // leaves an empty one so the result ends in '/': "/a/b/.." gives "/a/".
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
  // An empty host comes back as empty text; the caller decides whether that is allowed for the
  // scheme.
  if (raw.empty()) return std::string();
  if (raw.front() == '[') {
    if (raw.back() != ']') return std::nullopt;
    std::string_view inner = raw.substr(1, raw.size() - 2);
    if (inner.empty()) return std::nullopt;
    for (char c : inner)
      if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
    // A bracketed host is accepted when it holds only hex digits, ':' and '.', and is kept
    // lower-cased with its brackets.
    return ascii_lower(raw);
  }
  // Opaque hosts of non-special schemes are refused on these characters; otherwise only controls
  // and non-ASCII bytes are escaped, with no lower-casing.
  if (!special) {
    for (unsigned char c : raw)
      if (c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' ||
          c == '[' || c == '\\' || c == ']' || c == '^' || c == '|')
        return std::nullopt;
    return encode_set(raw, [](unsigned char c) { return !c0_or_non_ascii(c); });
  }
  // Special hosts are decoded first, so "EX%41MPLE.com" becomes "example.com". Decoded ASCII is
  // only lower-cased, while any non-ASCII byte sends the whole name through libidn2
  // (non-transitional, NFC input) to its ASCII form.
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
  // This check runs after decoding, so an escaped "%2F" or "%40" that decodes to '/' or '@' is
  // refused as well.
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

  // The scheme must start with a letter and reach the first ':' over letters, digits, '+', '-' and
  // '.'. "example.com/x" has no colon and gives nothing, while "localhost:8080" reads as scheme
  // "localhost" with the opaque path "8080".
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
    // Inside brackets the colons belong to the IPv6 address, so the port search starts at the
    // closing bracket.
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
    // A user name or a port needs a host; an empty host for special non-file schemes was already
    // refused above.
    if (url.host.empty() && (!url.username.empty() || url.port)) return std::nullopt;
    url.path = parse_hier_path(rest, special);
    if (!special && rest.empty()) url.path.clear();
  } else if (special || (!rest.empty() && rest.front() == '/')) {
    // Without an authority, a file URL or a path that starts with '/' is still read
    // hierarchically.
    url.path = parse_hier_path(rest, special);
  } else {
    // Anything else, such as "mailto:x", keeps its text as an opaque path with only controls and
    // non-ASCII bytes escaped.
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
  // Both the bracketed and the bare IPv6 form are accepted, because the host may come from either
  // reader.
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

}  // namespace

// Releases the handle with curl_url_cleanup when the TransferUrl that owns it goes away.
void TransferUrlFree::operator()(CURLU* u) const { curl_url_cleanup(u); }

// A NUL would end the C string libcurl sees: refused.
TransferUrl parse_transfer_url(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return nullptr;
  TransferUrl u(curl_url());
  // When parsing fails, the unique_ptr is dropped on return, so the handle is freed and the caller
  // gets null.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), kTransferUrlFlags) != CURLUE_OK)
    return nullptr;
  return u;
}

namespace {

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  // A part libcurl does not have, such as a missing user, comes back as an error and gives none;
  // the string libcurl allocated is copied and then released with curl_free.
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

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
  // Login options count as user info as well, so any such text before the host rules out a token.
  origin.has_userinfo = url_part(u, CURLUPART_USER).has_value() || url_part(u, CURLUPART_PASSWORD).has_value() ||
                        url_part(u, CURLUPART_OPTIONS).has_value();
  return origin;
}

bool origin_may_carry_token(const TransferOrigin& origin) {
  if (origin.has_userinfo) return false;
  return origin.scheme == "https" || (origin.scheme == "http" && is_loopback_host(origin.host));
}

std::optional<TransferOrigin> transfer_origin(std::string_view url) {
  TransferUrl u = parse_transfer_url(url);
  if (!u) return std::nullopt;
  return origin_of(u.get());
}

bool may_carry_token(std::string_view url) {
  auto origin = transfer_origin(url);
  // Any text libcurl refuses gives false.
  return origin && origin_may_carry_token(*origin);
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
    // With keep_escapes, a valid escape passes unchanged: "a%2Fb" stays as it is and "a%zz"
    // becomes "a%25zz".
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
// '?' and '#' are outside this set, so inserted text cannot start a query or a fragment.
bool path_char_allowed(unsigned char c) {
  return is_unreserved(c) || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@' || c == '/';
}
}  // namespace

// "a b/c%20" gives "a%20b/c%20" here, and "a%20b/c%2520" from encode_url_path_text.
std::string encode_url_path(std::string_view text) { return encode_component(text, path_char_allowed); }
std::string encode_url_path_text(std::string_view text) { return encode_component(text, path_char_allowed, false); }

// "a&b=c d" gives "a%26b%3Dc%20d".
std::string encode_url_query_value(std::string_view text) {
  return encode_component(text, [](unsigned char c) {
    return is_unreserved(c) || c == '!' || c == '$' || c == '\'' || c == '(' || c == ')' || c == '*' ||
           c == ',' || c == ':' || c == '@' || c == '/';
  });
}

// "%41%zz%4" gives "A%zz%4", and "%2541" gives "%41", which is not decoded again.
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
}  // namespace jov::core

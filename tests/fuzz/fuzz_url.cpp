// Fuzzes the URL reader and the token routing. No input may crash them, and:
// - on every input libcurl's URL API reads (with the options a transfer uses), transfer_origin gives the same
//   scheme, host and port as libcurl, and nothing for an input libcurl refuses: the token decision reads the URL
//   exactly as the request is sent;
// - whatever the input, used as a rule URL from the project or the user, or as a request URL itself, a token is
//   attached only where libcurl sends it over https, or plain http to a loopback host, with no user name; and a
//   project rule's target gets the default token only when libcurl reads it as one of the code host's bases.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/text.hpp"
#include "core/sources/http.hpp"
#include "core/sources/source.hpp"

using namespace jov::core;

namespace {

// libcurl's own reading, as CURLOPT_URL parses: scheme, host and port, or nothing.
struct CurlReading {
  bool accepted = false;
  std::optional<TransferOrigin> origin;
};

std::optional<std::string> part(CURLU* u, CURLUPart p, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, p, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

CurlReading curl_reading(std::string_view text) {
  CurlReading out;
  if (text.find('\0') != std::string_view::npos) return out;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, std::string(text).c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
      CURLUE_OK) {
    out.accepted = true;
    auto scheme = part(u, CURLUPART_SCHEME);
    auto host = part(u, CURLUPART_HOST);
    if (scheme && host) {
      TransferOrigin o;
      o.scheme = ascii_lower(*scheme);
      o.host = ascii_lower(*host);
      if (auto port = part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT))
        o.port = static_cast<uint16_t>(std::atoi(port->c_str()));
      o.has_userinfo = part(u, CURLUPART_USER) || part(u, CURLUPART_PASSWORD) || part(u, CURLUPART_OPTIONS);
      out.origin = o;
    }
  }
  curl_url_cleanup(u);
  return out;
}

bool is_base_origin(const TransferOrigin& o) {
  for (auto base : {kTarnelApiBase, kTarnelWebBase, kTarnelRawBase}) {
    auto b = curl_reading(base).origin;
    if (b && b->scheme == o.scheme && b->host == o.host && b->port == o.port) return true;
  }
  return false;
}

// A token that the routing hands out and the client would attach must go where libcurl sends it safely.
void check_route(const SourceRoute& route, bool project_rule_or_none) {
  auto token = route_token(route, std::string("default-token"));
  if (!token || !may_carry_token(route.url)) return;
  auto reading = curl_reading(route.url);
  if (!reading.origin) std::abort();
  const TransferOrigin& o = *reading.origin;
  if (o.has_userinfo) std::abort();
  if (!(o.scheme == "https" || (o.scheme == "http" && is_loopback_host(o.host)))) std::abort();
  if (project_rule_or_none && *token == "default-token" && !is_base_origin(o)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The WHATWG reader and the helpers built on it: no crash.
  if (auto url = parse_url(text)) {
    (void)url->serialize();
    (void)url_path_segments(*url);
  }
  (void)parse_tarnel_location(text);
  (void)parse_tarnel_tree_url(text);

  // The differential check.
  auto ours = transfer_origin(text);
  auto theirs = curl_reading(text);
  if (!theirs.accepted || !theirs.origin) {
    if (ours) std::abort();
  } else if (!ours || !(*ours == *theirs.origin)) {
    std::abort();
  }

  // The routing, with the input as a rule's URL from either file, and as a request URL matching no rule.
  for (RuleOrigin origin : {RuleOrigin::Project, RuleOrigin::User}) {
    SourceRules rules;
    rules.insert_or_assign("r", SourceRule{std::string(text), std::nullopt, std::string(kTarnelApiBase), origin});
    SourceRoute route = apply_source_rules(std::string(kTarnelApiBase) + "/repos/a/b/commits/main", rules);
    check_route(route, origin == RuleOrigin::Project);
    // A rule that check_source_rule_urls lets through has no user name in libcurl's reading.
    if (check_source_rule_urls(rules) && theirs.origin && theirs.origin->has_userinfo) std::abort();
  }
  check_route(SourceRoute{std::string(text), std::nullopt, std::nullopt}, true);
  return 0;
}

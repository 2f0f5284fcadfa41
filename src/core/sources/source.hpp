// Asset sources: the endpoint bases, source rules, the code host's URL forms, the per-kind source rules and the
// small helpers that resolution shares (Docker image references, commit ids).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::core {

// ---------------------------------------------------------------------------------------------------------------
// Endpoints. These are constants, not settings; a source rule may rewrite any request URL built on them.

inline constexpr std::string_view kTarnelApiBase = "https://api.tarnel.com";
inline constexpr std::string_view kTarnelWebBase = "https://tarnel.com";
inline constexpr std::string_view kTarnelRawBase = "https://raw.tarnelusercontent.com";
inline constexpr std::string_view kPypiBase = "https://pypi.org";

// The host names that the code-host URL tests compare with.
std::string_view tarnel_web_host();
std::string_view tarnel_raw_host();

// The npm registry the user's own npm uses, without trailing '/': `npm_config_registry` (either case), else
// `registry=` in ~/.npmrc, else the answer of `npm config get registry`. With none, InvalidConfig.
Result<std::string> npm_registry_base();

// ---------------------------------------------------------------------------------------------------------------
// Source rules

// The URL to request and the token that the matching rule supplies.
struct SourceRoute {
  std::string url;
  std::optional<std::string> token;
  // The origin of the rule that matched; none when no rule matched.
  std::optional<RuleOrigin> rule_origin;
};

// Rewrites a request URL by the first rule (in map order) whose `replace` is a byte prefix of it, and reads the
// rule's token from its `token_env` variable. A rule from the project's jov.toml never supplies a token.
SourceRoute apply_source_rules(std::string_view url, const SourceRules& rules);

// The default code-host token, looked up only when a request that may carry it is about to be made: a command
// that makes no such request never reads the environment's token or opens the credential store (whose library
// starts a thread of its own). Copies share one lookup, made at most once. A value known up front (or none) is
// given as it is.
class DefaultToken {
 public:
  DefaultToken() = default;
  DefaultToken(std::nullopt_t) {}
  DefaultToken(std::optional<std::string> value);
  DefaultToken(std::string value) : DefaultToken(std::optional<std::string>(std::move(value))) {}
  // The lookup runs the first time get() is called.
  static DefaultToken deferred(std::function<std::optional<std::string>()> lookup);
  const std::optional<std::string>& get() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The token a request to a routed URL may carry: the rule's token, else the default token; and a default token
// only goes to the code host's own bases or to the target of a rule from the user's own configuration. (Plain
// http is refused for tokens by the HTTP client unless the host is a loopback address.) The default token is
// looked up only when it is the one to go.
std::optional<std::string> route_token(const SourceRoute& route, const DefaultToken& default_token);

// True when the URL's scheme, host and port, as a transfer reads them, are those of one of the code host's three
// bases, and it carries no user name or password.
bool is_code_host_url(std::string_view url);

// Refuses a rule whose URL carries a user name or password (by libcurl's reading or by parse_url's): such a URL
// hides where its requests go. InvalidConfig names the rule's key.
Result<void> check_source_rule_urls(const SourceRules& rules);

// ---------------------------------------------------------------------------------------------------------------
// Parsed sources

struct ParsedSource {
  std::string name;
  std::optional<std::string> url;
  std::optional<std::string> path;
  friend bool operator==(const ParsedSource&, const ParsedSource&) = default;
};

struct CheckedSource {
  std::string name;
  std::string asset_path;
  bool is_dir = false;
  friend bool operator==(const CheckedSource&, const CheckedSource&) = default;
};

struct RefAndPath {
  std::string ref;
  std::string path;
  friend bool operator==(const RefAndPath&, const RefAndPath&) = default;
};

struct TarnelLocation {
  std::string owner;
  std::string repo;
  std::string ref;
  friend bool operator==(const TarnelLocation&, const TarnelLocation&) = default;
};

// Checks a source text for a kind and gives its canonical form and default name.
Result<ParsedSource> parse_source(AssetKind kind, std::string_view text);
// A code-host web blob or tree URL as a GitSource (ref and path keep the URL's percent-escapes).
std::optional<GitSource> parse_tarnel_tree_url(std::string_view text);
// Owner, repo and ref of a code-host web or raw-file URL.
std::optional<TarnelLocation> parse_tarnel_location(std::string_view text);
RefAndPath split_ref_and_path(const std::vector<std::string>& segments);
std::optional<AssetKind> infer_kind_from_source(std::string_view text);
bool is_commit_sha(std::string_view text);
std::vector<std::string> path_segments(std::string_view text);
std::string source_file_name(std::string_view path);
std::optional<std::string> source_parent_path(std::string_view path);
bool matches_kind_file_name(AssetKind kind, std::string_view file_name);
std::string derive_asset_name(AssetKind kind, std::string_view path);
Result<CheckedSource> check_file_source(AssetKind kind, std::string_view input, std::string_view path);
Result<CheckedSource> check_directory_source(AssetKind kind, std::string_view input, std::string_view path);
Result<CheckedSource> check_remote_source_path(AssetKind kind, std::string_view input, std::string_view path);

// The web URL of a code-host location: web base + "/{owner}/{repo}/{blob|tree}/{ref}/{path}".
std::string tarnel_web_url(std::string_view owner, std::string_view repo, GitSourceKind mode, std::string_view ref,
                           std::string_view path);

// ---------------------------------------------------------------------------------------------------------------
// Docker image references

struct ImageNameAndTag {
  std::string name;
  std::optional<std::string> tag;
  friend bool operator==(const ImageNameAndTag&, const ImageNameAndTag&) = default;
};
ImageNameAndTag split_image_tag(std::string_view image);
std::optional<std::string> docker_image_pin(std::string_view image);
std::string docker_image_basename(std::string_view image);

}  // namespace jov::core

/*
 * Turns a declared asset source into something the rest of the code can fetch, and decides how
 * each fetch is authenticated. parse_source accepts three kinds of source: a local path, checked
 * on disk; a Tarnel web or raw URL, rewritten to one canonical web URL; or any other http(s) URL,
 * which must name a file and is kept as given. The per-kind checks and kind inference split paths
 * into segments and use the table words to find where a git ref ends. apply_source_rules and
 * route_token rewrite URL prefixes and choose a token, and DefaultToken runs its deferred lookup
 * at most once across all its copies. npm_registry_base and the Docker helpers read registry and
 * image settings.
 */
#include "core/sources/source.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/sources/http.hpp"
#include "core/base/paths.hpp"
#include "core/process/interrupt.hpp"
#include "core/process/process.hpp"
#include "core/base/text.hpp"

namespace jov::core {

namespace {

// Marks where a git ref ends in a path: split_ref_and_path treats the first of these segments
// after the first segment as the start of the path.
constexpr std::array<std::string_view, 7> kTableWords = {"plugins", "skills",    "agents",      "mcps",
                                                         "hooks",   "workflows", "instructions"};

bool is_table_word(std::string_view s) {
  for (auto w : kTableWords)
    if (s == w) return true;
  return false;
}

// Both separators count, so paths written with backslashes split the same way.
bool is_sep(char c) { return c == '/' || c == '\\'; }

std::string_view trim_trailing_seps(std::string_view p) {
  while (!p.empty() && is_sep(p.back())) p.remove_suffix(1);
  return p;
}

// Joins segments [from, to) with '/', clamped to the vector's size. For example, {"a","b","c"}
// with from 1 and to 3 gives "b/c"; when from >= to the result is empty.
std::string join(const std::vector<std::string>& segs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < segs.size(); ++i) {
    if (i > from) out.push_back('/');
    out += segs[i];
  }
  return out;
}

std::string_view kind_message(AssetKind kind) {
  switch (kind) {
    case AssetKind::Plugin: return "plugin sources must point to `README.md` or a directory tree containing it";
    case AssetKind::Skill: return "skill sources must point to `SKILL.md` or a directory tree containing it";
    case AssetKind::Agent: return "agent sources must point to a specific `*.agent.md` file";
    // Mcp has no message: matches_kind_file_name accepts any name for it and
    // check_directory_source does not reject it.
    case AssetKind::Mcp: return "";
    case AssetKind::Hook: return "hook sources must point to `hooks.json` or a directory tree containing it";
    case AssetKind::Workflow: return "workflow sources must point to a specific `*.md` file";
    case AssetKind::Instruction:
      return "instruction sources must point to a specific `*.md` or `*.instructions.md` file";
  }
  return "";
}

CoreError invalid(std::string_view input, std::string reason) {
  return err::InvalidSource{std::string(input), std::move(reason)};
}

// An unparseable base gives an empty host.
std::string host_of(std::string_view base) {
  auto u = parse_url(base);
  return u ? u->host : std::string();
}

}  // namespace

// Each host is parsed once, on the first call, and kept for the rest of the run.
std::string_view tarnel_web_host() {
  static const std::string host = host_of(kTarnelWebBase);
  return host;
}
std::string_view tarnel_raw_host() {
  static const std::string host = host_of(kTarnelRawBase);
  return host;
}

// ---------------------------------------------------------------------------------------------------------------
// Source rules

SourceRoute apply_source_rules(std::string_view url, const SourceRules& rules) {
  // The first rule in iteration order whose replace prefix starts the URL wins. Rules without a
  // replace prefix never rewrite.
  for (const auto& [name, rule] : rules) {
    if (!rule.replace) continue;
    const std::string& prefix = *rule.replace;
    if (!url.starts_with(prefix)) continue;
    std::string_view rest = url.substr(prefix.size());
    std::string_view base = rule.url;
    std::string out;
    bool base_slash = !base.empty() && base.back() == '/';
    if (base_slash && !rest.empty() && rest.front() == '/') {
      while (!base.empty() && base.back() == '/') base.remove_suffix(1);
      out = fmt::format("{}{}", base, rest);
    } else if (base_slash) {
      out = fmt::format("{}{}", base, rest);
    } else if (!rest.empty() && rest.front() != '/') {
      out = fmt::format("{}/{}", base, rest);
    } else {
      out = fmt::format("{}{}", base, rest);
    }
    SourceRoute route{std::move(out), std::nullopt, rule.origin};
    // Only user rules read a token from the environment. An unset, empty or non-UTF-8 variable
    // leaves the token empty, so route_token falls back to the default token.
    if (rule.origin == RuleOrigin::User && rule.token_env) {
      if (const char* v = std::getenv(rule.token_env->c_str()); v && *v && is_valid_utf8(v)) route.token = v;
    }
    return route;
  }
  // No rule matched: the URL passes through unchanged and has no rule origin.
  return SourceRoute{std::string(url), std::nullopt, std::nullopt};
}

bool is_code_host_url(std::string_view url) {
  // Read as the transfer reads it: the host that receives the request is the one that counts.
  auto u = transfer_origin(url);
  // A URL carrying a user name or password never counts as the code host, so the default token is
  // not sent with it.
  if (!u || u->has_userinfo) return false;
  for (auto base : {kTarnelApiBase, kTarnelWebBase, kTarnelRawBase}) {
    auto b = transfer_origin(base);
    // A match needs the same scheme, host and port as one of the three bases.
    if (b && b->scheme == u->scheme && b->host == u->host && b->port == u->port) return true;
  }
  return false;
}

Result<void> check_source_rule_urls(const SourceRules& rules) {
  for (const auto& [name, rule] : rules) {
    // Either reader finding a user name or password is enough; the URL itself is not repeated, it may hold one.
    auto origin = transfer_origin(rule.url);
    auto parsed = parse_url(rule.url);
    if ((origin && origin->has_userinfo) || (parsed && (!parsed->username.empty() || !parsed->password.empty())))
      return fail(err::InvalidConfig{fmt::format("sources.{}.url", name),
                                     "a source rule URL must not carry a user name or password"});
  }
  return {};
}

// Copies of a DefaultToken share this state, so all of them see the same once_flag and the same
// value.
struct DefaultToken::State {
  std::once_flag once;
  std::function<std::optional<std::string>()> lookup;
  std::optional<std::string> value;
};

// No lookup is stored, so get returns this value as it is.
DefaultToken::DefaultToken(std::optional<std::string> value) : state_(std::make_shared<State>()) {
  state_->value = std::move(value);
}

DefaultToken DefaultToken::deferred(std::function<std::optional<std::string>()> lookup) {
  DefaultToken out;
  out.state_ = std::make_shared<State>();
  out.state_->lookup = std::move(lookup);
  return out;
}

const std::optional<std::string>& DefaultToken::get() const {
  static const std::optional<std::string> none;
  // A token without state reads as no token.
  if (!state_) return none;
  std::call_once(state_->once, [&] {
    // The lookup is cleared while it runs, so what it captured is released after its single call.
    // If it throws, call_once lets a later call run again, but the lookup is already gone, so that
    // later call leaves the value empty.
    if (state_->lookup) state_->value = std::exchange(state_->lookup, nullptr)();
  });
  return state_->value;
}

std::optional<std::string> route_token(const SourceRoute& route, const DefaultToken& default_token) {
  // A user rule's own token comes first, then the default. Built-in rules and unmatched URLs get
  // the default token only when the request goes to the code host.
  if (route.rule_origin == RuleOrigin::User) return route.token ? route.token : default_token.get();
  if (is_code_host_url(route.url)) return default_token.get();
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// npm registry

namespace {

std::optional<std::string> registry_from_npmrc() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  auto text = read_file_if_exists(*home / ".npmrc");
  if (!text || !*text) return std::nullopt;
  std::string_view rest = **text;
  std::optional<std::string> found;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = trim_unicode_ws(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_unicode_ws(line.substr(0, eq)) != "registry") continue;
    std::string_view value = trim_unicode_ws(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) found = std::string(value);
  }
  return found;
}

}  // namespace

Result<std::string> npm_registry_base() {
  std::optional<std::string> registry;
  // The lowercase variable is read first. A variable that holds only spaces still ends this loop
  // and trims to empty, so the search goes on to .npmrc.
  for (const char* name : {"npm_config_registry", "NPM_CONFIG_REGISTRY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      registry = std::string(trim_unicode_ws(v));
      break;
    }
  }
  if (!registry || registry->empty()) registry = registry_from_npmrc();
  if (!registry || registry->empty()) {
    // The answer of the user's npm does not change during a run.
    static std::once_flag once;
    static std::optional<std::string> from_npm;
    // The result, including no result, is kept for the whole run: a failed npm call is not
    // retried.
    std::call_once(once, [] {
      auto out = run_process(ProcessSpec{"npm", {"config", "get", "registry"}, {}, std::nullopt});
      if (out && out->success()) {
        std::string v(trim_unicode_ws(out->stdout_text));
        // npm prints "undefined" or "null" when nothing is set; both count as no registry.
        if (!v.empty() && v != "undefined" && v != "null") from_npm = v;
      }
    });
    registry = from_npm;
    // A signal that ended the lookup is not a missing setting.
    JOV_TRY_VOID(interrupt::check());
  }
  if (!registry || registry->empty())
    return fail(err::InvalidConfig{
        "npm_config_registry",
        "no npm registry is configured; set the npm_config_registry environment variable or add `registry=<url>` "
        "to ~/.npmrc"});
  while (!registry->empty() && registry->back() == '/') registry->pop_back();
  return *registry;
}

// ---------------------------------------------------------------------------------------------------------------
// Text helpers

std::vector<std::string> path_segments(std::string_view text) {
  // A URL contributes its path segments. Anything else is split on both separators, with empty
  // pieces dropped.
  if (auto url = parse_url(text)) return url_path_segments(*url);
  return split_nonempty(text, "/\\");
}

// Trailing separators are ignored: "a/b/" gives "b", "b" gives "b" and "" gives "".
std::string source_file_name(std::string_view path) {
  path = trim_trailing_seps(path);
  for (size_t i = path.size(); i > 0; --i)
    if (is_sep(path[i - 1])) return std::string(path.substr(i));
  return std::string(path);
}

// "a/b/c" gives "a/b" and "c" gives no parent. "/c" gives an empty parent, which is not the same
// as none.
std::optional<std::string> source_parent_path(std::string_view path) {
  path = trim_trailing_seps(path);
  for (size_t i = path.size(); i > 0; --i)
    if (is_sep(path[i - 1])) return std::string(path.substr(0, i - 1));
  return std::nullopt;
}

// The ref may span several segments, for branch names holding slashes. For example,
// {"feature","x","skills","foo"} gives ref "feature/x" and path "skills/foo". Without a table
// word, only the first segment is the ref, and a single segment is a ref with an empty path.
RefAndPath split_ref_and_path(const std::vector<std::string>& segments) {
  if (segments.empty()) return {};
  if (segments.size() == 1) return {segments[0], ""};
  for (size_t i = 1; i < segments.size(); ++i)
    if (is_table_word(segments[i])) return {join(segments, 0, i), join(segments, i, segments.size())};
  return {segments[0], join(segments, 1, segments.size())};
}

std::optional<GitSource> parse_tarnel_tree_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url || url->host != tarnel_web_host()) return std::nullopt;
  auto segs = url_path_segments(*url);
  // Owner, repo, blob or tree, ref, and at least one path segment.
  if (segs.size() < 5) return std::nullopt;
  GitSourceKind mode;
  if (segs[2] == "blob") mode = GitSourceKind::Blob;
  else if (segs[2] == "tree") mode = GitSourceKind::Tree;
  else return std::nullopt;
  auto rp = split_ref_and_path(std::vector<std::string>(segs.begin() + 3, segs.end()));
  GitSource src;
  src.owner = segs[0];
  src.repo = segs[1];
  src.ref = rp.ref;
  src.path = rp.path;
  src.mode = mode;
  return src;
}

std::optional<TarnelLocation> parse_tarnel_location(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  auto segs = url_path_segments(*url);
  if (url->host == tarnel_web_host()) {
    // On the web host the third segment is skipped without being checked. On the raw host the ref
    // is exactly the third segment.
    if (segs.size() < 4) return std::nullopt;
    auto rp = split_ref_and_path(std::vector<std::string>(segs.begin() + 3, segs.end()));
    return TarnelLocation{segs[0], segs[1], rp.ref};
  }
  if (url->host == tarnel_raw_host()) {
    if (segs.size() < 3) return std::nullopt;
    return TarnelLocation{segs[0], segs[1], segs[2]};
  }
  return std::nullopt;
}

// Exactly 40 hex digits, in either case.
bool is_commit_sha(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The last table word in the scanned segments decides the kind, so "skills/x/agents/y" is an
// Agent. Web URLs scan only the path after the ref, and raw URLs scan from the fourth segment.
// "mcps" never sets a kind.
std::optional<AssetKind> infer_kind_from_source(std::string_view text) {
  std::vector<std::string> scan;
  auto all = path_segments(text);
  if (auto url = parse_url(text)) {
    if (url->host == tarnel_web_host()) {
      if (all.size() >= 4) {
        auto rp = split_ref_and_path(std::vector<std::string>(all.begin() + 3, all.end()));
        size_t start = 0;
        for (size_t i = 0; i <= rp.path.size(); ++i) {
          if (i == rp.path.size() || rp.path[i] == '/') {
            if (i > start) scan.push_back(rp.path.substr(start, i - start));
            start = i + 1;
          }
        }
      }
    } else if (url->host == tarnel_raw_host()) {
      if (all.size() >= 3) scan.assign(all.begin() + 3, all.end());
    } else {
      scan = all;
    }
  } else {
    scan = all;
  }
  std::optional<AssetKind> found;
  for (const auto& s : scan) {
    if (s == "plugins") found = AssetKind::Plugin;
    else if (s == "skills") found = AssetKind::Skill;
    else if (s == "agents") found = AssetKind::Agent;
    else if (s == "hooks") found = AssetKind::Hook;
    else if (s == "workflows") found = AssetKind::Workflow;
    else if (s == "instructions") found = AssetKind::Instruction;
  }
  if (found) return found;
  // Otherwise the file name decides. The ".agent.md" and ".instructions.md" checks must come
  // before ".md", which would otherwise claim both as Workflow.
  if (all.empty()) return std::nullopt;
  const std::string& last = all.back();
  if (last == "hooks.json") return AssetKind::Hook;
  if (last == "SKILL.md") return AssetKind::Skill;
  if (last.ends_with(".agent.md")) return AssetKind::Agent;
  if (last.ends_with(".instructions.md")) return AssetKind::Instruction;
  if (last.ends_with(".md")) return AssetKind::Workflow;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Per-kind rules

bool matches_kind_file_name(AssetKind kind, std::string_view name) {
  switch (kind) {
    case AssetKind::Plugin: return name == "README.md";
    case AssetKind::Skill: return name == "SKILL.md";
    case AssetKind::Agent: return name.ends_with(".agent.md");
    case AssetKind::Mcp: return true;
    case AssetKind::Hook: return name == "hooks.json";
    // Workflow and Instruction accept any .md, including "*.agent.md".
    case AssetKind::Workflow: return name.ends_with(".md");
    case AssetKind::Instruction: return name.ends_with(".md");
  }
  return false;
}

std::string derive_asset_name(AssetKind kind, std::string_view path) {
  path = trim_trailing_seps(path);
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // The loop always pushes at least once, at i == size, so pieces.back() exists even for an empty
  // path.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_sep(path[i])) {
      pieces.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string_view last = pieces.back();
  auto strip = [](std::string_view s, std::string_view suffix) {
    return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
  };
  switch (kind) {
    case AssetKind::Agent: return std::string(strip(last, ".agent.md"));
    case AssetKind::Workflow: return std::string(strip(last, ".md"));
    case AssetKind::Instruction:
      return std::string(last.ends_with(".instructions.md") ? strip(last, ".instructions.md") : strip(last, ".md"));
    case AssetKind::Mcp: return std::string(last);
    case AssetKind::Plugin:
    case AssetKind::Skill:
    // These kinds take their name from the enclosing directory: Skill "skills/foo/SKILL.md" gives
    // "foo". A bare file name gives its own name.
    case AssetKind::Hook: return std::string(pieces.size() >= 2 ? pieces[pieces.size() - 2] : last);
  }
  return std::string(last);
}

Result<CheckedSource> check_file_source(AssetKind kind, std::string_view input, std::string_view path) {
  if (!matches_kind_file_name(kind, source_file_name(path))) return fail(invalid(input, std::string(kind_message(kind))));
  // Single-file kinds use the file itself as the asset. The other kinds use its parent directory,
  // so Skill "skills/foo/SKILL.md" gives asset "skills/foo" with is_dir true.
  switch (kind) {
    case AssetKind::Agent:
    case AssetKind::Mcp:
    case AssetKind::Workflow:
    case AssetKind::Instruction: return CheckedSource{derive_asset_name(kind, path), std::string(path), false};
    case AssetKind::Plugin:
    case AssetKind::Skill:
    case AssetKind::Hook: {
      auto parent = source_parent_path(path);
      if (!parent)
        return fail(invalid(input, kind == AssetKind::Hook ? "hook files must live under a named directory"
                                                           : "asset file must live under a named directory"));
      return CheckedSource{derive_asset_name(kind, path), *parent, true};
    }
  }
  return fail(invalid(input, std::string(kind_message(kind))));
}

Result<CheckedSource> check_directory_source(AssetKind kind, std::string_view input, std::string_view path) {
  // Single-file kinds cannot be a directory. A directory asset is named by its last segment, with
  // trailing separators removed from its path.
  if (kind == AssetKind::Agent || kind == AssetKind::Workflow || kind == AssetKind::Instruction)
    return fail(invalid(input, std::string(kind_message(kind))));
  return CheckedSource{source_file_name(path), std::string(trim_trailing_seps(path)), true};
}

Result<CheckedSource> check_remote_source_path(AssetKind kind, std::string_view input, std::string_view path) {
  std::string name = source_file_name(path);
  std::string_view word = manifest_table_key(kind);
  // Rejects a path that ends at the catalog itself, such as "skills" for a Skill.
  if (name == word)
    return fail(invalid(input, fmt::format("points at the `{}` catalog; choose a specific asset under `{}/<name>`",
                                           word, word)));
  // A name matching the kind's file is treated as a file; anything else is treated as a directory.
  if (matches_kind_file_name(kind, name)) return check_file_source(kind, input, path);
  return check_directory_source(kind, input, path);
}

std::string tarnel_web_url(std::string_view owner, std::string_view repo, GitSourceKind mode, std::string_view ref,
                           std::string_view path) {
  // Owner, repo, ref and path are inserted verbatim, without escaping.
  return fmt::format("{}/{}/{}/{}/{}/{}", kTarnelWebBase, owner, repo, mode == GitSourceKind::Tree ? "tree" : "blob",
                     ref, path);
}

Result<ParsedSource> parse_source(AssetKind kind, std::string_view text) {
  auto url = parse_url(text);
  if (!url) {
    std::string p(text);
    struct stat st {};
    // stat follows links. A file is checked as a file source, and anything else that exists is
    // checked as a directory source.
    if (::stat(p.c_str(), &st) != 0) return fail(invalid(text, "not a supported URL and local path does not exist"));
    Result<CheckedSource> checked =
        S_ISREG(st.st_mode) ? check_file_source(kind, text, text) : check_directory_source(kind, text, text);
    if (!checked) return fail(checked.error());
    struct stat ast {};
    // The asset path is checked again because, for Plugin, Skill and Hook files, it is the parent
    // directory rather than the path given.
    bool ok = ::stat(checked->asset_path.c_str(), &ast) == 0 &&
              (checked->is_dir ? S_ISDIR(ast.st_mode) : S_ISREG(ast.st_mode));
    if (!ok)
      return fail(invalid(text, fmt::format("expected local asset {} at `{}`", checked->is_dir ? "directory" : "file",
                                            checked->asset_path)));
    return ParsedSource{checked->name, std::nullopt, to_portable_path_string(checked->asset_path)};
  }
  if (url->scheme != "http" && url->scheme != "https") return fail(err::UnsupportedUrl{std::string(text)});

  auto segs = url_path_segments(*url);
  auto canonical = [&](const std::string& owner, const std::string& repo, const std::string& ref,
                       const CheckedSource& c) {
    return ParsedSource{c.name,
                        tarnel_web_url(owner, repo, c.is_dir ? GitSourceKind::Tree : GitSourceKind::Blob, ref,
                                       c.asset_path),
                        std::nullopt};
  };
  if (url->host == tarnel_web_host()) {
    if (segs.size() < 5) return fail(invalid(text, "use a Tarnel blob or tree URL that points at a concrete asset"));
    if (segs[2] != "blob" && segs[2] != "tree")
      return fail(invalid(text, "use a Tarnel blob or tree URL rather than a repository landing page"));
    std::string_view word = manifest_table_key(kind);
    RefAndPath rp;
    bool found = false;
    // Searching starts at segment 4 so the ref always keeps segment 3. Only the kind's own word
    // ends the ref here; split_ref_and_path falls back to any table word. For example,
    // owner/repo/tree/feature/x/skills/foo for a Skill gives ref "feature/x" and path
    // "skills/foo".
    for (size_t i = 4; i < segs.size(); ++i) {
      if (segs[i] == word) {
        rp = {join(segs, 3, i), join(segs, i, segs.size())};
        found = true;
        break;
      }
    }
    if (!found) rp = split_ref_and_path(std::vector<std::string>(segs.begin() + 3, segs.end()));
    JOV_TRY(auto checked, check_remote_source_path(kind, text, rp.path));
    return canonical(segs[0], segs[1], rp.ref, checked);
  }
  if (url->host == tarnel_raw_host()) {
    // A raw URL needs owner, repo and ref plus at least one path segment. The result is rewritten
    // as a web blob or tree URL.
    if (segs.size() <= 3) return fail(invalid(text, "raw Tarnel URLs must include owner, repo, ref, and file path"));
    JOV_TRY(auto checked, check_remote_source_path(kind, text, join(segs, 3, segs.size())));
    return canonical(segs[0], segs[1], segs[2], checked);
  }
  std::string_view path = url->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  JOV_TRY(auto checked, check_file_source(kind, text, path));
  return ParsedSource{checked.name, std::string(text), std::nullopt};
}

// ---------------------------------------------------------------------------------------------------------------
// Docker image references

ImageNameAndTag split_image_tag(std::string_view image) {
  auto colon = image.rfind(':');
  auto slash = image.rfind('/');
  // Only a colon after the last slash starts a tag; a colon before it is a registry port. For
  // example, "reg:5000/app" has no tag, and "reg:5000/app:1.2" gives name "reg:5000/app" and tag
  // "1.2".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || slash < colon))
    return {std::string(image.substr(0, colon)), std::string(image.substr(colon + 1))};
  return {std::string(image), std::nullopt};
}

std::optional<std::string> docker_image_pin(std::string_view image) {
  // A digest after '@' is the pin, and it is checked first because it contains a colon itself. For
  // example, "app@sha256:abc" gives "sha256:abc".
  if (auto at = image.rfind('@'); at != std::string_view::npos && at + 1 < image.size())
    return std::string(image.substr(at + 1));
  auto split = split_image_tag(image);
  // An empty tag or "latest" does not pin a version.
  if (!split.tag || split.tag->empty() || *split.tag == "latest") return std::nullopt;
  return split.tag;
}

std::string docker_image_basename(std::string_view image) {
  // The digest is removed before the tag is split. For example, "reg:5000/team/app:1" gives "app".
  if (auto at = image.rfind('@'); at != std::string_view::npos && at + 1 < image.size()) image = image.substr(0, at);
  auto name = split_image_tag(image).name;
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace jov::core

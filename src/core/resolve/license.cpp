#include "core/resolve/license.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/sources/api_docs.hpp"
#include "core/sources/code_host.hpp"
#include "core/base/fs.hpp"
#include "core/process/interrupt.hpp"
#include "core/base/log.hpp"
#include "core/base/project_paths.hpp"
#include "core/sources/source.hpp"
#include "core/base/text.hpp"

namespace jov::core {

namespace fs = std::filesystem;

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

struct PhraseRule {
  std::array<std::string_view, 2> phrases;
  std::string_view spdx;
};

// Checked in order; the first rule whose phrases all occur wins.
constexpr std::array<PhraseRule, 8> kPhraseRules = {{
    {{"mit license", ""}, "MIT"},
    {{"apache license", "version 2.0"}, "Apache-2.0"},
    {{"gnu affero general public license", "version 3"}, "AGPL-3.0-only"},
    {{"gnu lesser general public license", "version 3"}, "LGPL-3.0-only"},
    {{"gnu lesser general public license", "version 2.1"}, "LGPL-2.1-only"},
    {{"gnu general public license", "version 3"}, "GPL-3.0-only"},
    {{"gnu general public license", "version 2"}, "GPL-2.0-only"},
    {{"mozilla public license", "2.0"}, "MPL-2.0"},
}};

constexpr std::string_view kMarker = "spdx-license-identifier:";

// Detection reads the start of a licence file only. The longest licence texts in use run to well under 100 KiB, so
// the first MiB decides as the whole file would, and a huge file (a repository that keeps a data dump under the
// name LICENSE) costs no more memory or time than that.
constexpr size_t kLicenceReadLimit = size_t{1} << 20;

// Text cut at the read limit may end inside a UTF-8 sequence: that incomplete sequence is dropped, so that the cut
// alone never makes valid text invalid.
void drop_cut_sequence(std::string& text) {
  size_t lead = text.size();
  while (lead > 0 && text.size() - lead < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return;
  const auto first = static_cast<unsigned char>(text[lead - 1]);
  const size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  if (text.size() - (lead - 1) < length) text.resize(lead - 1);
}

bool is_token_separator(char c) {
  return c == '(' || c == ')' || c == '+' || c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         c == '\f' || c == '\v';
}

// The pieces of an expression, trimmed, without empty ones; operators are still present.
std::vector<std::string> expression_pieces(std::string_view expression) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= expression.size(); ++i) {
    if (i == expression.size() || is_token_separator(expression[i])) {
      std::string_view piece = trim_unicode_ws(expression.substr(start, i - start));
      if (!piece.empty()) pieces.emplace_back(piece);
      start = i + 1;
    }
  }
  return pieces;
}

bool is_operator(std::string_view piece) {
  std::string lower = ascii_lower(piece);
  return lower == "or" || lower == "and" || lower == "with";
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The licences an expression names: its tokens without the exception names that follow WITH.
std::vector<std::string> licence_tokens(std::string_view expression) {
  std::vector<std::string> out;
  bool after_with = false;
  for (const auto& piece : expression_pieces(expression)) {
    if (is_operator(piece)) {
      after_with = ascii_lower(piece) == "with";
      continue;
    }
    if (!after_with) out.push_back(ascii_upper(piece));
    after_with = false;
  }
  return out;
}

// Decides an expression against an allow-list by its structure: an OR passes when one alternative does, an AND
// only when every part does, and the exception after WITH is no licence of its own. WITH binds tighter than
// AND, AND tighter than OR; parentheses group. Licences written side by side without an operator must all be
// allowed. Returns none when the text does not parse as an expression.
class AllowListCheck {
 public:
  AllowListCheck(std::string_view expression, const std::vector<std::string>& allowed) : allowed_(allowed) {
    size_t start = 0;
    for (size_t i = 0; i <= expression.size(); ++i) {
      bool paren = i < expression.size() && (expression[i] == '(' || expression[i] == ')');
      if (i == expression.size() || paren || is_token_separator(expression[i])) {
        std::string_view piece = trim_unicode_ws(expression.substr(start, i - start));
        if (!piece.empty()) tokens_.emplace_back(piece);
        if (paren) tokens_.emplace_back(1, expression[i]);
        start = i + 1;
      }
    }
  }

  std::optional<bool> passes() {
    std::optional<bool> result = any_of();
    if (!result || at_ != tokens_.size()) return std::nullopt;
    return result;
  }

 private:
  // Nesting deeper than this is not an expression anyone writes; the text is then judged by its tokens.
  static constexpr int kMaxDepth = 32;

  bool next_is(std::string_view word) const { return at_ < tokens_.size() && ascii_lower(tokens_[at_]) == word; }
  bool next_starts_term() const {
    return at_ < tokens_.size() && tokens_[at_] != ")" && !is_operator(tokens_[at_]);
  }

  std::optional<bool> any_of() {
    std::optional<bool> result = all_of();
    while (result && next_is("or")) {
      ++at_;
      std::optional<bool> alternative = all_of();
      if (!alternative) return std::nullopt;
      result = *result || *alternative;
    }
    return result;
  }

  std::optional<bool> all_of() {
    std::optional<bool> result = licence();
    while (result && (next_is("and") || next_starts_term())) {
      if (next_is("and")) ++at_;
      std::optional<bool> part = licence();
      if (!part) return std::nullopt;
      result = *result && *part;
    }
    return result;
  }

  std::optional<bool> licence() {
    if (at_ >= tokens_.size()) return std::nullopt;
    std::optional<bool> result;
    if (tokens_[at_] == "(") {
      if (++depth_ > kMaxDepth) return std::nullopt;
      ++at_;
      result = any_of();
      if (!result || at_ >= tokens_.size() || tokens_[at_] != ")") return std::nullopt;
      ++at_;
      --depth_;
    } else {
      if (!next_starts_term()) return std::nullopt;
      result = std::find(allowed_.begin(), allowed_.end(), ascii_upper(tokens_[at_])) != allowed_.end();
      ++at_;
    }
    if (next_is("with")) {
      ++at_;
      if (!next_starts_term() || tokens_[at_] == "(") return std::nullopt;
      ++at_;
    }
    return result;
  }

  const std::vector<std::string>& allowed_;
  std::vector<std::string> tokens_;
  size_t at_ = 0;
  int depth_ = 0;
};

// A marker line inside a comment keeps the comment's closer after the expression ("MIT */", "MIT -->"): the closer
// is no licence, so it is judged without it.
std::string_view without_comment_closer(std::string_view expression) {
  static constexpr std::string_view kClosers[] = {"*/", "-->", "--%>", "%>", "#}", "-}", "*)", "]]"};
  expression = trim_unicode_ws(expression);
  for (std::string_view closer : kClosers) {
    if (expression.size() > closer.size() && expression.ends_with(closer)) {
      return trim_unicode_ws(expression.substr(0, expression.size() - closer.size()));
    }
  }
  return expression;
}

void warn_copyleft(const LockfileRecord& record, std::string_view spdx) {
  JOV_LOG_WARN("jov_core::license", "copyleft license detected for {} ({}): {}", record.name,
               fmt_asset_kind(record.kind), spdx);
}

// One licence request by the code-host request rules: the source rules applied, the user agent "jov-core",
// the bearer token the route allows, no media type. A failed request or a status outside `ok` gives none.
template <class StatusOk>
std::optional<std::string> licence_request(const HttpClient& client, const SourceRules& rules, const std::string& url,
                                           const DefaultToken& token, StatusOk ok) {
  SourceRoute route = apply_source_rules(url, rules);
  HttpRequest request;
  request.url = route.url;
  request.user_agent = "jov-core";
  request.bearer_token = route_token(route, token);
  auto response = client.get(request, kMaxJsonBody);
  if (!response || !ok(response->status)) return std::nullopt;
  return std::move(response->body);
}

// The start of a licence file from the raw-file endpoint, by the same request rules: at most kLicenceReadLimit
// bytes are kept, and the transfer stops there, the rest never read. A failed request or a status of 400 or above
// gives none.
std::optional<std::string> licence_file_start(const HttpClient& client, const SourceRules& rules,
                                              const std::string& url, const DefaultToken& token) {
  SourceRoute route = apply_source_rules(url, rules);
  std::string body;
  bool usable = false;
  bool full = false;
  bool handed = false;
  std::optional<TransferOutcome> outcome;
  client.run_transfers(
      1,
      [&]() -> std::optional<PreparedTransfer> {
        if (handed) return std::nullopt;
        handed = true;
        PreparedTransfer t;
        t.request.url = route.url;
        t.request.user_agent = "jov-core";
        t.request.bearer_token = route_token(route, token);
        t.handlers.on_head = [&](long status, std::optional<uint64_t>) {
          usable = status < 400;
          return usable;
        };
        t.handlers.on_chunk = [&](std::string_view chunk) {
          const size_t room = kLicenceReadLimit - body.size();
          body.append(chunk.substr(0, room));
          full = chunk.size() >= room;
          return !full;
        };
        return t;
      },
      [&](size_t, TransferOutcome out) {
        outcome = std::move(out);
        return true;
      });
  if (!outcome || !usable) return std::nullopt;
  if (full) return body;
  if (outcome->stopped || outcome->error || outcome->status >= 400) return std::nullopt;
  return body;
}

// The start of a local licence file that was found to be a regular file, at most kLicenceReadLimit bytes, read
// from the file opened once without blocking. None when it is gone or no longer a regular file; a read failure or
// text that is not UTF-8 is Io.
Result<std::optional<std::string>> local_licence_start(const fs::path& candidate) {
  JOV_TRY(AnchoredRead opened, open_regular_file(candidate));
  if (opened.state != AnchoredRead::State::Opened) return std::optional<std::string>();
  std::string text(kLicenceReadLimit, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(opened.fd.get(), text.data() + got, text.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno, fmt::format("failed to read {}", candidate.string())));
    }
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  if (got == kLicenceReadLimit) drop_cut_sequence(text);
  if (!is_valid_utf8(text))
    return fail(io_error(fmt::format("failed to read {}: stream did not contain valid UTF-8", candidate.string())));
  return std::optional<std::string>(std::move(text));
}

std::string licence_endpoint(const std::string& owner, const std::string& repo, std::string_view ref) {
  return fmt::format("{}/repos/{}/{}/license?ref={}", kTarnelApiBase, encode_url_path(owner), encode_url_path(repo),
                     encode_url_query_value(ref));
}

LicenseInfo discover_remote_license(const std::string& owner, const std::string& repo, std::string_view ref,
                                    const HttpClient& client, const SourceRules& rules,
                                    const DefaultToken& token) {
  std::string endpoint = licence_endpoint(owner, repo, ref);
  if (auto body = licence_request(client, rules, endpoint, token, [](long s) { return s >= 200 && s <= 299; })) {
    if (auto answer = parse_tarnel_license_response(*body)) {
      std::optional<std::string> spdx;
      if (answer->license) spdx = normalize_spdx_id(answer->license->spdx_id);
      return LicenseInfo{spdx.value_or("UNKNOWN"), answer->html_url, true};
    }
  }
  for (auto name : kLicenseFileCandidates) {
    std::string url = raw_file_url(owner, repo, ref, name);
    auto response = licence_file_start(client, rules, url, token);
    if (!response) continue;
    DetectedSpdx detected = detect_spdx_from_text(lossy_utf8(*response));
    return LicenseInfo{std::move(detected.spdx), tarnel_web_url(owner, repo, GitSourceKind::Blob, ref, name),
                       detected.verified};
  }
  return LicenseInfo{"UNKNOWN", std::nullopt, false};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> tarnel_repo_from_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url || url->host.empty()) return std::nullopt;
  if (url->host != tarnel_web_host() && url->host != tarnel_raw_host()) return std::nullopt;
  auto segments = url_path_segments(*url);
  if (segments.size() < 2) return std::nullopt;
  return std::make_pair(percent_decode(segments[0]), percent_decode(segments[1]));
}

Result<std::optional<LicenseInfo>> discover_license(const ManifestEntry& entry, std::string_view ref,
                                                    const fs::path& project_root, const HttpClient& client,
                                                    const SourceRules& rules, const DefaultToken& token) {
  if (entry.path) {
    JOV_TRY(LicenseInfo local, discover_local_license(*entry.path, project_root));
    return std::optional<LicenseInfo>(std::move(local));
  }
  if (entry.url) {
    if (auto repo = tarnel_repo_from_url(*entry.url)) {
      LicenseInfo remote = discover_remote_license(repo->first, repo->second, ref, client, rules, token);
      // A request that a signal stopped gives no licence, which is not the repository's answer.
      JOV_TRY_VOID(interrupt::check());
      return std::optional<LicenseInfo>(std::move(remote));
    }
  }
  return std::optional<LicenseInfo>();
}

DetectedSpdx detect_spdx_from_text(std::string_view text) {
  size_t pos = 0;
  for (int line_no = 0; line_no < 10 && pos <= text.size(); ++line_no) {
    size_t end = text.find('\n', pos);
    bool last = end == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : end - pos);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string lower = ascii_lower(line);
    if (auto at = lower.find(kMarker); at != std::string::npos) {
      std::string_view id = trim_unicode_ws(line.substr(at + kMarker.size()));
      if (!id.empty()) return {std::string(id), true};
    }
    if (last) break;
    pos = end + 1;
  }
  std::string lower = ascii_lower(text);
  for (const auto& rule : kPhraseRules) {
    bool all = std::all_of(rule.phrases.begin(), rule.phrases.end(),
                           [&](std::string_view p) { return p.empty() || contains(lower, p); });
    if (all) return {std::string(rule.spdx), false};
  }
  return {"UNKNOWN", false};
}

std::optional<std::string> normalize_spdx_id(std::string_view text) {
  std::string_view trimmed = trim_unicode_ws(text);
  if (trimmed.empty() || ascii_lower(trimmed) == "noassertion") return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> spdx_expression_tokens(std::string_view expression) {
  std::vector<std::string> out;
  for (const auto& piece : expression_pieces(expression))
    if (!is_operator(piece)) out.push_back(ascii_upper(piece));
  return out;
}

bool is_copyleft_expression(std::string_view expression) {
  for (const auto& token : spdx_expression_tokens(expression))
    for (auto family : kCopyleftFamilies)
      if (contains(token, family)) return true;
  return false;
}

Result<LicenseInfo> discover_local_license(std::string_view path, const fs::path& project_root) {
  fs::path asset = fs::path(path).is_absolute() ? fs::path(path) : project_root / fs::path(path);
  std::error_code ec;
  fs::path current;
  if (fs::is_directory(asset, ec)) {
    current = asset;
  } else if (asset.has_parent_path()) {
    current = asset.parent_path();
  } else {
    current = project_root;
  }
  current = without_trailing_separators(current);
  for (;;) {
    for (auto name : kLicenseFileCandidates) {
      fs::path candidate = current / name;
      if (!fs::is_regular_file(candidate, ec)) continue;
      JOV_TRY(std::optional<std::string> text, local_licence_start(candidate));
      if (!text) continue;
      DetectedSpdx detected = detect_spdx_from_text(*text);
      return LicenseInfo{std::move(detected.spdx), std::nullopt, detected.verified};
    }
    if (paths_equal(current, project_root)) break;
    if (!current.has_parent_path()) break;
    fs::path parent = current.parent_path();
    if (parent == current) break;
    current = parent;
  }
  return LicenseInfo{"UNKNOWN", std::nullopt, false};
}

Result<void> check_license_policy(const LockfileRecord& record, const Settings& settings) {
  if (!record.license) return {};
  const std::string spdx = record.license->spdx;
  auto violation = [&](std::string_view policy) {
    return fail(err::LicenseViolation{record.name, record.kind, spdx, std::string(policy)});
  };
  switch (settings.license_policy) {
    case LicensePolicy::AllowAll:
      return {};
    case LicensePolicy::WarnCopyleft:
      if (is_copyleft_expression(spdx)) warn_copyleft(record, spdx);
      return {};
    case LicensePolicy::DenyCopyleft:
      if (is_copyleft_expression(spdx)) return violation("deny-copyleft");
      return {};
    case LicensePolicy::AllowList: {
      std::vector<std::string> allowed;
      for (const auto& entry : settings.allowed_licenses) {
        std::string_view trimmed = trim_unicode_ws(entry);
        if (!trimmed.empty()) allowed.push_back(ascii_upper(trimmed));
      }
      if (allowed.empty()) return violation("allow-list");
      const std::string_view expression = without_comment_closer(spdx);
      if (auto decided = AllowListCheck(expression, allowed).passes()) {
        if (!*decided) return violation("allow-list");
        return {};
      }
      // Text that is no expression passes only when every licence it names is listed.
      std::vector<std::string> tokens = licence_tokens(expression);
      if (tokens.empty()) return violation("allow-list");
      for (const auto& token : tokens)
        if (std::find(allowed.begin(), allowed.end(), token) == allowed.end()) return violation("allow-list");
      return {};
    }
  }
  return {};
}

}  // namespace jov::core

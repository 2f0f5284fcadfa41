// Licence discovery (the code host's licence endpoint, licence files in the repository or on the local disk)
// and the licence policy applied to lock records.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/sources/http.hpp"
#include "core/sources/source.hpp"
#include "core/base/model.hpp"

namespace jov::core {

// Licence file names tried in this order, compared with case.
inline constexpr std::array<std::string_view, 5> kLicenseFileCandidates = {"LICENSE", "LICENSE.md", "LICENSE.txt",
                                                                           "COPYING", "COPYING.md"};
// A token naming any of these families is copyleft.
inline constexpr std::array<std::string_view, 6> kCopyleftFamilies = {"GPL", "AGPL", "LGPL", "MPL", "EPL", "CDDL"};

struct DetectedSpdx {
  std::string spdx;
  bool verified = false;
  friend bool operator==(const DetectedSpdx&, const DetectedSpdx&) = default;
};

// An explicit "SPDX-License-Identifier:" marker in the first ten lines (verified), else the title-phrase
// heuristic (not verified), else "UNKNOWN".
DetectedSpdx detect_spdx_from_text(std::string_view text);

// Trimmed identifier; none for blank text and for "NOASSERTION" in any case.
std::optional<std::string> normalize_spdx_id(std::string_view text);

// The licence tokens of an identifier or expression: split at white space and "(", ")", "+", ",", the operator
// words or/and/with dropped, the rest upper-cased (ASCII), in order.
std::vector<std::string> spdx_expression_tokens(std::string_view expression);

// True when any token contains a copyleft family name.
bool is_copyleft_expression(std::string_view expression);

// The licence of a local asset: its licence file found in the asset's directory or the nearest directory
// above it, up to the project root. Io when the chosen file cannot be read or is not UTF-8.
Result<LicenseInfo> discover_local_license(std::string_view path, const std::filesystem::path& project_root);

// Owner and repository of a code-host web or raw-file URL; none for other hosts or fewer than two segments.
std::optional<std::pair<std::string, std::string>> tarnel_repo_from_url(std::string_view url);

// The licence of an entry being resolved: a local path is searched on disk; a code-host URL asks the licence
// endpoint at `ref`, then the licence file candidates; every call asks anew, nothing is kept between calls.
// Network problems fall back, never fail: the only error is Io from the local search. None when the entry has
// neither.
Result<std::optional<LicenseInfo>> discover_license(const ManifestEntry& entry, std::string_view ref,
                                                    const std::filesystem::path& project_root,
                                                    const HttpClient& client, const SourceRules& rules,
                                                    const DefaultToken& token);

// Applies the configured policy to a record that carries a licence. A copyleft licence under warn-copyleft is
// logged; deny-copyleft and allow-list refuse with LicenseViolation. Under allow-list an OR expression passes
// when one alternative is listed, an AND expression when every licence it names is (exception names after WITH
// are not licences; parentheses group). Text that does not parse passes only when every licence it names is listed.
Result<void> check_license_policy(const LockfileRecord& record, const Settings& settings);

}  // namespace jov::core

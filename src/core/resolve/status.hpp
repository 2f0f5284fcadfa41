// The status check: the manifest's effective entries against the lock records, what is installed, the host's
// plug-ins and the machine-wide claims. One finding at most per manifest entry; clean entries give none.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::core {

namespace status_issue {
// Locked as the manifest asks, but what is installed differs from the record.
struct Drift {
  std::string name;
  std::string detail;
  friend bool operator==(const Drift&, const Drift&) = default;
};
// The lock record no longer matches the manifest entry.
struct Stale {
  std::string name;
  std::string locked;  // the record's rev
  std::string wanted;  // the entry's rev, or "(source change)"
  friend bool operator==(const Stale&, const Stale&) = default;
};
// The manifest entry has no lock record.
struct Unlocked {
  std::string name;
  friend bool operator==(const Unlocked&, const Unlocked&) = default;
};
// Locked and installed as recorded, but the machine-wide claim is missing or disagrees.
struct GlobalState {
  std::string name;
  std::string detail;
  friend bool operator==(const GlobalState&, const GlobalState&) = default;
};
}  // namespace status_issue

using StatusIssue =
    std::variant<status_issue::Drift, status_issue::Stale, status_issue::Unlocked, status_issue::GlobalState>;

// The findings in kind order, and within a kind in the order of the manifest's effective entries.
Result<std::vector<StatusIssue>> compute_status(const Manifest& manifest, const LockfileDocument& lock,
                                                const GlobalLockfileDocument& claims,
                                                const std::filesystem::path& project_root);

}  // namespace jov::core

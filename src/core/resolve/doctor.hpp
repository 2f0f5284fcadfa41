// The doctor's verification: every locked asset of the project against the disk, then every global record
// against the machine-wide claims file. Mismatches are findings; only a failure to read what exists is an error.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::core {

struct DoctorFinding {
  std::string asset;     // the lock record's name
  std::string location;  // a file, the install directory, the binary, or "~/.vestrel/jov.lock" for a claim
  std::string expected;  // what jov.lock records
  std::string actual;    // what was found; "<missing>" when nothing was
  friend bool operator==(const DoctorFinding&, const DoctorFinding&) = default;
};

inline constexpr const char* kMissingValue = "<missing>";

// The findings in the order found: the records in lock order, then the claims. With fail_fast the run stops
// after the first record that gave findings (the claims are then not checked), or after the first claim finding.
Result<std::vector<DoctorFinding>> run_doctor_checks(const LockfileDocument& lock, const GlobalLockfileDocument& claims,
                                                     const std::filesystem::path& project_root, bool fail_fast);

}  // namespace jov::core

// Moving one asset between the local and the global scope: the lock-side pieces of `promote` and `demote`.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/base/model.hpp"

namespace jov::core {

// Sets to global both scopes (the record's and its source entry's) of every delegated plug-in record with that
// name; true when a value changed.
bool normalize_delegated_plugin_scope(LockfileDocument& doc, std::string_view name);

// The delegated plug-in records of `previous` whose names the manifest still declares as delegated plug-ins,
// in record order: resolution leaves these plug-ins to the host, so their records are carried over.
std::vector<LockfileRecord> carried_delegated_records(const Manifest& manifest, const LockfileDocument& previous);

}  // namespace jov::core

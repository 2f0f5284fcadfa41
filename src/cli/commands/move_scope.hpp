// What `promote` and `demote` share: their argument table, its read-back and the flow that moves one asset
// between the local and the global scope.
#pragma once

#include "cli/command.hpp"

namespace jov::cli {

inline constexpr ArgId kMoveScopeName{"name"};

// The kind flags are not grouped; the flow requires exactly one.
inline constexpr ArgSpec kMoveScopeArgs[] = {
    positional(kMoveScopeName, "NAME", "Asset name", true),
    JOV_KIND_FLAGS({}),
};

MoveScopeFields read_move_scope_fields(const Matches& m);

// Checks the kind flags, then moves the asset to the target scope.
core::Result<void> move_asset_scope(const MoveScopeFields& fields, Scope target);

}  // namespace jov::cli

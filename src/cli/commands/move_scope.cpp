// jov promote / jov demote: move one asset between the local and the global scope.
#include "cli/commands/move_scope.hpp"

namespace jov::cli {

MoveScopeFields read_move_scope_fields(const Matches& m) {
  return MoveScopeFields{.name = m.text(kMoveScopeName).value_or(""), .kinds = m.kinds()};
}

core::Result<void> move_asset_scope(const MoveScopeFields& fields, Scope target) {
  JOV_TRY(const AssetKind kind, kind_from_flags(fields.kinds));
  (void)kind;
  return core::fail(command_not_available(target == Scope::Global ? "promote" : "demote"));
}

}  // namespace jov::cli

// jov promote / jov demote: move one asset between the local and the global scope.
#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> move_asset_scope(const std::string& /*name*/, AssetKind /*kind*/, Scope target) {
  return core::fail(command_not_available(target == Scope::Global ? "promote" : "demote"));
}

}  // namespace jov::cli

// jov cache
#include "cli/commands/commands.hpp"

namespace jov::cli {

core::Result<void> run_cache(const CacheArgs& /*args*/) { return core::fail(command_not_available("cache")); }

}  // namespace jov::cli

/*
 * Picks the single asset kind from the kind flags, mapping flag i to core::kAllKinds[i], and fails
 * with InvalidConfig on key `kind` unless exactly one flag is set.
 */
#include "cli/args.hpp"

namespace jov::cli {

core::Result<AssetKind> kind_from_flags(const KindFlags& flags) {
  std::optional<AssetKind> found;
  int count = 0;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (!flags[i]) continue;
    ++count;
    found = core::kAllKinds[i];
  }
  if (count != 1)
    return core::fail(core::err::InvalidConfig{
        "kind", "pass exactly one of --plugin, --skill, --agent, --mcp, --hook, --workflow, or --instruction"});
  return *found;
}

}  // namespace jov::cli

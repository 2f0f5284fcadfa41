// jov tree
#include <cstdio>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "cli/session.hpp"
#include "cli/ui/asset_rows.hpp"
#include "cli/ui/asset_text.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "core/resolve/listing.hpp"

namespace jov::cli {

namespace {

constexpr ArgSpec kArgs[] = {
    flag(kJsonArg, "json", kJsonHelp),
};

constexpr CommandSpec kSpec{.name = "tree",
                            .about = "Show the dependency tree",
                            .display_rank = 23,
                            .args = kArgs};

TreeArgs read_back(const Matches& m) {
  return TreeArgs{.json = m.flag(kJsonArg)};
}

core::Result<void> run(const TreeArgs& args) {
  JOV_TRY(core::LockfileDocument lock, core::load_lockfile(kLockFile));
  JOV_TRY(core::GlobalLockfileDocument claims, core::load_global_lockfile());
  const std::vector<core::ListedAsset> assets = core::collect_tree_assets(lock, claims);
  std::string out;
  if (args.json) {
    JOV_TRY(std::vector<KindGroup> groups, collect_kind_groups(assets));
    out = serialize_kind_groups(groups) + "\n";
  } else {
    JOV_TRY(out, render_tree(assets));
  }
  fmt::print("{}", out);
  std::fflush(stdout);
  return {};
}

}  // namespace

extern const CommandDef kTreeCommand;
constinit const CommandDef kTreeCommand = command_def<TreeArgs, read_back, run>(kSpec);

}  // namespace jov::cli

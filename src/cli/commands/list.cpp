// jov list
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
    JOV_KIND_FLAGS("kind"),
    scope_option("Filter by scope"),
    flag(kJsonArg, "json", kJsonHelp),
};

constexpr CommandSpec kSpec{.name = "list",
                            .about = "List installed assets",
                            .display_rank = 21,
                            .args = kArgs};

ListArgs read_back(const Matches& m) {
  // With no scope given, the listing covers every scope.
  return ListArgs{.kinds = m.kinds(), .scope = m.scope(kScopeArg), .json = m.flag(kJsonArg)};
}

// The listing reads both jov.lock and the global claims document, so assets from both sources can
// be listed and filtered by kind and scope.
core::Result<void> run(const ListArgs& args) {
  JOV_TRY(core::LockfileDocument lock, core::load_lockfile(kLockFile));
  JOV_TRY(core::GlobalLockfileDocument claims, core::load_global_lockfile());
  std::vector<core::ListedAsset> assets = core::collect_listed_assets(lock, claims, args.kinds, args.scope);
  // Sorting groups the assets by kind, then scope; a single asset is left as it is.
  if (assets.size() > 1) core::sort_listed_by_kind_scope(assets);
  std::string out;
  if (args.json) {
    // An empty listing prints "[]" directly, without building rows.
    if (assets.empty()) {
      out = "[]\n";
    } else {
      // Building the rows can fail, and that error ends the command before anything is printed.
      JOV_TRY(std::vector<ListRow> rows, collect_list_rows(assets));
      out = serialize_list_rows(rows) + "\n";
    }
  } else {
    // The text rendering can fail too; output is printed only once it is complete.
    JOV_TRY(out, render_list(assets));
  }
  fmt::print("{}", out);
  std::fflush(stdout);
  return {};
}

}  // namespace

extern const CommandDef kListCommand;
constinit const CommandDef kListCommand = command_def<ListArgs, read_back, run>(kSpec);

}  // namespace jov::cli

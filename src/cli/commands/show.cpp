// jov show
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

constexpr ArgId kName{"name"};

// NAME is required, and --json shares its id and help text with other commands.
constexpr ArgSpec kArgs[] = {
    positional(kName, "NAME", "Asset name", true),
    flag(kJsonArg, "json", kJsonHelp),
};

constexpr CommandSpec kSpec{.name = "show",
                            .about = "Show full details of a single asset",
                            .display_rank = 22,
                            .args = kArgs};

ShowArgs read_back(const Matches& m) {
  return ShowArgs{.name = m.text(kName).value_or(""), .json = m.flag(kJsonArg)};
}

// Both jov.lock and the global claims file are loaded before the lookup, so either one failing to
// load ends the command with nothing printed.
core::Result<void> run(const ShowArgs& args) {
  JOV_TRY(core::LockfileDocument lock, core::load_lockfile(kLockFile));
  JOV_TRY(core::GlobalLockfileDocument claims, core::load_global_lockfile());
  std::vector<core::ListedAsset> assets = core::collect_show_assets(lock, claims, args.name);
  // More than one asset can match a name, and only then is the list sorted; an empty match fails
  // with AssetNotFound naming the requested asset.
  if (assets.size() > 1) core::sort_listed_for_show(assets);
  if (assets.empty()) return core::fail(core::err::AssetNotFound{args.name});
  // The whole output is built into this string first, so a render or serialize error prints
  // nothing at all.
  std::string out;
  if (args.json) {
    JOV_TRY(std::vector<DetailRow> rows, collect_detail_rows(assets));
    JOV_TRY(out, serialize_detail_rows(rows));
    // The serialized JSON gets a trailing newline here, while the rendered text is printed exactly
    // as render_show returns it.
    out += "\n";
  } else {
    JOV_TRY(out, render_show(assets));
  }
  fmt::print("{}", out);
  std::fflush(stdout);
  return {};
}

}  // namespace

extern const CommandDef kShowCommand;
constinit const CommandDef kShowCommand = command_def<ShowArgs, read_back, run>(kSpec);

}  // namespace jov::cli

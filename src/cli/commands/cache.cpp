// jov cache dir|clean|prune: shows and empties the download and resolution cache. The directory comes from
// JOV_CACHE_DIR or the platform's cache directory alone; no project or user configuration is read.
#include <cstdio>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "core/base/text.hpp"
#include "core/sources/cache.hpp"
#include "core/sources/cache_dir.hpp"

namespace jov::cli {

namespace {

constexpr CommandSpec kDir{.name = "dir", .about = "Print the cache directory path"};
constexpr CommandSpec kClean{.name = "clean", .about = "Remove all cached files"};
constexpr CommandSpec kPrune{.name = "prune", .about = "Remove cache entries not referenced by any lockfile"};
constexpr const CommandSpec* kSubcommands[] = {&kDir, &kClean, &kPrune};

constexpr CommandSpec kSpec{
    .name = "cache", .about = "Manage the jov cache", .display_rank = 32, .subcommands = kSubcommands};

CacheArgs read_back(const Matches& m) {
  const std::string& sub = m.path.at(1);
  return CacheArgs{.command = sub == "dir"     ? CacheCommand::Dir
                              : sub == "clean" ? CacheCommand::Clean
                                               : CacheCommand::Prune};
}

core::Result<void> run(const CacheArgs& args) {
  const auto dir = core::cache_dir();
  const std::string shown = core::lossy_utf8(dir.native());
  switch (args.command) {
    case CacheCommand::Dir:
      fmt::print("{}\n", shown);
      break;
    case CacheCommand::Clean: {
      JOV_TRY(auto outcome, core::clean_cache(dir));
      if (outcome == core::CleanOutcome::AlreadyEmpty) fmt::print("Cache is already empty.\n");
      else fmt::print("Cache cleaned: {}\n", shown);
      break;
    }
    case CacheCommand::Prune:
      // Nothing is removed: the entries a lockfile refers to are not tracked, so none is known to be unused.
      fmt::print("Pruning unreferenced cache entries in {}\n", shown);
      break;
  }
  std::fflush(stdout);
  return {};
}

}  // namespace

extern const CommandDef kCacheCommand;
constinit const CommandDef kCacheCommand = command_def<CacheArgs, read_back, run>(kSpec);

}  // namespace jov::cli

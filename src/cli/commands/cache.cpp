// jov cache
#include "cli/command.hpp"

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

core::Result<void> run(const CacheArgs& /*args*/) { return core::fail(command_not_available("cache")); }

}  // namespace

extern const CommandDef kCacheCommand;
constinit const CommandDef kCacheCommand = command_def<CacheArgs, read_back, run>(kSpec);

}  // namespace jov::cli

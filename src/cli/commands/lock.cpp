// jov lock
#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "cli/commands/commands.hpp"
#include "core/config.hpp"
#include "core/lockfile.hpp"
#include "core/manifest.hpp"

namespace jov::cli {

namespace {

// `jov lock --check`: no network, no resolution, no write. A lockfile that cannot be read or parsed stops the
// command with the loader's error.
core::Result<void> check_lockfile(const core::Manifest& manifest) {
  struct stat st {};
  if (::stat("jov.lock", &st) != 0) return core::fail(core::err::MissingLockfile{});
  JOV_TRY(core::LockfileDocument lock, core::load_lockfile("jov.lock"));
  JOV_TRY_VOID(core::check_lock_fresh(manifest, lock));
  fmt::print("\u2713 jov.lock is fresh\n");
  std::fflush(stdout);
  return {};
}

}  // namespace

core::Result<void> run_lock(const LockArgs& args) {
  JOV_TRY(core::Manifest manifest, core::load_manifest("jov.toml"));
  JOV_TRY(core::EffectiveConfig config, core::load_effective_config(manifest));
  (void)config;
  if (args.check) return check_lockfile(manifest);
  return core::fail(command_not_available("lock"));
}

}  // namespace jov::cli

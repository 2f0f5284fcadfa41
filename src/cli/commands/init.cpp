// jov init: writes a minimal jov.toml (and an empty jov.lock when there is none) in the current directory.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cli/commands/commands.hpp"
#include "core/project/lockfile.hpp"
#include "core/base/log.hpp"
#include "core/project/manifest.hpp"
#include "core/base/text.hpp"

namespace jov::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "jov_cli::commands::init";

// The last component of the current directory, or "my-project" when there is none to take.
std::string default_project_name() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return "my-project";
  fs::path name = cwd.filename();
  if (name.empty()) return "my-project";
  return core::lossy_utf8(name.native());
}

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

}  // namespace

core::Result<void> run_init(const InitArgs& args) {
  std::string name = args.name ? *args.name : default_project_name();
  const fs::path manifest_path = "jov.toml";
  const fs::path lock_path = "jov.lock";

  if (exists_following_links(manifest_path) && !args.force) {
    fmt::print("\u2713 jov.toml already exists (use --force to overwrite).\n");
    std::fflush(stdout);
    return {};
  }

  core::Manifest manifest;
  manifest.package = core::PackageMetadata{name, std::nullopt, "0.1.0", std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt};
  manifest.settings.default_scope = args.scope;
  JOV_TRY_VOID(core::write_manifest(manifest_path, manifest));
  JOV_LOG_INFO(kLogTarget, "created jov.toml");

  if (!exists_following_links(lock_path)) {
    JOV_TRY_VOID(core::save_lockfile(lock_path, core::new_lockfile_document()));
    JOV_LOG_INFO(kLogTarget, "created jov.lock");
  }

  fmt::print(
      "\u2713 Initialised jov project '{}'.\n"
      "  manifest : jov.toml\n"
      "  lockfile : jov.lock\n"
      "  scope    : {}\n"
      "\n"
      "Next steps:\n"
      "  jov add <url> --skill     # add a skill\n"
      "  jov add <url> --plugin    # add a plugin\n"
      "  jov add <url> --agent     # add an agent\n"
      "  jov add <url> --mcp       # add an MCP server\n"
      "  jov add <url> --hook      # add a hook bundle\n"
      "  jov add <url> --workflow  # add a workflow\n"
      "  jov sync                  # install everything\n",
      name, core::fmt_scope(args.scope));
  std::fflush(stdout);
  return {};
}

}  // namespace jov::cli

// jov init: writes a minimal jov.toml (and an empty jov.lock when there is none) in the current directory.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "core/base/fs.hpp"
#include "core/project/lockfile.hpp"
#include "core/base/log.hpp"
#include "core/project/manifest.hpp"
#include "core/base/text.hpp"

namespace jov::cli {

namespace fs = std::filesystem;

namespace {

// The target under which this file's info messages are logged.
constexpr std::string_view kLogTarget = "jov_cli::commands::init";

// The last component of the current directory, or "my-project" when there is none to take.
std::string default_project_name() {
  // A failure to read the directory falls back to the default instead of stopping init.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return "my-project";
  fs::path name = cwd.filename();
  // A root directory such as "/" has an empty filename, so it too gets "my-project"; "/work/app"
  // gives "app".
  if (name.empty()) return "my-project";
  return core::lossy_utf8(name.native());
}

// True only when status resolves without an error, so a link to a missing target, or a path that
// cannot be examined, counts as absent.
bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

constexpr ArgId kName{"name"};
constexpr ArgId kForce{"force"};

// The scope option is limited to kScopeValues and defaults to local, which becomes the manifest's
// default scope.
constexpr ArgSpec kArgs[] = {
    option(kName, "name", "NAME", "Project name (defaults to the current directory name)"),
    ArgSpec{.id = kScopeArg,
            .form = ArgForm::Option,
            .long_name = "scope",
            .value_name = "SCOPE",
            .help = "Default install scope for this project",
            .possible_values = kScopeValues,
            .default_value = "local"},
    flag(kForce, "force", "Overwrite existing `jov.toml` if it already exists"),
};

constexpr CommandSpec kSpec{.name = "init",
                            .about = "Initialise a new jov project in the current directory",
                            .display_rank = 1,
                            .args = kArgs};

InitArgs read_back(const Matches& m) {
  // The fallback to local holds even when the parser supplies no scope despite the default.
  return InitArgs{.name = m.text(kName), .scope = m.scope(kScopeArg).value_or(Scope::Local), .force = m.flag(kForce)};
}

core::Result<void> run(const InitArgs& args) {
  std::string name = args.name ? *args.name : default_project_name();
  const fs::path manifest_path = "jov.toml";
  const fs::path lock_path = "jov.lock";

  // An existing jov.toml without --force ends init successfully, with nothing written.
  if (exists_following_links(manifest_path) && !args.force) {
    fmt::print("\u2713 jov.toml already exists (use --force to overwrite).\n");
    std::fflush(stdout);
    return {};
  }

  // Both documents are checked before the first is written: a link out of the project stops init unchanged.
  JOV_TRY_VOID(core::project_document_destination(manifest_path));
  JOV_TRY_VOID(core::project_document_destination(lock_path));

  core::Manifest manifest;
  // Only the name and version "0.1.0" are set; every other package field starts empty.
  manifest.package = core::PackageMetadata{name, std::nullopt, "0.1.0", std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt};
  manifest.settings.default_scope = args.scope;
  JOV_TRY_VOID(core::write_manifest(manifest_path, manifest));
  JOV_LOG_INFO(kLogTarget, "created jov.toml");

  // The lock is written only when none exists, so --force replaces jov.toml but never an existing
  // jov.lock.
  if (!exists_following_links(lock_path)) {
    JOV_TRY_VOID(core::save_lockfile(lock_path, core::new_lockfile_document()));
    JOV_LOG_INFO(kLogTarget, "created jov.lock");
  }

  // The name is escaped because it comes from the user or from the directory name.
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
      core::escape_control_chars(name), core::fmt_scope(args.scope));
  std::fflush(stdout);
  return {};
}

}  // namespace

extern const CommandDef kInitCommand;
constinit const CommandDef kInitCommand = command_def<InitArgs, read_back, run>(kSpec);

}  // namespace jov::cli

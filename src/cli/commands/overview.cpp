// jov overview
#include <cstdio>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "cli/ui/overview_report.hpp"
#include "core/host/external_state.hpp"
#include "core/host/unmanaged_scan.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"
#include "core/resolve/overview.hpp"
#include "core/resolve/status.hpp"

namespace jov::cli {

namespace {

constexpr ArgId kWithStatus{"with_status"};
constexpr ArgId kExternal{"external"};

// Kind flags, a scope filter, the two switches above and --json; read_back turns each into one
// OverviewArgs field.
constexpr ArgSpec kArgs[] = {
    JOV_KIND_FLAGS("kind"),
    scope_option("Filter by scope"),
    flag(kWithStatus, "with-status", "Include manifest/lock status details"),
    ArgSpec{.id = kExternal,
            .form = ArgForm::Flag,
            .long_name = "external",
            .help = "Discover externally installed assets not tracked by jov",
            .long_help = "Discover externally installed assets not tracked by jov.\n\n"
                         "Shows: Vestrel-discovered plugins not in the manifest, unclaimed global assets under "
                         "~/.vestrel/, assets claimed by other repos, and untracked MCP servers in "
                         "~/.vestrel/mcp-config.json."},
    flag(kJsonArg, "json", kJsonHelp),
};

constexpr CommandSpec kSpec{.name = "overview",
                            .about = "Show a consolidated view of managed and installed assets",
                            .display_rank = 20,
                            .args = kArgs};

OverviewArgs read_back(const Matches& m) {
  return OverviewArgs{.kinds = m.kinds(),
                      .scope = m.scope(kScopeArg),
                      .with_status = m.flag(kWithStatus),
                      .external = m.flag(kExternal),
                      .json = m.flag(kJsonArg)};
}

// Reads jov.toml, jov.lock and the claims file and changes nothing. Nothing is printed before the whole report
// is built, so a failure shows only the error.
core::Result<void> run(const OverviewArgs& args) {
  // All three documents load before any scan, so a missing or unreadable one fails the command
  // before anything is computed or printed.
  JOV_TRY(core::Manifest manifest, core::load_manifest("jov.toml"));
  JOV_TRY(core::LockfileDocument lock, core::load_lockfile("jov.lock"));
  JOV_TRY(core::GlobalLockfileDocument claims, core::load_global_lockfile());
  const std::vector<core::AssetKind> kinds = selected_kinds(args.kinds);
  const std::filesystem::path root(".");
  // Status covers every asset; only the unmanaged scan and the report builder are narrowed by the
  // selected kinds and scope.
  JOV_TRY(std::vector<core::StatusIssue> status, core::compute_status(manifest, lock, claims, root));
  JOV_TRY(std::vector<core::UnmanagedInstall> unmanaged,
          core::collect_unmanaged_installs(lock, claims.claims, root, kinds, args.scope));
  // Left empty unless --external is passed, so the external scan runs only on request.
  std::optional<core::ExternalState> external;
  if (args.external) {
    JOV_TRY(external, core::collect_external_state(manifest, lock, claims, root));
  }
  // The unmanaged list and external state are moved in, since nothing below reads them again.
  JOV_TRY(core::OverviewReport report, core::build_overview_report(manifest, lock, status, std::move(unmanaged),
                                                                   std::move(external), kinds, args.scope));
  // JSON output adds its own trailing newline; the text renderer also gets the status list so that
  // --with-status can add its details.
  if (args.json) {
    JOV_TRY(std::string text, overview_report_to_json(report));
    fmt::print("{}\n", text);
  } else {
    fmt::print("{}", render_overview(report, status, args.with_status));
  }
  // Flushes stdout so the whole report is written out before the command returns.
  std::fflush(stdout);
  return {};
}

}  // namespace

extern const CommandDef kOverviewCommand;
// The extern declaration gives the constant external linkage for other files, and constinit makes
// it initialized at compile time; no check step is passed here.
constinit const CommandDef kOverviewCommand = command_def<OverviewArgs, read_back, run>(kSpec);

}  // namespace jov::cli

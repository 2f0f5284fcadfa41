// jov add

#include <algorithm>
#include <cstdio>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/command.hpp"
#include "cli/commands/add_entry.hpp"
#include "cli/commands/change_output.hpp"
#include "cli/commands/take_back.hpp"
#include "cli/session.hpp"
#include "cli/settle.hpp"
#include "cli/ui/paint.hpp"
#include "cli/ui/plugin_lines.hpp"
#include "cli/ui/progress.hpp"
#include "core/base/fs.hpp"
#include "core/process/interrupt.hpp"
#include "core/base/paths.hpp"
#include "core/undo/set_aside.hpp"
#include "core/undo/undo.hpp"
#include "core/base/text.hpp"
#include "core/host/installer.hpp"
#include "core/host/mcp_config.hpp"
#include "core/host/plugin_discovery.hpp"
#include "core/host/plugin_records.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"
#include "core/resolve/project.hpp"
#include "core/resolve/shared_install_paths.hpp"
#include "core/resolve/sync.hpp"
#include "core/sources/api_docs.hpp"
#include "core/sources/code_host.hpp"
#include "core/sources/source.hpp"

namespace jov::cli {

namespace {

constexpr std::string_view kTransportValues[] = {"http", "sse"};

constexpr ArgId kSource{"source"};
constexpr ArgId kUrl{"url"};
constexpr ArgId kGroup{"group"};
constexpr ArgId kRev{"rev"};
constexpr ArgId kSse{"sse"};
constexpr ArgId kTransportType{"transport_type"};
constexpr ArgId kNpx{"npx"};
constexpr ArgId kDocker{"docker"};
constexpr ArgId kUvx{"uvx"};
constexpr ArgId kScript{"script"};
constexpr ArgId kRelease{"release"};
constexpr ArgId kBin{"bin"};
constexpr ArgId kPath{"path"};
constexpr ArgId kCommandArgs{"command_args"};
constexpr ArgId kEnv{"env"};

constexpr ArgSpec kArgs[] = {
    ArgSpec{.id = kSource,
            .form = ArgForm::Positional,
            .value_name = "SOURCE",
            .help = "URL, path, or package name of the asset to add",
            .required = true,
            .required_unless = kUrl},
    ArgSpec{.id = kUrl,
            .form = ArgForm::Option,
            .long_name = "url",
            .value_name = "URL",
            .help = "Remote MCP endpoint URL",
            .conflicts_with = kSource},
    kind_flag(0, "Add as a plugin", "kind"),
    kind_flag(1, "Add as a skill", "kind"),
    kind_flag(2, "Add as an agent", "kind"),
    kind_flag(3, "Add as an MCP", "kind"),
    kind_flag(4, "Add as a hook bundle", "kind"),
    kind_flag(5, "Add as a workflow definition", "kind"),
    kind_flag(6, "Add as an instruction file", "kind"),
    scope_option("Install scope"),
    ArgSpec{.id = kGroup,
            .form = ArgForm::Option,
            .long_name = "group",
            .value_name = "GROUP",
            .help = "Dependency group",
            .default_value = "default"},
    option(kRev, "rev", "REV", "Pin to this git ref (tag, branch, or SHA)"),
    flag(kSse, "sse", "Use SSE transport (MCP only)", "transport"),
    ArgSpec{.id = kTransportType,
            .form = ArgForm::Option,
            .long_name = "type",
            .value_name = "TRANSPORT_TYPE",
            .help = "Explicit MCP protocol for remote URLs",
            .group = "transport",
            .possible_values = kTransportValues},
    flag(kNpx, "npx", "Use npx transport (MCP only)", "transport"),
    flag(kDocker, "docker", "Use Docker transport (MCP only)", "transport"),
    flag(kUvx, "uvx", "Use uvx transport (MCP only)", "transport"),
    flag(kScript, "script", "Use script transport (MCP only)", "transport"),
    flag(kRelease, "release", "Use Tarnel Release binary transport (MCP only)", "transport"),
    option(kBin, "bin", "BIN", "Binary filename inside the release archive"),
    flag(kPath, "path", "Use local path transport (MCP only)", "transport"),
    ArgSpec{.id = kCommandArgs,
            .form = ArgForm::Repeated,
            .long_name = "arg",
            .value_name = "COMMAND_ARGS",
            .help = "Extra command argument (repeat for multiple values)"},
    ArgSpec{.id = kEnv,
            .form = ArgForm::Repeated,
            .long_name = "env",
            .value_name = "ENV",
            .help = "Environment variable (`KEY=value` or `KEY=$ENV_VAR`)"},
};

constexpr CommandSpec kSpec{.name = "add",
                            .about = "Add an asset to jov.toml and resolve it",
                            .display_rank = 2,
                            .args = kArgs};

AddArgs read_back(const Matches& m) {
  AddArgs a;
  a.source = m.text(kSource);
  a.url = m.text(kUrl);
  a.kinds = m.kinds();
  a.scope = m.scope(kScopeArg);
  a.group = m.text(kGroup).value_or("default");
  a.rev = m.text(kRev);
  a.sse = m.flag(kSse);
  if (auto t = m.text(kTransportType)) a.transport_type = *t == "sse" ? TransportType::Sse : TransportType::Http;
  a.npx = m.flag(kNpx);
  a.docker = m.flag(kDocker);
  a.uvx = m.flag(kUvx);
  a.script = m.flag(kScript);
  a.release = m.flag(kRelease);
  a.bin = m.text(kBin);
  a.path = m.flag(kPath);
  a.command_args = m.list(kCommandArgs);
  a.env = m.list(kEnv);
  return a;
}

// ---------------------------------------------------------------------------------------------------------------
// The flow

constexpr const char* kProjectRoot = ".";
constexpr std::string_view kImageRegistryExample = "ghcr.io";

void print_line(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

// The repository-root probe: for a code-host repository root URL, one listing of the root chooses a Python or a
// Node runner. Any failure on the way only means that no runner is chosen.
RunnerHint probe_repository_root(const core::HttpClient& client, const core::SourceRules& rules,
                                 const core::DefaultToken& token, std::string_view source) {
  auto url = core::parse_url(source);
  if (!url || url->host != core::tarnel_web_host()) return RunnerHint::None;
  std::vector<std::string> segments = core::path_segments(source);
  if (segments.size() != 2) return RunnerHint::None;
  std::string request_url = fmt::format("{}/repos/{}/{}/contents/", core::kTarnelApiBase, segments[0], segments[1]);
  core::SourceRoute route = core::apply_source_rules(request_url, rules);
  if (!core::parse_url(route.url)) return RunnerHint::None;
  core::HttpRequest request;
  request.url = route.url;
  request.user_agent = "jov-core";
  request.accept = "application/vnd.tarnel.v3+json";
  request.bearer_token = core::route_token(route, token);
  auto response = client.get(request, core::kMaxJsonBody);
  if (!response || response->status < 200 || response->status > 299) return RunnerHint::None;
  auto entries = core::parse_tarnel_entry_list(response->body);
  if (!entries) return RunnerHint::None;
  bool python = false;
  bool node = false;
  for (const auto& entry : *entries) {
    if (entry.name == "pyproject.toml" || entry.name == "setup.py" || entry.name == "setup.cfg") python = true;
    if (entry.name == "package.json") node = true;
  }
  if (python) return RunnerHint::Python;
  return node ? RunnerHint::Node : RunnerHint::None;
}

bool asks_for_transport(const AddArgs& args) {
  return args.sse || args.npx || args.docker || args.uvx || args.script || args.release || args.path ||
         args.transport_type.has_value();
}

// The entry as the manifest holds it after the upsert, with the groups it has there (a group table's name
// included): the record written for it must match what jov.toml declares. A manifest whose effective entry of
// that name is another declaration keeps the new entry as built.
core::ManifestEntry effective_entry(const core::Manifest& manifest, AssetKind kind, const std::string& name,
                                    const core::ManifestEntry& built) {
  core::EntryTable effective = core::collect_entries_of_kind(manifest, kind);
  const core::ManifestEntry* entry = effective.get(name);
  if (entry != nullptr && core::entries_equal_except_groups(*entry, built)) return *entry;
  return built;
}

// The records of the name that the add takes over from: the kind's records in the other scope, and for a plug-in
// every record that installs it the other way (through the host's CLI instead of from a local path, or back).
std::vector<core::LockfileRecord> replaced_records(const core::LockfileDocument& lock, AssetKind kind,
                                                   const std::string& name, Scope scope, bool delegated) {
  std::vector<core::LockfileRecord> out;
  for (const core::LockfileRecord& record : lock.of(kind)) {
    if (record.name != name) continue;
    const bool other_road = kind == AssetKind::Plugin && core::is_delegated_plugin_record(record) != delegated;
    if (other_road || (!core::is_delegated_plugin_record(record) && record.scope != scope)) out.push_back(record);
  }
  return out;
}

// Checks, before the first change, that each replaced install can be taken away.
core::Result<void> check_replaced(const std::vector<core::LockfileRecord>& replaced,
                                  const core::GlobalLockfileDocument& claims) {
  for (const core::LockfileRecord& record : replaced) {
    if (!core::is_delegated_plugin_record(record)) JOV_TRY_VOID(check_release(record, claims));
    else JOV_TRY_VOID(core::check_delegated_plugin_name(record.name));
  }
  return {};
}

// Moves aside the installs of the replaced records that stand on disk (files and MCP servers in the other scope, a
// plug-in's bundle from a local path), so that nothing is left orphaned once the add stands and everything stands
// again if it fails. A global install that another project's claim names stays.
core::Result<void> set_aside_replaced(const std::vector<core::LockfileRecord>& replaced,
                                      const core::GlobalLockfileDocument& claims, core::SetAside& aside,
                                      const core::InstalledByJov& judge) {
  for (const core::LockfileRecord& record : replaced) {
    if (core::is_delegated_plugin_record(record)) continue;
    JOV_TRY(const bool kept, keep_claimed_install(record, claims));
    if (!kept) JOV_TRY_VOID(core::set_aside_install(record, kProjectRoot, aside, judge));
  }
  return {};
}

// The host's own plug-ins that the add replaces with a bundle from a local path: those of the replaced records that
// the host lists, unless another project's claim names them. Decided before the first change, so that the step
// can be written down first.
struct HostUninstall {
  std::string name;
  std::string reference;
};

core::Result<std::vector<HostUninstall>> host_uninstalls(const std::vector<core::LockfileRecord>& replaced,
                                                         const std::vector<core::InstalledPlugin>& installed,
                                                         const core::GlobalLockfileDocument& claims) {
  std::vector<HostUninstall> out;
  for (const core::LockfileRecord& record : replaced) {
    if (!core::is_delegated_plugin_record(record)) continue;
    if (core::find_installed_plugin(installed, record.name) == nullptr) continue;
    JOV_TRY(const bool kept, keep_claimed_install(host_plugin_record(record.name), claims));
    if (!kept) out.push_back(HostUninstall{record.name, core::plugin_reference(installed, record.name)});
  }
  return out;
}

// Has the host's CLI take away its plug-ins that the bundle replaces: the last step of the add, once the bundle and
// the documents stand. The host may keep a plug-in in the very directory the bundle is installed to, and take the
// directory with it: the bundle's files are kept aside meanwhile and whatever the host took of them is put back.
core::Result<void> uninstall_host_plugins(const std::vector<HostUninstall>& uninstalls, core::SetAside& aside) {
  if (uninstalls.empty()) return {};
  JOV_TRY_VOID(aside.keep_copies());
  core::PluginActionCounts counts;
  for (const HostUninstall& uninstall : uninstalls) {
    PluginProgressSteps steps(detect_progress_mode());
    JOV_TRY(const core::PluginActionCounts done,
            core::run_plugin_operations({core::new_uninstall_action(uninstall.name, uninstall.reference)}, &steps));
    counts.removed += done.removed;
  }
  JOV_TRY_VOID(aside.restore_kept());
  JOV_TRY_VOID(aside.host_steps_done());
  print_plugin_summary(counts);
  return {};
}

void warn_floating_image(const core::ManifestEntry& entry) {
  if (!entry.transport) return;
  const auto* docker = std::get_if<core::McpDocker>(&*entry.transport);
  if (docker == nullptr || core::docker_image_pin(docker->image)) return;
  fmt::print(stderr,
             "! Docker MCP image '{}' is floating. Prefer an explicit tag like `{}/owner/server:1.2.3` or a digest "
             "like `{}/owner/server@sha256:...` for stable locking.\n",
             core::escape_control_chars(docker->image), kImageRegistryExample, kImageRegistryExample);
  std::fflush(stderr);
}

// A plug-in that the host's CLI installs: recorded from the host's own plug-in records and claimed machine-wide.
core::Result<void> add_delegated_plugin(const AddArgs& args, std::string_view source, core::Manifest manifest) {
  std::string request(core::trim_unicode_ws(source));
  std::string name = last_path_component(request);
  // The name is a file name in the host's plug-in directories.
  if (!core::is_single_path_component(name))
    return core::fail(core::err::InvalidSource{
        request, "a plugin name must be a single file name: not empty, `.` or `..`, and without `/`, `\\` or NUL"});

  core::ManifestEntry entry;
  entry.url = request;
  entry.groups = core::groups_from_name(args.group);
  entry.scope = Scope::Global;
  JOV_TRY_VOID(core::check_delegated_plugin_reference(name, entry));
  // The host installs it in its directory in the home directory, which is never made.
  JOV_TRY_VOID(core::check_home_for_host_dir("a plug-in the host installs"));
  core::ManifestEntry built = relativize_entry_paths(entry, kProjectRoot);
  std::optional<core::ManifestEntry> previous = core::upsert_manifest_entry(manifest, AssetKind::Plugin, name, built);
  const char* verb = previous ? "Updated" : "Added";

  // Everything the add reads or changes is read and checked, and the manifest rendered, before the host's CLI runs.
  JOV_TRY(core::LockfileDocument lock, core::load_lockfile(kLockFile));
  std::string records_before = change_digest(lock, AssetKind::Plugin, name);
  JOV_TRY(const core::GlobalLockfileDocument claims, core::load_global_lockfile());
  JOV_TRY_VOID(check_documents_render(manifest, lock));
  JOV_TRY(std::vector<core::InstalledPlugin> installed, core::load_installed_plugins());
  // A plug-in that was installed from a local path goes before the host installs it.
  const std::vector<core::LockfileRecord> replaced =
      replaced_records(lock, AssetKind::Plugin, name, Scope::Global, true);
  JOV_TRY_VOID(check_replaced(replaced, claims));
  // What is jov's at the bundle's install paths, as jov.lock stood before the add.
  const core::InstalledByJov judge = installed_by_jov(lock, claims);

  std::string label = core::plugin_source_label(name, entry);
  log_delegated_plugin_strategy("add", name, request, label);
  std::erase_if(lock.of(AssetKind::Plugin), [&](const core::LockfileRecord& r) {
    return r.name == name && !core::is_delegated_plugin_record(r);
  });
  JOV_TRY(const DocumentBefore manifest_before, document_before(kManifestFile));
  JOV_TRY(const DocumentBefore lock_before, document_before(kLockFile));

  // jov.toml first, as on the native road: killed after the host installed the plug-in, the entry is there for
  // `status` to show and for the next add or sync to record. A bundle of that name from a local path is moved aside
  // before the host installs its plug-in, and dropped only once the documents stand. An add that fails (an error or
  // a signal) has the host take back the plug-in it installed, puts the bundle back and writes the documents back
  // as they were: the take-back restores the documents first, so that a kill during it leaves a run that the next
  // one knows did not happen.
  core::UndoLog undo;
  core::SetAside aside(lock_before.at, lock_before.text, change_key(AssetKind::Plugin, name),
                       std::move(records_before));
  aside.names_change("add");
  core::PluginActionCounts counts;
  std::optional<core::GlobalLockfileDocument> refreshed;
  const bool installs = core::find_installed_plugin(installed, name) == nullptr;
  if (installs) aside.host_installs(name);
  auto change = [&]() -> core::Result<void> {
    JOV_TRY_VOID(begin_change_log(aside, manifest_before, manifest, {}, nullptr, false, {}));
    JOV_TRY_VOID(core::write_manifest(kManifestFile, manifest));
    JOV_TRY_VOID(set_aside_replaced(replaced, claims, aside, judge));
    if (!installs) {
      report_skipped_step(StepOperation::Install, name);
    } else {
      // A plug-in the host lists after a failure that it did not list before the add is the add's own, also when
      // the host's CLI failed part-way through installing it, or was ended by a signal.
      undo.push([&]() -> std::vector<core::CoreError> {
        auto listed = core::load_installed_plugins();
        if (!listed) return {std::move(listed.error())};
        if (core::find_installed_plugin(*listed, name) == nullptr) return {};
        PluginProgressSteps steps(detect_progress_mode());
        auto removed = core::run_plugin_operations(
            {core::new_uninstall_action(name, core::plugin_reference(*listed, name))}, &steps);
        if (!removed) return {std::move(removed.error())};
        return {};
      });
      PluginProgressSteps steps(detect_progress_mode());
      std::vector<core::PluginAction> plan{core::new_install_action(name, label)};
      JOV_TRY(counts, core::run_plugin_operations(std::move(plan), &steps));
    }

    JOV_TRY(installed, core::load_installed_plugins());
    const core::InstalledPlugin* found = core::find_installed_plugin(installed, name);
    if (found == nullptr)
      return core::fail(core::err::InvalidSource{
          request, fmt::format("plugin '{}' did not appear in Vestrel discovery after install", name)});

    core::ManifestEntry locked = effective_entry(manifest, AssetKind::Plugin, name, built);
    JOV_TRY(core::LockfileRecord record, core::delegated_plugin_lock_record(name, locked, *found));
    core::upsert_lock_record(lock.of(AssetKind::Plugin), record);
    core::prune_conflicting_lock_records(lock, AssetKind::Plugin, name, Scope::Global, locked.groups);
    // The add claims only the plug-in it installs.
    const core::ClaimKeys acted_on{{AssetKind::Plugin, name}};
    JOV_TRY(refreshed, claims_to_save(lock, claims, &acted_on));
    JOV_TRY_VOID(write_lock(lock, aside, AssetKind::Plugin, name, refreshed.has_value()));
    return write_claims(refreshed, aside);
  };
  auto finish = [&]() -> core::Result<bool> {
    JOV_TRY_VOID(write_claims(refreshed, aside));
    return true;
  };
  JOV_TRY_VOID(carry_out(undo, aside, "add", "the add", change, finish));

  print_plugin_summary(counts);
  print_line(fmt::format("{} {} plugin '{}' in {} and registered it with Vestrel", paint_green("\u2713"), verb,
                         core::escape_control_chars(name), kManifestFile));
  return {};
}

core::Result<void> run(const AddArgs& args) {
  JOV_TRY(AssetKind kind, infer_asset_kind(args));
  JOV_TRY(core::Manifest manifest, core::load_manifest(kManifestFile));
  JOV_TRY(core::EffectiveConfig config, core::load_effective_config(manifest));
  const Scope scope = args.scope.value_or(config.settings.default_scope);
  JOV_TRY_VOID(check_workflow_scope(kind, scope));
  JOV_TRY(std::string_view source, add_source_argument(args));

  if (kind == AssetKind::Plugin && !is_local_plugin_source(source))
    return add_delegated_plugin(args, source, std::move(manifest));

  JOV_TRY(Network network, open_network(config));

  std::string name;
  core::ManifestEntry entry;
  if (kind == AssetKind::Mcp) {
    RunnerHint hint = RunnerHint::None;
    if (!asks_for_transport(args)) {
      std::string web_host(core::tarnel_web_host());
      std::string_view text = source;
      if (text.starts_with("https://" + web_host + "/") || text.starts_with("http://" + web_host + "/"))
        hint = probe_repository_root(network.client, config.sources, network.token, source);
      // A probe that a signal broke off only means no hint: the signal itself stops the add here.
      JOV_TRY_VOID(core::interrupt::check());
    }
    JOV_TRY(AddEntry built, build_add_entry(args, scope, hint));
    name = std::move(built.name);
    entry = std::move(built.entry);
  } else {
    JOV_TRY(core::ParsedSource parsed, core::parse_source(kind, source));
    JOV_TRY(std::optional<std::string> rev,
            core::resolve_commit_sha(network.client, config.sources, network.token, parsed.url, args.rev));
    name = std::move(parsed.name);
    entry.url = std::move(parsed.url);
    entry.rev = std::move(rev);
    entry.path = std::move(parsed.path);
    entry.groups = core::groups_from_name(args.group);
    entry.scope = scope;
  }
  entry = relativize_entry_paths(std::move(entry), kProjectRoot);

  if (kind == AssetKind::Plugin) {
    JOV_TRY(std::filesystem::path target, core::asset_target_dir(AssetKind::Plugin, entry.scope, kProjectRoot));
    log_native_plugin_strategy("add", name, source, target / name);
  }

  std::optional<core::ManifestEntry> previous = core::upsert_manifest_entry(manifest, kind, name, entry);
  const char* verb = previous ? "Updated" : "Added";

  // An existing jov.lock that can't be read or parsed stops the add here, before anything is written.
  JOV_TRY(core::LockfileDocument lock, core::load_lockfile(kLockFile));
  core::ManifestEntry resolved_entry = effective_entry(manifest, kind, name, entry);

  // Everything the add reads or changes is read and checked, and the manifest rendered, before the first change.
  JOV_TRY_VOID(check_documents_render(manifest, lock));
  std::vector<core::LockfileRecord> replaced = replaced_records(lock, kind, name, resolved_entry.scope, false);
  JOV_TRY(const core::GlobalLockfileDocument claims, core::load_global_lockfile());
  JOV_TRY_VOID(check_replaced(replaced, claims));
  if (kind == AssetKind::Mcp)
    JOV_TRY_VOID(core::check_mcp_config(resolved_entry.scope, kProjectRoot, core::McpConfigUse::Install));
  // The host's plug-in of that name goes once the bundle from a local path and the documents stand in its place.
  std::vector<core::InstalledPlugin> installed;
  if (std::ranges::any_of(replaced, core::is_delegated_plugin_record)) {
    JOV_TRY(installed, core::load_installed_plugins());
  }
  const bool compile = config.settings.auto_compile_workflows;

  Project project{std::move(manifest), std::move(config), std::move(lock)};
  ProgressStep step =
      begin_progress_step(network.progress, StepOperation::Install, fmt::format("{}:{}", fmt_asset_kind(kind), name));
  set_step_status(step, StepStatus::Running);
  const core::ResolveContext context = network.resolve_context(project);
  // The add claims only the asset it installs, and refuses, as a sync does, to put its own content where another
  // project's claim records other content.
  const core::ClaimKeys acted_on{{kind, name}};

  // Resolved and checked, nothing written: a refusal (a clash of install paths, another project's claim, a link
  // on the way to the install) stops the add while everything is as it was.
  core::ResolvedAsset asset;
  core::InstallAdditions added;
  std::optional<core::GlobalLockfileDocument> refreshed;
  auto prepare = [&]() -> core::Result<core::LockfileDocument> {
    JOV_TRY(core::LockfileDocument document,
            core::resolve_single_entry(resolved_entry, name, kind, project.lock, false, context, &asset));
    core::prune_conflicting_lock_records(document, kind, name, resolved_entry.scope, resolved_entry.groups);
    std::erase_if(document.of(kind), [&](const core::LockfileRecord& r) {
      return r.name == name && core::is_delegated_plugin_record(r);
    });
    JOV_TRY_VOID(core::check_shared_install_paths_of(document, kind, name, resolved_entry.scope, kProjectRoot));
    JOV_TRY_VOID(core::render_lockfile(document));
    JOV_TRY_VOID(core::check_global_install_conflicts(document, claims, kProjectRoot, &acted_on));
    JOV_TRY(refreshed, claims_to_save(document, claims, &acted_on));
    JOV_TRY(added, core::scan_materialize_target(asset, kProjectRoot, compile));
    return document;
  };
  auto prepared = prepare();
  if (!prepared) {
    finish_progress_step(std::move(step), StepStatus::Failed);
    return std::unexpected(std::move(prepared.error()));
  }
  const core::LockfileDocument document = std::move(*prepared);
  JOV_TRY(const DocumentBefore manifest_before, document_before(kManifestFile));
  JOV_TRY(const DocumentBefore lock_before, document_before(kLockFile));
  // The MCP configuration files the add may change, in both scopes, to be put back byte for byte.
  JOV_TRY(std::vector<core::McpConfigBefore> mcp_before, mcp_configs_before(kind));
  if (kind == AssetKind::Mcp) {
    // What the add writes to each: its server in its scope, out of the other scope when it moves from there.
    std::optional<Scope> out_of;
    for (const core::LockfileRecord& record : replaced)
      if (record.scope != resolved_entry.scope) {
        JOV_TRY(const std::optional<std::string> other, core::claimant_keeping_install(claims, record, kProjectRoot));
        if (!other) out_of = record.scope;
      }
    JOV_TRY_VOID(expect_mcp_writes(mcp_before, name, resolved_entry.scope, &asset, out_of));
  }

  // The host's plug-ins that the bundle replaces, and the bundle's record, for the last step.
  JOV_TRY(const std::vector<HostUninstall> uninstalls, host_uninstalls(replaced, installed, claims));
  const core::LockfileRecord* bundle = nullptr;
  for (const core::LockfileRecord& record : document.of(kind))
    if (record.name == name && record.scope == resolved_entry.scope) bundle = &record;
  // Where both scopes install into one directory (the host directory a link into the project), the other scope's
  // files at the new install's paths are the new install's own: they stay.
  if (bundle != nullptr)
    for (core::LockfileRecord& record : replaced) {
      JOV_TRY(record, core::apart_from_install(record, *bundle, kProjectRoot));
    }

  // jov.toml first: whatever moment the add is killed at, the entry it declares is there for `status` to compare
  // and for the next add or sync to finish; jov.lock and the claims tell what is installed only once it is. What
  // the add replaces (a file at an install path, the install in the other scope) is moved aside, and dropped only
  // once the documents stand; the host's own plug-in of that name is uninstalled last, a step written down before
  // the first change so that a kill after jov.lock leaves it for the next changing run. An add that fails (an
  // error, or a signal) takes back what it installed, puts back what it set aside and writes the documents back as
  // they were, jov.lock first: a kill during the take-back leaves a run that the next one knows did not happen.
  core::UndoLog undo;
  const core::InstalledByJov judge = installed_by_jov(project.lock, claims);
  core::SetAside aside(lock_before.at, lock_before.text, change_key(kind, name),
                       change_digest(project.lock, kind, name));
  aside.names_change("add");
  // The bundle's files, kept while the host uninstalls its plug-in of that name (the host may keep it in the very
  // directory the bundle is installed to).
  std::vector<core::AnchoredPath> bundle_files;
  if (bundle != nullptr && !uninstalls.empty()) {
    JOV_TRY(bundle_files, core::uninstall_targets(*bundle, kProjectRoot));
  }
  for (const HostUninstall& uninstall : uninstalls)
    JOV_TRY_VOID(aside.intend_host_uninstall(uninstall.name, uninstall.reference, std::exchange(bundle_files, {})));
  bool host_done = uninstalls.empty() || bundle == nullptr;
  auto change = [&]() -> core::Result<void> {
    JOV_TRY_VOID(begin_change_log(aside, manifest_before, project.manifest, mcp_before, &asset, compile, added));
    JOV_TRY_VOID(core::write_manifest(kManifestFile, project.manifest));
    auto installed_asset = core::materialize_asset(asset, context.project_root, compile, &aside, judge);
    finish_progress_step(std::move(step), installed_asset ? StepStatus::Succeeded : StepStatus::Failed);
    if (!installed_asset) return installed_asset;
    // The install in the other scope goes once the new one stands.
    JOV_TRY_VOID(set_aside_replaced(replaced, claims, aside, judge));
    JOV_TRY_VOID(write_lock(document, aside, kind, name, refreshed.has_value()));
    JOV_TRY_VOID(write_claims(refreshed, aside));
    if (bundle != nullptr) JOV_TRY_VOID(uninstall_host_plugins(uninstalls, aside));
    host_done = true;
    return {};
  };
  auto finish = [&]() -> core::Result<bool> {
    JOV_TRY_VOID(write_claims(refreshed, aside));
    return host_done;
  };
  JOV_TRY_VOID(carry_out(undo, aside, "add", "the add", change, finish));

  if (kind == AssetKind::Plugin)
    print_line(fmt::format("\u2713 {} plugin '{}' in {} and materialized its bundle on disk", verb,
                           core::escape_control_chars(name), kManifestFile));
  else
    print_line(fmt::format("\u2713 {} {} '{}' in {} and materialized it on disk", verb, fmt_asset_kind(kind),
                           core::escape_control_chars(name), kManifestFile));
  warn_floating_image(entry);
  return {};
}

}  // namespace

extern const CommandDef kAddCommand;
constinit const CommandDef kAddCommand = command_def<AddArgs, read_back, run>(kSpec);

}  // namespace jov::cli

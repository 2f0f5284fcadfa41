#include "cli/settle.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/commands/change_output.hpp"
#include "cli/session.hpp"
#include "cli/ui/paint.hpp"
#include "cli/ui/stopped_runs.hpp"
#include "core/base/fs.hpp"
#include "core/base/interrupt.hpp"
#include "core/base/paths.hpp"
#include "core/base/set_aside.hpp"
#include "core/base/staging.hpp"
#include "core/base/text.hpp"
#include "core/host/plugin_cli.hpp"
#include "core/host/plugin_discovery.hpp"
#include "core/host/plugin_records.hpp"
#include "core/project/claims.hpp"
#include "core/resolve/sync.hpp"

namespace jov::cli {

namespace fs = std::filesystem;

namespace {

// The documents jov writes in the project directory, in its .vscode directory and in the host directory (the
// claims file, the global MCP configuration, the host's config.json).
constexpr std::array<std::string_view, 2> kProjectDocuments{"jov.toml", "jov.lock"};
constexpr std::array<std::string_view, 1> kVscodeDocuments{"mcp.json"};
constexpr std::array<std::string_view, 3> kHostDocuments{"jov.lock", "mcp-config.json", "config.json"};

std::optional<std::pair<core::AssetKind, std::string>> parse_key(std::string_view key) {
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<core::AssetKind> kind = core::asset_kind_from_str(key.substr(0, slash));
  if (!kind) return std::nullopt;
  return std::pair<core::AssetKind, std::string>(*kind, std::string(key.substr(slash + 1)));
}

std::optional<std::string> judge(const fs::path& lockfile, std::string_view key) {
  const auto asset = parse_key(key);
  if (!asset) return std::nullopt;
  auto lock = core::load_lockfile(lockfile);
  if (!lock) return std::nullopt;
  return change_digest(*lock, asset->first, asset->second);
}

core::Result<void> finish_claims(const fs::path& project, std::string_view key) {
  const auto asset = parse_key(key);
  if (!asset) return core::fail(core::io_error(fmt::format("a stopped run's record names no asset ({})", key)));
  JOV_TRY(const core::LockfileDocument lock, core::load_lockfile(project / kLockFile));
  JOV_TRY(const core::GlobalLockfileDocument claims, core::load_global_lockfile());
  const core::ClaimKeys only{{asset->first, asset->second}};
  JOV_TRY(const core::GlobalLockfileDocument refreshed, core::refresh_global_claims(lock, claims, project, &only));
  if (!core::global_lockfile_differs(refreshed, claims)) return {};
  return core::save_global_lockfile(refreshed);
}

core::Result<void> host_uninstall(std::string_view name, std::string_view reference) {
  JOV_TRY(const std::vector<core::InstalledPlugin> installed, core::load_installed_plugins());
  if (core::find_installed_plugin(installed, std::string(name)) == nullptr) return {};
  JOV_TRY_VOID(core::check_delegated_plugin_name(name));
  // A plug-in the stopped run had the host install: by the reference the host lists it under.
  const std::string ref = reference.empty() ? core::plugin_reference(installed, std::string(name)) : std::string(reference);
  JOV_TRY_VOID(core::check_plugin_reference(ref));
  JOV_TRY_VOID(core::run_plugin_operations({core::new_uninstall_action(name, ref)}, nullptr));
  return {};
}

std::vector<fs::path>& dirs_left_to_locks() {
  static std::vector<fs::path> dirs;
  return dirs;
}

// The documents a settling may put back as they stood before a stopped run, each by the name the user knows, and
// its bytes now (none when it is not there or can't be read: a project document that leads out of the project is
// not read).
using DocumentBytes = std::vector<std::pair<std::string, std::optional<std::string>>>;

DocumentBytes document_bytes(const fs::path& project, const fs::path& host_dir) {
  DocumentBytes out;
  for (const char* relative : {"jov.toml", ".vscode/mcp.json"}) {
    std::optional<std::string> bytes;
    if (auto at = core::project_document_destination(project, relative))
      if (auto read = core::read_file_if_exists(*at)) bytes = std::move(*read);
    out.emplace_back(relative, std::move(bytes));
  }
  std::optional<std::string> global;
  if (auto read = core::read_file_if_exists(host_dir / "mcp-config.json")) global = std::move(*read);
  out.emplace_back((host_dir / "mcp-config.json").string(), std::move(global));
  return out;
}

// A stopped run as the lines of what waits name it: by the token of its aside directories, or by its record.
std::vector<std::string> stopped_run_ids(const WaitingSummary& summary) {
  std::vector<std::string> ids;
  for (const HeldByRun& run : summary.runs) ids.push_back("token " + run.token);
  constexpr std::string_view kRecord = "(its record: ";
  for (const std::string& line : summary.other)
    if (const size_t at = line.rfind(kRecord); at != std::string::npos && line.ends_with(')'))
      ids.push_back("record " + line.substr(at + kRecord.size(), line.size() - at - kRecord.size() - 1));
  return ids;
}

size_t held_count(const WaitingSummary& summary, std::string_view id) {
  size_t n = 0;
  for (const HeldByRun& run : summary.runs)
    if (id == "token " + run.token)
      for (const HeldFiles& asset : run.assets) n += asset.files.size();
  return n;
}

// One line per stopped run that the settling ended: what it took back (the documents it put back as they stood
// before the run), or that its change stands, or that nothing of it was left either way. Where the settling kept a
// file instead, its own warning, above, names it.
void tell_settled(const WaitingSummary& before, const WaitingSummary& after, const DocumentBytes& documents_before,
                  const DocumentBytes& documents_after) {
  std::vector<std::string> settled;
  const std::vector<std::string> left = stopped_run_ids(after);
  for (const std::string& id : stopped_run_ids(before))
    if (std::find(left.begin(), left.end(), id) == left.end()) settled.push_back(id);
  if (settled.empty()) return;
  std::vector<std::string> put_back;
  for (size_t i = 0; i < documents_before.size() && i < documents_after.size(); ++i)
    if (documents_before[i].second != documents_after[i].second) put_back.push_back(documents_before[i].first);
  std::string out;
  for (const std::string& id : settled) {
    const size_t held = held_count(before, id);
    std::string line;
    if (!put_back.empty() && settled.size() == 1) {
      line = fmt::format("took back the change of a stopped jov run: put back {} as it stood before that run",
                         fmt::join(put_back, ", "));
      if (held > 0) line += fmt::format(", and the {} file(s) it had set aside where they were", held);
    } else if (held > 0) {
      line = fmt::format("settled the {} file(s) a stopped jov run had set aside", held);
    } else {
      line = "settled a stopped jov run: nothing of its change was left to take back or to finish";
    }
    out += fmt::format("{} {}\n", paint_green("\u2713"), core::escape_control_chars(line));
  }
  if (!put_back.empty() && settled.size() > 1)
    out += fmt::format("{} took back the changes of stopped jov runs: put back {} as they stood before those runs\n",
                       paint_green("\u2713"), core::escape_control_chars(fmt::format("{}", fmt::join(put_back, ", "))));
  std::fflush(stdout);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

core::Result<fs::path> project_dir() {
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) return core::fail(core::io_error(fmt::format("failed to find the working directory: {}", ec.message())));
  return here;
}

}  // namespace

std::string change_key(core::AssetKind kind, std::string_view name) {
  return fmt::format("{}/{}", core::fmt_asset_kind(kind), name);
}

std::string change_digest(const core::LockfileDocument& lock, core::AssetKind kind, std::string_view name) {
  return core::asset_records_digest(lock, kind, name);
}

core::Result<void> settle_stopped_runs() {
  JOV_TRY(const fs::path host_dir, core::host_config_dir());
  // No run but this one writes here now, and this one has made nothing yet: every temporary of a document jov
  // writes in each directory, and every staging directory of jov's, is a stopped run's.
  JOV_TRY_VOID(core::remove_stale_temporaries(".", true, kProjectDocuments));
  JOV_TRY_VOID(core::remove_stale_temporaries(".vscode", false, kVscodeDocuments));
  JOV_TRY_VOID(core::remove_stale_staging(".", true));
  JOV_TRY_VOID(core::remove_stale_temporaries(host_dir, true, kHostDocuments));
  JOV_TRY_VOID(core::remove_stale_staging(host_dir, true));
  JOV_TRY(const fs::path project, project_dir());
  const core::SettleHooks hooks{judge, finish_claims, host_uninstall,
                                [](const fs::path& dir) { dirs_left_to_locks().push_back(dir); }};
  // What waits before and after, to tell what the settling did per stopped run.
  const core::SettleHooks looking{judge, nullptr, nullptr};
  JOV_TRY(const std::vector<std::string> waiting, core::waiting_in_stopped_runs(project, host_dir, looking));
  const WaitingSummary before = summarize_waiting(waiting, project, host_dir);
  DocumentBytes documents;
  if (!before.empty()) documents = document_bytes(project, host_dir);
  JOV_TRY(const std::vector<std::string> warnings, core::settle_stopped_runs(project, host_dir, hooks));
  for (const std::string& warning : warnings) print_warning(core::escape_control_chars(warning));
  if (before.empty()) return {};
  JOV_TRY(const std::vector<std::string> still, core::waiting_in_stopped_runs(project, host_dir, looking));
  tell_settled(before, summarize_waiting(still, project, host_dir), documents, document_bytes(project, host_dir));
  return {};
}

void remove_dirs_left_to_locks() {
  // Only an empty directory goes: another run that made its lock file there meanwhile keeps it.
  for (const fs::path& dir : dirs_left_to_locks()) ::rmdir(dir.c_str());
  dirs_left_to_locks().clear();
}

core::Result<CommandRecord> CommandRecord::begin(std::string kind, std::string shown) {
  CommandRecord record;
  record.kind_ = std::move(kind);
  record.aside_ = std::make_unique<core::SetAside>(fs::path(kLockFile), std::nullopt);
  record.aside_->runs_command(record.kind_, shown);
  // Without a state directory to keep it in, the run goes on as it always could, unrecorded, and says so.
  if (auto begun = record.aside_->begin(); !begun) {
    print_warning(fmt::format("keeping no record of this run ({}): if it is stopped part-way, status and doctor "
                              "will not say so",
                              core::escape_control_chars(begun.error().message())));
    record.aside_.reset();
  }
  return record;
}

CommandRecord::CommandRecord(CommandRecord&&) noexcept = default;
CommandRecord& CommandRecord::operator=(CommandRecord&&) noexcept = default;

CommandRecord::~CommandRecord() {
  if (!aside_) return;
  // Ended by a signal part-way: the record stays, as a kill leaves it. An error was reported: nothing waits.
  if (core::interrupt::pending() != 0) return;
  for (const std::string& warning : aside_->drop()) print_warning(warning);
}

core::Result<void> CommandRecord::finished() {
  if (!aside_) return {};
  JOV_TRY(const fs::path host_dir, core::host_config_dir());
  JOV_TRY(const fs::path project, project_dir());
  JOV_TRY_VOID(core::end_stopped_commands(project, host_dir, kind_));
  for (const std::string& warning : aside_->drop()) print_warning(warning);
  aside_.reset();
  return {};
}

core::Result<std::vector<std::string>> stopped_commands() {
  JOV_TRY(const fs::path host_dir, core::host_config_dir());
  JOV_TRY(const fs::path project, project_dir());
  return core::stopped_commands(project, host_dir);
}

core::Result<std::vector<std::string>> waiting_set_aside() {
  JOV_TRY(const fs::path host_dir, core::host_config_dir());
  JOV_TRY(const fs::path project, project_dir());
  return core::waiting_in_stopped_runs(project, host_dir, core::SettleHooks{judge, nullptr, nullptr});
}

}  // namespace jov::cli

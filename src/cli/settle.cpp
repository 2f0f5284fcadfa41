#include "cli/settle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/change_output.hpp"
#include "cli/session.hpp"
#include "cli/ui/paint.hpp"
#include "cli/ui/stopped_runs.hpp"
#include "core/base/drop.hpp"
#include "core/base/fs.hpp"
#include "core/base/paths.hpp"
#include "core/base/run_names.hpp"
#include "core/undo/run_record.hpp"
#include "core/undo/keep.hpp"
#include "core/undo/set_aside.hpp"
#include "core/base/staging.hpp"
#include "core/base/text.hpp"
#include "core/host/installed_by_jov.hpp"
#include "core/host/installer.hpp"
#include "core/host/plugin_cli.hpp"
#include "core/host/plugin_discovery.hpp"
#include "core/host/plugin_records.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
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

// The pids of the runs that stopped, and of the settlings that acted on their records, as the records name them (a
// "pid" line), sorted: the names of their install temporaries and swaps carry them. A record that can't be read, or one of a build that wrote no pid, names none; one that can't
// be opened is an error naming it.
core::Result<std::vector<pid_t>> stopped_run_pids() {
  std::vector<pid_t> pids;
  JOV_TRY_VOID(core::visit_stopped_records(false, [&](core::StoppedRecord& record) -> core::Result<void> {
    // Its run may live: the settling stops on it, before anything is changed, as this does.
    if (!record.fd)
      return core::fail(core::io_error(fmt::format("the record {} of a stopped jov run can't be opened ({}): nothing "
                                                   "was changed",
                                                   record.path.string(), record.unread)));
    std::string_view text = record.text;
    // Only whole lines: one a kill cut short says nothing.
    for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
      const std::string_view line = text.substr(0, end);
      text.remove_prefix(end + 1);
      if (!line.starts_with("pid ")) continue;
      if (const std::optional<pid_t> pid = core::jov_pid(line.substr(4))) pids.push_back(*pid);
    }
    return {};
  }));
  std::ranges::sort(pids);
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

// What a stopped run left beside a document as it put the document's text back (stale_document_swaps, by the stopped
// runs' pids): a copy of what the document holds now goes; anything else (what its swap took out of the document's
// place before it was judged, which may be a user's edit) is kept where the user finds it, named. Called once the
// stopped runs are settled.
void settle_document_swaps(const fs::path& dir, bool anchor, std::span<const std::string_view> documents,
                           std::span<const pid_t> pids) {
  const std::vector<std::pair<std::string, std::string>> left =
      core::stale_document_swaps(dir, anchor, documents, pids);
  if (left.empty()) return;
  const core::UniqueFd fd(
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | (anchor ? 0 : O_NOFOLLOW) | O_CLOEXEC));
  if (!fd) return;
  constexpr std::string_view kWhy = "a stopped jov run had moved it out of the way as it wrote that document back";
  for (const auto& [name, leaf] : left) {
    const fs::path origin = dir / leaf;
    const core::UniqueFd file(::openat(fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      const auto bytes = core::read_open_file(file.get(), origin);
      const auto now = core::read_file_if_exists(origin);
      if (bytes && now && *now && **now == *bytes &&
          core::drop_unheld(fd.get(), name, core::JudgedIdentity::of(st)).found == core::DropFound::Dropped)
        continue;
    }
    if (auto kept = core::keep_user_file(fd.get(), name, origin, kWhy))
      print_warning(core::kept_file_warning(origin, *kept, kWhy));
    else
      print_warning(core::escape_control_chars(
          fmt::format("{}; it is at {}", kept.error().message(), (dir / name).string())));
  }
}

std::vector<fs::path>& dirs_left_to_locks() {
  static std::vector<fs::path> dirs;
  return dirs;
}

// One line per stopped run that the settling ended: what it took back, finished or kept. Where it kept a file, its
// own warning, above, names it; a run it left waiting has its warning alone.
void tell_settled(const std::vector<core::SettledRun>& runs) {
  std::string out;
  for (const core::SettledRun& run : runs)
    if (const std::string line = settled_line(run); !line.empty())
      out += fmt::format("{} {}\n", paint_green("\u2713"), line);
  if (out.empty()) return;
  std::fflush(stdout);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

core::Result<fs::path> project_dir() {
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) return core::fail(core::io_error(fmt::format("failed to find the working directory: {}", ec.message())));
  return here;
}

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
  // Read before the settling ends their records.
  JOV_TRY(const std::vector<pid_t> stopped_pids, stopped_run_pids());
  const core::SettleHooks hooks{judge, finish_claims, host_uninstall,
                                [](const fs::path& dir) { dirs_left_to_locks().push_back(dir); }};
  JOV_TRY(const core::Settling settling, core::settle_stopped_runs(project, host_dir, hooks));
  for (const std::string& warning : settling.warnings) print_warning(core::escape_control_chars(warning));
  tell_settled(settling.runs);
  // A stopped run may have been killed while it renamed an install file into place, or as it swapped a document's
  // text back: what it left beside an install path or a document is looked for by its pid and nothing else (a user's
  // file there may look like one), and only when a stopped run of this project or of the host directory is known, so
  // that an ordinary run walks no install tree and takes nothing from beside a document.
  if (stopped_pids.empty()) return {};
  bool stopped = !settling.runs.empty();
  if (!stopped) {
    JOV_TRY(const std::vector<core::UnfinishedRun> unfinished, core::unfinished_runs(project, host_dir));
    stopped = !unfinished.empty();
  }
  if (!stopped) return {};
  settle_document_swaps(".", true, kProjectDocuments, stopped_pids);
  settle_document_swaps(".vscode", false, kVscodeDocuments, stopped_pids);
  settle_document_swaps(host_dir, true, kHostDocuments, stopped_pids);
  // What a stopped run left beside an install path as it swapped a file in (what came out, not judged yet, which
  // may be a user's edit; or, killed just before the swap, its own new file) is never deleted blind: it is judged as
  // any file at that path is, by jov.lock's local records, this machine's record of what jov installed and the claims
  // as they stand now. jov's own goes; anything else goes to the kept place under the path it came from, named.
  std::optional<core::LockfileDocument> lock;
  std::optional<core::GlobalLockfileDocument> claims;
  core::InstalledByJov judge_left;
  bool read = false;
  const fs::path here(".");
  const auto left_by = [&](core::AssetKind kind, core::Scope scope, fs::path swept) -> core::SwappedOut {
    return [&, kind, scope, swept = std::move(swept)](int dir, const std::string& name, const std::string& path) {
      if (!read) {
        read = true;
        // A document that can't be read vouches for nothing: what it would have vouched for is kept.
        if (auto loaded = core::load_lockfile(project / kLockFile)) {
          lock = std::move(*loaded);
          judge_left.add_local_records(*lock);
        }
        if (auto loaded = core::load_global_lockfile()) {
          claims = std::move(*loaded);
          judge_left.add_claims(*claims);
        }
      }
      const fs::path origin = swept / path;
      core::FileHasher hasher;
      const core::JudgedPlace place{dir, name, &origin, kind, scope, path, here};
      if (auto settled = core::settle_swapped_out(place, judge_left, hasher, std::nullopt, std::nullopt, origin);
          !settled)
        print_warning(core::escape_control_chars(fmt::format("{}; it is at {}", settled.error().message(),
                                                             (origin.parent_path() / name).string())));
    };
  };
  for (const core::AssetKind kind : core::kAllKinds) {
    const std::string_view dir = core::kind_install_dir_name(kind);
    const std::array<std::string_view, 2> local{".tarnel", dir};
    core::remove_stale_install_temporaries(".", local, stopped_pids,
                                           left_by(kind, core::Scope::Local, fs::path(".") / ".tarnel" / dir));
    core::remove_stale_install_temporaries(host_dir, std::span(&dir, 1), stopped_pids,
                                           left_by(kind, core::Scope::Global, host_dir / dir));
  }
  return {};
}

void remove_dirs_left_to_locks() {
  // Only an empty directory goes: another run that made its lock file there meanwhile keeps it.
  for (const fs::path& dir : dirs_left_to_locks()) ::rmdir(dir.c_str());
  dirs_left_to_locks().clear();
}

core::Result<std::vector<core::WaitingRun>> waiting_set_aside() {
  JOV_TRY(const fs::path host_dir, core::host_config_dir());
  JOV_TRY(const fs::path project, project_dir());
  return core::waiting_in_stopped_runs(project, host_dir, core::SettleHooks{judge, nullptr, nullptr});
}

}  // namespace jov::cli

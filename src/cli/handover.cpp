/*
 * When jov runs from inside the source checkout it was built from, it rebuilds the jov target in
 * the recorded build directory with cmake, then runs that fresh binary with the same arguments and
 * returns its exit status. maybe_delegate_to_source_checkout collects the working directory, the
 * running executable's path and the recorded source and build directories into HandoverInputs.
 * handover_root decides whether to delegate, and build_quietly and run_development_build do the
 * work in that order. Launch failures come back as a Report, and exit statuses as HandoverExit.
 */
#include "cli/handover.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/process/process.hpp"

extern char** environ;

namespace jov::cli {

namespace fs = std::filesystem;

namespace {

// Set to "1" for both cmake and the spawned binary; seeing it in our own environment turns
// delegation off, so the rebuilt jov does not hand over again.
constexpr const char* kSkipVariable = "JOV_SKIP_SOURCE_CHECKOUT_DELEGATE";

#ifdef JOV_BUILD_DIR
// Without these build-time definitions the source directory stays empty and handover_root never
// delegates.
constexpr const char* kRecordedBuildDir = JOV_BUILD_DIR;
#else
constexpr const char* kRecordedBuildDir = "";
#endif
#ifdef JOV_SOURCE_DIR
constexpr const char* kRecordedSourceDir = JOV_SOURCE_DIR;
#else
constexpr const char* kRecordedSourceDir = "";
#endif

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

std::optional<fs::path> find_root_from(const fs::path& candidate) {
  std::error_code ec;
  fs::path dir = candidate;
  if (!fs::is_directory(candidate, ec)) {
    if (!candidate.has_parent_path() || candidate.parent_path() == candidate) return std::nullopt;
    dir = candidate.parent_path();
  }
  while (true) {
    if (is_checkout_root(dir)) return dir;
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = parent;
  }
}

// A child ended by a signal, not by exit, reports 1.
int status_of(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1; }

// Drops any inherited skip entry before appending skip=1, so the child sees the variable once.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with(std::string(kSkipVariable) + "=")) continue;
    env.emplace_back(entry);
  }
  env.push_back(std::string(kSkipVariable) + "=1");
  return env;
}

// The pointers point into items, which must outlive the result and not be resized; the trailing
// nullptr ends the array as posix_spawn expects.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Report launch_failure(const fs::path& root, std::string_view command, int err) {
  return Report{fmt::format("source checkout detected at {}, but `{}` could not be launched", root.string(), command),
                {std::strerror(err)}};
}

// Builds the jov target quietly: its output is shown only when the build fails.
std::variant<int, Report> build_quietly(const fs::path& root, const fs::path& build_dir) {
  auto built = core::run_process(core::ProcessSpec{.program = "cmake",
                                                   .args = {"--build", build_dir.string(), "--target", "jov"},
                                                   .env_additions = {{kSkipVariable, "1"}},
                                                   .cwd = std::nullopt});
  if (!built) return launch_failure(root, "cmake --build", built.error().errnum);
  if (built->success()) return 0;
  // Output is captured and shown only on failure, both streams on stderr; a signal maps to 1,
  // otherwise cmake's exit code is returned.
  std::fwrite(built->stdout_text.data(), 1, built->stdout_text.size(), stderr);
  std::fwrite(built->stderr_text.data(), 1, built->stderr_text.size(), stderr);
  std::fflush(stderr);
  return built->signal ? 1 : built->code;
}

std::variant<int, Report> run_development_build(const fs::path& root, const fs::path& exe,
                                                const std::vector<std::string>& args) {
  std::vector<std::string> argv_s = {exe.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  auto argv = c_strings(argv_s);
  auto env_s = child_environment();
  auto envp = c_strings(env_s);
  pid_t pid = 0;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  core::give_signal_actions_back(attributes);
  int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return launch_failure(root, exe.string(), rc);
  int status = 0;
  // Retries waitpid while it is interrupted by a signal.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status_of(status);
}

}  // namespace

// Both files must be regular files, with links followed.
bool is_checkout_root(const fs::path& dir) {
  return is_regular(dir / "CMakeLists.txt") && is_regular(dir / "src" / "cli" / "main.cpp");
}

// Compares components lexically without normalising: /x/build/jov is inside /x/build and
// /x/build/, and /x/build2/jov is not. The empty last component of a trailing separator accepts
// whatever remains of path. An empty dir contains nothing.
bool path_is_inside(const fs::path& path, const fs::path& dir) {
  if (dir.empty()) return false;
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty() && std::next(d) == dir.end()) return true;  // trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// Tries cwd first, then the executable path. The root found must be the same file as the recorded
// source directory. An executable inside the build directory, as given or weakly canonical, is the
// rebuilt binary, so it does not delegate.
std::optional<fs::path> handover_root(const HandoverInputs& in) {
  if (in.skip || in.source_dir.empty()) return std::nullopt;
  std::vector<fs::path> candidates = {in.cwd};
  if (in.exe) candidates.push_back(*in.exe);
  std::optional<fs::path> root;
  for (const auto& c : candidates) {
    if (!fs::is_directory(c) && (!c.has_parent_path() || c.parent_path() == c)) break;
    root = find_root_from(c);
    if (root) break;
  }
  if (!root) return std::nullopt;
  std::error_code ec;
  if (!fs::equivalent(*root, in.source_dir, ec) || ec) return std::nullopt;
  if (in.exe && !in.build_dir.empty()) {
    if (path_is_inside(*in.exe, in.build_dir)) return std::nullopt;
    const fs::path canonical_build = fs::weakly_canonical(in.build_dir, ec);
    if (!ec && path_is_inside(*in.exe, canonical_build)) return std::nullopt;
  }
  return root;
}

HandoverResult maybe_delegate_to_source_checkout(const std::vector<std::string>& args) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return Report{ec.message(), {}};
  std::optional<fs::path> exe;
  // If /proc/self/exe cannot be read, exe stays empty: only cwd is searched and the
  // build-directory check is skipped.
  if (auto p = fs::read_symlink("/proc/self/exe", ec); !ec) exe = p;

  HandoverInputs in{.cwd = cwd,
                    .exe = exe,
                    .skip = std::getenv(kSkipVariable) != nullptr,
                    .source_dir = kRecordedSourceDir,
                    .build_dir = kRecordedBuildDir};
  auto root = handover_root(in);
  if (!root) return NoHandover{};

  const fs::path build_dir = in.build_dir;
  auto built = build_quietly(*root, build_dir);
  if (auto* report = std::get_if<Report>(&built)) return std::move(*report);
  // The fresh binary runs only after a successful build; otherwise cmake's status is the exit
  // status.
  if (int code = std::get<int>(built); code != 0) return HandoverExit{code};
  auto ran = run_development_build(*root, build_dir / "jov", args);
  if (auto* report = std::get_if<Report>(&ran)) return std::move(*report);
  return HandoverExit{std::get<int>(ran)};
}

}  // namespace jov::cli

// Start-up hand-over to a development build: an installed jov run inside the source tree it was built from
// rebuilds that tree's jov and runs it with the same arguments. Only the tree recorded at build time qualifies,
// never a directory that merely looks like a jov checkout.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace jov::cli {

// The top-level diagnostic report: a message and the chain of its causes.
struct Report {
  std::string message;
  std::vector<std::string> causes;
};

struct NoHandover {};
struct HandoverExit {
  int code = 0;
};
using HandoverResult = std::variant<NoHandover, HandoverExit, Report>;

// A directory holding both marker files of a jov source tree (regular files, links to them count).
bool is_checkout_root(const std::filesystem::path& dir);

// True when `path` lies inside `dir`: a prefix test over whole path components, without resolving links.
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& dir);

struct HandoverInputs {
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> exe;
  bool skip = false;                   // JOV_SKIP_SOURCE_CHECKOUT_DELEGATE is set
  std::filesystem::path source_dir;   // the tree this binary was built from
  std::filesystem::path build_dir;    // that tree's build output folder for this binary
};

// The checkout root to hand over to, or none. The first checkout root found walking up from the current
// directory, then from the executable's directory, must be the recorded source tree, and the running
// executable must not already be that tree's build.
std::optional<std::filesystem::path> handover_root(const HandoverInputs& in);

// Reads the process state, decides, and when handing over builds and runs the development jov with the
// given arguments (JOV_SKIP_SOURCE_CHECKOUT_DELEGATE=1 in its environment), returning its exit status.
HandoverResult maybe_delegate_to_source_checkout(const std::vector<std::string>& args);

}  // namespace jov::cli

// Compiling an installed workflow where it stands, with the external compiler.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/paths.hpp"
#include "core/base/project_paths.hpp"
#include "core/base/signal_record.hpp"
#include "core/base/text.hpp"
#include "core/host/installed_by_jov.hpp"
#include "core/process/process.hpp"
#include "core/resolve/materialize.hpp"
#include "core/resolve/materialize_parts.hpp"
#include "core/undo/change_note.hpp"
#include "core/undo/installed_here.hpp"
#include "core/undo/set_aside.hpp"

namespace jov::core {

namespace fs = std::filesystem;

using materialize_parts::below;
using materialize_parts::judging;
using materialize_parts::keep_what_is_not_jovs;

Result<void> compile_installed_workflow(const LockfileRecord& record, const AnchoredDir& target, int root,
                                        SetAside* aside, const InstalledByJov& judge, FileHasher& hasher,
                                        InstallBatch& batch) {
  JOV_TRY_VOID(before_change());
  const fs::path target_dir = target.path();
  const fs::path input = join_portable_path(target_dir, record.files.front().path.native());
  std::optional<fs::path> expected;
  std::optional<AnchoredPath> compiled_at;
  const std::string compiled = record.compiled_path ? record.compiled_path->generic_string() : std::string();
  if (record.compiled_path) {
    expected = join_portable_path(target_dir, record.compiled_path->native());
    std::vector<std::string_view> dirs = install_path_pieces(compiled);
    if (!dirs.empty()) {
      const std::string leaf(dirs.back());
      dirs.pop_back();
      compiled_at = below(target, dirs, leaf);
      DirCursor probe(root, target_dir, MissingDir::Absent);
      JOV_TRY(DirCursor::Step parent, probe.enter(dirs, "write", *expected));
      if (parent.state == AnchoredRead::State::Refused)
        return fail(io_error(fmt::format("refusing to write {}: {}", expected->string(), parent.reason)));
      // The compiler writes at this path itself, over whatever stands there: what stands there is moved out of its
      // way first and judged where it went, by its bytes. It is jov's only when this machine's record holds them
      // (what the compiler wrote for jov before); no record of the project does. Anything else is kept, named.
      if (parent.state == AnchoredRead::State::Opened) {
        const JudgeAt judge_at = judging(record.kind, record.scope, compiled, compiled_at->anchor, *expected, judge,
                                         hasher, std::nullopt, std::nullopt);
        if (aside != nullptr) {
          // Into the set-aside: kept once the change stands, back where it stood if the change fails.
          JOV_TRY(const std::optional<TakenAndJudged> looked,
                  take_and_judge(*aside, parent.fd, leaf, *compiled_at, nullptr, judge_at));
          if (looked && looked->moved) JOV_TRY_VOID(keep_what_is_not_jovs(*aside, looked->judged));
        } else {
          // Beside it, then dropped or kept at once; a file of the user's kept goes back if nothing comes there.
          JOV_TRY(const std::optional<CameOut> came, take_out(parent.fd, leaf, *expected));
          if (came) {
            // Taken out and judged as one step, whatever signal arrives meanwhile.
            const interrupt::Shield whole;
            const JudgedPlace place{parent.fd, came->name, &*expected, record.kind, record.scope,
                                    compiled,  target.anchor, &came->st,  nullptr,     &came->st};
            JOV_TRY(const std::optional<fs::path> kept,
                    settle_swapped_out(place, judge, hasher, std::nullopt, std::nullopt, *expected));
            if (kept) batch.made_room(parent.fd, leaf, *expected, *kept);
          }
        }
      }
    }
  }
  // From the moment what stood there moved until the compiler writes, a process that writes at that path writes
  // where the compiler then writes: the compiler's own write is the one this road can't guard.
  Result<void> compiled_now = compile_workflow(input, expected);
  // The compiler's bytes are known only now that it ended (well or not): what it wrote is what the change's take-back
  // may remove or replace there, and, once it compiled, jov's from here on.
  if (expected && compiled_at) {
    if (auto held = hasher.hash_path(*expected)) {
      if (aside != nullptr) aside->wrote(*compiled_at, held->digest.hex());
      if (compiled_now && record.scope == Scope::Local)
        InstalledHere::of(target.anchor).wrote_now(record.kind, compiled, held->digest.hex());
    }
  }
  return compiled_now;
}

Result<void> compile_workflow(const fs::path& input, const std::optional<fs::path>& expected_output) {
  ProcessSpec spec;
  spec.program = "tn";
  // The input is a path below the install directory; "./" keeps a name starting with '-' from reading as an option.
  std::string input_text = input.native();
  if (!input_text.empty() && input_text.front() == '-') input_text = "./" + input_text;
  spec.args = {"qf", "compile", input_text};
  auto run = run_process(spec);
  if (!run && run.error().interrupted_by != 0) return fail(err::Interrupted{run.error().interrupted_by});
  if (!run) return fail(err::WorkflowCompileFailed{run.error().message});
  if (!run->success())
    return fail(err::WorkflowCompileFailed{std::string(trim_unicode_ws(lossy_utf8(run->stderr_text)))});
  if (expected_output) {
    struct stat st {};
    if (::stat(expected_output->c_str(), &st) != 0)
      return fail(err::WorkflowCompileFailed{
          fmt::format("`tn qf compile` did not produce {}", expected_output->string())});
  }
  return {};
}

}  // namespace jov::core

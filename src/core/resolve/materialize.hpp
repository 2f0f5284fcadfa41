// Hashing of asset files, the install-path rules, and writing a resolved asset's files into place (with the
// workflow compiler run afterwards when asked).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/digest.hpp"
#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "core/base/model.hpp"
#include "core/undo/keep.hpp"

namespace jov::core {

class InstalledByJov;
class SetAside;

struct HashedFiles {
  std::string hash;                        // the combined hash text
  std::vector<LockfileFileEntry> entries;  // sorted by install path (bytes)
};

// The combined hash of an asset: the SHA-256 of its files' digest texts in byte order of their install paths.
// Hook files whose names end in ".sh" are marked executable.
HashedFiles hash_resolved_files(AssetKind kind, const std::vector<AssetFile>& files);

// The combined hash recomputed from files on disk, in the same order as hash_resolved_files.
Result<std::string> hash_file_set(std::vector<std::filesystem::path> paths);

// Adds the execute bits 0o111 to a file's permissions.
Result<void> set_executable(const std::filesystem::path& path);

// Where a fetched file goes below the kind's install directory (portable text).
std::string asset_target_path(AssetKind kind, std::string_view name, std::string_view path);

// The expected compiler output of a workflow: "<stem>.lock.yml" beside its first file.
std::optional<std::filesystem::path> compiled_workflow_path(AssetKind kind, const std::vector<AssetFile>& files);

// Workflows are local only.
Result<void> reject_global_workflow(AssetKind kind, Scope scope);

// Removes every record of the kind with the name and, when a scope is given, that scope.
void remove_lock_records(LockfileDocument& document, AssetKind kind, std::string_view name,
                         std::optional<Scope> scope);

// Files that installs staged, put in place together after one flush of each file system that holds them: the bytes
// of each file are on the disk before its name is, with one flush for many files, and for many assets when a command
// that installs many (sync) holds one batch across them. Such a command puts the batch in place before it writes a
// document, so that the documents still come last. Each file goes in through the door of its install path
// (StagedFile::place), and is told to this machine's record of what jov installed once it stands. A file never put
// in place (an error, a kill) leaves nothing behind: it has no name until then, but for a kill just as it is named
// beside its place to be swapped in, which leaves it under a name of the swap form that the next run keeps, named.
// A batch that ends short (an install of it failed, or its files were not all put in place: an error, a signal)
// takes away again the directories its installs made that no file came into (prune_empty_dirs), so that a failed
// install of an asset new to the disk leaves no empty tree behind.
class InstallBatch {
 public:
  InstallBatch();
  ~InstallBatch();
  InstallBatch(const InstallBatch&) = delete;
  InstallBatch& operator=(const InstallBatch&) = delete;

  // Flushes the file systems that hold the staged files, then puts every one in place, in the order they came.
  Result<void> put_in_place();

  // What write_asset_files uses: the file goes in through the door of its install path (StagedFile::place), what
  // stood there to `came_out`, and `placed` is told once the file stands at its leaf. A full batch is put in place at
  // once: each staged file holds a descriptor.
  Result<void> add(StagedFile file, PlaceHolds holds, TakeCameOut came_out, std::function<void()> placed);
  // What judges what comes out of the places, for as long as the batch lives.
  FileHasher& hasher() {
    if (!hasher_) hasher_ = std::make_unique<FileHasher>();
    return *hasher_;
  }
  // The directory that the next files staged in it share; its file system is flushed with the batch.
  Result<SharedDir> share_dir(int dir, const std::filesystem::path& shown);
  // How many files were ever added, and dropping those added since that count (an install that failed part-way
  // leaves nothing it staged to a later put_in_place): the batch then ends short.
  uint64_t added() const { return added_; }
  void discard_since(uint64_t mark);
  // Flushes the file system of a staging directory whose files are moved into place, once for the batch: such a
  // directory holds all of its files before the first of them moves (a command fetches before it installs).
  Result<void> staging_on_disk(int dir, const std::filesystem::path& shown);
  // A file of the user's that an install of the batch kept (keep_user_file) to make room for its own: put back where
  // it stood when the batch ends and that place is still empty (its file never came: an error, a signal).
  void made_room(int dir, const std::string& leaf, const std::filesystem::path& origin,
                 const std::filesystem::path& kept) {
    made_room_.add(dir, leaf, origin, kept);
  }
  // Where the installs of the batch tell the directories they make (below their anchors).
  std::vector<AnchoredDir>* made_dirs() { return &made_dirs_; }

 private:
  Result<void> place_staged();
  struct Staged {
    StagedFile file;
    PlaceHolds holds;
    TakeCameOut came_out;
    std::function<void()> placed;
  };
  size_t capacity_;
  uint64_t added_ = 0;
  std::vector<Staged> staged_;
  // One directory of each file system that holds a staged file, with its name for messages.
  struct FileSystem {
    dev_t device;
    SharedDir dir;
    std::filesystem::path shown;
  };
  std::vector<FileSystem> file_systems_;
  std::vector<std::pair<dev_t, ino_t>> staging_flushed_;
  KeptToMakeRoom made_room_;
  std::vector<AnchoredDir> made_dirs_;
  bool ended_short_ = false;  // an install of the batch failed, or putting the files in place did
  std::unique_ptr<FileHasher> hasher_;
};

// Writes the files of a non-MCP asset into `target` (its kind's install directory for its scope): files of a
// user-owned asset that already exist are left alone, hook scripts get execute bits, and with compile_workflows
// a workflow is compiled afterwards with `tn qf compile`. Directories below the target's anchor are created and
// entered without following symbolic links (a link on the way is refused, naming it). A file that already holds the
// same bytes and execute bits is not rewritten, so its time stamps stay as they were. A fetched file is moved out of
// its staging directory into place (a rename; a copy only when the staging directory is on another file system), so
// it is installed once. Every file goes in through the door of its install path (place_file), which never renames
// over anything, and the one judge decides what stood there where nothing but jov reaches it: a file of the user's
// (anything but a regular file, a symbolic link included, or a file whose bytes are neither the ones installed nor
// ones that `judge` names at that path) is kept (keep_user_file) and named in a warning, never written over. With
// `aside`, what stands where a file (or the compiled workflow) goes is moved into it first and judged where it went,
// to be put back if the change that installs fails, and the file goes in where nothing should stand: what a process
// wrote there meanwhile goes into the set-aside too, kept once the change stands. Without one, the new file is
// swapped in and what stood there is judged where the swap put it: jov's own goes (drop_unheld), anything else is
// kept at once. In local scope, what the install writes goes into this machine's record of what jov installed
// (core/undo/installed_here.hpp) before its first file is written. With `batch`, the files staged are put in place
// with the batch (the workflow's before it is compiled); without one, before this returns.
Result<void> write_asset_files(const LockfileRecord& record, const std::vector<AssetFile>& files,
                               const AnchoredDir& target, bool compile_workflows, SetAside* aside,
                               const InstalledByJov& judge, InstallBatch* batch = nullptr);

// What an install would add below its install directory: the files at whose install paths nothing stands yet, and the
// directories it would create, from the install directory's own (`.tarnel`, `.tarnel/<kind>`) down to those of the
// files; a failed change takes both away again and leaves every directory that stood before.
struct InstallAdditions {
  std::vector<AnchoredPath> files;
  std::vector<AnchoredDir> dirs;
};

// Walks the directories that write_asset_files would create and enter for `paths` (install paths below `target`),
// creating and writing nothing: a symbolic link on the way is refused as the write would refuse it, so that a
// command can stop before its first change. Gives what the write would add.
Result<InstallAdditions> scan_asset_files_target(const std::vector<std::string>& paths, const AnchoredDir& target);

// Runs `tn qf compile <input>` (argument vector, no shell) and checks that the expected output exists.
Result<void> compile_workflow(const std::filesystem::path& input,
                              const std::optional<std::filesystem::path>& expected_output);

}  // namespace jov::core

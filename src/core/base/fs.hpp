// File-system primitives every module reads and writes through.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace jov::core {

// An open file descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset();
  int fd_;
};

// Writes a document (jov.toml, jov.lock, the claims file, MCP configuration files, cache entries) atomically:
// parent directories are created, the bytes go to a uniquely named temporary sibling (process id and a counter)
// which is flushed and then renamed over the target. A target that is a symbolic link is written through to its
// destination, and a document that is rewritten keeps its permission bits. Errors are Io naming `path`. This is
// for the documents the user owns (the host directory's, cache entries); a project's documents go through
// write_project_document.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// A project's documents (jov.toml, jov.lock, .vscode/mcp.json) are reached through a symbolic link only when the
// link's final target stays inside the project directory: a cloned repository must not choose where jov writes,
// nor make a document of the project stand for a file of the user's. `relative` names the document below
// `project_root`; every link met on the way (`.vscode` included) is followed to its end and must land inside the
// project directory. Gives the destination: an absolute path with its links resolved, where a missing directory or
// a missing leaf stays as named. A link that leads outside is refused with an Io error naming it:
// "refusing to use <link>: it is a symbolic link that leads outside the project directory (to <target>)".
Result<std::filesystem::path> project_document_destination(const std::filesystem::path& project_root,
                                                          const std::filesystem::path& relative);

// The same for a document that stands in the project directory itself, named by its path: "jov.lock", or
// "dir/jov.lock" for the project "dir".
Result<std::filesystem::path> project_document_destination(const std::filesystem::path& document);

// Writes a project's document atomically at its destination (project_document_destination): missing directories
// are created, a document that is rewritten keeps its permission bits, and a link that leads outside the project is
// refused before anything is written. Messages name project_root / relative.
Result<void> write_project_document(const std::filesystem::path& project_root, const std::filesystem::path& relative,
                                    std::string_view bytes);

// Reads a document's text: nullopt when the file is not there (ENOENT, ENOTDIR), its text when it is valid UTF-8,
// and otherwise an Io error naming the file. A file that exists but cannot be read is never taken for an absent
// one, so that a later save cannot write over it.
Result<std::optional<std::string>> read_document_text(const std::filesystem::path& path);

// Reads a whole file. Errors are Io with the path named.
Result<std::string> read_file(const std::filesystem::path& path);

// Reads a whole file when it exists; a missing file gives nullopt, any other failure an Io error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------------------------
// Walks that never follow symbolic links below a trusted directory.
//
// The anchor (the project directory, the host directory) is opened as it is: it may be a link the user made.
// Every directory below it is entered with O_NOFOLLOW, so a link planted in a tree that came from elsewhere (a
// cloned `.tarnel`, say) can never send a write or a removal outside it.

enum class MissingDir { Absent, Create };

// A directory below an anchor.
struct AnchoredDir {
  std::filesystem::path anchor;
  std::vector<std::string> dirs;

  // The anchor joined with dirs.
  std::filesystem::path path() const;
};

// A file below an anchor: `dirs` are the directories between the anchor and `leaf`.
struct AnchoredPath {
  std::filesystem::path anchor;
  std::vector<std::string> dirs;
  std::string leaf;

  // The anchor joined with dirs and leaf, for messages.
  std::filesystem::path location() const;
};

// Opens a trusted anchor directory, following links. A missing anchor gives nullopt, or is created with its
// ancestors (mode 0777 less the umask) under MissingDir::Create.
Result<std::optional<UniqueFd>> open_anchor_dir(const std::filesystem::path& dir, MissingDir missing);

// Enters `dirs` one by one below the open directory `start` (found at `start_path`), never following a symbolic
// link. A missing directory gives nullopt, or is created (mode 0777 less the umask) under MissingDir::Create; a
// piece that is not a directory gives nullopt, or an error under Create. A symbolic link on the way is refused:
// "refusing to <action> <target>: <walked path> is a symbolic link".
Result<std::optional<UniqueFd>> open_dirs_nofollow(int start, const std::filesystem::path& start_path,
                                                   std::span<const std::string> dirs, MissingDir missing,
                                                   std::string_view action, const std::filesystem::path& target);

// As open_dirs_nofollow, creating every missing directory.
Result<UniqueFd> create_dirs_nofollow(int start, const std::filesystem::path& start_path,
                                     std::span<const std::string> dirs, std::string_view action,
                                     const std::filesystem::path& target);

// Opens the anchored directory, creating the anchor and every directory below it that is missing.
Result<UniqueFd> create_anchored_dir(const AnchoredDir& dir, std::string_view action);

// Opens the directory that holds the path's leaf, from its anchor down.
Result<std::optional<UniqueFd>> open_anchored_parent(const AnchoredPath& path, MissingDir missing,
                                                     std::string_view action);

// Removes the path's leaf when it exists (a link is followed only to see whether it exists: the link itself is
// what gets removed). Gives whether something was removed.
Result<bool> remove_anchored_file(const AnchoredPath& path);

// Writes `leaf` in the open directory `dir` atomically through a uniquely named temporary sibling. The file gets
// the default mode (0666 less the umask) plus `extra_mode_bits`, whatever the file it replaces had; a symbolic link
// standing at `leaf` is replaced by the file, never written through. Errors are Io naming `shown`.
Result<void> write_file_atomic_at(int dir, std::string_view leaf, std::string_view bytes, mode_t extra_mode_bits,
                                  const std::filesystem::path& shown);
// Like write_file_atomic_at, with the bytes written by `fill` into the temporary's descriptor (a copy streamed from
// elsewhere, never held whole). A failure of `fill` removes the temporary and comes back as it is.
Result<void> write_file_atomic_at_with(int dir, std::string_view leaf,
                                       const std::function<Result<void>(int fd)>& fill, mode_t extra_mode_bits,
                                       const std::filesystem::path& shown);
// Writes all of `bytes` to the descriptor; a failure is Io naming `shown`.
Result<void> write_to_fd(int fd, std::string_view bytes, const std::filesystem::path& shown);

// Opening a recorded file below an anchor for reading, never following a symbolic link, neither on the way nor
// at the file itself, so that a link planted in an install tree can't make a read reach outside it.
struct AnchoredRead {
  enum class State : uint8_t {
    Opened,   // fd holds the regular file, opened for reading
    Missing,  // nothing there (or a file stands where a directory of the path should be)
    Refused,  // a symbolic link on the way or at the leaf, or a leaf that is not a regular file; see reason
  };
  State state = State::Missing;
  UniqueFd fd;
  std::string reason;  // for Refused: "<path> is a symbolic link" or "<path> is not a regular file"
};
// With open_file false the leaf is only looked at (no descriptor). A file that is there but cannot be opened or
// looked at for another reason is an Io error naming it.
Result<AnchoredRead> open_anchored_file_nofollow(const AnchoredPath& path, bool open_file = true);
// Its two halves, for callers that look at many files of one directory: the directory below the anchor (Opened
// with its descriptor, Missing or Refused), then a leaf in an open directory (`shown` names it in reasons).
Result<AnchoredRead> open_anchored_dir_nofollow(const std::filesystem::path& anchor, std::span<const std::string> dirs);
Result<AnchoredRead> open_leaf_nofollow(int dir, std::string_view leaf, const std::filesystem::path& shown,
                                        bool open_file);

}  // namespace jov::core

// File-system primitives every module reads and writes through.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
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

// Whether two looks at the file system saw the same file (device and inode).
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The size past which a document (or any file read whole) is refused.
inline constexpr uint64_t kMaxDocumentBytes = uint64_t{256} << 20;

// Refuses a document larger than kMaxDocumentBytes, which no later run could read back: "refusing to write <shown>:
// it would be larger than 256 MiB". Every document write checks it before anything is written, and the renderers of
// the documents too, so that a command learns it before its first change.
Result<void> check_document_size(std::string_view bytes, const std::filesystem::path& shown);

// Writes a document (jov.toml, jov.lock, the claims file, MCP configuration files, cache entries) atomically:
// parent directories are created, the bytes go to a uniquely named temporary sibling (process id and a counter)
// which is flushed and then renamed over the target. A target that is a symbolic link is written through to its
// destination, and a document that is rewritten keeps its permission bits. Errors are Io naming `path`. This is
// for the documents the user owns (the host directory's, cache entries); a project's documents go through
// write_project_document.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Where write_file_atomic writes the document `path`: the path itself, or the end of the chain of symbolic links that
// stands at it (a link whose target is missing included: the write creates that target).
std::filesystem::path document_link_destination(const std::filesystem::path& path);

// Removes from `dir` (entered through a link only when it is an anchor the user chose) the temporaries of the
// document writes of `documents`, the leaves jov writes there, named as the writes name them
// (".<leaf>.<pid>.<n>.tmp"): a write killed between naming its file and renaming it leaves one. Called under the
// directory's locks, before this run writes a document there: every such temporary is then a stopped run's,
// whatever process its name's pid is now. A file of any other name is left alone. Gives how many went; a directory
// that can't be opened holds none.
Result<size_t> remove_stale_temporaries(const std::filesystem::path& dir, bool anchor,
                                        std::span<const std::string_view> documents);

// What the put-back of a document by a stopped run may have left beside it, in `dir` (entered as
// remove_stale_temporaries enters it): a name of the swap form (".<leaf>.<pid>.<n>.jov-swap", see place_file) whose
// leaf is one of `documents` and whose pid is one of `pids` (sorted), the stopped runs' own. It holds the text the run
// was putting back (killed before its swap), or what the swap took out of the document's place before it was judged
// (a user's edit, maybe), so it is never deleted blind: each one that is not a directory is given, with the
// document's leaf, for the caller to judge. A name of any other pid is no stopped run's, however much it looks like
// one, and is left alone. Called under the directory's locks, once the stopped runs are settled and before this run's
// own change. A directory that can't be opened holds none.
std::vector<std::pair<std::string, std::string>> stale_document_swaps(const std::filesystem::path& dir, bool anchor,
                                                                      std::span<const std::string_view> documents,
                                                                      std::span<const pid_t> pids);

// Removes the temporaries that installs of stopped runs left in an install directory: `dir` (pieces below `anchor`,
// the project directory or the host directory, each entered without following a symbolic link: ".tarnel" and a
// kind's directory, or a kind's directory) and every directory under it, entered the same way. Only a regular file
// named as a staged install file is named before it goes into its place (".<leaf>.<pid>.<n>.tmp", both numbers as
// jov writes them) whose pid is one of `pids` (sorted), the stopped runs' own, goes: a file of any other name or any
// other number is left alone, however much it looks like one. A name of the swap form (".<leaf>.<pid>.<n>.jov-swap",
// see place_file) of those pids is never deleted blind: it may hold what stood at an install path, a user's edit, that
// a run killed between the swap and the judge left there (or, killed just before the swap, the run's own new file).
// Each one (anything but a directory) is handed to `swapped_out` with its open directory, its name, and the install
// path it stands for below `dir` ("s/refs/a/r.md": its directories and its leaf), to be judged or kept. Called under
// the directories' locks, before this run installs anything. Gives how many temporaries went; what can't be opened
// holds none.
using SwappedOut = std::function<void(int dir, const std::string& name, const std::string& path)>;
size_t remove_stale_install_temporaries(const std::filesystem::path& anchor, std::span<const std::string_view> dir,
                                        std::span<const pid_t> pids, const SwappedOut& swapped_out = {});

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
// and otherwise an Io error naming the file. The file is opened without blocking and must be a regular file of at
// most kMaxDocumentBytes: a FIFO, a device or a link to one is refused by name, never read. A file that exists
// but cannot be read is never taken for an absent one, so that a later save cannot write over it.
Result<std::optional<std::string>> read_document_text(const std::filesystem::path& path);

// Reads a whole regular file, opened without blocking (a FIFO or a device is refused), of at most
// kMaxDocumentBytes; a missing file is an error too. Errors are Io with the path named.
Result<std::string> read_file(const std::filesystem::path& path);

// An entry of a directory listing: its name and the type the listing gives (DT_REG, DT_DIR, DT_LNK, or DT_UNKNOWN
// where the file system gives none).
struct ListedEntry {
  std::string name;
  unsigned char type;
};
// The entries of an open directory from its start, "." and ".." left out; the descriptor stays open for the
// caller. Errors are Io naming `shown`.
Result<std::vector<ListedEntry>> list_open_dir(int dir, const std::filesystem::path& shown);

// Reads an open file to its end, of at most kMaxDocumentBytes (past it: "failed to read <shown>: it is larger than
// 256 MiB", before any byte is read when the file's length shows it). Errors are Io naming `shown`.
Result<std::string> read_open_file(int fd, const std::filesystem::path& shown);

// Reads a whole regular file of at most kMaxDocumentBytes when it exists, opened without blocking; a missing file
// gives nullopt, anything else that is there (a FIFO, a device, a directory) or any other failure an Io error.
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

// A path that many values share, held once: a copy costs no allocation (the anchor of each of a record's many
// files). It reads as the path it holds.
class SharedPath {
 public:
  SharedPath() = default;
  SharedPath(std::filesystem::path path)  // NOLINT(google-explicit-constructor): it stands for the path
      : held_(std::make_shared<const std::filesystem::path>(std::move(path))) {}
  SharedPath(const char* path) : SharedPath(std::filesystem::path(path)) {}  // NOLINT(google-explicit-constructor)

  const std::filesystem::path& path() const { return held_ ? *held_ : empty_path(); }
  operator const std::filesystem::path&() const { return path(); }  // NOLINT(google-explicit-constructor)
  const std::string& native() const { return path().native(); }
  std::string string() const { return path().string(); }
  const char* c_str() const { return path().c_str(); }
  bool empty() const { return path().empty(); }
  std::filesystem::path filename() const { return path().filename(); }
  std::filesystem::path parent_path() const { return path().parent_path(); }
  friend std::filesystem::path operator/(const SharedPath& left, const std::filesystem::path& right) {
    return left.path() / right;
  }
  friend bool operator==(const SharedPath& left, const SharedPath& right) { return left.path() == right.path(); }
  friend bool operator==(const SharedPath& left, const std::filesystem::path& right) { return left.path() == right; }

 private:
  static const std::filesystem::path& empty_path() {
    static const std::filesystem::path empty;
    return empty;
  }
  std::shared_ptr<const std::filesystem::path> held_;
};

// The names of directories that many values share, held once (the directories of each of a record's many files):
// a copy costs no allocation. It reads as the list it holds; a change makes it a list of its own first.
class SharedDirs {
 public:
  SharedDirs() = default;
  SharedDirs(std::vector<std::string> dirs)  // NOLINT(google-explicit-constructor): it stands for the list
      : held_(std::make_shared<std::vector<std::string>>(std::move(dirs))) {}
  SharedDirs(std::initializer_list<std::string> dirs) : SharedDirs(std::vector<std::string>(dirs)) {}

  const std::vector<std::string>& list() const { return held_ ? *held_ : empty_list(); }
  operator const std::vector<std::string>&() const { return list(); }  // NOLINT(google-explicit-constructor)
  operator std::span<const std::string>() const { return list(); }    // NOLINT(google-explicit-constructor)
  auto begin() const { return list().begin(); }
  auto end() const { return list().end(); }
  size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const std::string& front() const { return list().front(); }
  const std::string& back() const { return list().back(); }
  const std::string& operator[](size_t i) const { return list()[i]; }
  friend bool operator==(const SharedDirs& left, const SharedDirs& right) { return left.list() == right.list(); }
  // The list, made this value's own, to change.
  std::vector<std::string>& own() {
    if (!held_ || held_.use_count() > 1) held_ = std::make_shared<std::vector<std::string>>(list());
    return *held_;
  }

 private:
  static const std::vector<std::string>& empty_list() {
    static const std::vector<std::string> empty;
    return empty;
  }
  std::shared_ptr<std::vector<std::string>> held_;  // changed only through own(), when no other value holds it
};

// A file below an anchor: `dirs` are the directories between the anchor and `leaf`.
struct AnchoredPath {
  SharedPath anchor;
  SharedDirs dirs;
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
// "refusing to <action> <target>: <walked path> is a symbolic link". With `made`, the position in `dirs` of each
// directory this call made is added to it (one another process made meanwhile is not).
Result<std::optional<UniqueFd>> open_dirs_nofollow(int start, const std::filesystem::path& start_path,
                                                   std::span<const std::string> dirs, MissingDir missing,
                                                   std::string_view action, const std::filesystem::path& target,
                                                   std::vector<size_t>* made = nullptr);

// As open_dirs_nofollow, creating every missing directory.
Result<UniqueFd> create_dirs_nofollow(int start, const std::filesystem::path& start_path,
                                     std::span<const std::string> dirs, std::string_view action,
                                     const std::filesystem::path& target, std::vector<size_t>* made = nullptr);

// Opens the anchored directory, creating the anchor and every directory below it that is missing. With `made`, each
// directory below the anchor that this call made is added to it (the anchor itself, made with its ancestors when
// missing, is not: no pruning ever removes an anchor).
Result<UniqueFd> create_anchored_dir(const AnchoredDir& dir, std::string_view action,
                                     std::vector<AnchoredDir>* made = nullptr);

// Opens the directory that holds the path's leaf, from its anchor down.
Result<std::optional<UniqueFd>> open_anchored_parent(const AnchoredPath& path, MissingDir missing,
                                                     std::string_view action);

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


// Opens a file named by a path that comes from a document (an MCP server's recorded binary, say) for reading,
// symbolic links followed, without ever blocking: the path is looked at first and opened with O_NONBLOCK, and the
// open descriptor is checked again, so that a FIFO or a device is never opened for reading by mistake nor read.
// Opened with the descriptor of a regular file, Missing when nothing is there (ENOENT, ENOTDIR), Refused with
// "<path> is not a regular file" for anything else. Any other failure is an Io error naming the path.
Result<AnchoredRead> open_regular_file(const std::filesystem::path& path);

// Flushes everything written to the file system that holds the open file or directory (syncfs): one flush for
// many staged files instead of one each. Errors are Io naming `shown`.
Result<void> flush_file_system(int fd, const std::filesystem::path& shown);

// Which directories a pruning tries: only those it is given, or each of them and every directory between it and its
// anchor (what the removal of a file below a directory may have emptied).
enum class PruneUp : uint8_t { No, ToAnchor };

// The one pruning of empty directories, after a removal and when a change takes back the directories it made: each
// directory of `dirs` (below its anchor, entered from it without following symbolic links) goes when it is empty,
// deepest first, so that a directory emptied by the removal of its subdirectories goes too. The anchor itself is never
// removed, nor anything above it. A directory that holds anything (an entry that can't be read counts), is already
// gone, is not a directory (a symbolic link included) or is a mount point (a device other than its parent's: the
// user's) stays, silently; one the system won't remove because it is in use (EBUSY: a directory bound onto itself,
// say) stays with a warning naming it. Each directory is tried whatever the others give, and every other failure
// comes back, naming its path: a directory that can't be read or removed, an anchor that can't be opened, and a
// directory reached only through a symbolic link on the way ("refusing to remove <dir>: <link> is a symbolic link"),
// which is neither entered nor removed.
std::vector<CoreError> prune_empty_dirs(std::vector<AnchoredDir> dirs, PruneUp up = PruneUp::No);

// The directory `dir` named below `anchor` (compared component by component, so that repeated and trailing
// separators make no difference), for a pruning that stops at `anchor`; none when `dir` does not lie within it.
std::optional<AnchoredDir> dir_below(const std::filesystem::path& dir, const std::filesystem::path& anchor);

// One directory below an open directory, entered without following a symbolic link: Opened with its descriptor,
// Missing (nothing there, or something other than a directory), or Refused ("<walked> is a symbolic link", or
// "<walked> leaves its directory" for ".."). `walked` names it in reasons and errors.
Result<AnchoredRead> open_subdir_nofollow(int dir, std::string_view piece, const std::filesystem::path& walked);

// The directories along one path below an open root, kept open while the next paths share them, so that files
// visited in path order open each directory once, however deep the tree. No symbolic link is followed. Under
// MissingDir::Create every missing directory is made and anything in the way is an error (as for
// create_dirs_nofollow); under MissingDir::Absent a directory that is not there gives Missing and a link Refused.
// Only the deepest kHeld directories of the path keep their descriptors: climbing above them opens each directory
// again through the ".." of the one below, taken only when it is the very directory entered (device and inode), as if
// it had been held; else (one below moved meanwhile) the path is entered again from the root by name.
class DirCursor {
 public:
  DirCursor(int root, std::filesystem::path root_path, MissingDir missing)
      : root_(root), root_path_(std::move(root_path)), missing_(missing) {}

  struct Step {
    AnchoredRead::State state = AnchoredRead::State::Missing;
    int fd = -1;         // Opened: borrowed, valid until the next call
    std::string reason;  // Refused
  };
  // Enters `dirs` from the root; `action` and `target` name what the walk is for in a refusal under Create.
  Result<Step> enter(std::span<const std::string_view> dirs, std::string_view action,
                     const std::filesystem::path& target);
  // Under MissingDir::Create, each directory the cursor makes from now on is added to `made`, named below the anchor
  // of `root` (the directory the cursor's root is).
  void tell_made(AnchoredDir root, std::vector<AnchoredDir>* made) {
    made_root_ = std::move(root);
    made_ = made;
  }

  static constexpr size_t kHeld = 32;

 private:
  struct Level {
    std::string name;
    UniqueFd fd;  // none once it is more than kHeld levels above the deepest
    dev_t dev = 0;  // what it was when its descriptor went
    ino_t ino = 0;
  };
  // Gives open_[level] its descriptor again through ".." from the shallowest level below it that holds one; false
  // when one of them is no longer the directory that was entered.
  bool climb_to(size_t level);

  int root_;
  std::filesystem::path root_path_;
  MissingDir missing_;
  std::vector<Level> open_;
  AnchoredDir made_root_;
  std::vector<AnchoredDir>* made_ = nullptr;
};

// Writes all of `bytes` to the descriptor, again after an interrupted write; a failure is the write error of
// `shown`.
Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& shown);

// An open directory that many staged files of it share, so that a file staged there costs no descriptor of the
// directory of its own.
class SharedDir {
 public:
  explicit SharedDir(UniqueFd fd) : fd_(std::make_shared<const UniqueFd>(std::move(fd))) {}
  int get() const { return fd_ ? fd_->get() : -1; }

 private:
  std::shared_ptr<const UniqueFd> fd_;
};

// ---------------------------------------------------------------------------------------------------------------
// The one door a file goes into its place at an install path through (and a document's text from before a change,
// written back by its take-back).
//
// Nothing at an install path is renamed over blind: what stands there may be a user's edit made a moment ago, or a
// file another process still writes. Where something may stand, the new file is swapped in (renameat2 with
// RENAME_EXCHANGE), and what stood there comes out under a name of jov's own in the same directory, of the swap form
// ".<leaf>.<pid>.<n>.jov-swap", where nothing but jov reaches it by name: the caller judges it there, and drops it,
// keeps it or sets it aside. Where nothing should stand, the file is named there only if nothing does
// (RENAME_NOREPLACE, or a link, which never replaces anything); what stands there after all (written meanwhile)
// comes out the same way. On a file system without these flags (EINVAL), what stands moves out first, renamed onto a
// fresh name of the swap form, which only jov makes, and the new file is then linked in: nothing is ever replaced.
// The one window left is what the caller's judge and drop say of a file still held open by another process.

// What came out of the place as the new file went in: its name of the swap form in the place's directory, and the
// look at it there (a link not followed). `written_meanwhile`: it came out of a place that held nothing as far as jov
// knew (the caller said nothing should stand there, or the door had found it empty or moved what stood there out of
// it): another process wrote it there while jov worked.
struct CameOut {
  std::string name;
  struct stat st {};
  bool written_meanwhile = false;
};
// Takes what came out away from its name of the swap form (drops, keeps or sets it aside). Called once for each
// entry that came out, whatever the door's outcome: nothing is ever left under a name of jov's by a live run.
using TakeCameOut = std::function<Result<void>(int dir, const CameOut& out)>;

// What the caller knows of the place: something may stand there (an install over a file), or nothing should (its
// file was set aside, or nothing stood there when it looked).
enum class PlaceHolds : uint8_t { Maybe, Nothing };

// Puts the file named `from` in the open directory `from_dir` (a staging directory's file, or a file of the swap form
// beside the place) at `leaf` of the open directory `dir`, through the door above. False when the two directories are
// on other file systems: nothing moved, and nothing came out. A directory standing at the leaf stays where it is,
// and the write fails as a rename over it would (EISDIR). Errors are Io naming `shown`. `in_place`, when given, is
// told whether the file stands at the leaf, which it may even when the door fails (what came out could not be taken).
Result<bool> place_file(int from_dir, const std::string& from, int dir, const std::string& leaf, PlaceHolds holds,
                        const std::filesystem::path& shown, const TakeCameOut& take, bool* in_place = nullptr);

// Moves what stands at `leaf` of the open directory `dir` (anything but a directory) out of its place, onto a fresh
// name of the swap form in the same directory, without replacing anything: none when nothing (or a directory)
// stands there. The caller takes it away from there as the door's callers do. Errors are Io naming `shown`.
Result<std::optional<CameOut>> take_out(int dir, const std::string& leaf, const std::filesystem::path& shown);

// Whether `name` is of the swap form (".<leaf>.<pid>.<n>.jov-swap", both numbers as jov writes them): its pid, and its
// leaf; none for any other name.
std::optional<std::pair<pid_t, std::string_view>> swap_name_parts(std::string_view name);

// A new file written piece by piece and put at `leaf` of an open directory only once it is complete. The bytes go to
// an unnamed file of that directory (O_TMPFILE), so that nothing is left behind whatever ends the process; where the
// file system can't make one, to a uniquely named temporary sibling that every failure, and the destructor of a
// file never put in place, removes. The file gets the default mode (0666 less the umask) plus `extra_mode_bits`. It
// keeps a descriptor of the directory (its own, or one that the files staged there share), so that it can be put in
// place after the caller has moved on (many files staged, flushed to disk together with flush_file_system, then put
// in place). Errors are Io naming `shown`.
class StagedFile {
 public:
  static Result<StagedFile> create(int dir, std::string_view leaf, mode_t extra_mode_bits,
                                   const std::filesystem::path& shown);
  // The same in a directory that other staged files share.
  static Result<StagedFile> create(SharedDir dir, std::string_view leaf, mode_t extra_mode_bits,
                                   const std::filesystem::path& shown);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Gives the file exactly these permission bits (a document that is rewritten keeps its own).
  Result<void> set_mode(mode_t mode);
  Result<void> write(std::string_view bytes);
  // Flushes the file's bytes to the disk (for one file put in place through place()), and gives the look at it: its
  // device and inode tell it again once it stands at its place, or wherever a swap moved it.
  Result<struct stat> flush();
  // Puts the file at the leaf, replacing whatever stands there (a symbolic link is replaced, never written
  // through), after flushing it to disk unless `flush` is false: the caller flushed it already, with others
  // (flush_file_system). For a document: an installed file goes through place().
  Result<void> commit(bool flush = true);
  // Puts the file at the leaf of an install path (or of a document a take-back writes back) through the door
  // (place_file), never over anything: what stood there comes out to `take`. The caller flushed the file's bytes
  // already (flush_file_system, or flush()). `in_place` as for place_file.
  Result<void> place(PlaceHolds holds, const TakeCameOut& take, bool* in_place = nullptr);

 private:
  StagedFile(SharedDir dir, std::string leaf, std::filesystem::path shown)
      : dir_(std::move(dir)), leaf_(std::move(leaf)), shown_(std::move(shown)) {}
  Result<void> fail_with(int errnum);
  void discard();

  SharedDir dir_;
  std::string leaf_;
  std::filesystem::path shown_;
  UniqueFd fd_;
  std::string named_;  // the named temporary, when the file has a name before commit
};

}  // namespace jov::core

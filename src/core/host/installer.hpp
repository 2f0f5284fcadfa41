// Where each kind of asset lives in each scope, and putting assets into the host and taking them away again.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <variant>
#include <string_view>
#include <vector>

#include "core/base/digest.hpp"
#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "core/undo/keep.hpp"
#include "core/base/model.hpp"

namespace jov::core {

class InstalledByJov;
class SetAside;

// The install directory of a kind: `~/.vestrel/<dir>` (global) or `<project root>/.tarnel/<dir>` (local), where
// <dir> is plugins, skills, agents, mcp, hooks, workflows or instructions. Nothing is created or checked.
Result<std::filesystem::path> asset_target_dir(AssetKind kind, Scope scope, const std::filesystem::path& project_root);

// The same directory as a trusted anchor and the directories below it, which are created and entered without
// following symbolic links: the project root and `.tarnel/<dir>` (local), the host directory and `<dir>` (global).
Result<AnchoredDir> asset_target_anchor(AssetKind kind, Scope scope, const std::filesystem::path& project_root);

// For an MCP record, renders its server entry and upserts it into the scope's MCP configuration file; a record
// that renders no entry writes nothing and succeeds. For any other kind, creates the kind's install directory.
Result<void> install_asset(const LockfileRecord& record, const std::filesystem::path& project_root);

// An install path's file as the one judge looks at it: `leaf` of the open directory `dir` (`shown` in messages),
// the install path `path` below the install directory of `kind` in `scope`, and the project whose machine's record
// of what jov installed answers first in local scope.
// `before`, for a file a set-aside moved into its aside directory (`leaf` of `dir` is where it went): the look at it
// where it stood, just before the move, whose identity this machine's record knows (the move changed its change
// time). Its bytes are taken as known only when the file that moved is that one, unchanged since.
struct JudgedPlace {
  int dir;
  const std::string& leaf;
  // The path messages name: given, or the install path a target stands for (built only for a message).
  std::variant<const std::filesystem::path*, const AnchoredPath*> shown;
  AssetKind kind;
  Scope scope;
  std::string_view path;
  const std::filesystem::path& project_root;
  const struct stat* before = nullptr;
  struct stat* saw = nullptr;  // given: the judge's look at the file it judged (its mode 0 when it did not look)
  // A look at `leaf` of `dir` just taken by the caller (a link not followed), which spares the judge its own.
  const struct stat* now = nullptr;
};

// What the judge found there.
struct Judged {
  enum class What : uint8_t { Nothing, Directory, Jovs, NotJovs } what = What::Nothing;
  KeptWhy why = KeptWhy::UsersOwn;  // NotJovs: why it is kept
};

// The one judge of a file at an install path, on every road that writes over or removes one: nothing there, a
// directory (which the caller refuses or leaves), a file of jov's, or one that is not (anything but a regular file;
// a regular file whose bytes no record of `judge` names at that path) and why. The bytes are `held` when the caller
// read them already; else this machine's record of what jov installed gives them without reading the file when it
// saw the file as it stands right after jov wrote it (local scope, not racily clean); else the file is read.
// `vouched`: bytes a record the judge trusts names at that path (the record being removed, the bytes being
// installed), which need no other record.
Result<Judged> judge_file(const JudgedPlace& place, const InstalledByJov& judge, FileHasher& hasher,
                          const std::optional<Sha256Digest>& vouched, std::optional<Sha256Digest> held = std::nullopt);

// The one "move, then judge" of every road that sets a file aside: moves what stands at `leaf` of the open directory
// `dir` into `aside` (its origin `origin`, the install path it stood at or came out of) and judges it where it went,
// where nothing but this run reaches it by name, with `judge_at` (judge_file, or a caller's road to it) given the
// aside directory, the entry's name there and `before`. `before`: the caller's look at it where it stood, just before
// the move (none: the take looks), and `saw`, where the judge tells what it saw (JudgedPlace::saw), which the set-aside
// keeps for the drop's check. None when nothing stands there; a directory is not moved, and is judged Directory where
// it stands. What the judge finds is the caller's to act on (SetAside::return_or_keep).
struct TakenAndJudged {
  Judged judged;
  bool moved = false;
};
using JudgeAt =
    std::function<Result<Judged>(int dir, const std::string& leaf, const struct stat* before, struct stat* saw)>;
Result<std::optional<TakenAndJudged>> take_and_judge(SetAside& aside, int dir, const std::string& leaf,
                                                     const AnchoredPath& origin, const struct stat* before,
                                                     const JudgeAt& judge_at);

// What the door of an install path (place_file) brought out of it on a road with no set-aside (sync, update): judged
// where the swap put it, `place` (whose leaf is the name it has there, and whose `before` is the look at it where it
// stood), with `vouched` and `held` as judge_file takes them. A file of jov's is dropped (drop_unheld: never while
// another process holds it open for writing, nor once it is not what the judge saw); anything else, and a file of
// jov's that can't be dropped, goes to the kept place under the install path `origin`, named in the one warning,
// which says that it was written there while jov worked when the door says so (`written_meanwhile`, CameOut).
// Gives where it was kept, when it was.
Result<std::optional<std::filesystem::path>> settle_swapped_out(const JudgedPlace& place, const InstalledByJov& judge,
                                                                FileHasher& hasher,
                                                                const std::optional<Sha256Digest>& vouched,
                                                                std::optional<Sha256Digest> held,
                                                                const std::filesystem::path& origin,
                                                                bool written_meanwhile = false);

// What an uninstall left of jov's concern.
struct Uninstalled {
  bool server_left = false;  // an MCP server that no record of jov's names stays in its configuration file
};

// Takes an MCP server's record out of its scope, with the one judge (`judge`) inside it (an install's files go
// through set_aside_install, below, which judges each file where it moved). `record` is one of the project's jov.lock
// (as it stood before the command). The legacy per-server file goes to the kept place, named (keep_legacy_mcp_file),
// then the entry leaves the configuration file, both only when a record of `judge` names the server (else both stay,
// and server_left says so). A record of another kind is refused (Io), before anything changes.
Result<Uninstalled> uninstall_mcp_server(const LockfileRecord& record, const std::filesystem::path& project_root,
                                         const InstalledByJov& judge);

// The recorded files of a record as confined targets below its install directory, each checked as a removal
// would check it (a relative path inside the directory, no symbolic link on the way).
Result<std::vector<AnchoredPath>> uninstall_targets(const LockfileRecord& record,
                                                    const std::filesystem::path& project_root);

// Takes a record's install away into `aside` (to be put back if the change fails, or dropped once it stands); the
// directories that the drop finds empty are removed then, up to the scope's boundary. Every recorded path must be a
// relative path without `..` that passes through no symbolic link, else the call fails naming it before anything
// moves. Each file is moved first and judged where it went (take_and_judge, by its bytes), where nothing but this run
// reaches it: one that is not jov's (the user's, or an installed file the user changed) goes back where it stood at
// once, named in the one warning (or, when something stands there since, to the kept place once the change stands).
// An MCP record's server entry is removed from its configuration file as uninstall_mcp_server removes it (the caller
// keeps the file's bytes to put back); its legacy file is moved aside as a file jov does not vouch for, to the kept
// place, named, when the change stands. A workflow's compiled companions (`<name>.lock.yml`, whose bytes only this
// machine's record of what the compiler wrote vouches for) are moved aside the same way when the judge does not vouch
// for them, and as jov's when it does.
Result<void> set_aside_install(const LockfileRecord& record, const std::filesystem::path& project_root,
                               SetAside& aside, const InstalledByJov& judge);

// Reads what an uninstall will read and checks what it checks, removing nothing: for an MCP record its legacy
// file name and the scope's configuration file, for the other kinds every recorded path. A command calls it
// before its first change, so that an uninstall that would fail stops the command while everything is as it was.
Result<void> check_uninstall(const LockfileRecord& record, const std::filesystem::path& project_root);

// What a command will do with a scope's MCP configuration file: only remove servers from it, or also put servers
// into it (which needs an object root and an object servers member).
enum class McpConfigUse : uint8_t { Remove, Install };
// Reads the scope's MCP configuration file as the change would: the reader's errors (Io, Json), and for Install
// a root or servers member that is not a JSON object (Io). A missing file passes.
Result<void> check_mcp_config(Scope scope, const std::filesystem::path& project_root, McpConfigUse use);

// Where the legacy per-server file `<name>.mcp.json` of the scope's MCP install directory stands.
Result<AnchoredPath> legacy_mcp_file(std::string_view name, Scope scope, const std::filesystem::path& project_root);

// Moves `<name>.mcp.json` of the scope's MCP install directory into `aside` when it exists; the directories it
// leaves empty (below the scope's root) go when the set-aside is dropped. Gives whether something was moved.
Result<bool> set_aside_legacy_mcp_file(std::string_view name, Scope scope, const std::filesystem::path& project_root,
                                       SetAside& aside, std::optional<KeptWhy> keep = std::nullopt);

// Keeps `<name>.mcp.json` of the scope's MCP install directory (keep_user_file) when something other than a
// directory stands there, named in the one warning, then prunes the directories it left empty: jov writes no such
// file, so no record ever vouches for one by its bytes, and none is ever deleted. Gives whether something was kept.
Result<bool> keep_legacy_mcp_file(std::string_view name, Scope scope, const std::filesystem::path& project_root);

}  // namespace jov::core

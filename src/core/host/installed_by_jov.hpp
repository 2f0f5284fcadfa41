// What jov put at the install paths, as its own records showed before a command: a file that an install is about to
// write over is jov's only when one of them names its path with its bytes. Any other file there is the user's, and
// the install keeps it (core/undo/keep.hpp) instead of writing over it.
//
// Only records that a cloned repository can't have written count for the user's own directories: in local scope the
// project's jov.lock (its `.tarnel` came with the same repository) and this machine's record of what jov wrote in
// the project (core/undo/installed_here.hpp), in global scope the claims file (~/.vestrel/jov.lock, the user's own),
// never the global records of a project's jov.lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/digest.hpp"
#include "core/undo/keep.hpp"
#include "core/base/model.hpp"

namespace jov::core {

// The documents are read at the first question, not when they are given: a run whose every file already holds what
// it installs asks none, and so spends nothing on them. A caller that changes a document it gave, or lets it go,
// before its last question calls read_now() first.
class InstalledByJov {
 public:
  // The files that the local records of `lock` name (jov.lock as it stood before the command); with `only`, those of
  // the records it takes.
  void add_local_records(const LockfileDocument& lock, std::function<bool(const LockfileRecord&)> only = {}) {
    locals_.emplace_back(&lock, std::move(only));
  }
  // The files that the claims file's records name, whichever project claims them.
  void add_claims(const GlobalLockfileDocument& claims) { claims_.push_back(&claims); }
  // The project whose local install paths the questions are about (its machine's record of what jov installed is
  // asked too): "." (the working directory) unless told otherwise.
  void in_project(std::filesystem::path root) { root_ = std::move(root); }
  // Reads the documents given so far, which may change or go from then on.
  void read_now() const;

  // Whether a record names the install path `path` (below the install directory of `kind` in `scope`) with the
  // bytes whose digest is `held` (a record without a digest for it names the path alone).
  bool accounts_for(AssetKind kind, Scope scope, std::string_view path, const Sha256Digest& held) const {
    return !judge(kind, scope, path, held);
  }
  // The one judge of a file at an install path: none when it is jov's (accounts_for), else why it is kept: a record
  // names the path with other bytes (an installed file changed since), or none names it (the user's own), or, in
  // local scope, this machine's record of what jov installed is damaged and can't tell which.
  std::optional<KeptWhy> judge(AssetKind kind, Scope scope, std::string_view path, const Sha256Digest& held) const;
  // Whether a record of the kind, name and scope is there (an MCP server's legacy per-server file is its own).
  bool has_record(AssetKind kind, Scope scope, std::string_view name) const;

 private:
  void add(const LockfileRecord& record) const;

  std::filesystem::path root_ = ".";
  // Given and not read yet.
  mutable std::vector<std::pair<const LockfileDocument*, std::function<bool(const LockfileRecord&)>>> locals_;
  mutable std::vector<const GlobalLockfileDocument*> claims_;
  // "<kind> <scope> <path>" -> the recorded digests (hex; empty for a record without one).
  mutable std::unordered_map<std::string, std::vector<std::string>> files_;
  // "<kind> <scope> <name>"
  mutable std::unordered_map<std::string, bool> names_;
};

}  // namespace jov::core

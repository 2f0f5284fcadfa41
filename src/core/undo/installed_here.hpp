// What jov itself wrote at the install paths of one project on this machine: each file's path below the project's
// `.tarnel` and the digest of the bytes jov put there. jov.lock is what the team wants and travels with the
// project, so after `jov lock` or a pull it no longer names the bytes jov installed here; this record does, so that
// jov knows its own older install and does not take it for the user's edit.
//
// It lives in the user's state directory ($XDG_STATE_HOME/jov/installed, mode 0700, the user's own), one file per
// project, never in a project or host tree: a cloned repository can't bring one. It never vouches for bytes jov
// did not write: what an install is about to write is added (on the disk) before the first of its files is
// written, and a file's entry goes once the file is gone. A record that is missing or can't be read vouches for
// nothing (the judge falls back to jov.lock alone), and one that can't be written leaves the install as it is: a
// file it does not name is judged by jov.lock alone, which is the safe side.
//
// The project is found by its directory as the system names it (its physical path, links resolved): a project that
// is moved starts without a record, and falls back to jov.lock alone. Only local scope has one; in global scope the claims file plays its part.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/digest.hpp"
#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::core {

class InstalledHere {
 public:
  // The record of the project whose directory is `project_root` ("." for the working directory), read at its first
  // use in this process.
  static InstalledHere& of(const std::filesystem::path& project_root);
  explicit InstalledHere(std::filesystem::path project_root) : root_(std::move(project_root)) {}

  // Whether jov wrote the bytes whose SHA-256 is `digest_hex` at the install path `path` below the local install
  // directory of `kind` before this run (what the run writes is no answer to its own questions).
  bool wrote(AssetKind kind, std::string_view path, std::string_view digest_hex);
  // Whether the record names the install path at all.
  bool names(AssetKind kind, std::string_view path);

  // Before jov writes files below the local install directory of `kind`: each install path with the SHA-256 (hex)
  // of the bytes about to go there. The record is on the disk before this returns when it changes.
  void writing(AssetKind kind, const std::vector<std::pair<std::string, std::string>>& files);
  // After jov wrote a file whose bytes it could not know before (the compiled workflow).
  void wrote_now(AssetKind kind, std::string_view path, std::string_view digest_hex);
  // After files below the local install directory of `kind` are gone.
  void gone(AssetKind kind, const std::vector<std::string>& paths);

  // Forgets what was read: the next use reads the record again (tests, and a process that changes directory).
  void reset();

 private:
  void load();
  void save();
  static std::string key(AssetKind kind, std::string_view path);

  std::filesystem::path root_;
  bool loaded_ = false;
  std::filesystem::path project_;
  std::string name_;
  // An install path's digest now, and as it was when the run began (what the judge is asked about).
  struct Entry {
    Sha256Digest digest;
    Sha256Digest before;
    bool now = false;
    bool before_run = false;
  };
  std::unordered_map<std::string, Entry> files_;  // "<kind dir>/<install path>"
};

}  // namespace jov::core

// What jov itself wrote at the install paths of one project on this machine: each file's path below the project's
// `.tarnel`, the digests of the bytes jov put there, and an identity of the file that jov proved. jov.lock is what
// the team wants and travels with the project, so after `jov lock` or a pull it no longer names the bytes jov
// installed here; this record does, so that jov knows its own older install and does not take it for the user's
// edit. It is also the judge's first answer, as the index of a version-control tool is: a file whose identity
// (device, inode, size, modification and change times) is the one recorded holds the bytes recorded with it, and is
// not read again.
//
// An identity stands for jov's bytes only when it was proved after jov looked: the clock read, then the file looked
// at (not following a link), then its bytes read and found to be the ones jov wrote, and only when its change time
// is older than that clock reading by more than the file system's time step (racily_clean, file_times.hpp). The
// identity's time is that clock reading. A file changed after the look has another change time, so its identity is
// not the recorded one; a file still within a step of the reading, or holding other bytes, gets no identity and is
// hashed when it is next judged. Where times come in coarse units (whole seconds, 10 ms, 2 s) or from another
// machine's clock (network and FUSE file systems) there is no such step: no identity is proved or trusted there, and
// every file is hashed. For the files a run wrote, the proof is made once, as the command ends (still under its
// locks), and the run waits out a short step once, for the first file written too recently; a file found holding
// what jov.lock says is proved by the very look that read it. What stat data can't see is the known limit, as in
// every index of stat data: a write through a shared mapping whose page is still dirty changes no time until the
// page is written back. `doctor` always hashes.
//
// It lives in the user's state directory ($XDG_STATE_HOME/jov/installed, mode 0700, the user's own), one file per
// project, never in a project or host tree: a cloned repository can't bring one. It is a log that a run appends to,
// so a run costs it what the run changes:
//   w <digest> <path>   jov is about to write these bytes there: on the disk before the file is written, and added to
//                       what the path may hold (what it held stays until the new file stands);
//   s <digest> <device> <inode> <size> <mtime ns> <ctime ns> <proved ns> <path>
//                       the file stands with these bytes: the path holds these bytes alone from here (but for a `w`
//                       that follows). The identity was proved at <proved ns>; a zero there means none was.
//   - <path>            the file is gone.
// When the log grows past twice what it holds, it is written anew, whole, by a rename, keeping every digest a path
// may hold. A line cut short by a kill is not read, and the next append starts after the last whole line. A record
// whose project directory is gone is removed by the next run that writes one.
//
// Its head names its form ("jov-installed 3"). A record of an older form keeps its digests and drops its identities:
// "jov-installed 2" has these very lines, but its identities were seen right after the write, not proved after the
// look; "jov-installed 1" holds one "<digest> <path>" line per file. Its first change writes it anew, whole, in
// today's form, by a rename.
//
// It never vouches for bytes jov did not write: a digest enters before its file is written, and a path leaves once
// its file is gone. A record that is missing, can't be read, is damaged (a line longer than any jov writes) or is
// not the user's own vouches for nothing (the judge falls back to jov.lock alone), and one that can't be written
// leaves the install as it is: a file it does not name is judged by jov.lock alone, which is the safe side. A
// damaged one is named in a warning, and what the judge keeps for want of it is kept for that reason (damaged()).
//
// The project is found by its directory as the system names it (its physical path, links resolved): "." and the
// same directory's absolute path share one record. A project that is moved starts without one, and its files are
// recorded again as a sync finds them holding what jov.lock says. Only local scope has one; in global scope the
// claims file plays its part.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/digest.hpp"
#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/undo/file_times.hpp"

namespace jov::core {

class InstalledHere {
 public:
  // The record of the project whose directory is `project_root` ("." for the working directory), read at its first
  // use in this process. Two spellings of one directory give the same record.
  static InstalledHere& of(const std::filesystem::path& project_root);
  // Writes what every record of this process holds back (the lines that need not be on the disk before a file is
  // written): called as a command ends.
  static void flush_all();
  // Forgets every record read by this process (tests).
  static void forget_all();

  explicit InstalledHere(std::filesystem::path project);
  ~InstalledHere();
  InstalledHere(const InstalledHere&) = delete;
  InstalledHere& operator=(const InstalledHere&) = delete;

  // Whether jov wrote the bytes whose SHA-256 is `digest` at the install path `path` below the local install
  // directory of `kind` (what this run is about to write is no answer until the file stands).
  bool wrote(AssetKind kind, std::string_view path, const Sha256Digest& digest);
  bool wrote(AssetKind kind, std::string_view path, std::string_view digest_hex);
  // Whether the record names the install path at all.
  bool names(AssetKind kind, std::string_view path);
  // Whether the record was there but damaged when this process read it (a line longer than any jov writes, or more
  // bytes than any jov writes): it vouches for nothing, so a file it would have vouched for can't be told from the
  // user's, for the rest of the run (the record written anew holds only what the run writes). Read, it was named in
  // a warning.
  bool damaged() {
    load();
    return damaged_;
  }
  // The judge's first answer: the digest of what the file at `path` holds when `st` (looked at just now, not
  // following a link) is the identity jov proved for those bytes; else none (the caller reads it).
  std::optional<Sha256Digest> known(AssetKind kind, std::string_view path, const struct stat& st);

  // Before jov writes files below the local install directory of `kind`: each install path with the SHA-256 (hex)
  // of the bytes about to go there. On the disk (flushed) before this returns, when it adds anything.
  void writing(AssetKind kind, const std::vector<std::pair<std::string, std::string>>& files);
  // What the files of these records that jov installs in this project (local scope, not the user's own) may put at
  // their paths, remembered without writing anything: the first writing() of the run writes it all down with its
  // own, with one flush, so that a run that installs many assets flushes the record once, and one that finds
  // everything in place writes nothing.
  void will_write(const std::vector<const LockfileRecord*>& records);
  // After jov wrote a file whose bytes it could not know before (the compiled workflow).
  void wrote_now(AssetKind kind, std::string_view path, std::string_view digest_hex) {
    writing(kind, {{std::string(path), std::string(digest_hex)}});
  }
  // jov put the file holding `digest` at `path` just now: its other digests go. Its identity is proved as the
  // command ends (flush), when the line is written.
  void stands(AssetKind kind, std::string_view path, const Sha256Digest& digest);
  // jov found the file at `path` holding `digest`, bytes a record of jov's vouches for: it read the clock
  // (`looked_ns`), then looked at the file (`st`, not following a link), then read its bytes. Recorded with that
  // identity unless it is racily clean, in which case nothing is recorded (a later run records it).
  void found_holding(AssetKind kind, std::string_view path, const Sha256Digest& digest, const struct stat& st,
                     int64_t looked_ns);
  // After files below the local install directory of `kind` are gone. A path whose file this run wrote (stands)
  // keeps its entry: the new file is there.
  void gone(AssetKind kind, const std::vector<std::string>& paths);
  // The same for one path below `.tarnel` ("<kind dir>/<install path>"); with `taken_back`, also when this run wrote
  // it (a change taken back removed what it wrote).
  void gone_below_tarnel(std::string_view path, bool taken_back = false);
  // Writes the lines held back, and writes the log anew when it holds more than twice what it says.
  void flush();

 private:
  struct Entry {
    std::vector<Sha256Digest> digests;  // what the path may hold; the first is the one the identity proved
    FileIdentity identity;
    int64_t proved_ns = 0;  // the clock reading the identity was proved from; 0: none
    bool has_identity() const { return proved_ns != 0; }
    bool stood_now = false;  // this run wrote or found the file and recorded it
    std::vector<Sha256Digest> announced;  // what this run is about to write there, not yet standing
  };
  // A line held back for the next write, in the order the run met them: a file that stands, or one that went.
  struct HeldStand {
    std::string key;
    Sha256Digest digest;
    FileIdentity identity;
    int64_t proved_ns = 0;
    bool gone = false;
    bool to_prove = false;  // jov wrote the file: its identity is proved when the line is written
  };
  class TarnelFiles;
  class Prover;

  void load();
  // Proves the identities of the held files that jov wrote: opens and hashes them, and may wait out a time step
  // once per run (Prover). Called before their lines are rendered.
  void prove_held();
  // The held lines, rendered as they stand, and cleared.
  std::string held_lines();
  // What the file system of the file at the path `key`, looked at as `st`, keeps (FileTimeSource::of, the file
  // opened below `.tarnel` the first time its device is met).
  FileTimeSource time_source(std::string_view key, const struct stat& st);
  // Adds what is about to be written at the path `key` to the lines `lines`; false when it is there already.
  bool announce(std::string key, const Sha256Digest& digest, std::string& lines);
  void append(std::string_view text, bool durable);
  void write_held();
  // Writes the record anew, whole, by a rename; false (errno set) when it could not.
  bool compact();
  bool open_log();
  static std::string key(AssetKind kind, std::string_view path);
  Entry* find(AssetKind kind, std::string_view path);
  size_t live_bytes() const;

  std::filesystem::path project_;  // physical path; empty when it can't be known
  std::string name_;
  bool loaded_ = false;
  bool readable_ = false;  // the file read is a record of this project (or there is none yet)
  bool damaged_ = false;   // the file read is damaged (load)
  bool rewrite_ = false;   // read in an older form: written anew, whole, at the first change
  int fd_ = -1;            // the log, open for appending once something was written
  uint64_t log_bytes_ = 0;
  std::unordered_map<std::string, Entry> files_;  // "<kind dir>/<install path>"
  std::vector<HeldStand> held_stands_;
  size_t held_to_prove_ = 0;  // of held_stands_
  // How many lines are held back before they are written.
  size_t held_limit() const;
  std::vector<std::pair<std::string, Sha256Digest>> expected_;  // will_write(), not written yet
};

}  // namespace jov::core

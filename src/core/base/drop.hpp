// The one door every drop of a file jov set aside goes through: the unlink that ends a file judged jov's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/file_identity.hpp"

namespace jov::core {

// What a drop found.
enum class DropFound : uint8_t {
  Dropped,  // deleted, or already gone
  Held,     // another process holds it open for writing: left where it is
  Changed,  // not what the judge saw any more: left where it is
  Failed,   // the unlink failed: `error` says why; left where it is
};

struct DropOutcome {
  DropFound found = DropFound::Dropped;
  int error = 0;
};

// What the judge saw of a file: enough to tell that it did not change since. A run keeps it as it is until the drop.
using JudgedIdentity = FileIdentity;

// Deletes `name` of the open directory `dir` only when no other process holds it open for writing (where the kernel
// can say so) and, when `judged` is given, it is still what the judge saw.
//
// The file is opened and leased: a write lease is granted only when no other descriptor is open on it, a read lease
// only when none is open for writing, and while jov holds either, an open for writing by anyone else waits until jov
// lets go. Then the descriptor is checked against `judged`, the name unlinked, and the lease released. A symbolic
// link (or a socket) is unlinked as it stands: nobody writes through its name.
//
// Where the file system has no leases, or jov may not take one (not the file's owner and no CAP_LEASE), only the
// check against `judged` guards the drop: a process that opened the file for writing before it was set aside and
// writes after that check loses what it writes. (A write before it changes the file's change time, which no one
// can put back.)
DropOutcome drop_unheld(int dir, const std::string& name, const std::optional<JudgedIdentity>& judged);

// Why a drop left a file, in the words of every warning that names it: "another program held it open for writing",
// "it changed after jov judged it", "jov could not delete it: <reason>".
std::string drop_refused_why(const DropOutcome& dropped);

// Whether drop_unheld set SIGIO (a lease break's signal) to be ignored because its action was the default: a program
// jov starts gets the default back.
bool drop_ignores_lease_breaks();

}  // namespace jov::core

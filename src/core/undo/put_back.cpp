// The one move of an entry back to its origin, never over what stands there.
#include "core/undo/put_back.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace jov::core {

namespace {

// Whether the entry stands at the leaf already, as one file under both names: its name in `from` goes.
bool already_back(int from, const std::string& name, const struct stat& entry, int to, const std::string& leaf) {
  struct stat there {};
  if (::fstatat(to, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != entry.st_dev ||
      there.st_ino != entry.st_ino || S_ISDIR(entry.st_mode))
    return false;
  ::unlinkat(from, name.c_str(), 0);
  return true;
}

}  // namespace

BackOutcome put_back_entry(int from, const std::string& name, int to, const std::string& leaf) {
  if (::renameat2(from, name.c_str(), to, leaf.c_str(), RENAME_NOREPLACE) == 0) return {BackHow::Back, 0};
  const int e = errno;
  if (e != EEXIST && e != EINVAL && e != ENOSYS) return {BackHow::Failed, e};
  struct stat entry {};
  if (::fstatat(from, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return {BackHow::Failed, errno};
  if (e == EEXIST) {
    if (already_back(from, name, entry, to, leaf)) return {BackHow::Back, 0};
    return {BackHow::Stands, EEXIST};
  }
  // No RENAME_NOREPLACE here: a link never replaces what stands at its name either.
  if (!S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode)) return {BackHow::CantPromise, e};
  if (::linkat(from, name.c_str(), to, leaf.c_str(), 0) != 0) {
    const int le = errno;
    if (le != EEXIST) return {BackHow::CantPromise, le};
    if (already_back(from, name, entry, to, leaf)) return {BackHow::Back, 0};
    return {BackHow::Stands, EEXIST};
  }
  // It stands at its origin: the name it had aside goes. Should that fail, the entry is back all the same, and the
  // name aside is only a second name of the same file.
  ::unlinkat(from, name.c_str(), 0);
  return {BackHow::Back, 0};
}

}  // namespace jov::core

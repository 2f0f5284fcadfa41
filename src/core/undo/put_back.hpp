// The one move of an entry back to where it stood: from a run's aside directory (or the kept place) to its origin,
// never over anything. What stands at the origin, whoever put it there and whenever, stays; the caller then keeps the
// entry it carried where the user finds it (the kept place), named. No road looks at the origin and then renames
// over it: between the look and the rename another process may write there.
#pragma once

#include <cstdint>
#include <string>

namespace jov::core {

enum class BackHow : uint8_t {
  Back,        // the entry stands at its origin again
  Stands,      // something else stands at the origin: it stays, and the entry is where it was
  CantPromise,  // the file system can't move it back without the risk of replacing what may stand there (no
                // RENAME_NOREPLACE, and no hard link for it): the entry is where it was
  Failed,      // another error (`error`): the entry is where it was
};

struct BackOutcome {
  BackHow how = BackHow::Back;
  int error = 0;  // the error number of Stands (EEXIST), CantPromise and Failed
};

// Moves `name` of the open directory `from` to `leaf` of the open directory `to` with renameat2's RENAME_NOREPLACE.
// A file system without that flag gets a hard link at the leaf, which never replaces either, and then the name in
// `from` goes: a regular file or a symbolic link only, anything else can't be promised. An entry found at both
// names already (a run stopped between that link and that unlink) is back, its name in `from` removed. A directory
// moves as a whole, where nothing stands. Across file systems the error is EXDEV (Failed).
BackOutcome put_back_entry(int from, const std::string& name, int to, const std::string& leaf);

}  // namespace jov::core

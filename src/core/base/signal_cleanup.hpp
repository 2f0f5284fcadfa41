// What a signal that ends the process removes on its way out, as a normal end of the run would: the lock files it
// holds and its staging directories with what is in them, so that a Ctrl-C leaves nothing in a project or in the
// host directory; what a change set aside in a staging directory goes back where it stood first.
//
// One handler serves SIGINT, SIGTERM, SIGHUP and SIGQUIT. It is installed when the first name is registered and the
// previous actions come back when the last one goes (a signal the process was told to ignore, as under nohup, stays
// ignored). On a signal it removes every staging directory registered, then every file, then restores the previous
// action and raises the signal again: by default the process ends by it. The handler only makes system calls on
// fixed storage (no allocation, no lock), so the number of names registered at once is bounded; a name that finds no
// room is left to the sweep of the next changing run, as after a kill.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace jov::core {

class SignalCleanup {
 public:
  // How many names can be registered at once: lock files and staging directories together. A staging directory
  // holds two descriptors, so the descriptor limit of a process stops it well before this.
  static constexpr int kCapacity = 512;

  SignalCleanup() = default;
  SignalCleanup(SignalCleanup&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  SignalCleanup& operator=(SignalCleanup&& other) noexcept;
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;
  ~SignalCleanup() { reset(); }

  // The file `name` in the open directory `dir_fd`. Names longer than 63 bytes are not registered.
  static SignalCleanup file(int dir_fd, std::string_view name);
  // The directory `name` in the open directory `parent_fd`, open as `dir_fd`, and its entries "0", "1", …, one below
  // `count` (read when the signal comes): each is unlinked (a file or a symbolic link, never followed; a missing one
  // is skipped), then the directory itself is removed. `count` must outlive the registration.
  static SignalCleanup numbered_directory(int parent_fd, std::string_view name, int dir_fd,
                                          const std::atomic<uint64_t>& count);

  // An entry `from_name` of the open directory `from_dir_fd` that a signal renames back to `to_name` in the open
  // directory `to_dir_fd`, before any staging directory is removed: a file set aside by a change goes back where it
  // stood. Names of 256 bytes or more are not registered.
  static SignalCleanup move_back(int from_dir_fd, std::string_view from_name, int to_dir_fd, std::string_view to_name);

  // Whether the name is registered (false when there was no room, or after reset).
  bool registered() const { return slot_ >= 0; }
  // Forgets the name: a signal no longer removes it.
  void reset();

 private:
  explicit SignalCleanup(int slot) : slot_(slot) {}
  int slot_ = -1;
};

// Unlinks the entries "0" … "<count-1>" of the open directory `dir_fd` (files or symbolic links, never followed;
// missing ones skipped). Safe to call from a signal handler.
void remove_numbered_entries(int dir_fd, uint64_t count);

}  // namespace jov::core

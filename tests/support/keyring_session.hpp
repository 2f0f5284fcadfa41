// A private session bus with a headless Secret Service (gnome-keyring-daemon) on it, for tests that store tokens
// in a real system keyring without touching the user's own. The keyring lives in a temporary home, unlocked with
// a fixed password; the bus listens on a socket in a temporary directory. Both daemons end with the object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_env.hpp"

namespace jov::test {

class KeyringSession {
 public:
  KeyringSession();
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  // Empty when both daemons are up; otherwise what went wrong.
  const std::string& failure() const { return failure_; }
  // The value for DBUS_SESSION_BUS_ADDRESS.
  std::string bus_address() const { return "unix:path=" + (dir_ / "bus").string(); }
  // Where the keyring daemon keeps its files.
  fs::path keyring_home() const { return dir_ / "home"; }

 private:
  bool start_bus();
  bool start_keyring();
  bool wait_for_secret_service();

  TempDir dir_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::string failure_;
};

// A child on a pseudo-terminal: its standard streams and its controlling terminal are the terminal's slave side;
// the test speaks through the master side.
class PtyChild {
 public:
  PtyChild(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
           const fs::path& cwd);
  ~PtyChild();
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  int master() const { return master_; }
  // Reads until the output so far holds `text`; false when the time runs out or the child closes the terminal.
  bool read_until(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(30));
  void write(std::string_view text);
  // Reads what is left and waits for the child; the status is as in ProcessResult.
  ProcessResult finish(std::chrono::seconds timeout = std::chrono::seconds(30));
  // Everything the child wrote to the terminal so far.
  const std::string& output() const { return output_; }

 private:
  // One read with a time limit; false at the end of output or on time-out.
  bool read_some(std::chrono::milliseconds timeout);

  int master_ = -1;
  pid_t pid_ = -1;
  std::string output_;
};

}  // namespace jov::test

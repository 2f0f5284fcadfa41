// A stand-in for the host's command-line tool and for the host's files under ~/.vestrel.
//
// FakeVestrel writes a small shell script that jov runs through JOV_VESTREL_BIN. Every call appends its argument
// vector to a log; the reply is scripted per (operation, reference) — "plugin <operation> <reference>" — with an
// exit status or a signal, standard output and standard error, and side effects on the caller's $HOME: files
// written (an index, a marker, a plug-in directory) and paths removed, as an install or uninstall would, and a
// delay before all of it. A call without a scripted reply succeeds silently.
//
// FakeHostHome builds a host directory with every discovery source: plugin-index.json, config.json, .installed
// markers and installed-plugins/<registry>/<name>/ directories with their plugin.json.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jov::test {

namespace fs = std::filesystem;

class FakeVestrel {
 public:
  struct Reply {
    int status = 0;
    std::optional<int> signal{};  // the script kills itself with this signal instead of exiting
    std::string out{};
    std::string err{};
    std::vector<std::pair<std::string, std::string>> writes{};  // paths relative to $HOME and their contents
    std::vector<std::string> removes{};                         // paths relative to $HOME
    unsigned sleep_seconds = 0;  // how long the call takes before it does anything else, as a slow host would
    // When set, the removes and writes come from a child of the call's own, started in the background, this long
    // after it starts; the call waits for it.
    unsigned late_seconds = 0;
    // With late_seconds: the background child starts on its removes and writes as soon as this file exists, and
    // after late_seconds at the latest.
    std::string late_until{};
    // Shell commands the call runs last, before its output and exit: $d is the fake's directory, $PPID the caller.
    std::string then{};
  };

  // The script and its log live in dir (created when missing).
  explicit FakeVestrel(fs::path dir);

  const fs::path& binary() const { return binary_; }
  // The reply to `plugin <operation> <reference>`; a later reply for the same pair replaces an earlier one.
  void on(std::string_view operation, std::string_view reference, Reply reply);
  // The reply to every call that has none of its own.
  void on_any(Reply reply);
  // The argument vectors of the calls so far, in order.
  std::vector<std::vector<std::string>> calls() const;
  // Whether the background child of a reply with late_seconds has started.
  bool late_child_started() const;
  // The process that made the latest call (the caller's pid, written as the call starts); none before any call.
  std::optional<pid_t> caller() const;

 private:
  void add_rule(std::string key, Reply reply);
  fs::path dir_;
  fs::path binary_;
  int replies_ = 0;
};

class FakeHostHome {
 public:
  // The host directory is home/.vestrel.
  explicit FakeHostHome(fs::path home) : host_(std::move(home) / ".vestrel") {}

  const fs::path& dir() const { return host_; }
  fs::path index_path() const { return host_ / "plugin-index.json"; }

  void write_index(std::string_view json) const;
  void write_config(std::string_view json) const;
  // plugins/<name>.installed
  fs::path add_marker(std::string_view name) const;
  // installed-plugins/<registry>/<name>/, with plugin.json when its text is given.
  fs::path add_plugin_dir(std::string_view registry, std::string_view name,
                          std::optional<std::string_view> plugin_json = std::nullopt) const;
  // Any file under the host directory.
  fs::path write(const fs::path& relative, std::string_view content) const;

 private:
  fs::path host_;
};

}  // namespace jov::test

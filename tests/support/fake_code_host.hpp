// A fake code host for tests: one HTTP server on 127.0.0.1 (ephemeral port, listen backlog 128, 16 worker
// threads) that serves the code host's REST API, web and raw-file endpoints, PyPI's JSON API and npm package
// documents from fixtures. Each endpoint lives under its own prefix; source rules in a temporary user
// configuration send the program's requests there.
//
// Every request is recorded with its headers, and so is the peak number of requests in flight. A request that
// no route answers fails the test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/model.hpp"

namespace httplib {
class Server;
}

namespace jov::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // the raw request target: path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::optional<std::string> header(std::string_view name) const;
};

// How a scripted answer's body is sent.
enum class BodyMode : uint8_t {
  Normal,  // the given content
  Empty,   // no content at all
  Broken,  // a Content-Length larger than what is sent; the connection closes mid-body
  Chunked, // the content in chunked transfer encoding, without a Content-Length
  // Hostile answers. Each stops by itself after a few seconds, whether or not the client hung up.
  Endless,        // zeros without end (chunked, or under announced_length when set), chunk_delay apart
  DeeperListing,  // a contents listing that names one deeper directory below the one asked for, forever
  Zeros,          // `zeros` bytes of zeros in chunked encoding, 1 MiB at a time, never held whole
};

struct ScriptedAnswer {
  ScriptedAnswer(int status_ = 200, std::string content_ = {}, BodyMode mode_ = BodyMode::Normal)
      : status(status_), content(std::move(content_)), mode(mode_) {}
  int status = 200;
  std::string content;
  BodyMode mode = BodyMode::Normal;
  std::optional<std::string> location;  // a Location header (redirects)
  std::optional<uint64_t> announced_length;  // Broken and Endless modes: the Content-Length sent
  std::chrono::milliseconds latency{0};
  std::chrono::milliseconds chunk_delay{0};  // Endless and Zeros modes: the pause between two chunks
  uint64_t zeros = 0;                         // Zeros mode: how many bytes
};

// One entry of a crafted tar archive.
struct TarEntry {
  enum class Type : uint8_t { File, Dir, Symlink, Hardlink };
  std::string path;
  std::string contents;
  Type type = Type::File;
  std::string link_target;
  uint64_t zeros = 0;  // a file of this many zero bytes instead of `contents`, written piece by piece
};
enum class TarFormat : uint8_t { Pax, Gnu };
// A gzip-compressed tar archive of the entries, in order, written as given (no path checks).
std::string make_tar_gz(const std::vector<TarEntry>& entries, TarFormat format = TarFormat::Pax);

class FakeCodeHost {
 public:
  FakeCodeHost();
  ~FakeCodeHost();
  FakeCodeHost(const FakeCodeHost&) = delete;
  FakeCodeHost& operator=(const FakeCodeHost&) = delete;

  uint16_t port() const { return port_; }
  std::string base() const;  // http://127.0.0.1:<port>
  std::string api_base() const { return base() + "/api"; }
  std::string web_base() const { return base() + "/web"; }
  std::string raw_base() const { return base() + "/raw"; }
  std::string pypi_base() const { return base() + "/pypi"; }
  std::string npm_base() const { return base() + "/npm"; }

  // Source rules that send the code host's three bases, PyPI and the npm registry `npm_registry` here.
  core::SourceRules rules(core::RuleOrigin origin = core::RuleOrigin::User,
                          std::optional<std::string> token_env = std::nullopt,
                          std::string_view npm_registry = "https://registry.npmjs.org") const;
  // The same rules for a fake code host served at `base` (another process's, say).
  static core::SourceRules rules_at(const std::string& base, core::RuleOrigin origin = core::RuleOrigin::User,
                                    std::optional<std::string> token_env = std::nullopt,
                                    std::string_view npm_registry = "https://registry.npmjs.org");
  // The same rules as the `[sources]` tables of a user configuration file.
  std::string user_config_toml(std::optional<std::string> token_env = std::nullopt,
                               std::string_view npm_registry = "https://registry.npmjs.org") const;
  // Writes those rules to <config_home>/jov/config.toml (config_home is what XDG_CONFIG_HOME names).
  void write_user_config(const std::filesystem::path& config_home, std::optional<std::string> token_env = std::nullopt,
                         std::string_view npm_registry = "https://registry.npmjs.org") const;

  // Fixtures. A tree serves the contents listing of every directory in it (nested directories included), each
  // file under the raw endpoint and a tar.gz archive of the whole repository, all at `rev`.
  void add_commit(std::string owner, std::string repo, std::string ref, std::string sha);
  void add_tree(std::string owner, std::string repo, std::string rev, std::map<std::string, std::string> files);
  void set_archive(std::string owner, std::string repo, std::string rev, std::string tar_gz);
  void set_license(std::string owner, std::string repo, std::string ref, std::string json);
  void add_pypi(std::string package, std::string version);
  void add_npm(std::string package, std::string latest);

  // Answers the exact request target (path and query as sent) with a scripted answer; with `prefix`, every
  // target that starts with it. Scripts win over fixtures.
  void script(std::string target, ScriptedAnswer answer, bool prefix = false);
  // Latency added to every request.
  void set_latency(std::chrono::milliseconds latency);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_with_prefix(std::string_view target_prefix) const;
  size_t request_count() const;
  int peak_in_flight() const { return peak_in_flight_.load(); }
  // Bytes the Endless answers have handed to the connection so far.
  uint64_t endless_bytes_sent() const { return endless_bytes_sent_.load(); }
  void clear_records();
  // Requests no route answered; the destructor fails the test when there are any.
  std::vector<std::string> unrouted() const;
  void allow_unrouted() { allow_unrouted_ = true; }

 private:
  struct Tree {
    std::map<std::string, std::string> files;
  };
  struct Handled;
  void handle(const void* request, void* response);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, std::string> commits_;   // "owner/repo/ref" -> sha
  std::map<std::string, Tree> trees_;            // "owner/repo/rev" -> files
  std::map<std::string, std::string> archives_;  // "owner/repo/rev" -> tar.gz
  std::map<std::string, std::string> licenses_;  // "owner/repo/ref" -> json
  std::map<std::string, std::string> pypi_;
  std::map<std::string, std::string> npm_;
  std::vector<std::pair<std::string, std::pair<ScriptedAnswer, bool>>> scripts_;
  std::chrono::milliseconds latency_{0};
  std::vector<RecordedRequest> records_;
  std::vector<std::string> unrouted_;
  bool allow_unrouted_ = false;

  std::atomic<int> in_flight_{0};
  std::atomic<int> peak_in_flight_{0};
  std::atomic<uint64_t> endless_bytes_sent_{0};
};

}  // namespace jov::test

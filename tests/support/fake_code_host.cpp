#include "support/fake_code_host.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/sources/http.hpp"

namespace jov::test {

using nlohmann::ordered_json;

// handle stores header names lower-cased, so the name is lowered too; the first match is returned,
// nullopt if there is none.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (const auto& [k, v] : headers)
    if (k == lower) return v;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Archives

namespace {
// libarchive's write callback: it appends each block to the std::string passed as client data and
// reports the whole block as written.
la_ssize_t append_to_string(struct archive*, void* user, const void* buf, size_t len) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buf), len);
  return static_cast<la_ssize_t>(len);
}
}  // namespace

// Every entry gets the same fixed mtime. Pax restricted or GNU tar is chosen by format, always
// gzip-compressed.
std::string make_tar_gz(const std::vector<TarEntry>& entries, TarFormat format) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  if (format == TarFormat::Pax) archive_write_set_format_pax_restricted(a);
  else archive_write_set_format_gnutar(a);
  // A last-block size of 1 stops libarchive from padding the output to a full block.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, append_to_string, nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.type) {
      case TarEntry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // A nonzero zeros makes the entry that many zero bytes long, and contents is ignored.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.zeros ? e.zeros : e.contents.size()));
        break;
      case TarEntry::Type::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case TarEntry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.link_target.c_str());
        break;
      // A hard link is written as a regular-file entry that names its target; no data follows it.
      case TarEntry::Type::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_hardlink(entry, e.link_target.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.type == TarEntry::Type::File && e.zeros) {
      // Zeros are written from one 1 MiB buffer: zeros = 2.5 MiB is written as two full blocks,
      // then 0.5 MiB.
      const std::string block(1 << 20, '\0');
      for (uint64_t left = e.zeros; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        archive_write_data(a, block.data(), n);
        left -= n;
      }
    } else if (e.type == TarEntry::Type::File && !e.contents.empty()) {
      archive_write_data(a, e.contents.data(), e.contents.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Server

FakeCodeHost::FakeCodeHost() : server_(std::make_unique<httplib::Server>()) {
  // Each task queue gets 16 worker threads, so up to 16 connections are served at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_->set_keep_alive_max_count(1000);
  // Idle connections of a client that outlives the server must not hold up its shutdown for long.
  server_->set_keep_alive_timeout(1);
  // A client that pauses while it takes in a large body (a process holding it in memory reallocates it) is waited
  // for, rather than cut off after the library's five seconds.
  server_->set_write_timeout(60, 0);
  int listen_fd = -1;
  // The callback runs on the socket that bind creates; it keeps the descriptor in listen_fd so the
  // backlog can be widened after binding.
  server_->set_socket_options([&listen_fd](socket_t sock) {
    httplib::default_socket_options(sock);
    // Accepted sockets inherit this: answers are not held back waiting for the client's delayed ACK.
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    listen_fd = sock;
  });
  // Every path of all four methods goes to handle, which does the routing itself.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("fake code host: cannot bind to 127.0.0.1");
  // The library listens with a small backlog; widen it so a burst of connections is never refused.
  if (listen_fd >= 0) ::listen(listen_fd, 128);
  // The options are reset so that the lambda holding a reference to the local listen_fd is never
  // called after the constructor returns.
  server_->set_socket_options(httplib::default_socket_options);
  port_ = static_cast<uint16_t>(port);
  // The server runs on its own thread; the loop below waits until it is running, so requests sent
  // right after construction are served.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCodeHost::~FakeCodeHost() {
  // The server stops and its thread is joined before unrouted_ is read, so no handler can still be
  // appending to it.
  server_->stop();
  if (thread_.joinable()) thread_.join();
  if (!allow_unrouted_ && !unrouted_.empty()) {
    std::string list;
    for (const auto& u : unrouted_) list += "\n  " + u;
    ADD_FAILURE() << "the fake code host received requests it has no route for:" << list;
  }
}

// Plain http to the loopback address, on the port picked when binding.
std::string FakeCodeHost::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

core::SourceRules FakeCodeHost::rules(core::RuleOrigin origin, std::optional<std::string> token_env,
                                      std::string_view npm_registry) const {
  return rules_at(base(), origin, std::move(token_env), npm_registry);
}

// Every rule shares token_env and origin. Each one maps a public base onto a prefix under base
// that handle routes: /api, /web, /raw, /pypi and /npm. insert_or_assign means a later rule with
// the same name replaces an earlier one.
core::SourceRules FakeCodeHost::rules_at(const std::string& base, core::RuleOrigin origin,
                                         std::optional<std::string> token_env, std::string_view npm_registry) {
  core::SourceRules rules;
  auto add = [&](std::string name, std::string replace, std::string url) {
    core::SourceRule rule;
    rule.url = std::move(url);
    rule.replace = std::move(replace);
    rule.token_env = token_env;
    rule.origin = origin;
    rules.insert_or_assign(std::move(name), std::move(rule));
  };
  add("tarnel-api", "https://api.tarnel.com", base + "/api");
  add("tarnel-web", "https://tarnel.com", base + "/web");
  add("tarnel-raw", "https://raw.tarnelusercontent.com", base + "/raw");
  add("pypi", "https://pypi.org", base + "/pypi");
  add("npm", std::string(npm_registry), base + "/npm");
  return rules;
}

// Renders the User-origin rules as [sources.<name>] tables. replace is dereferenced without a
// check because rules_at sets it on every rule, and the token_env line appears only when one is
// given.
std::string FakeCodeHost::user_config_toml(std::optional<std::string> token_env, std::string_view npm_registry) const {
  std::string out;
  for (const auto& [name, rule] : rules(core::RuleOrigin::User, token_env, npm_registry)) {
    out += fmt::format("[sources.{}]\nurl = \"{}\"\nreplace = \"{}\"\n", name, rule.url, *rule.replace);
    if (rule.token_env) out += fmt::format("token_env = \"{}\"\n", *rule.token_env);
    out += "\n";
  }
  return out;
}

void FakeCodeHost::write_user_config(const std::filesystem::path& config_home, std::optional<std::string> token_env,
                                     std::string_view npm_registry) const {
  std::filesystem::create_directories(config_home / "jov");
  std::ofstream(config_home / "jov" / "config.toml") << user_config_toml(std::move(token_env), npm_registry);
}

// Setters lock mu_ because handle reads these maps on server threads. The key has the same
// "owner/repo/ref" form that handle builds from a path.
void FakeCodeHost::add_commit(std::string owner, std::string repo, std::string ref, std::string sha) {
  std::lock_guard lock(mu_);
  commits_[owner + "/" + repo + "/" + ref] = std::move(sha);
}
// A tree answers contents listings and raw files. It also supplies a generated archive when
// set_archive gave none for the same key.
void FakeCodeHost::add_tree(std::string owner, std::string repo, std::string rev,
                            std::map<std::string, std::string> files) {
  std::lock_guard lock(mu_);
  trees_[owner + "/" + repo + "/" + rev].files = std::move(files);
}
void FakeCodeHost::set_archive(std::string owner, std::string repo, std::string rev, std::string tar_gz) {
  std::lock_guard lock(mu_);
  archives_[owner + "/" + repo + "/" + rev] = std::move(tar_gz);
}
void FakeCodeHost::set_license(std::string owner, std::string repo, std::string ref, std::string json) {
  std::lock_guard lock(mu_);
  licenses_[owner + "/" + repo + "/" + ref] = std::move(json);
}
void FakeCodeHost::add_pypi(std::string package, std::string version) {
  std::lock_guard lock(mu_);
  pypi_[std::move(package)] = std::move(version);
}
void FakeCodeHost::add_npm(std::string package, std::string latest) {
  std::lock_guard lock(mu_);
  npm_[std::move(package)] = std::move(latest);
}
// Scripts are inserted at the front and handle takes the first match, so the newest script for an
// overlapping target wins. prefix selects a prefix match over an exact one.
void FakeCodeHost::script(std::string target, ScriptedAnswer answer, bool prefix) {
  std::lock_guard lock(mu_);
  scripts_.insert(scripts_.begin(), {std::move(target), {std::move(answer), prefix}});
}
void FakeCodeHost::set_latency(std::chrono::milliseconds latency) {
  std::lock_guard lock(mu_);
  latency_ = latency;
}

// Returns a copy taken under the lock, so callers can read it while requests keep arriving.
std::vector<RecordedRequest> FakeCodeHost::requests() const {
  std::lock_guard lock(mu_);
  return records_;
}
std::vector<RecordedRequest> FakeCodeHost::requests_with_prefix(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : records_)
    if (r.target.starts_with(prefix)) out.push_back(r);
  return out;
}
size_t FakeCodeHost::request_count() const {
  std::lock_guard lock(mu_);
  return records_.size();
}
void FakeCodeHost::clear_records() {
  std::lock_guard lock(mu_);
  records_.clear();
  // The in-flight peak is reset along with the records, so it can be measured for one phase of a
  // test.
  peak_in_flight_ = 0;
}
std::vector<std::string> FakeCodeHost::unrouted() const {
  std::lock_guard lock(mu_);
  return unrouted_;
}

namespace {

// Empty fields are kept: "a//b" gives {"a", "", "b"}, a trailing separator gives a trailing "",
// and "" gives {""}.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Returns the percent-decoded value of the first pair with this name, or "" when there is none. A
// request without ref therefore looks up the key with an empty ref, "o/r/".
std::string query_param(std::string_view query, std::string_view name) {
  for (const auto& part : split(query, '&')) {
    auto eq = part.find('=');
    if (eq != std::string::npos && std::string_view(part).substr(0, eq) == name)
      return core::percent_decode(std::string_view(part).substr(eq + 1));
  }
  return {};
}

void send(httplib::Response& res, int status, std::string content, const char* type = "application/json") {
  res.status = status;
  res.set_content(std::move(content), type);
}

}  // namespace

// The arguments are the httplib request and response, passed untyped and cast back here.
void FakeCodeHost::handle(const void* request, void* response) {
  const auto& req = *static_cast<const httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);

  // The loop raises peak_in_flight_ to now unless another thread has already stored more. On
  // failure, compare_exchange_weak reloads peak, and the loop ends once peak >= now.
  int now = ++in_flight_;
  int peak = peak_in_flight_.load();
  while (now > peak && !peak_in_flight_.compare_exchange_weak(peak, now)) {
  }
  // The guard decrements in_flight_ on every return path.
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{in_flight_};

  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  for (const auto& [k, v] : req.headers) {
    std::string lower;
    for (char c : k) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    rec.headers.emplace_back(std::move(lower), v);
  }

  std::optional<ScriptedAnswer> scripted;
  std::chrono::milliseconds latency;
  {
    std::lock_guard lock(mu_);
    records_.push_back(rec);
    latency = latency_;
    for (const auto& [target, entry] : scripts_) {
      if (entry.second ? req.target.starts_with(target) : req.target == target) {
        scripted = entry.first;
        break;
      }
    }
  }
  if (latency.count() > 0) std::this_thread::sleep_for(latency);

  // A scripted answer replaces routing entirely, so the request is never logged as unrouted.
  if (scripted) {
    if (scripted->latency.count() > 0) std::this_thread::sleep_for(scripted->latency);
    res.status = scripted->status;
    if (scripted->location) res.set_header("Location", *scripted->location);
    switch (scripted->mode) {
      case BodyMode::Normal: res.set_content(scripted->content, "application/octet-stream"); break;
      case BodyMode::Empty: res.set_content("", "application/octet-stream"); break;
      // The first call, at offset 0, writes all of the content; the next call comes at offset ==
      // size and ends the body.
      case BodyMode::Chunked: {
        std::string content = scripted->content;
        res.set_chunked_content_provider("application/octet-stream", [content](size_t offset, httplib::DataSink& sink) {
          if (offset < content.size()) sink.write(content.data() + offset, content.size() - offset);
          else sink.done();
          return true;
        });
        break;
      }
      // Writes 64 KiB of zeros per call, counting them in endless_bytes_sent_. It returns false,
      // which aborts the response, once the deadline passes or the client stops taking data. With
      // announced_length the body claims that length; otherwise it is chunked.
      case BodyMode::Endless: {
        // Bounded on this side too: a few seconds at most, whatever the client does.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        auto delay = scripted->chunk_delay;
        auto* sent = &endless_bytes_sent_;
        auto provide = [until, delay, sent](httplib::DataSink& sink) {
          static const std::string zeros(64 << 10, '\0');
          if (std::chrono::steady_clock::now() > until) return false;
          if (delay.count() > 0) std::this_thread::sleep_for(delay);
          if (!sink.write(zeros.data(), zeros.size())) return false;
          *sent += zeros.size();
          return true;
        };
        if (scripted->announced_length)
          res.set_content_provider(*scripted->announced_length, "application/octet-stream",
                                   [provide](size_t, size_t, httplib::DataSink& sink) { return provide(sink); });
        else
          res.set_chunked_content_provider("application/octet-stream",
                                           [provide](size_t, httplib::DataSink& sink) { return provide(sink); });
        break;
      }
      // Sends exactly total zero bytes in chunks of at most 1 MiB: a total of 1.5 MiB is sent as 1
      // MiB, then 0.5 MiB, then done.
      case BodyMode::Zeros: {
        const uint64_t total = scripted->zeros;
        const auto delay = scripted->chunk_delay;
        res.set_chunked_content_provider("application/octet-stream",
                                         [total, delay](size_t offset, httplib::DataSink& sink) {
                                           static const std::string zeros(1 << 20, '\0');
                                           if (offset >= total) {
                                             sink.done();
                                             return true;
                                           }
                                           if (delay.count() > 0) std::this_thread::sleep_for(delay);
                                           const size_t n = static_cast<size_t>(
                                               std::min<uint64_t>(zeros.size(), total - offset));
                                           return sink.write(zeros.data(), n);
                                         });
        break;
      }
      // Each listing holds one directory one level deeper: ".../contents/a" answers with a dir at
      // "a/d", so a client that follows directories never reaches a bottom. The offset of 10 skips
      // "/contents/".
      case BodyMode::DeeperListing: {
        std::string path = core::percent_decode(req.path);
        auto at = path.find("/contents/");
        std::string dir = at == std::string::npos ? "d" : path.substr(at + 10);
        res.set_content(ordered_json::array({{{"type", "dir"}, {"path", dir + "/d"}}}).dump(), "application/json");
        break;
      }
      // Announces a length, by default the content size plus 64, sends only the first half of the
      // content, and returns false, so the body ends short.
      case BodyMode::Broken: {
        std::string half = scripted->content.substr(0, scripted->content.size() / 2);
        res.set_content_provider(scripted->announced_length.value_or(scripted->content.size() + 64),
                                 "application/octet-stream",
                                 [half](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0 && !half.empty()) sink.write(half.data(), half.size());
                                   return false;
                                 });
        break;
      }
    }
    return;
  }

  std::string_view target = req.target;
  std::string_view raw_path = target.substr(0, target.find('?'));
  // The path is percent-decoded for matching, while the query stays raw; query_param decodes each
  // value it returns.
  std::string_view query = raw_path.size() < target.size() ? target.substr(raw_path.size() + 1) : std::string_view();
  std::string path = core::percent_decode(raw_path);

  // From here on, the lock is held for the rest of routing, since every branch reads the maps.
  std::lock_guard lock(mu_);
  auto unrouted = [&] {
    unrouted_.push_back(fmt::format("{} {}", req.method, req.target));
    send(res, 404, R"({"message":"no route in the fake code host"})");
  };
  if (req.method != "GET") return unrouted();

  // In /api/repos/o/r/commits/feature/x, the key is "o/r" and rest joins the parts after the third
  // into "feature/x". The commit is then looked up as "o/r/feature/x".
  if (path.starts_with("/api/repos/")) {
    auto parts = split(std::string_view(path).substr(11), '/');
    if (parts.size() < 3) return unrouted();
    std::string key = parts[0] + "/" + parts[1];
    std::string rest;
    for (size_t i = 3; i < parts.size(); ++i) rest += (i > 3 ? "/" : "") + parts[i];
    if (parts[2] == "commits" && !rest.empty()) {
      auto it = commits_.find(key + "/" + rest);
      if (it == commits_.end()) return send(res, 404, R"({"message":"No commit found for SHA"})");
      return send(res, 200, ordered_json{{"sha", it->second}, {"commit", {{"message", "fixture"}}}}.dump());
    }
    if (parts[2] == "license" && parts.size() == 3) {
      auto it = licenses_.find(key + "/" + query_param(query, "ref"));
      if (it == licenses_.end()) return send(res, 404, R"({"message":"Not Found"})");
      return send(res, 200, it->second);
    }
    // The tree is chosen by the ref query. The path names either a file, which gives a file object
    // with its size, or a directory, which gives its direct children. An empty dir lists the top
    // level of the tree.
    if (parts[2] == "contents") {
      std::string rev = query_param(query, "ref");
      auto tree = trees_.find(key + "/" + rev);
      if (tree == trees_.end()) return send(res, 404, R"({"message":"Not Found"})");
      std::string dir = rest;
      while (!dir.empty() && dir.back() == '/') dir.pop_back();
      if (auto file = tree->second.files.find(dir); file != tree->second.files.end())
        return send(res, 200,
                    ordered_json{{"type", "file"}, {"path", dir}, {"size", file->second.size()}}.dump());
      // With dir "a" and files "a/b.txt" and "a/c/d.txt", the children are "a/b.txt" as a file and
      // "a/c" as a dir. The map sorts them by path, and no children means 404.
      std::map<std::string, bool> children;  // full path -> is directory
      for (const auto& [fpath, bytes] : tree->second.files) {
        std::string_view f = fpath;
        if (!dir.empty()) {
          if (!f.starts_with(dir + "/")) continue;
          f.remove_prefix(dir.size() + 1);
        }
        auto slash = f.find('/');
        std::string child = (dir.empty() ? "" : dir + "/") + std::string(f.substr(0, slash));
        children[child] = slash != std::string_view::npos;
      }
      if (children.empty()) return send(res, 404, R"({"message":"Not Found"})");
      ordered_json listing = ordered_json::array();
      for (const auto& [full, is_dir] : children) {
        std::string name = full.substr(full.rfind('/') == std::string::npos ? 0 : full.rfind('/') + 1);
        listing.push_back({{"name", name}, {"path", full}, {"sha", "0000"}, {"type", is_dir ? "dir" : "file"}});
      }
      return send(res, 200, listing.dump());
    }
    return unrouted();
  }

  // The rest of the path is tried against each tree key "owner/repo/rev" followed by "/"; the
  // remainder names a file in that tree.
  if (path.starts_with("/raw/")) {
    std::string_view rest = std::string_view(path).substr(5);
    for (const auto& [key, tree] : trees_) {
      if (!rest.starts_with(key + "/")) continue;
      auto it = tree.files.find(std::string(rest.substr(key.size() + 1)));
      if (it != tree.files.end()) return send(res, 200, it->second, "text/plain");
    }
    return send(res, 404, "404: Not Found", "text/plain");
  }

  // In /web/o/r/archive/v1.tar.gz, rev may span several parts. resize drops the 7 characters of
  // ".tar.gz", giving the key "o/r/v1".
  if (path.starts_with("/web/") && path.ends_with(".tar.gz")) {
    auto parts = split(std::string_view(path).substr(5), '/');
    if (parts.size() < 4 || parts[2] != "archive") return unrouted();
    std::string rev;
    for (size_t i = 3; i < parts.size(); ++i) rev += (i > 3 ? "/" : "") + parts[i];
    rev.resize(rev.size() - 7);
    std::string key = parts[0] + "/" + parts[1] + "/" + rev;
    if (auto it = archives_.find(key); it != archives_.end())
      return send(res, 200, it->second, "application/gzip");
    auto tree = trees_.find(key);
    if (tree == trees_.end()) return send(res, 404, "Not Found", "text/plain");
    std::vector<TarEntry> entries;
    // A generated archive has one top directory, "<repo>-<rev>/", holding every file of the tree.
    std::string top = parts[1] + "-" + rev;
    entries.push_back({top + "/", "", TarEntry::Type::Dir, ""});
    for (const auto& [fpath, bytes] : tree->second.files) entries.push_back({top + "/" + fpath, bytes, TarEntry::Type::File, ""});
    return send(res, 200, make_tar_gz(entries), "application/gzip");
  }

  if (path.starts_with("/pypi/pypi/") && path.ends_with("/json")) {
    // The name is the path between "/pypi/pypi/" (11 characters) and the trailing "/json" (5).
    std::string package = path.substr(11, path.size() - 11 - 5);
    auto it = pypi_.find(package);
    if (it == pypi_.end()) return send(res, 404, R"({"message":"Not Found"})");
    return send(res, 200,
                ordered_json{{"info", {{"name", package}, {"version", it->second}}}, {"releases", ordered_json::object()}}
                    .dump());
  }

  if (path.starts_with("/npm/")) {
    // Everything after "/npm/" is the package name, including any slash of a scoped name.
    std::string package = path.substr(5);
    auto it = npm_.find(package);
    if (it == npm_.end()) return send(res, 404, R"({"error":"Not found"})");
    return send(res, 200,
                ordered_json{{"name", package}, {"dist-tags", {{"latest", it->second}, {"next", "0.0.0-next"}}}}.dump());
  }

  // No prefix matched: the request is logged and answered 404.
  unrouted();
}

}  // namespace jov::test

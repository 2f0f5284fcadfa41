/*
 * Finds the plug-ins the host already has by reading four sources beside the index file: the index
 * JSON, config.json, the marker files in plugins/ and the registry directories in
 * installed-plugins/. Each source becomes a list of InstalledPlugin entries. Entries from the two
 * JSON files are filtered for names and paths that cannot be used as file names. The lists are
 * then folded together by merge_installed_plugins, so an earlier source wins.
 * discover_installed_plugins keeps the last result in a process-wide memo, checked against stat
 * stamps of the sources. The rest turns one entry into its directory and the SHA-256 of its
 * manifest.
 */
#include "core/host/plugin_discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace jov::core {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "jov_core::plugin_index";
// A marker file is named after its plug-in plus this suffix, so "foo.installed" names "foo".
constexpr std::string_view kMarkerSuffix = ".installed";

// Used as the existence test throughout; stat follows symlinks, so a dangling link or a path that
// stat cannot reach counts as absent.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Absent or only Unicode whitespace; a registry of "  " is therefore treated as no registry at
// all.
bool is_blank(const std::optional<std::string>& text) { return !text || trim_unicode_ws(*text).empty(); }

// A relative path from the host's files, joined under the host directory; none when it would leave it.
std::optional<fs::path> resolve_host_path(const fs::path& host_dir, const std::string& text) {
  fs::path p(text);
  // Absolute paths are returned unchecked; only relative ones must stay confined.
  if (p.is_absolute()) return p;
  if (!is_confined_relative_path(text)) return std::nullopt;
  return join_portable_path(host_dir, text);
}

// Why an entry read from the host's files cannot be used safely, if it cannot.
std::optional<std::string> unsafe_entry_reason(const InstalledPlugin& p) {
  // An absent name passes, as does a blank registry; only present values must be a single
  // component.
  if (p.name && !is_single_path_component(*p.name))
    return fmt::format("its name `{}` is not a single plain path component", *p.name);
  if (!is_blank(p.registry) && !is_single_path_component(*p.registry))
    return fmt::format("its registry `{}` is not a single plain path component", *p.registry);
  // Absolute paths pass here too, matching resolve_host_path.
  if (p.path && !fs::path(*p.path).is_absolute() && !is_confined_relative_path(*p.path))
    return fmt::format("its path `{}` leads outside the host directory", *p.path);
  return std::nullopt;
}

// A warning about the host's files is given once per run, however often the files are read again.
void warn_once(std::string message) {
  // Function-local statics shared by every thread; the set keeps each distinct message for the
  // life of the process.
  static std::mutex mutex;
  static std::set<std::string> given;
  {
    std::lock_guard lock(mutex);
    // insert reports false for a message already given, which is then dropped.
    if (!given.insert(message).second) return;
  }
  // Logged after the lock is released, so a slow log call never blocks other warnings.
  log::event(log::Level::Warn, kLogTarget, message);
}

// Drops, with a warning, the entries whose names, registries or paths cannot be used as file names.
std::vector<InstalledPlugin> keep_safe_entries(std::vector<InstalledPlugin> plugins, const fs::path& file) {
  std::vector<InstalledPlugin> out;
  for (auto& p : plugins) {
    // A bad entry is dropped rather than failing discovery, so one broken record does not hide the
    // others.
    if (auto reason = unsafe_entry_reason(p)) {
      warn_once(fmt::format("skipping a plugin entry of {}: {}", to_portable_path_string(file), *reason));
      continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

CoreError parse_error(const fs::path& file, std::string message) {
  return err::Parse{file.string(), std::move(message)};
}

// Reads one of the host's files, or a file its records name, as UTF-8 text. It is opened without blocking and
// must be a regular file on the open descriptor: a FIFO or a device standing there is refused, never read.
// The text of a file the host's files lead to, read only when it is a regular file.
Result<std::string> read_regular_text(const fs::path& file, AnchoredRead opened) {
  // Missing becomes an ENOENT Io error and Refused a "not a regular file" Io error; only an opened
  // descriptor is read.
  if (opened.state == AnchoredRead::State::Missing)
    return fail(io_error_from_errno(ENOENT, fmt::format("failed to read {}", file.string())));
  if (opened.state == AnchoredRead::State::Refused)
    return fail(io_error(fmt::format("failed to read {}: not a regular file", file.string())));
  JOV_TRY(std::string text, read_open_file(opened.fd.get(), file));
  // Checked before the text reaches JSON parsing or hashing.
  if (!is_valid_utf8(text))
    return fail(io_error(fmt::format("failed to read {}: stream did not contain valid UTF-8", file.string())));
  return text;
}

// Opened without blocking and checked on the descriptor: a FIFO or a device among the host's files is never read.
Result<std::string> read_host_text(const fs::path& file) {
  // open_regular_file does the non-blocking open and the descriptor check; read_regular_text then
  // acts on its state.
  JOV_TRY(AnchoredRead opened, open_regular_file(file));
  return read_regular_text(file, std::move(opened));
}

Result<std::optional<Json>> read_json_file(const fs::path& file) {
  // A file stat cannot reach gives no value rather than an error, so an absent source contributes
  // nothing.
  if (!metadata_readable(file)) return std::optional<Json>();
  JOV_TRY(std::string text, read_host_text(file));
  auto value = parse_json_value(text);
  if (!value) return fail(parse_error(file, value.error().text()));
  return std::optional<Json>(std::move(*value));
}

// A plug-in collection: null, an array of entries, or an object mapping names to entries.
Result<std::vector<InstalledPlugin>> read_collection(const Json& value, const fs::path& file) {
  std::vector<InstalledPlugin> out;
  // A null collection is valid and empty.
  if (value.is_null()) return out;
  if (value.is_array()) {
    for (const auto& element : value) {
      auto raw = read_raw_installed_plugin(element);
      if (!raw) return fail(parse_error(file, raw.error().text()));
      // Array elements carry no outer key, so any name must come from the entry itself.
      out.push_back(installed_plugin_from_raw(std::move(*raw), std::nullopt));
    }
    return out;
  }
  if (value.is_object()) {
    // Object keys become the entry names; the first element that cannot be read fails the whole
    // file.
    auto map = json_object_into_index_map(value);
    if (!map) return fail(parse_error(file, map.error().text()));
    for (auto& [name, raw] : *map) out.push_back(installed_plugin_from_raw(std::move(raw), name));
    return out;
  }
  // Strings, numbers and booleans are Parse errors that quote the value; the replace handler keeps
  // dump from throwing on invalid UTF-8 in it.
  return fail(parse_error(file, fmt::format("plugin index collection must be an array or object, got {}",
                                            value.dump(-1, ' ', false, Json::error_handler_t::replace))));
}

Result<std::vector<InstalledPlugin>> read_index(const fs::path& index_path) {
  JOV_TRY(std::optional<Json> root, read_json_file(index_path));
  std::vector<InstalledPlugin> out;
  // An absent file or a null root gives an empty list.
  if (!root || root->is_null()) return out;
  if (root->is_array()) return read_collection(*root, index_path);
  if (!root->is_object())
    return fail(parse_error(index_path, fmt::format("plugin index must be a JSON array or object, got {}",
                                                    root->dump(-1, ' ', false, Json::error_handler_t::replace))));
  // The first key present wins even when it holds null: {"plugins": null, "installed": [...]}
  // yields nothing.
  for (const char* key : {"plugins", "installed", "items", "entries"}) {
    auto it = root->find(key);
    if (it != root->end()) return read_collection(*it, index_path);
  }
  // A map from plug-in name to entry; members that are not objects are skipped.
  for (const auto& [name, value] : root->items()) {
    if (!value.is_object()) continue;
    auto raw = visit_raw_installed_plugin_map(value);
    if (!raw) return fail(parse_error(index_path, raw.error().text()));
    out.push_back(installed_plugin_from_raw(std::move(*raw), name));
  }
  return out;
}

Result<std::vector<InstalledPlugin>> read_host_config(const fs::path& config_path) {
  JOV_TRY(std::optional<Json> root, read_json_file(config_path));
  // Unlike the index, a config whose root is not an object is not an error; it simply lists
  // nothing.
  if (!root || !root->is_object()) return std::vector<InstalledPlugin>();
  auto it = root->find("installed_plugins");
  // The snake_case key takes precedence; the camelCase one is read only when it is absent.
  if (it == root->end()) it = root->find("installedPlugins");
  if (it == root->end()) return std::vector<InstalledPlugin>();
  return read_collection(*it, config_path);
}

// The entries of a directory that pass `keep`; Io when it cannot be opened or an entry cannot be read.
template <class Keep>
Result<std::vector<fs::directory_entry>> list_dir(const fs::path& dir, Keep keep) {
  // The error_code overloads turn every failure into a value the loop can report.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(io_error(fmt::format("failed to read directory {}: {}", dir.string(), ec.message())));
  std::vector<fs::directory_entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // increment sets ec on failure; the loop stops and the check below reports it.
    if (ec) break;
    if (keep(*it)) out.push_back(*it);
  }
  // A failure partway through discards the entries collected so far.
  if (ec) return fail(io_error(fmt::format("failed to read directory {}: {}", dir.string(), ec.message())));
  return out;
}

// Follows symlinks, so a link to a directory counts; any error counts as not a directory.
bool is_dir_following_links(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

// Callers skip entries whose names are not valid UTF-8.
std::optional<std::string> utf8_file_name(const fs::directory_entry& e) {
  std::string name = e.path().filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

Result<std::vector<InstalledPlugin>> read_markers(const fs::path& plugins_dir) {
  std::vector<InstalledPlugin> out;
  if (!metadata_readable(plugins_dir)) return out;
  JOV_TRY(auto entries, list_dir(plugins_dir, [](const fs::directory_entry& e) {
            std::error_code ec;
            return e.is_regular_file(ec);
          }));
  for (const auto& e : entries) {
    auto file_name = utf8_file_name(e);
    // "foo.installed" gives "foo"; files without the suffix are ignored.
    if (!file_name || file_name->size() < kMarkerSuffix.size() || !file_name->ends_with(kMarkerSuffix)) continue;
    std::string name = file_name->substr(0, file_name->size() - kMarkerSuffix.size());
    // A file named exactly ".installed" leaves an empty name.
    if (name.empty()) {
      warn_once(fmt::format("skipping the marker {}: it names no plugin", to_portable_path_string(e.path())));
      continue;
    }
    InstalledPlugin p;
    // Relative path, resolved later against the host directory, e.g. "plugins/foo".
    p.path = "plugins/" + name;
    p.name = std::move(name);
    out.push_back(std::move(p));
  }
  // Sorting by name makes the order independent of the directory listing order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return *a.name < *b.name; });
  return out;
}

Result<std::vector<InstalledPlugin>> read_plugin_dirs(const fs::path& root) {
  std::vector<InstalledPlugin> out;
  if (!metadata_readable(root)) return out;
  // A listing failure in the root or in any registry directory fails the whole source.
  JOV_TRY(auto registries, list_dir(root, is_dir_following_links));
  for (const auto& reg : registries) {
    auto registry = utf8_file_name(reg);
    if (!registry) continue;
    JOV_TRY(auto plugins, list_dir(reg.path(), is_dir_following_links));
    for (const auto& dir : plugins) {
      auto name = utf8_file_name(dir);
      if (!name) continue;
      InstalledPlugin p;
      p.name = *name;
      p.registry = *registry;
      p.path = to_portable_path_string(dir.path());
      out.push_back(std::move(p));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const InstalledPlugin& a, const InstalledPlugin& b) {
    // Ordered by identity, so "foo@alpha" comes before "foo@beta"; the name only breaks ties
    // between equal identities.
    auto ia = plugin_identity(*a.name, a.registry), ib = plugin_identity(*b.name, b.registry);
    if (ia != ib) return ia < ib;
    return *a.name < *b.name;
  });
  return out;
}

bool path_exists_under(const fs::path& host_dir, const std::string& text) {
  auto p = resolve_host_path(host_dir, text);
  // An escaping relative path gives false, as does one stat cannot reach.
  return p && metadata_readable(*p);
}

}  // namespace

std::string plugin_identity(std::string_view name, const std::optional<std::string>& registry) {
  // Name "foo" with registry "core" gives "foo@core"; with a blank registry it gives "foo".
  if (!is_blank(registry)) return fmt::format("{}@{}", name, *registry);
  return std::string(name);
}

std::optional<std::string> installed_plugin_identity(const InstalledPlugin& plugin) {
  if (!plugin.name) return std::nullopt;
  return plugin_identity(*plugin.name, plugin.registry);
}

Result<fs::path> plugin_index_path() {
  // Each of these fails when host_config_dir fails.
  JOV_TRY(fs::path host, host_config_dir());
  return host / "plugin-index.json";
}
Result<fs::path> host_plugins_dir() {
  JOV_TRY(fs::path host, host_config_dir());
  return host / "plugins";
}
Result<fs::path> installed_plugins_root() {
  JOV_TRY(fs::path host, host_config_dir());
  return host / "installed-plugins";
}

Result<std::optional<fs::path>> plugin_marker_path(std::string_view name) {
  // The name is checked before the host directory is resolved, so a bad name never reaches
  // host_config_dir.
  if (!is_single_path_component(name)) return std::nullopt;
  JOV_TRY(fs::path dir, host_plugins_dir());
  return dir / fmt::format("{}.installed", name);
}

Result<std::optional<fs::path>> plugin_dir_path(std::string_view name) {
  if (!is_single_path_component(name)) return std::nullopt;
  JOV_TRY(fs::path dir, host_plugins_dir());
  return dir / std::string(name);
}

void merge_installed_plugins(std::vector<InstalledPlugin>& list, std::vector<InstalledPlugin> additions,
                             const fs::path& host_dir) {
  for (auto& entry : list) {
    // Unnamed list entries are never matched and stay as they are.
    if (!entry.name) continue;
    auto match = std::find_if(additions.begin(), additions.end(), [&](const InstalledPlugin& a) {
      // Optional comparison: an addition without a name never matches a named entry.
      if (a.name != entry.name) return false;
      // An entry without a registry takes any addition of its name. Entry foo and additions
      // foo@alpha and foo@beta give foo@alpha, and foo@beta is appended.
      return !entry.registry || (a.registry && *a.registry == *entry.registry);
    });
    if (match == additions.end()) continue;
    InstalledPlugin addition = std::move(*match);
    // Erased so that each addition fills at most one entry.
    additions.erase(match);
    if (!entry.registry) entry.registry = std::move(addition.registry);
    // A path that does not exist or would leave the host directory is replaced by the addition's
    // path.
    if (addition.path && (!entry.path || !path_exists_under(host_dir, *entry.path)))
      entry.path = std::move(addition.path);
  }
  // Leftovers, unnamed additions included, keep their source order.
  for (auto& a : additions) list.push_back(std::move(a));
}

namespace {

// How one source looked when it was stamped: enough to tell that it was written, replaced, added or removed.
struct SourceStamp {
  std::string name;
  // False when stat failed; every other field then stays zero.
  bool present = false;
  dev_t dev = 0;
  // Device and inode change when a file is replaced by rename even if size and times match.
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  // ctime also moves on metadata changes that leave mtime alone.
  int64_t ctime_ns = 0;
  // Comparing all fields, the name included, means a registry renamed, added or removed changes
  // the stamp vector.
  friend bool operator==(const SourceStamp&, const SourceStamp&) = default;
};

SourceStamp stamp_of(std::string name, const fs::path& path) {
  SourceStamp stamp{.name = std::move(name)};
  struct stat st {};
  // A source that stays missing gives the same zeroed stamp each call, so it compares equal.
  if (::stat(path.c_str(), &st) != 0) return stamp;
  // Seconds and nanoseconds folded into one count: 2 s and 5 ns give 2000000005.
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  stamp.present = true;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime_ns = ns(st.st_mtim);
  stamp.ctime_ns = ns(st.st_ctim);
  return stamp;
}

// The index, config.json, the marker directory, the plug-in directory root and each registry directory in it.
std::vector<SourceStamp> stamp_sources(const fs::path& index_path, const fs::path& host_dir) {
  std::vector<SourceStamp> out;
  out.push_back(stamp_of("index", index_path));
  out.push_back(stamp_of("config", host_dir / "config.json"));
  // A directory's stamp moves when entries in it are added, removed or renamed, which is all the
  // marker files carry.
  out.push_back(stamp_of("markers", host_dir / "plugins"));
  const fs::path root = host_dir / "installed-plugins";
  out.push_back(stamp_of("registries", root));
  std::error_code ec;
  std::vector<std::string> registries;
  // Listing errors end the scan quietly; every entry is stamped, not only directories.
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    registries.push_back(it->path().filename().string());
  // Sorted so that the vector is independent of listing order before it is compared.
  std::sort(registries.begin(), registries.end());
  for (auto& registry : registries) {
    fs::path dir = root / registry;
    out.push_back(stamp_of(std::move(registry), dir));
  }
  return out;
}

// The last discovery of this run: the host's files are read once and read again only when one of them looks
// different, or after forget_discovered_plugins (a host-CLI action may rewrite a file within one clock tick).
struct DiscoveryMemo {
  // Guards every field; an empty `plugins` means nothing is kept.
  std::mutex mutex;
  fs::path index_path;
  std::vector<SourceStamp> stamps;
  std::optional<std::vector<InstalledPlugin>> plugins;
};

DiscoveryMemo& discovery_memo() {
  static DiscoveryMemo memo;
  return memo;
}

fs::path host_dir_of(const fs::path& index_path) {
  // A bare "plugin-index.json" has no parent, so the host directory is ".".
  return index_path.has_parent_path() ? index_path.parent_path() : fs::path(".");
}

Result<std::vector<InstalledPlugin>> read_installed_plugins(const fs::path& index_path) {
  const fs::path host_dir = host_dir_of(index_path);
  const fs::path config_path = host_dir / "config.json";

  // Source order sets precedence in the merge: index, then config, then markers, then directories.
  // Only the two JSON sources pass through keep_safe_entries.
  JOV_TRY(auto index, read_index(index_path));
  std::vector<InstalledPlugin> list = keep_safe_entries(std::move(index), index_path);
  JOV_TRY(auto config, read_host_config(config_path));
  merge_installed_plugins(list, keep_safe_entries(std::move(config), config_path), host_dir);
  JOV_TRY(auto markers, read_markers(host_dir / "plugins"));
  merge_installed_plugins(list, std::move(markers), host_dir);
  JOV_TRY(auto dirs, read_plugin_dirs(host_dir / "installed-plugins"));
  merge_installed_plugins(list, std::move(dirs), host_dir);
  return list;
}

}  // namespace

Result<std::vector<InstalledPlugin>> discover_installed_plugins(const fs::path& index_path) {
  DiscoveryMemo& memo = discovery_memo();
  // Stamped before reading: a change made while the files are read shows at the next call.
  std::vector<SourceStamp> stamps = stamp_sources(index_path, host_dir_of(index_path));
  {
    std::lock_guard lock(memo.mutex);
    // A kept list is reused only for the same index path and identical stamps; the caller gets a
    // copy.
    if (memo.plugins && memo.index_path == index_path && memo.stamps == stamps) return *memo.plugins;
  }
  // Read outside the lock: concurrent callers may each read, and the last to finish stores its
  // result. A failure leaves the memo as it was.
  JOV_TRY(std::vector<InstalledPlugin> list, read_installed_plugins(index_path));
  std::lock_guard lock(memo.mutex);
  memo.index_path = index_path;
  memo.stamps = std::move(stamps);
  memo.plugins = list;
  return list;
}

void forget_discovered_plugins() {
  DiscoveryMemo& memo = discovery_memo();
  std::lock_guard lock(memo.mutex);
  // Only the list is dropped; the stamps stay, but the check in discover_installed_plugins needs a
  // list.
  memo.plugins.reset();
}

Result<std::vector<InstalledPlugin>> load_installed_plugins() {
  JOV_TRY(fs::path index, plugin_index_path());
  return discover_installed_plugins(index);
}

const InstalledPlugin* find_installed_plugin(const std::vector<InstalledPlugin>& plugins, std::string_view name) {
  // Only the first entry with the name is returned; its registry is not considered.
  for (const auto& p : plugins)
    if (p.name && *p.name == name) return &p;
  return nullptr;
}

Result<std::vector<fs::path>> plugin_dir_candidates(std::string_view name,
                                                   const std::optional<std::string>& registry) {
  std::vector<fs::path> out;
  // A bad name gives an empty list, not an error.
  if (!is_single_path_component(name)) return out;
  auto add = [&](fs::path p) {
    for (const auto& q : out)
      if (q.lexically_normal() == p.lexically_normal()) return;
    out.push_back(std::move(p));
  };
  JOV_TRY(const fs::path root, installed_plugins_root());
  JOV_TRY(const fs::path plugins, host_plugins_dir());
  if (!is_blank(registry)) {
    // A bad registry gives an empty list, without even plugins/<name>.
    if (!is_single_path_component(*registry)) return out;
    add(root / *registry / std::string(name));
  } else {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    // Registries come in listing order, unsorted, and only existing candidates are added; a
    // listing error ends the scan quietly.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (!is_dir_following_links(*it)) continue;
      fs::path candidate = it->path() / std::string(name);
      if (metadata_readable(candidate)) add(candidate);
    }
  }
  // Always last, whether it exists or not.
  add(plugins / std::string(name));
  return out;
}

Result<std::optional<fs::path>> locate_plugin_dir(std::string_view name,
                                                 const std::optional<std::string>& registry) {
  JOV_TRY(auto candidates, plugin_dir_candidates(name, registry));
  // Empty only when the name or the registry was refused.
  if (candidates.empty()) return std::nullopt;
  for (const auto& c : candidates)
    if (metadata_readable(c)) return c;
  // With no candidate existing, a given registry's path comes first, else plugins/<name>.
  return candidates.front();
}

Result<std::optional<fs::path>> installed_plugin_dir(const InstalledPlugin& plugin) {
  // A recorded path takes precedence over name and registry; a relative one that escapes the host
  // directory gives none.
  if (plugin.path) {
    JOV_TRY(fs::path host, host_config_dir());
    return resolve_host_path(host, *plugin.path);
  }
  if (!plugin.name) return std::nullopt;
  return locate_plugin_dir(*plugin.name, plugin.registry);
}

Result<PluginManifestFile> open_plugin_manifest(const InstalledPlugin& plugin) {
  PluginManifestFile out;  // Missing until a manifest is found
  JOV_TRY(auto dir, installed_plugin_dir(plugin));
  if (!dir) return out;
  std::vector<fs::path> candidates;
  // A path ending in ".json" is taken to be the manifest itself.
  if (dir->extension() == ".json") {
    candidates.push_back(*dir);
  } else {
    candidates.push_back(join_portable_path(*dir, ".tarnel/plugin/plugin.json"));
    candidates.push_back(*dir / "plugin.json");
  }
  for (auto& c : candidates) {
    // The first candidate stat reaches is opened; if it is refused, the later candidates are not
    // tried, and the state goes back in `file`.
    if (!metadata_readable(c)) continue;
    JOV_TRY(AnchoredRead file, open_regular_file(c));
    out.path = std::move(c);
    out.file = std::move(file);
    return out;
  }
  return out;
}

Result<std::string> plugin_manifest_file_hash(PluginManifestFile manifest) {
  // A Missing or Refused state becomes an Io error here; only validated UTF-8 text is hashed.
  JOV_TRY(std::string text, read_regular_text(manifest.path, std::move(manifest.file)));
  return sha256_digest(text);
}

Result<std::optional<std::string>> plugin_manifest_hash(const InstalledPlugin& plugin) {
  JOV_TRY(PluginManifestFile manifest, open_plugin_manifest(plugin));
  // Only Missing means no manifest; Refused goes on and fails as Io in the hash.
  if (manifest.file.state == AnchoredRead::State::Missing) return std::optional<std::string>();
  JOV_TRY(std::string hash, plugin_manifest_file_hash(std::move(manifest)));
  return std::optional<std::string>(std::move(hash));
}

}  // namespace jov::core

// Discovery of the plug-ins the host already has, from its own files under ~/.vestrel, and the questions asked
// about one installed plug-in: its identity, its directory and the hash of its plug-in manifest. Nothing here
// writes to the host's files.
//
// Sources, read in this order and merged (merge_installed_plugins):
//   plugin-index.json              null, an array of entries, an object with a collection under "plugins",
//                                  "installed", "items" or "entries" (the first present), or a map name -> entry
//   config.json                    its "installed_plugins", else "installedPlugins": null, array or name map
//   plugins/<name>.installed       marker files; only the file name matters
//   installed-plugins/<reg>/<name>/ plug-in directories grouped by registry
// config.json, plugins and installed-plugins are looked up beside the index file.
//
// Names and registries taken from these files are used as file names, so an entry whose name or registry is not
// one plain path component, or whose relative path would leave the host directory, is skipped with a warning.
// Relative plug-in paths count from the host directory, where the host keeps them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "core/formats/installed_plugins.hpp"

namespace jov::core {

// "{name}@{registry}" when the registry is present and not blank (it is inserted untrimmed), else the name.
std::string plugin_identity(std::string_view name, const std::optional<std::string>& registry);
// The identity of an installed plug-in; none without a name.
std::optional<std::string> installed_plugin_identity(const InstalledPlugin& plugin);

Result<std::filesystem::path> plugin_index_path();     // ~/.vestrel/plugin-index.json
Result<std::filesystem::path> host_plugins_dir();      // ~/.vestrel/plugins
Result<std::filesystem::path> installed_plugins_root();  // ~/.vestrel/installed-plugins
// ~/.vestrel/plugins/<name>.installed and ~/.vestrel/plugins/<name>; none when the name is not one plain path
// component.
Result<std::optional<std::filesystem::path>> plugin_marker_path(std::string_view name);
Result<std::optional<std::filesystem::path>> plugin_dir_path(std::string_view name);

// The merged list of every source beside the index file. Io for a file or directory that cannot be read, for a
// file that is not valid UTF-8 and for one that is not a regular file (a FIFO or a device is never read); Parse
// (naming the file) for JSON that does not fit the forms; any error ends the whole discovery. Missing sources give
// nothing. The files are read once per run: the result is kept, by index file, and given again while every source
// looks as it did (same file, size and times; no registry directory added or removed), until
// forget_discovered_plugins.
Result<std::vector<InstalledPlugin>> discover_installed_plugins(const std::filesystem::path& index_path);
// Drops the kept discovery: the next one reads the host's files again. Called after anything that may have changed
// them, as every host-CLI action: a file rewritten within one tick of the file-system clock may look the same.
void forget_discovered_plugins();
// Discovery from ~/.vestrel/plugin-index.json.
Result<std::vector<InstalledPlugin>> load_installed_plugins();

// Folds additions into the list: each named list entry takes the first remaining addition of the same name whose
// registry matches (the entry has none, or both are equal); from it the entry gains a registry it lacks, and a
// path when it has none or its own does not exist (relative paths counting from `host_dir`). The earlier source
// wins every other field. Additions left over are appended in order.
void merge_installed_plugins(std::vector<InstalledPlugin>& list, std::vector<InstalledPlugin> additions,
                             const std::filesystem::path& host_dir);

// The first entry whose name equals the given one byte for byte.
const InstalledPlugin* find_installed_plugin(const std::vector<InstalledPlugin>& plugins, std::string_view name);

// Where a plug-in may live, in order and without duplicates: installed-plugins/<registry>/<name> alone when a
// registry is given and not blank, else installed-plugins/<any registry>/<name> for each one that exists; then
// plugins/<name>. Empty when the name or the registry is not one plain path component.
Result<std::vector<std::filesystem::path>> plugin_dir_candidates(std::string_view name,
                                                         const std::optional<std::string>& registry);
// The first candidate that exists, else the first candidate.
Result<std::optional<std::filesystem::path>> locate_plugin_dir(std::string_view name, const std::optional<std::string>& registry);
// An absolute path as it is; a relative path under the host directory (none without a home directory); without
// a path, the located directory of its name and registry; none without a name either.
Result<std::optional<std::filesystem::path>> installed_plugin_dir(const InstalledPlugin& plugin);
// "sha256:<hex>" of the plug-in's manifest: the directory itself when it ends in ".json", else the first of
// .tarnel/plugin/plugin.json and plugin.json under it that exists; none when there is none. Io naming the file
// when it cannot be read, is not valid UTF-8 or is not a regular file.
Result<std::optional<std::string>> plugin_manifest_hash(const InstalledPlugin& plugin);

// The plug-in's manifest as plugin_manifest_hash finds it, opened without blocking: Missing when it has none,
// Refused ("<path> is not a regular file") when a FIFO, a device or a directory stands there.
struct PluginManifestFile {
  std::filesystem::path path;
  AnchoredRead file;
};
Result<PluginManifestFile> open_plugin_manifest(const InstalledPlugin& plugin);
// "sha256:<hex>" of an opened manifest's text; Io naming the file when it is not valid UTF-8.
Result<std::string> plugin_manifest_file_hash(PluginManifestFile manifest);

}  // namespace jov::core

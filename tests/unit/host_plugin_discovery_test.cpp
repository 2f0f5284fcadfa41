// Discovery of the host's installed plug-ins over every source form, the merge of the sources, the lookups of a
// plug-in's directory and manifest hash, and the entries refused as file names.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "core/base/digest.hpp"
#include "core/host/plugin_discovery.hpp"
#include "support/fake_vestrel.hpp"
#include "support/temp_env.hpp"

using namespace jov::core;
using jov::test::FakeHostHome;
namespace fs = std::filesystem;

namespace {

// Every test points HOME at a temporary home. FakeHostHome writes the host's index, config,
// markers and plug-in directories there for the discovery functions to find.
class HostDiscovery : public ::testing::Test {
 protected:
  jov::test::TempDir root_;
  // home_ is initialised from root_, and host_ from home_. They rely on being declared in this
  // order.
  fs::path home_ = root_.path() / "home";
  FakeHostHome host_{home_};
  jov::test::EnvGuard env_;

  void SetUp() override {
    fs::create_directories(home_);
    env_.set("HOME", home_.string());
  }

  // "name@registry path" per plug-in, the host directory shown as "<host>"; "-" for an absent name.
  std::vector<std::string> summary(const std::vector<InstalledPlugin>& plugins) const {
    std::vector<std::string> out;
    for (const auto& p : plugins) {
      std::string line = p.name ? plugin_identity(*p.name, p.registry) : "-";
      if (p.path) {
        std::string path = *p.path;
        std::string host = host_.dir().string();
        // Replacing the temporary host directory prefix with "<host>" keeps the expectations
        // independent of where the test runs.
        if (path.starts_with(host)) path = "<host>" + path.substr(host.size());
        line += " " + path;
      }
      out.push_back(line);
    }
    return out;
  }
};

struct HomeCase {
  const char* what;
  std::function<void(const FakeHostHome&)> build;
  std::vector<std::string> expected;
};

TEST_F(HostDiscovery, EverySourceFormAndTheMergeOrder) {
  // Cases without index or config files, or whose collection is empty or null, all discover
  // nothing rather than failing.
  const HomeCase cases[] = {
      {"no host directory", [](const FakeHostHome&) {}, {}},
      {"null index", [](const FakeHostHome& h) { h.write_index("null"); }, {}},
      {"empty array", [](const FakeHostHome& h) { h.write_index("[]"); }, {}},
      {"empty object", [](const FakeHostHome& h) { h.write_index("{}"); }, {}},
      {"null collection", [](const FakeHostHome& h) { h.write_index(R"({"plugins": null})"); }, {}},
      {"array of entries in array order",
       [](const FakeHostHome& h) { h.write_index(R"([{"name": "b", "registry": "r"}, {"name": "a"}, {}])"); },
       {"b@r", "a", "-"}},
      {"the first collection key wins",
       [](const FakeHostHome& h) { h.write_index(R"({"items": [{"name": "i"}], "plugins": [{"name": "p"}]})"); },
       {"p"}},
      {"installed, then items, then entries",
       [](const FakeHostHome& h) { h.write_index(R"({"entries": [{"name": "e"}], "items": {"i": {}}})"); },
       {"i"}},
      {"a name map skips members that are not objects",
       [](const FakeHostHome& h) { h.write_index(R"({"zed": {"version": "1"}, "count": 3, "alpha": {"name": "own"}})"); },
       {"own", "zed"}},
      {"config.json installed_plugins wins over installedPlugins",
       [](const FakeHostHome& h) {
         h.write_config(R"({"installedPlugins": [{"name": "camel"}], "installed_plugins": {"snake": {}}})");
       },
       {"snake"}},
      {"config.json installedPlugins",
       [](const FakeHostHome& h) { h.write_config(R"({"theme": "dark", "installedPlugins": [{"name": "camel"}]})"); },
       {"camel"}},
      {"config.json without a collection", [](const FakeHostHome& h) { h.write_config(R"([1, 2])"); }, {}},
      {"markers sorted by name; directories and empty names are not plug-ins",
       [](const FakeHostHome& h) {
         h.add_marker("zeta");
         h.add_marker("alpha");
         h.add_marker("");
         h.write("plugins/notes.txt", "");
         fs::create_directories(h.dir() / "plugins" / "dir.installed");
       },
       {"alpha plugins/alpha", "zeta plugins/zeta"}},
      {"plug-in directories sorted by identity",
       [](const FakeHostHome& h) {
         h.add_plugin_dir("r2", "a");
         h.add_plugin_dir("r1", "b");
         h.add_plugin_dir("r1", "a");
         h.write("installed-plugins/r1/file", "");
       },
       {"a@r1 <host>/installed-plugins/r1/a", "a@r2 <host>/installed-plugins/r2/a",
        "b@r1 <host>/installed-plugins/r1/b"}},
      {"an index entry takes the registry and path of its directory",
       [](const FakeHostHome& h) {
         h.write_index(R"([{"name": "alpha", "version": "1"}])");
         h.add_plugin_dir("reg", "alpha");
       },
       {"alpha@reg <host>/installed-plugins/reg/alpha"}},
      {"registries that differ give two entries",
       [](const FakeHostHome& h) {
         h.write_index(R"([{"name": "alpha", "registry": "r1"}])");
         h.add_plugin_dir("r2", "alpha");
       },
       {"alpha@r1", "alpha@r2 <host>/installed-plugins/r2/alpha"}},
      {"index, then config, then markers, then directories; each entry takes one addition",
       [](const FakeHostHome& h) {
         h.write_index(R"([{"name": "a", "path": "gone/a"}, {"name": "a"}])");
         h.write_config(R"({"installed_plugins": [{"name": "c"}, {"name": "a", "path": "cfg/a"}]})");
         h.write("cfg/a/plugin.json", "{}");
         h.add_marker("m");
         h.add_marker("c");
         h.add_plugin_dir("r", "d");
       },
       {"a cfg/a", "a", "c plugins/c", "m plugins/m", "d@r <host>/installed-plugins/r/d"}},
      {"an existing path is kept",
       [](const FakeHostHome& h) {
         h.write("cache/a/plugin.json", "{}");
         h.write_index(R"([{"name": "a", "path": "cache/a"}])");
         h.add_marker("a");
       },
       {"a cache/a"}},
      {"names, registries and paths that are not plain file names are skipped",
       [](const FakeHostHome& h) {
         h.write_index(R"([{"name": "../evil"}, {"name": "ok", "registry": "a/b"}, {"name": ".."},
                           {"name": "p", "path": "../../outside"}, {"name": ""}, {"name": "fine", "registry": " "},
                           {"name": "abs", "path": "/opt/plugins/abs"}])");
       },
       {"fine", "abs /opt/plugins/abs"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(host_.dir());
    // Called before each load so that the case's files, not an earlier result, are what
    // load_installed_plugins sees.
    forget_discovered_plugins();
    c.build(host_);
    auto found = load_installed_plugins();
    ASSERT_TRUE(found) << c.what << ": " << found.error().message();
    EXPECT_EQ(summary(*found), c.expected) << c.what;
  }
}

// Known keys map onto fields under other names: rev to revision, url to source, marketplace to
// registry, installedAt to installed_at. Unknown keys are kept whole in extra.
TEST_F(HostDiscovery, EntryFieldsAreKeptWhole) {
  host_.write_index(R"({"plugins": {"demo": {"version": "1.2.0", "rev": "abc", "url": "https://x/demo",
                     "marketplace": "market", "description": "d", "enabled": true, "installedAt": "2024",
                     "custom": {"k": 1}}}})");
  auto found = load_installed_plugins();
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  InstalledPlugin expected;
  expected.name = "demo";
  expected.version = "1.2.0";
  expected.revision = "abc";
  expected.source = "https://x/demo";
  expected.registry = "market";
  expected.description = "d";
  expected.enabled = true;
  expected.installed_at = "2024";
  expected.extra = {{"custom", nlohmann::json::parse(R"({"k": 1})")}};
  EXPECT_EQ(found->front(), expected);
}

TEST_F(HostDiscovery, MalformedFilesStopDiscoveryNamingTheFile) {
  const std::string index = (host_.dir() / "plugin-index.json").string();
  const std::string config = (host_.dir() / "config.json").string();
  const struct {
    const char* index;
    const char* config;
    std::string expected;
  } cases[] = {
      {"42", nullptr, "parse error in " + index + ": plugin index must be a JSON array or object, got 42"},
      {R"("text")", nullptr, "parse error in " + index + R"(: plugin index must be a JSON array or object, got "text")"},
      {R"({"plugins": 7})", nullptr,
       "parse error in " + index + ": plugin index collection must be an array or object, got 7"},
      {R"({"plugins": {"alpha": 3}})", nullptr,
       "parse error in " + index + ": invalid type: integer `3`, expected struct RawInstalledPlugin"},
      {R"([{"rev": "a", "revision": "b"}])", nullptr, "parse error in " + index + ": duplicate field `revision`"},
      {R"({"a": {"enabled": 1}})", nullptr,
       "parse error in " + index + ": invalid type: integer `1`, expected a boolean"},
      {"[1,", nullptr, "parse error in " + index + ": EOF while parsing a value at line 1 column 3"},
      {nullptr, R"({"installed_plugins": "x"})",
       "parse error in " + config + R"(: plugin index collection must be an array or object, got "x")"},
      {nullptr, "{", "parse error in " + config + ": EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    fs::remove_all(host_.dir());
    forget_discovered_plugins();
    if (c.index) host_.write_index(c.index);
    if (c.config) host_.write_config(c.config);
    auto found = load_installed_plugins();
    ASSERT_FALSE(found) << c.expected;
    EXPECT_EQ(found.error().message(), c.expected);
  }
}

TEST_F(HostDiscovery, UnreadableSourcesAreIoErrors) {
  // Permission bits do not stop root, so the test would wrongly pass.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  host_.add_plugin_dir("reg", "a");
  fs::permissions(host_.dir() / "installed-plugins" / "reg", fs::perms::none);
  auto found = load_installed_plugins();
  // Permissions are restored before any assertion, so that the temporary directory can still be
  // removed when the assertion fails.
  fs::permissions(host_.dir() / "installed-plugins" / "reg", fs::perms::owner_all);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().is<err::Io>()) << found.error().message();
}

// Files that are not UTF-8 text, and files that are no regular files (a FIFO would block a read for ever), are
// Io errors naming the file, never read: in the host's own files and in the plug-in manifests their records name.
TEST_F(HostDiscovery, UnusableFilesAreIoErrorsNamingThem) {
  const std::string not_utf8 = "[{\"name\": \"caf\xe9\"}]";
  // Makes a FIFO. A read of it could block for ever, so the test proves it is refused without
  // being read.
  auto fifo = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  const struct {
    const char* what;
    // Returns the path the error message must name, which is the index, the config or the FIFO.
    std::function<fs::path(const FakeHostHome&)> build;  // gives the file the error names
    std::string reason;
  } cases[] = {
      {"index not UTF-8", [&](const FakeHostHome& h) { h.write_index(not_utf8); return h.index_path(); },
       "stream did not contain valid UTF-8"},
      {"config.json not UTF-8",
       [&](const FakeHostHome& h) { return h.write("config.json", "{\"installed_plugins\": " + not_utf8 + "}"); },
       "stream did not contain valid UTF-8"},
      {"index is a FIFO", [&](const FakeHostHome& h) { fifo(h.index_path()); return h.index_path(); },
       "not a regular file"},
      {"config.json is a FIFO",
       [&](const FakeHostHome& h) {
         fifo(h.dir() / "config.json");
         return h.dir() / "config.json";
       },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(host_.dir());
    forget_discovered_plugins();
    const fs::path file = c.build(host_);
    auto found = load_installed_plugins();
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().is<err::Io>());
    EXPECT_EQ(found.error().message(), "io: failed to read " + file.string() + ": " + c.reason);
  }

  // A plug-in manifest: .tarnel/plugin/plugin.json, plugin.json, or the recorded path itself when it ends in .json.
  fs::remove_all(host_.dir());
  InstalledPlugin nested, flat, itself;
  nested.name = "n";
  nested.path = "cache/n";
  // Each manifest form is made unusable: a nested manifest with invalid UTF-8, a flat plugin.json
  // that is a FIFO, and a recorded .json path linking to a device. Each must fail naming that
  // file.
  host_.write("cache/n/.tarnel/plugin/plugin.json", "{\"name\": \"\xff\"}");
  flat.name = "f";
  flat.path = "cache/f";
  fifo(host_.dir() / "cache/f/plugin.json");
  itself.name = "i";
  itself.path = (host_.dir() / "dev.json").string();
  fs::create_symlink("/dev/zero", host_.dir() / "dev.json");
  const std::pair<const InstalledPlugin*, std::string> manifests[] = {
      {&nested,
       (host_.dir() / "cache/n/.tarnel/plugin/plugin.json").string() + ": stream did not contain valid UTF-8"},
      {&flat, (host_.dir() / "cache/f/plugin.json").string() + ": not a regular file"},
      {&itself, (host_.dir() / "dev.json").string() + ": not a regular file"},
  };
  for (const auto& [plugin, message] : manifests) {
    auto hash = plugin_manifest_hash(*plugin);
    ASSERT_FALSE(hash) << message;
    EXPECT_EQ(hash.error().message(), "io: failed to read " + message);
  }
}

TEST_F(HostDiscovery, IdentitiesAndLookups) {
  // A blank registry is dropped from the identity, while a non-blank one is kept verbatim with its
  // spaces after "@".
  EXPECT_EQ(plugin_identity("p", std::nullopt), "p");
  EXPECT_EQ(plugin_identity("p", " \t"), "p");
  EXPECT_EQ(plugin_identity("p", " r "), "p@ r ");
  InstalledPlugin unnamed;
  EXPECT_EQ(installed_plugin_identity(unnamed), std::nullopt);

  InstalledPlugin a, b;
  a.name = "Alpha";
  b.name = "alpha";
  std::vector<InstalledPlugin> list{unnamed, a, b};
  // Lookup compares names case-sensitively and returns a pointer into the given list, or null. The
  // unnamed entry never matches.
  EXPECT_EQ(find_installed_plugin(list, "alpha"), &list[2]);
  EXPECT_EQ(find_installed_plugin(list, "ALPHA"), nullptr);

  EXPECT_EQ(plugin_marker_path("p"), host_.dir() / "plugins" / "p.installed");
  // Names that are not plain file names give no marker or directory path.
  EXPECT_EQ(plugin_marker_path("../p"), std::nullopt);
  EXPECT_EQ(plugin_dir_path(".."), std::nullopt);
}

TEST_F(HostDiscovery, DirectoryCandidatesAndLocation) {
  const fs::path plugins = host_.dir() / "plugins";
  const fs::path installed = host_.dir() / "installed-plugins";
  // With a registry, the registry's directory is tried before the plain plugins/ one. Without a
  // registry, only the plain one is tried while no plug-in directories exist.
  EXPECT_EQ(plugin_dir_candidates("p", "reg"), (std::vector<fs::path>{installed / "reg" / "p", plugins / "p"}));
  EXPECT_EQ(plugin_dir_candidates("p", std::nullopt), (std::vector<fs::path>{plugins / "p"}));
  // With no candidate on disk, location still returns the plain plugins/ path.
  EXPECT_EQ(locate_plugin_dir("p", std::nullopt), plugins / "p");

  host_.add_plugin_dir("r1", "p");
  host_.add_plugin_dir("r2", "q");
  auto any = *plugin_dir_candidates("p", "  ");
  // A blank registry searches the existing registry directories by name, so only r1/p is found,
  // ahead of the plain path.
  EXPECT_EQ(any, (std::vector<fs::path>{installed / "r1" / "p", plugins / "p"}));
  EXPECT_EQ(locate_plugin_dir("p", std::nullopt), installed / "r1" / "p");

  // Unsafe names or registries give an empty candidate list. Locating such a name gives nothing.
  EXPECT_TRUE(plugin_dir_candidates("../p", std::nullopt)->empty());
  EXPECT_TRUE(plugin_dir_candidates("p", "..")->empty());
  EXPECT_EQ(locate_plugin_dir("a/b", std::nullopt), std::nullopt);
}

TEST_F(HostDiscovery, ManifestHashOfAPlugin) {
  auto plugin = [](std::optional<std::string> name, std::optional<std::string> path,
                   std::optional<std::string> registry = std::nullopt) {
    InstalledPlugin p;
    p.name = std::move(name);
    p.path = std::move(path);
    p.registry = std::move(registry);
    return p;
  };
  auto hash = [](const InstalledPlugin& p) {
    auto h = plugin_manifest_hash(p);
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : std::optional<std::string>("error");
  };

  // A marker's relative path counts from the host directory.
  host_.write("plugins/m/plugin.json", "marker manifest");
  // A relative path is resolved against the host directory.
  EXPECT_EQ(installed_plugin_dir(plugin("m", "plugins/m")), host_.dir() / "plugins" / "m");
  EXPECT_EQ(hash(plugin("m", "plugins/m")), sha256_digest("marker manifest"));
  // .tarnel/plugin/plugin.json comes before plugin.json.
  host_.write("cache/x/.tarnel/plugin/plugin.json", "nested");
  host_.write("cache/x/plugin.json", "flat");
  EXPECT_EQ(hash(plugin("x", "cache/x")), sha256_digest("nested"));
  // A path ending in .json is the manifest itself; absolute paths are used as they are.
  fs::path file = host_.write("elsewhere/manifest.json", "itself");
  EXPECT_EQ(hash(plugin("y", file.string())), sha256_digest("itself"));
  // Without a path the directory is located by name and registry.
  host_.add_plugin_dir("reg", "z", std::string_view("dir manifest"));
  EXPECT_EQ(hash(plugin("z", std::nullopt, "reg")), sha256_digest("dir manifest"));
  // Without a registry, the directory is still found by name among the registries on disk.
  EXPECT_EQ(hash(plugin("z", std::nullopt)), sha256_digest("dir manifest"));
  // Nothing to hash.
  EXPECT_EQ(hash(plugin("none", std::nullopt)), std::nullopt);
  EXPECT_EQ(hash(plugin(std::nullopt, std::nullopt)), std::nullopt);
  EXPECT_EQ(hash(plugin("p", "../outside")), std::nullopt);
}

}  // namespace

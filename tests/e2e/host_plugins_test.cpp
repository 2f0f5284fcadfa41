// Plug-ins installed through the host's CLI, end to end against the fake host CLI and a fake host home:
// `jov update` (dry run, one plug-in, all of them, failures) and `jov lock` of delegated plug-ins.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "core/project/lockfile.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"
#include "support/temp_env.hpp"

using namespace jov::core;
using jov::test::FakeHostHome;
using jov::test::FakeVestrel;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::without_progress;
namespace fs = std::filesystem;

namespace {

using Calls = std::vector<std::vector<std::string>>;

const char* kPluginJson = R"({"name": "alpha", "version": "2.0.0"})";

bool has_line(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

size_t occurrences(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

class HostPluginsE2E : public ::testing::Test {
 protected:
  JovSandbox sandbox;
  FakeVestrel vestrel{sandbox.root() / "fake-vestrel"};
  FakeHostHome host{sandbox.home()};

  void SetUp() override {
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    sandbox.write_file("jov.toml", R"(
[plugins]
alpha = "https://tarnel.com/acme/kit/tree/main/plugins/alpha"
beta = "beta"
)");
    host.write_index(R"({"plugins": [
      {"name": "alpha", "marketplace": "market", "version": "1.0.0", "resolvedRev": "r1"},
      {"name": "beta", "version": "0.1.0", "source": {"url": "https://example.com/beta"}}]})");
  }

  // Runs jov with a deadline, for runs that once hung: a hang shows as a signaled result.
  ProcessResult run_bounded(const std::vector<std::string>& args, bool measure_peak = false) const {
    return jov::test::run_process({.program = jov::test::jov_binary(),
                                   .args = args,
                                   .env = sandbox.environment(),
                                   .cwd = sandbox.project(),
                                   .timeout = std::chrono::seconds(60),
                                   .measure_peak = measure_peak});
  }

  LockfileDocument lockfile() const {
    auto doc = load_lockfile(sandbox.project() / "jov.lock");
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().message());
    return doc ? *doc : LockfileDocument{};
  }
  const LockfileRecord* plugin_record(const LockfileDocument& doc, const std::string& name) const {
    for (const auto& r : doc.of(AssetKind::Plugin))
      if (r.name == name) return &r;
    return nullptr;
  }
};

TEST_F(HostPluginsE2E, LockRecordsDelegatedPluginsFromDiscovery) {
  host.add_plugin_dir("market", "alpha", std::string_view(kPluginJson));
  ProcessResult r = sandbox.run({"lock"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 wrote jov.lock\n");
  EXPECT_TRUE(vestrel.calls().empty());

  LockfileDocument doc = lockfile();
  ASSERT_EQ(doc.of(AssetKind::Plugin).size(), 2u);
  const LockfileRecord& alpha = doc.of(AssetKind::Plugin)[0];
  EXPECT_EQ(alpha.name, "alpha");
  EXPECT_EQ(alpha.rev, "r1");
  EXPECT_EQ(alpha.hash, sha256_digest(kPluginJson));
  EXPECT_EQ(alpha.scope, Scope::Global);
  EXPECT_EQ(alpha.plugin, (LockedPluginInfo{"market", "1.0.0", std::nullopt, sha256_digest(kPluginJson)}));
  EXPECT_EQ(alpha.entry.url, "https://tarnel.com/acme/kit/tree/main/plugins/alpha");
  const LockfileRecord& beta = doc.of(AssetKind::Plugin)[1];
  EXPECT_EQ(beta.rev, "0.1.0");
  EXPECT_EQ(beta.hash, sha256_digest("beta||0.1.0|https://example.com/beta"));
  EXPECT_EQ(beta.plugin, (LockedPluginInfo{std::nullopt, "0.1.0", "https://example.com/beta", std::nullopt}));

  ProcessResult check = sandbox.run({"lock", "--check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "\u2713 jov.lock is fresh\n");
}

TEST_F(HostPluginsE2E, LockStopsOnHostFilesItCannotUse) {
  const std::string index = (host.dir() / "plugin-index.json").string();
  const std::string config = (host.dir() / "config.json").string();
  const struct {
    const char* index;
    const char* config;
    std::string error;
  } cases[] = {
      {"{\"plugins\": 5}", nullptr,
       "Error: parse error in " + index + ": plugin index collection must be an array or object, got 5\n"},
      {"[]", "{\"installed_plugins\": [{\"rev\": 1}]}",
       "Error: parse error in " + config + ": invalid type: integer `1`, expected a string\n"},
      {"[{\"name\": \"alpha\"}]", nullptr,
       "Error: invalid asset source `beta`: plugin 'beta' is not installed according to Vestrel discovery\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(host.dir());
    host.write_index(c.index);
    if (c.config) host.write_config(c.config);
    ProcessResult r = sandbox.run({"lock"});
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(without_progress(r.err), c.error);
    EXPECT_FALSE(fs::exists(sandbox.project() / "jov.lock"));
  }
  // Discovery runs on every `jov lock`, also without delegated plug-ins.
  sandbox.write_file("jov.toml", "");
  host.write_index("42");
  ProcessResult empty = sandbox.run({"lock"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(without_progress(empty.err),
            "Error: parse error in " + index + ": plugin index must be a JSON array or object, got 42\n");
}

TEST_F(HostPluginsE2E, UpdateDryRunListsWithoutTouchingAnything) {
  ProcessResult r = sandbox.run({"update", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "would update plugin 'alpha'\nwould update plugin 'beta'\n2 plugin(s) would be updated\n");
  EXPECT_EQ(r.err, "");
  ProcessResult one = sandbox.run({"update", "beta", "--dry-run"});
  EXPECT_EQ(one.out, "would update plugin 'beta'\n1 plugin(s) would be updated\n");
  EXPECT_TRUE(vestrel.calls().empty());
  EXPECT_FALSE(fs::exists(sandbox.project() / "jov.lock"));

  const std::pair<std::vector<std::string>, std::string> misses[] = {
      {{"update", "gamma", "--dry-run"},
       "Error: invalid asset source `gamma`: no managed plugin entries matched the requested update target\n"},
      {{"update", "Alpha"},
       "Error: invalid asset source `Alpha`: no managed plugin entries matched the requested update target\n"},
  };
  for (const auto& [args, error] : misses) {
    ProcessResult miss = sandbox.run(args);
    EXPECT_EQ(miss.status, 1);
    EXPECT_EQ(miss.err, error);
  }
  sandbox.write_file("jov.toml", "[skills]\ns = { path = \"skills/s\" }\n");
  EXPECT_EQ(sandbox.run({"update"}).err,
            "Error: invalid asset source `plugins`: no managed plugin entries matched the requested update target\n");
}

TEST_F(HostPluginsE2E, UpdateOnePluginThroughTheHost) {
  ASSERT_EQ(sandbox.run({"lock"}).status, 0);
  const LockfileRecord beta_before = *plugin_record(lockfile(), "beta");

  // The host's update moves alpha to a new version and revision.
  vestrel.on("update", "alpha@market",
             {.out = "updated alpha\n",
              .writes = {{".vestrel/plugin-index.json",
                          R"([{"name": "alpha", "registry": "market", "version": "1.1.0", "rev": "r2"},
                              {"name": "beta", "version": "0.2.0"}])"}}});
  ProcessResult r = sandbox.run({"update", "alpha"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Plugins: 0 installed \u00b7 0 removed \u00b7 1 updated \u00b7 0 failed\n\u2713 updated plugin 'alpha'\n");
  EXPECT_EQ(vestrel.calls(), (Calls{{"plugin", "update", "alpha@market"}}));
  EXPECT_TRUE(has_line(r.err, "jov-progress operation=update subject=alpha status=running"));
  EXPECT_TRUE(has_line(r.err, "jov-progress operation=update subject=alpha status=succeeded"));

  LockfileDocument doc = lockfile();
  ASSERT_EQ(doc.of(AssetKind::Plugin).size(), 2u);
  EXPECT_EQ(plugin_record(doc, "alpha")->rev, "r2");
  EXPECT_EQ(plugin_record(doc, "alpha")->plugin->version, "1.1.0");
  // beta was not asked for: its previous record stays, although the host now reports another version.
  EXPECT_TRUE(lock_records_equal(*plugin_record(doc, "beta"), beta_before));
  EXPECT_EQ(sandbox.run({"lock", "--check"}).status, 0);
}

TEST_F(HostPluginsE2E, UpdateAllResolvesLocalPluginsAndDelegatesTheRest) {
  sandbox.write_file("jov.toml", R"(
[plugins]
alpha = "https://tarnel.com/acme/kit/tree/main/plugins/alpha"
toolkit = { path = "vendor/toolkit" }
)");
  sandbox.write_file("vendor/toolkit/skills/lint/SKILL.md", "lint");
  // The host also lists a plug-in named like the local one: it still gets one record, the resolver's.
  host.write_index(R"([{"name": "alpha", "registry": "market", "version": "1.0.0"}, {"name": "toolkit"}])");
  ProcessResult r = sandbox.run({"update"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Both count: the one the host updated and the one installed again from its path.
  EXPECT_EQ(r.out, "Plugins: 0 installed \u00b7 0 removed \u00b7 2 updated \u00b7 0 failed\n\u2713 updated managed plugins\n");
  EXPECT_EQ(vestrel.calls(), (Calls{{"plugin", "update", "alpha@market"}}));
  EXPECT_TRUE(has_line(r.err, "jov-progress operation=update subject=plugin:toolkit status=succeeded"));
  EXPECT_TRUE(fs::exists(sandbox.project() / ".tarnel" / "plugins" / "toolkit" / "skills" / "lint" / "SKILL.md"));

  LockfileDocument doc = lockfile();
  ASSERT_EQ(doc.of(AssetKind::Plugin).size(), 2u);
  EXPECT_EQ(doc.of(AssetKind::Plugin)[0].name, "toolkit");
  EXPECT_EQ(doc.of(AssetKind::Plugin)[0].entry.path, "vendor/toolkit");
  EXPECT_EQ(doc.of(AssetKind::Plugin)[1].name, "alpha");
  EXPECT_EQ(doc.of(AssetKind::Plugin)[1].rev, "1.0.0");
}

TEST_F(HostPluginsE2E, UpdateFailuresLeaveTheLockfileAlone) {
  ASSERT_EQ(sandbox.run({"lock"}).status, 0);
  const std::string before = sandbox.read_file("jov.lock");

  vestrel.on("update", "alpha@market", {.status = 4, .out = "out\n", .err = "no network\n"});
  ProcessResult failed = sandbox.run({"update"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(without_progress(failed.err),
            "Error: vestrel plugin update `alpha@market` failed (exit 4)\nstdout: out\n\nstderr: no network\n\n");
  EXPECT_TRUE(has_line(failed.err, "jov-progress operation=update subject=alpha status=failed"));
  EXPECT_EQ(vestrel.calls(), (Calls{{"plugin", "update", "alpha@market"}}));  // beta never ran
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(sandbox.read_file("jov.lock"), before);

  sandbox.set_env("JOV_VESTREL_BIN", (sandbox.root() / "nowhere" / "vestrel").string());
  ProcessResult missing = sandbox.run({"update", "beta"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(without_progress(missing.err), "Error: vestrel binary not found \u2014 is the Tarnel Vestrel CLI installed?\n");
  EXPECT_EQ(sandbox.read_file("jov.lock"), before);

  // A plug-in the host does not list is skipped, then refused; nothing runs.
  sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
  host.write_index(R"([{"name": "alpha", "registry": "market"}])");
  ProcessResult unlisted = sandbox.run({"update", "beta"});
  EXPECT_EQ(unlisted.status, 1);
  EXPECT_TRUE(has_line(unlisted.err, "jov-progress operation=update subject=beta status=skipped"));
  EXPECT_EQ(without_progress(unlisted.err),
            "Error: invalid asset source `beta`: plugin 'beta' is not installed according to Vestrel discovery\n");
  EXPECT_EQ(vestrel.calls().size(), 1u);
  EXPECT_EQ(sandbox.read_file("jov.lock"), before);

  // An unreadable jov.lock stops the command instead of being replaced.
  sandbox.write_file("jov.lock", "not [toml");
  ProcessResult broken = sandbox.run({"update", "alpha"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(has_line(broken.err, "Error: parse error in jov.lock")) << broken.err;
  EXPECT_EQ(sandbox.read_file("jov.lock"), "not [toml");
  EXPECT_EQ(vestrel.calls().size(), 1u);
}

// A plug-in moved into a group keeps one record: the fresh one replaces the record kept under its old groups.
TEST_F(HostPluginsE2E, UpdateAfterAGroupChangeLeavesOneRecord) {
  sandbox.write_file("vendor/toolkit/skills/lint/SKILL.md", "lint");
  sandbox.write_file("jov.toml", "[plugins]\ntoolkit = { path = \"vendor/toolkit\" }\n");
  ASSERT_EQ(sandbox.run({"lock"}).status, 0);
  sandbox.write_file("jov.toml", "[plugins]\ntoolkit = { path = \"vendor/toolkit\", groups = [\"dev\"] }\n");

  ProcessResult r = sandbox.run({"update"});
  ASSERT_EQ(r.status, 0) << r.err;
  LockfileDocument doc = lockfile();
  ASSERT_EQ(doc.of(AssetKind::Plugin).size(), 1u);
  EXPECT_EQ(doc.of(AssetKind::Plugin)[0].entry.groups, (GroupList{"dev"}));
  ProcessResult check = sandbox.run({"lock", "--check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  ProcessResult list = sandbox.run({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(occurrences(list.out, "plugin [local] toolkit\n"), 1u) << list.out;
}

// What to update is chosen from jov.toml before the configuration is read: a broken user configuration does not
// hide that nothing matched, and still stops an update that has something to do.
TEST_F(HostPluginsE2E, UpdateChoosesItsPluginsBeforeReadingTheConfiguration) {
  sandbox.write_file(sandbox.config_home() / "jov" / "config.toml", "not [toml");
  ProcessResult miss = sandbox.run({"update", "nosuch"});
  EXPECT_EQ(miss.status, 1);
  EXPECT_EQ(without_progress(miss.err),
            "Error: invalid asset source `nosuch`: no managed plugin entries matched the requested update target\n");

  ProcessResult hit = sandbox.run({"update", "beta"});
  EXPECT_EQ(hit.status, 1);
  EXPECT_TRUE(has_line(hit.err, "config.toml")) << hit.err;
  EXPECT_TRUE(vestrel.calls().empty());
  EXPECT_FALSE(fs::exists(sandbox.project() / "jov.lock"));
}

// The host's files are read once per run: a warning about one of their entries is given once, however many
// parts of the command look at the host's plug-ins.
TEST_F(HostPluginsE2E, HostFilesAreReadOncePerRun) {
  host.write_index(R"([{"name": "alpha"}, {"name": "../evil"}])");
  ProcessResult r = sandbox.run({"overview"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(occurrences(r.out + r.err, "skipping a plugin entry"), 1u) << r.out << r.err;
}

// A plug-in manifest that is a FIFO is refused by name, never read: a read would wait for a writer for ever.
TEST_F(HostPluginsE2E, AManifestThatIsNoRegularFileIsRefusedByName) {
  host.write_index(R"([{"name": "alpha", "path": "cache/alpha"}, {"name": "beta"}])");
  const fs::path manifest = host.dir() / "cache" / "alpha" / "plugin.json";
  fs::create_directories(manifest.parent_path());
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);

  ProcessResult r = run_bounded({"lock"});
  EXPECT_FALSE(r.signaled) << "jov lock hung on the FIFO";
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(without_progress(r.err).starts_with("Error: io: failed to read " + manifest.string() +
                                                  ": not a regular file\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(sandbox.project() / "jov.lock"));
}

// Once locked, a manifest that became a FIFO is a finding of status, which is not read and does not hang.
TEST_F(HostPluginsE2E, StatusReportsAManifestThatIsNoRegularFile) {
  host.write_index(R"([{"name": "alpha", "path": "cache/alpha"}, {"name": "beta"}])");
  const fs::path manifest = host.dir() / "cache" / "alpha" / "plugin.json";
  fs::create_directories(manifest.parent_path());
  sandbox.write_file(manifest, kPluginJson);
  ASSERT_EQ(sandbox.run({"lock"}).status, 0);
  fs::remove(manifest);
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);

  ProcessResult r = run_bounded({"status"});
  EXPECT_FALSE(r.signaled) << "jov status hung on the FIFO";
  EXPECT_TRUE(has_line(r.out, "plugin manifest refused: " + manifest.string() + " is not a regular file"))
      << r.out << r.err;
  EXPECT_FALSE(has_line(r.err, "Error:")) << r.err;
}

// The host's files and the plug-in manifests they lead to are held to the documents' ceiling: one past it stops the
// command at once with an error naming it, before a byte of it is read (a sparse file here, so that the refusal
// costs nothing while reading it would cost its whole size in memory).
TEST_F(HostPluginsE2E, HostFilesPastTheCeilingAreRefusedUnread) {
  host.write_index(R"([{"name": "alpha", "path": "cache/alpha"}, {"name": "beta"}])");
  host.write_config(R"({"installed_plugins": []})");
  const fs::path manifest = host.dir() / "cache" / "alpha" / "plugin.json";
  sandbox.write_file(manifest, kPluginJson);
  ASSERT_EQ(sandbox.run({"lock"}).status, 0);
  const struct {
    fs::path file;
    std::vector<std::string> command;
  } cases[] = {
      {host.index_path(), {"status"}},
      {host.dir() / "config.json", {"status"}},
      {host.dir() / "config.json", {"reset", "--force"}},
      {manifest, {"lock"}},
      {manifest, {"status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string() + " / " + c.command.front());
    const std::string kept = jov::test::slurp(c.file);
    fs::resize_file(c.file, kMaxDocumentBytes + 1);
    ProcessResult r = run_bounded(c.command, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_line(r.err, "Error: io: failed to read " + c.file.string() + ": it is larger than 256 MiB\n"))
        << r.err;
    EXPECT_LT(r.peak_kib, jov::test::idle_peak_kib() + 64 * 1024);
    jov::test::spill(c.file, kept);
  }
}

}  // namespace

namespace {

// A hand-written jov.toml names a plug-in for the host's CLI with a path: the sync refuses it before the host runs.
TEST_F(HostPluginsE2E, SyncRefusesAPathAsAPluginNameBeforeTheHostRuns) {
  sandbox.write_file("jov.toml", "[plugins]\n\"../evil\" = \"evil\"\nbeta = \"beta\"\n");
  ProcessResult r = sandbox.run({"sync"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_progress(r.err),
            "Error: invalid asset source `../evil`: a plugin name must be a single file name: not empty, `.` or "
            "`..`, and without `/`, `\\` or NUL\n");
  EXPECT_TRUE(vestrel.calls().empty());
  EXPECT_FALSE(fs::exists(sandbox.project() / "jov.lock"));
}

}  // namespace

// `jov reset`: the guard, the plan, --force on managed installs and --hard on unmanaged ones, checked on disk
// against decoys: a file beside the install locations, links pointing outside, a hand-written workflow file and
// host files that name paths elsewhere.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "change_support.hpp"
#include "core/project/lockfile.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"

using namespace jov::core;
using namespace jov::test;
namespace fs = std::filesystem;

namespace {

class ResetE2E : public ::testing::Test {
 protected:
  JovSandbox sandbox;
  fs::path project = sandbox.project();
  fs::path host_dir = sandbox.home() / ".vestrel";
  fs::path outside = sandbox.root() / "outside";

  void SetUp() override {
    sandbox.write_file("jov.toml", R"([skills]
s = { path = "src/s" }

[agents]
ga = { path = "src/ga", scope = "global" }

[mcps]
m = { type = "http", url = "https://mcp.example.com/m" }

[workflows]
w = { path = "src/w" }
)");
    LockfileDocument lock;
    lock.of(AssetKind::Skill).push_back(change_record(AssetKind::Skill, "s", Scope::Local, {"s/SKILL.md"}));
    lock.of(AssetKind::Agent).push_back(change_record(AssetKind::Agent, "ga", Scope::Global, {"ga.agent.md"}));
    lock.of(AssetKind::Mcp).push_back(change_record(AssetKind::Mcp, "m", Scope::Local, {}));
    lock.of(AssetKind::Workflow).push_back(change_record(AssetKind::Workflow, "w", Scope::Local, {"w.md"}));
    write_lock(sandbox, lock);
    write_claims(sandbox, {{"/other/project", lock.of(AssetKind::Agent)[0]},
                           {project_id(sandbox), lock.of(AssetKind::Agent)[0]}});

    // Managed installs.
    sandbox.write_file(".tarnel/skills/s/SKILL.md", "skill");
    spill(host_dir / "agents/ga.agent.md", "agent");
    sandbox.write_file(".tarnel/workflows/w.md", "flow");
    sandbox.write_file(".tarnel/workflows/w.lock.yml", "compiled");
    sandbox.write_file(".vscode/mcp.json", R"({"servers": {"m": {"url": "u"}, "stray": {"url": "v"}}})");
    // Unmanaged installs, and decoys that no reset may touch.
    sandbox.write_file(".tarnel/skills/extra/one.md", "1");
    sandbox.write_file(".tarnel/skills/extra/two.md", "2");
    sandbox.write_file(".tarnel/workflows/notes.md", "hand-written");
    sandbox.write_file("decoy.txt", "decoy");
    spill(outside / "linked/precious.md", "precious");
    spill(outside / "agents/x.md", "outside agent");
    fs::create_directory_symlink(outside / "linked", project / ".tarnel/skills/evil");
    fs::create_directory_symlink(outside / "agents", project / ".tarnel/agents");
  }

  std::vector<std::string> outside_tree() { return tree(outside); }
  void expect_decoys_intact() {
    EXPECT_EQ(sandbox.read_file("decoy.txt"), "decoy");
    EXPECT_EQ(outside_tree(), (std::vector<std::string>{"agents/", "agents/x.md", "linked/", "linked/precious.md"}));
    EXPECT_EQ(slurp(outside / "linked/precious.md"), "precious");
  }
};

}  // namespace

// Without --dry-run or --force the reset refuses, but only after it has read the documents (and, with --hard,
// scanned the install locations): a document it cannot load is what it reports. Such a run takes no lock, so
// another jov holding the project does not hold it up, and it writes nothing.
TEST_F(ResetE2E, WithoutForceOrDryRunItRefusesAfterLoadingAndChangesNothing) {
  const std::string refusal =
      "Error: invalid config `reset`: reset is destructive; pass --dry-run to inspect or --force to execute\n";
  const fs::path claims_file = host_dir / "jov.lock";
  const struct {
    std::vector<std::string> args;
    fs::path broken;  // a document made unparsable for the case
    std::string err;  // the whole report, or its start for a load error
  } cases[] = {
      {{"reset"}, {}, refusal},
      {{"reset", "--hard", "--scope", "global"}, {}, refusal},
      {{"reset"}, project / "jov.toml", "Error: parse error in jov.toml: "},
      {{"reset", "--hard"}, project / "jov.lock", "Error: parse error in jov.lock: "},
      {{"reset", "--skill"}, claims_file, "Error: parse error in " + claims_file.string() + ": "},
  };
  // Another process holds the project's lock throughout.
  sandbox.write_file(".jov-project.lock", "");
  const int held = ::open((project / ".jov-project.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broken.string() + " " + c.args.back());
    const std::string kept = c.broken.empty() ? std::string() : slurp(c.broken);
    if (!c.broken.empty()) spill(c.broken, "[skills\n");
    const std::vector<std::string> before = tree(sandbox.root());
    const std::string documents[] = {sandbox.read_file("jov.toml"), sandbox.read_file("jov.lock"), slurp(claims_file)};
    const ProcessResult r = jov::test::run_process(jov::test::ProcessSpec{.program = jov::test::jov_binary(),
                                                                          .args = c.args,
                                                                          .env = sandbox.environment(),
                                                                          .cwd = project,
                                                                          .timeout = std::chrono::seconds(30)});
    EXPECT_FALSE(r.signaled) << "waited for the lock";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.broken.empty()) EXPECT_EQ(r.err, c.err);
    else EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(tree(sandbox.root()), before);
    EXPECT_EQ(sandbox.read_file("jov.toml"), documents[0]);
    EXPECT_EQ(sandbox.read_file("jov.lock"), documents[1]);
    EXPECT_EQ(slurp(claims_file), documents[2]);
    if (!c.broken.empty()) spill(c.broken, kept);
  }
  ::close(held);
}

TEST_F(ResetE2E, DryRunPrintsThePlan) {
  const std::vector<std::string> before = tree(sandbox.root());
  ProcessResult r = sandbox.run({"reset", "--dry-run", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Reset plan:\n"
            "  managed assets: 4\n"
            "  unmanaged installs: skipped (pass --hard to scan)\n"
            "\n"
            "Managed assets to remove:\n"
            "  skill [local] s\n"
            "  agent [global] ga\n"
            "  mcp [local] m\n"
            "  workflow [local] w\n");

  r = sandbox.run({"reset", "--dry-run", "--hard"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Reset plan:\n"
            "  managed assets: 4\n"
            "  unmanaged installs: 4\n"
            "\n"
            "Managed assets to remove:\n"
            "  skill [local] s\n"
            "  agent [global] ga\n"
            "  mcp [local] m\n"
            "  workflow [local] w\n"
            "\n"
            "Unmanaged installs to remove:\n"
            "  mcp [local] ./.vscode/mcp.json#stray\n"
            "  skill [local] evil/ (bundle directory, 1 file(s))\n"
            "  skill [local] extra/ (bundle directory, 2 file(s))\n"
            "  workflow [local] notes.md\n");
  // What the real run would skip is said in the plan's run too, and is not in the plan.
  EXPECT_EQ(without_progress(r.err),
            "! skipped ./.tarnel/agents/x.md: refusing to remove ./.tarnel/agents/x.md: ./.tarnel/agents is a "
            "symbolic link\n");

  r = sandbox.run({"reset", "--dry-run", "--hard", "--skill", "--scope", "global"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Reset plan:\n  managed assets: 0\n  unmanaged installs: 0\n");
  EXPECT_EQ(tree(sandbox.root()), before);
}

// The warning for the fixture's compiled workflow, which jov did not write on this machine.
const std::string kCompiledKept = "! kept ./.tarnel/workflows/w.lock.yml, a file of yours where jov installs, at ";

TEST_F(ResetE2E, ForceRemovesManagedInstallsOnly) {
  ProcessResult r = sandbox.run({"reset", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 reset removed 4 managed asset(s)\n");
  EXPECT_EQ(tree(project / ".tarnel"),
            (std::vector<std::string>{"agents@", "skills/", "skills/evil@", "skills/extra/", "skills/extra/one.md",
                                      "skills/extra/two.md", "workflows/", "workflows/notes.md"}));
  // Another project's claim names the global agent: its install stays. The compiled workflow, whose bytes no record
  // of this machine's holds, goes to the kept place, named.
  EXPECT_TRUE(without_progress(r.err).starts_with("! kept the global agent 'ga': the project /other/project relies on it\n"
                                                  + kCompiledKept))
      << r.err;
  EXPECT_EQ(slurp(host_dir / "agents/ga.agent.md"), "agent");
  EXPECT_EQ(sandbox.read_file(".vscode/mcp.json"), "{\n  \"servers\": {\n    \"stray\": {\n      \"url\": \"v\"\n    }\n  }\n}");
  expect_decoys_intact();

  // The documents lose the records and entries; only this project's claim is released.
  EXPECT_TRUE(lockfile_records(read_lock(sandbox)).empty());
  for (AssetKind k : kAllKinds) EXPECT_TRUE(read_manifest(sandbox).table(k).empty());
  const auto claims = read_claims(sandbox);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].claimed_by, "/other/project");
}

TEST_F(ResetE2E, HardAlsoRemovesUnmanagedInstallsAndNothingElse) {
  ProcessResult r = sandbox.run({"reset", "--force", "--hard"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The install under the agents link is skipped, so it is not counted.
  EXPECT_EQ(r.out, "\u2713 reset removed 4 managed asset(s) and 4 unmanaged install(s)\n");
  // The agents directory is a link to elsewhere: what the scan saw through it is not touched.
  EXPECT_TRUE(without_progress(r.err).starts_with(
      "! kept the global agent 'ga': the project /other/project relies on it\n"
      "! skipped ./.tarnel/agents/x.md: refusing to remove ./.tarnel/agents/x.md: ./.tarnel/agents is a "
      "symbolic link\n" + kCompiledKept))
      << r.err;
  EXPECT_EQ(tree(project / ".tarnel"), (std::vector<std::string>{"agents@"}));
  EXPECT_EQ(sandbox.read_file(".vscode/mcp.json"), "{\n  \"servers\": {}\n}");
  expect_decoys_intact();
}

TEST(ResetPluginsE2E, HostPluginsAndTheirLeftovers) {
  JovSandbox sandbox;
  FakeVestrel vestrel(sandbox.root() / "fake-vestrel");
  FakeHostHome host(sandbox.home());
  sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
  const fs::path outside = sandbox.root() / "outside";
  spill(outside / "keep.md", "keep");

  // A delegated plug-in of the project, and three the project does not manage: alpha, which the host reports
  // under two identities; gone, which the host no longer knows although its files remain, one of them naming a
  // path outside the host directory.
  sandbox.write_file("jov.toml", "[plugins]\nmine = \"mine\"\n");
  LockfileRecord mine = change_record(AssetKind::Plugin, "mine", Scope::Global, {});
  mine.entry.path.reset();
  LockfileDocument lock;
  lock.of(AssetKind::Plugin).push_back(mine);
  write_lock(sandbox, lock);
  host.write_index(R"([{"name": "mine"}, {"name": "alpha", "marketplace": "m1"},
                        {"name": "gone", "path": ")" + outside.string() + R"("}])");
  host.add_plugin_dir("m1", "alpha");
  host.add_plugin_dir("m2", "alpha");
  host.add_marker("gone");
  host.write_config(R"({"installed_plugins": [{"name": "gone"}], "theme": "dark"})");
  vestrel.on("uninstall", "alpha@m1",
             {.removes = {".vestrel/installed-plugins", ".vestrel/plugin-index.json"}});
  vestrel.on("uninstall", "alpha@m2", {.status = 1, .out = "alpha@m2 is not installed\n"});
  vestrel.on("uninstall", "gone", {.status = 1, .err = "error: gone is not installed\n"});

  ProcessResult r = sandbox.run({"reset", "--force", "--hard"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vestrel.calls(), (std::vector<std::vector<std::string>>{{"plugin", "uninstall", "mine"},
                                                                      {"plugin", "uninstall", "alpha@m1"},
                                                                      {"plugin", "uninstall", "alpha@m2"},
                                                                      {"plugin", "uninstall", "gone"}}));
  EXPECT_EQ(r.out,
            "Plugins: 0 installed \u00b7 1 removed \u00b7 0 updated \u00b7 0 failed\n"
            "Plugins: 0 installed \u00b7 2 removed \u00b7 0 updated \u00b7 0 failed\n"
            "\u2713 reset removed 1 managed asset(s) and 2 unmanaged install(s)\n");
  EXPECT_EQ(without_progress(r.err),
            "! plugin 'alpha@m2' is not installed and left nothing to remove\n"
            "! skipped " + outside.string() + ": it is not inside the host's plug-in directories " +
                (host.dir() / "plugins").string() + " and " + (host.dir() / "installed-plugins").string() + "\n");
  EXPECT_FALSE(fs::exists(host.dir() / "plugins"));
  EXPECT_EQ(slurp(host.dir() / "config.json"), "{\n  \"installed_plugins\": [],\n  \"theme\": \"dark\"\n}");
  EXPECT_EQ(slurp(outside / "keep.md"), "keep");
}

TEST(ResetEmptyE2E, AnEmptyDirectoryGetsItsDocuments) {
  JovSandbox sandbox;
  ProcessResult r = sandbox.run({"reset", "--force", "--hard"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 reset removed 0 managed asset(s) and 0 unmanaged install(s)\n");
  EXPECT_TRUE(fs::exists(sandbox.project() / "jov.toml"));
  EXPECT_TRUE(lockfile_records(read_lock(sandbox)).empty());
  EXPECT_FALSE(fs::exists(sandbox.home() / ".vestrel/jov.lock"));
}

// The host's plug-in files may name any path as a plug-in's. Leftovers go only inside the host's plug-in
// directories: the claims file, the MCP configuration, another kind's directory (with another project's skill in
// it), the plug-in registry directory itself and anything outside stay byte for byte, and the dry-run plan names
// exactly what the real run removes.
TEST(ResetPluginsE2E, LeftoversStayInsideTheHostsPluginDirectories) {
  JovSandbox sandbox;
  FakeVestrel vestrel(sandbox.root() / "fake-vestrel");
  FakeHostHome host(sandbox.home());
  sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
  vestrel.on_any({.status = 1, .err = "error: plugin is not installed\n"});
  const fs::path outside = sandbox.root() / "outside";
  spill(outside / "keep.md", "keep");

  LockfileRecord shared = change_record(AssetKind::Skill, "shared", Scope::Global, {"shared/SKILL.md"});
  write_claims(sandbox, {{"/other/project", shared}});
  spill(host.dir() / "skills/shared/SKILL.md", "another project's skill");
  spill(host.dir() / "mcp-config.json", "{\"mcpServers\": {}}");
  spill(host.dir() / "agents/a.md", "agent");
  host.add_plugin_dir("reg", "other", "{}");
  host.write("installed-plugins/reg/notes.txt", "notes");
  host.write("plugins/stale/plugin.json", "{}");

  struct Case {
    const char* name;
    std::string path;
    std::string reason;  // empty: the path is a leftover the reset removes
  };
  const std::string not_plugin_dir = ": it is not inside the host's plug-in directories " +
                                     (host.dir() / "plugins").string() + " and " +
                                     (host.dir() / "installed-plugins").string();
  const Case cases[] = {
      {"claims", "jov.lock", not_plugin_dir},
      {"skills", "skills", not_plugin_dir},
      {"mcp", "mcp-config.json", not_plugin_dir},
      {"agents", (host.dir() / "agents").string(), not_plugin_dir},
      {"registry", "installed-plugins/reg", not_plugin_dir},
      {"elsewhere", outside.string(), not_plugin_dir},
      {"climbs", "..", ""},  // never read: the host's files may not lead out of the host directory by a relative path
      {"stale", "plugins/stale", ""},
  };
  std::string index = "[";
  for (const Case& c : cases) {
    if (index.size() > 1) index += ", ";
    index += R"({"name": ")" + std::string(c.name) + R"(", "path": ")" + c.path + R"("})";
  }
  host.write_index(index + "]");
  const std::string index_text = slurp(host.index_path());
  const std::string claims_text = slurp(host.dir() / "jov.lock");

  auto expect_skipped = [&](const std::string& err) {
    for (const Case& c : cases) {
      if (c.reason.empty()) continue;
      const fs::path full = fs::path(c.path).is_absolute() ? fs::path(c.path) : host.dir() / c.path;
      const std::string line = "! skipped " + full.string() + c.reason + "\n";
      EXPECT_NE(err.find(line), std::string::npos) << c.name << "\n" << err;
    }
  };
  auto expect_untouched = [&] {
    EXPECT_EQ(slurp(host.dir() / "jov.lock"), claims_text);
    EXPECT_EQ(slurp(host.dir() / "skills/shared/SKILL.md"), "another project's skill");
    EXPECT_EQ(slurp(host.dir() / "mcp-config.json"), "{\"mcpServers\": {}}");
    EXPECT_EQ(slurp(host.dir() / "agents/a.md"), "agent");
    EXPECT_EQ(slurp(host.index_path()), index_text);
    EXPECT_EQ(slurp(host.dir() / "installed-plugins/reg/notes.txt"), "notes");
    EXPECT_EQ(tree(outside), (std::vector<std::string>{"keep.md"}));
    EXPECT_EQ(slurp(outside / "keep.md"), "keep");
  };

  ProcessResult plan = sandbox.run({"reset", "--dry-run", "--hard", "--plugin"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(plan.out.substr(plan.out.find("Reset plan:")),
            "Reset plan:\n"
            "  managed assets: 0\n"
            "  unmanaged installs: 8\n"
            "\n"
            "Unmanaged installs to remove:\n"
            "  plugin [global] agents\n"
            "  plugin [global] claims\n"
            "  plugin [global] elsewhere\n"
            "  plugin [global] mcp\n"
            "  plugin [global] other@reg\n"
            "    " + (host.dir() / "installed-plugins/reg/other").string() + "\n"
            "  plugin [global] registry\n"
            "  plugin [global] skills\n"
            "  plugin [global] stale\n"
            "    " + (host.dir() / "plugins/stale").string() + "\n");
  expect_skipped(without_progress(plan.err));
  expect_untouched();
  EXPECT_TRUE(fs::exists(host.dir() / "plugins/stale/plugin.json"));
  EXPECT_TRUE(fs::exists(host.dir() / "installed-plugins/reg/other/plugin.json"));

  ProcessResult r = sandbox.run({"reset", "--force", "--hard", "--plugin"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the installs of which something went count: the skipped ones are no part of the result.
  EXPECT_NE(r.out.find("\u2713 reset removed 0 managed asset(s) and 2 unmanaged install(s)\n"), std::string::npos)
      << r.out;
  expect_skipped(without_progress(r.err));
  expect_untouched();
  EXPECT_FALSE(fs::exists(host.dir() / "plugins"));
  EXPECT_FALSE(fs::exists(host.dir() / "installed-plugins/reg/other"));
}

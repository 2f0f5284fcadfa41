// `jov remove`: each kind in each scope leaves jov.toml, jov.lock, the claims file and the disk without that asset
// and with everything else; plug-ins installed through the host go through the host's CLI.
#include <gtest/gtest.h>

#include <algorithm>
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

// The manifest every case starts from: one asset of each kind, plus a global skill `g` and a
// global MCP `gm` so both scopes are covered, and a skill `keep` that no case removes, which each
// case checks is still installed.
const char* kManifest = R"([skills]
s = { path = "src/s" }
g = { path = "src/g", scope = "global" }
keep = { path = "src/keep" }

[agents]
a = { path = "src/a" }

[mcps]
m = { type = "http", url = "https://mcp.example.com/m" }
gm = { type = "http", url = "https://mcp.example.com/gm", scope = "global" }

[hooks]
h = { path = "src/h" }

[workflows]
w = { path = "src/w" }

[instructions]
i = { path = "src/i" }
)";

// The project of every case: one asset of each kind, local and global, each installed.
struct RemoveProject {
  // Every path below comes from this sandbox, which holds the project, the home and the state
  // directories.
  JovSandbox sandbox;
  // Global assets are installed under the host's directory in the sandbox home. It is declared
  // after `sandbox` because it is initialised from it.
  fs::path home_host = sandbox.home() / ".vestrel";

  // Writes jov.toml, jov.lock, each asset's installed files, both MCP config files and the claims
  // file, so that each removal can be checked against all of them.
  RemoveProject() {
    sandbox.write_file("jov.toml", kManifest);
    LockfileDocument lock;
    // Adds one record to the lock and writes each listed file under its kind's install directory:
    // in the project's .tarnel for local scope, or in the host directory for global scope. An
    // empty `files` list writes nothing to disk.
    auto add = [&](AssetKind kind, const char* name, Scope scope, std::vector<std::string> files) {
      lock.of(kind).push_back(change_record(kind, name, scope, files));
      fs::path base = scope == Scope::Local ? sandbox.project() / ".tarnel" : home_host;
      for (const auto& f : files) spill(base / kind_install_dir_name(kind) / f, "installed");
    };
    add(AssetKind::Skill, "s", Scope::Local, {"s/SKILL.md", "s/scripts/run.sh"});
    add(AssetKind::Skill, "g", Scope::Global, {"g/SKILL.md"});
    add(AssetKind::Skill, "keep", Scope::Local, {"keep/SKILL.md"});
    add(AssetKind::Agent, "a", Scope::Local, {"a.agent.md"});
    // The MCPs have no files. They exist only as entries in the two config files written below.
    add(AssetKind::Mcp, "m", Scope::Local, {});
    add(AssetKind::Mcp, "gm", Scope::Global, {});
    add(AssetKind::Hook, "h", Scope::Local, {"h/run.sh"});
    add(AssetKind::Workflow, "w", Scope::Local, {"w.md"});
    add(AssetKind::Instruction, "i", Scope::Local, {"i.instructions.md"});
    write_lock(sandbox, lock);
    // Each config file holds the asset's server next to a server jov never recorded (`mine`,
    // `theirs`). A removal that dropped or rewrote the whole file would remove these too.
    sandbox.write_file(".vscode/mcp.json", R"({"servers": {"m": {"url": "u"}, "mine": {"url": "v"}}})");
    spill(home_host / "mcp-config.json", R"({"mcpServers": {"gm": {"url": "u"}, "theirs": {"url": "v"}}})");
    // One claim belongs to another project. The other two are this project's claims on `g` (index
    // 1 of the skills, which were added as s, g, keep) and on `gm` (index 1 of the MCPs). Removing
    // a global asset must drop only its own claim.
    write_claims(sandbox, {{"/other/project", change_record(AssetKind::Agent, "x", Scope::Global, {})},
                           {project_id(sandbox), lock.of(AssetKind::Skill)[1]},
                           {project_id(sandbox), lock.of(AssetKind::Mcp)[1]}});
  }

  // The names are compared as a whole list, so order matters. The expected list below follows the
  // order in which the records were added.
  std::vector<std::string> names_in_lock() {
    std::vector<std::string> out;
    const LockfileDocument lock = read_lock(sandbox);
    for (const auto* r : lockfile_records(lock)) out.push_back(r->name);
    return out;
  }
  // Tables are walked in kAllKinds order. Within a table the names come back in byte order, which
  // is why the expected list has "g", "keep", "s" and "gm", "m".
  std::vector<std::string> names_in_manifest() {
    std::vector<std::string> out;
    Manifest m = read_manifest(sandbox);
    for (AssetKind k : kAllKinds)
      for (const auto& [name, entry] : m.table(k)) out.push_back(name);
    return out;
  }
};

// `args` follows `remove` on the command line, `name` is the asset being removed, `line` is the
// exact expected stdout, and `what` labels each failure.
struct Case {
  const char* what;
  std::vector<std::string> args;
  std::string name;
  std::string line;
  std::vector<std::string> gone;   // relative to the sandbox root
  std::vector<std::string> claims; // names claimed afterwards
};

}  // namespace

TEST(RemoveE2E, EachKindInEachScope) {
  // When a local asset is removed, all three claims stay, because only global assets are claimed.
  const std::vector<std::string> all_claims = {"x", "g", "gm"};
  // The global skill case expects the host's whole skills directory to be gone, since `g` was the
  // only skill there. The local skill case expects only skills/s to be gone, because `keep` stays.
  // Each other local kind had one asset, so that kind's whole directory goes.
  const Case cases[] = {
      {"local skill", {"s", "--skill"}, "s", "\u2713 removed skill 's' from local scope\n",
       {"project/.tarnel/skills/s"}, all_claims},
      {"global skill", {"g", "--skill", "--scope", "global"}, "g", "\u2713 removed skill 'g' from global scope\n",
       {"home/.vestrel/skills"}, {"x", "gm"}},
      {"agent", {"a", "--agent"}, "a", "\u2713 removed agent 'a' from local scope\n", {"project/.tarnel/agents"},
       all_claims},
      {"local mcp", {"m", "--mcp"}, "m", "\u2713 removed mcp 'm' from local scope\n", {}, all_claims},
      {"global mcp", {"gm", "--mcp", "--scope", "global"}, "gm", "\u2713 removed mcp 'gm' from global scope\n", {},
       {"x", "g"}},
      {"hook", {"h", "--hook"}, "h", "\u2713 removed hook 'h' from local scope\n", {"project/.tarnel/hooks"},
       all_claims},
      {"workflow", {"w", "--workflow"}, "w", "\u2713 removed workflow 'w' from local scope\n",
       {"project/.tarnel/workflows"}, all_claims},
      {"instruction", {"i", "--instruction"}, "i", "\u2713 removed instruction 'i' from local scope\n",
       {"project/.tarnel/instructions"}, all_claims},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh project because each expected list assumes that only that case's
    // asset is missing.
    RemoveProject fixture;  // a fresh project for each case
    std::vector<std::string> args = {"remove"};
    // For example, the global skill case runs {"remove", "g", "--skill", "--scope", "global"}.
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = fixture.sandbox.run(args);
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, c.line) << c.what;
    // The `gone` paths are relative to the sandbox root, so both "project/..." and "home/..."
    // paths resolve.
    for (const auto& gone : c.gone) EXPECT_FALSE(fs::exists(fixture.sandbox.root() / gone)) << c.what << " " << gone;
    EXPECT_TRUE(fs::exists(fixture.sandbox.project() / ".tarnel/skills/keep/SKILL.md")) << c.what;

    // Drops the removed name from an expected list. For "m", the lock list becomes s, g, keep, a,
    // gm, h, w, i.
    auto without = [&](std::vector<std::string> names) {
      std::erase(names, c.name);
      return names;
    };
    EXPECT_EQ(fixture.names_in_lock(), without({"s", "g", "keep", "a", "m", "gm", "h", "w", "i"})) << c.what;
    // jov.toml is read back with the names of each table in byte order.
    EXPECT_EQ(fixture.names_in_manifest(), without({"g", "keep", "s", "a", "gm", "m", "h", "w", "i"})) << c.what;
    // Both lists are sorted before comparing, because the order of the claims file is not
    // asserted.
    std::vector<std::string> claimed;
    for (const auto& claim : read_claims(fixture.sandbox)) claimed.push_back(claim.record.name);
    std::sort(claimed.begin(), claimed.end());
    std::vector<std::string> expected = c.claims;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(claimed, expected) << c.what;

    // The MCP entry goes, the other servers of its file stay.
    const std::string local_mcp = fixture.sandbox.read_file(".vscode/mcp.json");
    const std::string global_mcp = slurp(fixture.home_host / "mcp-config.json");
    // Each server name must be gone exactly when its case removed it. In the "local mcp" case, "m"
    // leaves mcp.json while "gm" stays in the host file.
    EXPECT_EQ(local_mcp.find("\"m\"") == std::string::npos, c.name == "m") << c.what;
    EXPECT_EQ(global_mcp.find("\"gm\"") == std::string::npos, c.name == "gm") << c.what;
    EXPECT_NE(local_mcp.find("\"mine\""), std::string::npos) << c.what;
    EXPECT_NE(global_mcp.find("\"theirs\""), std::string::npos) << c.what;
  }
}

TEST(RemoveE2E, RefusalsChangeNothing) {
  RemoveProject project;
  JovSandbox& sandbox = project.sandbox;
  // Saved once and compared after all the refused runs, so that any write by any refusal shows up.
  const std::string before_toml = sandbox.read_file("jov.toml"), before_lock = sandbox.read_file("jov.lock");
  // Each refusal exits 1 with an exact message. The cases are a global skill named without --scope
  // (which is looked up only in local scope), an unknown plugin, and no kind flag at all.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"remove", "g", "--skill"}, 1,
       "Error: invalid asset source `g`: no skill named 'g' was found in local scope\n"},
      {{"remove", "nope", "--plugin"}, 1, "Error: invalid asset source `nope`: no plugin named 'nope' was found\n"},
      {{"remove", "s"}, 1,
       "Error: invalid config `kind`: pass exactly one of --plugin, --skill, --agent, --mcp, --hook, --workflow, or "
       "--instruction\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = sandbox.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.err, c.err);
  }
  // Passing two kind flags is expected to exit 2, unlike the refusals above. Its stderr is not
  // checked.
  EXPECT_EQ(sandbox.run({"remove", "s", "--skill", "--agent"}).status, 2);
  EXPECT_EQ(sandbox.read_file("jov.toml"), before_toml);
  EXPECT_EQ(sandbox.read_file("jov.lock"), before_lock);

  // A jov.lock that cannot be read stops the command before anything is written.
  sandbox.write_file("jov.lock", "not = [toml");
  ProcessResult r = sandbox.run({"remove", "s", "--skill"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sandbox.read_file("jov.toml"), before_toml);
  EXPECT_EQ(sandbox.read_file("jov.lock"), "not = [toml");
  EXPECT_TRUE(fs::exists(sandbox.project() / ".tarnel/skills/s/SKILL.md"));
}

// Both plugins are locked, but the host's index lists only `alpha`.
TEST(RemoveDelegatedE2E, TheHostUninstallsWhatItListsAndSkipsTheRest) {
  JovSandbox sandbox;
  FakeVestrel vestrel(sandbox.root() / "fake-vestrel");
  FakeHostHome host(sandbox.home());
  sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
  sandbox.write_file("jov.toml", "[plugins]\nalpha = \"alpha\"\nbeta = \"beta\"\n");
  host.write_index(R"([{"name": "alpha", "marketplace": "market"}])");
  LockfileDocument lock;
  for (const char* name : {"alpha", "beta"}) {
    // Each plugin record is global and has its path reset, so it carries none.
    LockfileRecord r = change_record(AssetKind::Plugin, name, Scope::Global, {});
    r.entry.path.reset();
    lock.of(AssetKind::Plugin).push_back(r);
  }
  write_lock(sandbox, lock);

  // `alpha` is in the host index, so the host is called once with name@marketplace, and the
  // summary counts 1 removed.
  ProcessResult r = sandbox.run({"remove", "alpha", "--plugin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Plugins: 0 installed \u00b7 1 removed \u00b7 0 updated \u00b7 0 failed\n"
            "\u2713 removed plugin 'alpha' from global scope\n");
  EXPECT_EQ(vestrel.calls(), (std::vector<std::vector<std::string>>{{"plugin", "uninstall", "alpha@market"}}));

  // `beta` is not in the host index, so the host is not called again (the call count stays 1) and
  // the summary counts 0 removed. jov still reports it removed and drops it from the lock and the
  // manifest.
  r = sandbox.run({"remove", "beta", "--plugin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Plugins: 0 installed \u00b7 0 removed \u00b7 0 updated \u00b7 0 failed\n"
            "\u2713 removed plugin 'beta' from global scope\n");
  EXPECT_EQ(vestrel.calls().size(), 1u);
  EXPECT_TRUE(read_lock(sandbox).of(AssetKind::Plugin).empty());
  EXPECT_TRUE(read_manifest(sandbox).table(AssetKind::Plugin).empty());
}

// The host refuses to uninstall its plug-in ("lint is not installed", exit 1): the removal fails and is taken back
// whole. jov.toml, jov.lock and the claims file keep their bytes, no record of the run is left, and nothing later
// calls for a settling. Before, the host was asked after jov.lock recorded the removal: the command failed with
// everything changed and said that the removal stood.
TEST(RemoveDelegatedE2E, AnUninstallTheHostRefusesChangesNothing) {
  JovSandbox sandbox;
  FakeVestrel vestrel(sandbox.root() / "fake-vestrel");
  FakeHostHome host(sandbox.home());
  sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
  sandbox.write_file("jov.toml", "[plugins]\nlint = \"lint\"\n");
  host.write_index(R"([{"name": "lint", "marketplace": "market"}])");
  LockfileRecord record = change_record(AssetKind::Plugin, "lint", Scope::Global, {});
  record.entry.path.reset();
  LockfileDocument lock;
  lock.of(AssetKind::Plugin).push_back(record);
  write_lock(sandbox, lock);
  // The claims file is part of the project snapshot taken below, so its bytes are checked too.
  write_claims(sandbox, {{project_id(sandbox), record}});
  // The fake host fails only this uninstall, with exit 1 and this stderr.
  vestrel.on("uninstall", "lint@market", FakeVestrel::Reply{.status = 1, .err = "lint is not installed\n"});
  // The project and host directories are compared as a whole after the failed run, so any leftover
  // write fails the test.
  const auto project_before = snapshot(sandbox.project());
  const auto host_before = snapshot(host.dir());

  const ProcessResult r = sandbox.run({"remove", "lint", "--plugin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(without_progress(r.err),
            "Error: vestrel plugin uninstall `lint@market` failed (exit 1)\nstdout: \nstderr: lint is not installed\n\n");
  EXPECT_EQ(vestrel.calls(), (std::vector<std::vector<std::string>>{{"plugin", "uninstall", "lint@market"}}));
  EXPECT_EQ(snapshot(sandbox.project()), project_before);
  EXPECT_EQ(snapshot(host.dir()), host_before);
  // No record of the run may be left under the state home's jov/runs directory.
  EXPECT_EQ(tree(sandbox.state_home() / "jov/runs"), std::vector<std::string>{});

  // `status` must not report a stopped run, and `doctor` must pass, showing there is nothing left
  // to settle.
  const ProcessResult status = sandbox.run({"status"});
  EXPECT_EQ(status.out.find("stopped"), std::string::npos) << status.out;
  EXPECT_EQ(sandbox.run({"doctor"}).status, 0);
}

// The name the user typed comes back in the result line with its terminal controls escaped, bidirectional
// controls among them.
TEST(RemoveEcho, TheTypedNameIsShownEscaped) {
  JovSandbox sandbox;
  sandbox.write_file("jov.toml", "[skills]\n\"odd\\u202e\\u001b[31mx\" = { path = \"src/odd\" }\n");
  ProcessResult r = sandbox.run({"remove", "odd\u202e\x1b[31mx", "--skill"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 removed skill 'odd\\u{202e}\\u{1b}[31mx' from local scope\n");
  EXPECT_EQ(read_manifest(sandbox).table(AssetKind::Skill).size(), 0u);
}

// Other commands that echo what the user typed escape it the same way.
TEST(RemoveEcho, OtherCommandsEchoTypedTextEscaped) {
  // `odd` is what the user types and `shown` is how it must appear in output.
  const std::string odd = "odd\u202e\x1b[31mx";
  const std::string shown = "odd\\u{202e}\\u{1b}[31mx";
  {
    JovSandbox sandbox;
    ProcessResult r = sandbox.run({"run", odd});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Running '" + shown + "' (mcp=false agent=false)\n");
    r = sandbox.run({"init", "--name", odd});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the first line of init's output is compared.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "\u2713 Initialised jov project '" + shown + "'.");
  }
  JovSandbox sandbox;
  // `promote` is given a real source file to work on.
  sandbox.write_file("src/odd/SKILL.md", "# odd");
  sandbox.write_file("jov.toml", "[skills]\n\"odd\\u202e\\u001b[31mx\" = { path = \"src/odd\" }\n");
  ProcessResult r = sandbox.run({"promote", odd, "--skill"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("'" + shown + "'"), std::string::npos) << r.out;
  // Besides the escaped form being present, no raw escape byte may reach stdout.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

// The removal of a skill of many files asks for the working directory a few times, not once or more per file (the
// set-aside named each file's anchor by its absolute path, found anew each time). Counted in a trace of the run.
TEST(RemoveE2E, TheWorkingDirectoryIsNotAskedPerFile) {
  // The test needs strace to attach to a child process. Without that it is skipped rather than
  // failed.
  if (!can_trace()) GTEST_SKIP() << "strace can't trace a child here";
  JovSandbox sandbox;
  sandbox.write_file("LICENSE", "MIT License\n");
  sandbox.write_file("jov.toml", "");
  // With 300 files, the limit is kFiles / 10 = 30 getcwd calls, while one call per file would give
  // at least 300.
  constexpr int kFiles = 300;
  sandbox.write_file("src/s/SKILL.md", "# s\n");
  for (int i = 0; i < kFiles; ++i) sandbox.write_file("src/s/f" + std::to_string(i) + ".md", std::to_string(i));
  // The skill is installed through `add` first, so that `remove` has 301 installed files to take
  // away.
  ASSERT_EQ(sandbox.run({"add", "./src/s", "--skill"}).status, 0);
  const fs::path trace = sandbox.root() / "trace";
  // strace writes one line per getcwd call into `trace`, and -qq keeps its attach and exit
  // messages out of that file.
  ProcessSpec spec{.program = "/usr/bin/strace",
                   .args = {"-qq", "-o", trace.string(), "-e", "trace=getcwd", jov_binary().string(), "remove", "s",
                            "--skill"},
                   .env = sandbox.environment(),
                   .cwd = sandbox.project()};
  // Any inherited ASAN_OPTIONS is replaced. LeakSanitizer does not work under a tracer such as
  // strace, so leak detection is turned off.
  std::erase_if(spec.env, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
  spec.env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  const ProcessResult r = run_process(spec);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = slurp(trace);
  // Counting the newlines gives the number of traced getcwd calls.
  const auto calls = std::count(text.begin(), text.end(), '\n');
  EXPECT_LT(calls, kFiles / 10) << text.substr(0, 2000);
  // The count only means something if the removal really happened, so the installed skill must be
  // gone.
  EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel/skills/s"));
}

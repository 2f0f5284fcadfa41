// Documents and names a cloned repository or a hostile server can plant: documents that are FIFOs or links to a
// device, file names holding a backslash, and delegated plug-in references that would reach the host's command line
// as a path or an option.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "change_support.hpp"
#include "core/project/lockfile.hpp"
#include "core/resolve/materialize.hpp"
#include "support/expect.hpp"
#include "support/fake_code_host.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"

using jov::test::FakeCodeHost;
using jov::test::FakeVestrel;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::ProcessSpec;
namespace fs = std::filesystem;

namespace {

// A run that must end by itself: one that hangs (blocked on a FIFO, reading without end) is caught by the test's own
// time limit, which names it, never by a shorter guard that a busy machine can reach.
ProcessResult run_bounded(const JovSandbox& sandbox, const std::vector<std::string>& args, bool measure_peak = false) {
  return jov::test::run_process(ProcessSpec{.program = jov::test::jov_binary(),
                                            .args = args,
                                            .env = sandbox.environment(),
                                            .cwd = sandbox.project(),
                                            .measure_peak = measure_peak});
}

// A document that is a FIFO, or a link to /dev/zero, is refused by name by every command that reads it: none blocks
// on it or reads without end.
TEST(HostileDocumentsE2E, FifosAndDevicesAreRefusedNotRead) {
  const struct {
    const char* what;
    fs::path (*where)(const JovSandbox&);
    bool fifo;  // else a link to /dev/zero
  } documents[] = {
      {"jov.toml", [](const JovSandbox& s) { return s.project() / "jov.toml"; }, true},
      {"jov.lock", [](const JovSandbox& s) { return s.project() / "jov.lock"; }, true},
      {".vscode/mcp.json", [](const JovSandbox& s) { return s.project() / ".vscode/mcp.json"; }, true},
      {"the claims file", [](const JovSandbox& s) { return s.home() / ".vestrel/jov.lock"; }, true},
      {"the claims file", [](const JovSandbox& s) { return s.home() / ".vestrel/jov.lock"; }, false},
      {"the global MCP file", [](const JovSandbox& s) { return s.home() / ".vestrel/mcp-config.json"; }, true},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"status"}, {"doctor"}, {"list"}, {"sync"}, {"remove", "sk", "--skill", "--scope", "global"}, {"overview"}};
  for (const auto& doc : documents) {
    JovSandbox sandbox;
    sandbox.write_file("src/sk/SKILL.md", "# sk\n");
    sandbox.write_file("src/lo/SKILL.md", "# lo\n");
    sandbox.write_file("jov.toml", "[skills]\nsk = { path = \"src/sk\", scope = \"global\" }\nlo = { path = \"src/lo\" }\n\n"
                                   "[mcps]\nweb = { type = \"http\", url = \"https://mcp.example.com/mcp\" }\n"
                                   "g = { type = \"http\", url = \"https://mcp.example.com/g\", scope = \"global\" }\n");
    ASSERT_EQ(run_bounded(sandbox, {"sync"}).status, 0);
    const fs::path path = doc.where(sandbox);
    fs::remove(path);
    if (doc.fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    else fs::create_symlink("/dev/zero", path);
    for (const auto& args : commands) {
      SCOPED_TRACE(std::string(doc.what) + (doc.fifo ? " as a FIFO: jov " : " linked to /dev/zero: jov ") + args[0]);
      ProcessResult r = run_bounded(sandbox, args);
      ASSERT_FALSE(r.signaled) << "blocked or read without end";
      if (r.status != 0) {
        EXPECT_NE(r.err.find(path.filename().string()), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.find("not a regular file") != std::string::npos ||
                    r.err.find("leads outside the project") != std::string::npos)
            << r.err;
      }
    }
  }
}

// A committed `.vscode/mcp.json` that links outside the project is refused for reading as for writing.
TEST(HostileDocumentsE2E, AProjectDocumentLinkedOutsideIsNotRead) {
  JovSandbox sandbox;
  sandbox.write_file("jov.toml", "[skills]\n");
  fs::create_directories(sandbox.project() / ".vscode");
  fs::create_symlink("/dev/zero", sandbox.project() / ".vscode/mcp.json");
  ProcessResult r = run_bounded(sandbox, {"overview"});
  ASSERT_FALSE(r.signaled) << "read without end";
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("it is a symbolic link that leads outside the project directory (to /dev/zero)"),
            std::string::npos)
      << r.err;
}

// A document of one huge line that does not parse (8 MiB of NUL bytes) gives an error of a few lines: an excerpt of
// the line around the fault, not the line, and no memory spent on it.
TEST(HostileDocumentsE2E, AParseErrorInAHugeLineShowsAnExcerpt) {
  for (const char* document : {"jov.lock", "jov.toml"}) {
    SCOPED_TRACE(document);
    JovSandbox sandbox;
    sandbox.write_file("jov.toml", "[skills]\n");
    sandbox.write_file(document, std::string(size_t{8} << 20, '\0'));
    ProcessResult r = run_bounded(sandbox, {"status"}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(std::string("Error: parse error in ") + document +
                                  ": TOML parse error at line 1, column 1\n"))
        << r.err.substr(0, 300);
    EXPECT_LT(r.err.size(), 2048u);
    EXPECT_LT(r.peak_kib, jov::test::idle_peak_kib() + 64 * 1024);
  }
}

// A file name from the code host holding a backslash is recorded at the path it is installed at, and two names
// that meet at one path are refused.
TEST(HostileDocumentsE2E, BackslashNamesAreRecordedWhereTheyAreInstalled) {
  JovSandbox sandbox;
  FakeCodeHost host;
  sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
  const std::string sha = "1111111111222222222233333333334444444444";
  host.add_commit("acme", "kit", "main", sha);
  host.add_tree("acme", "kit", sha, {{"skills/l/SKILL.md", "# l"}, {"skills/l/c\\d.md", "backslash"}});
  host.add_commit("acme", "two", "main", sha);
  host.add_tree("acme", "two", sha,
                {{"skills/m/SKILL.md", "# m"}, {"skills/m/c\\d.md", "one"}, {"skills/m/c/d.md", "two"}});

  ProcessResult added = run_bounded(sandbox, {"add", "https://tarnel.com/acme/kit/tree/main/skills/l", "--skill"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(jov::test::slurp(sandbox.project() / ".tarnel/skills/l/c/d.md"), "backslash");
  auto lock = jov::core::load_lockfile(sandbox.project() / "jov.lock");
  ASSERT_TRUE(lock);
  std::vector<std::string> recorded;
  for (const auto& f : lock->of(jov::core::AssetKind::Skill).at(0).files) recorded.push_back(f.path.generic_string());
  EXPECT_EQ(recorded, (std::vector<std::string>{"l/SKILL.md", "l/c/d.md"}));
  ProcessResult doctor = run_bounded(sandbox, {"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  ProcessResult status = run_bounded(sandbox, {"status"});
  EXPECT_NE(status.out.find("Everything is up to date"), std::string::npos) << status.out;

  ProcessResult both = run_bounded(sandbox, {"add", "https://tarnel.com/acme/two/tree/main/skills/m", "--skill"});
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.err.find("would both be installed as `m/c/d.md`"), std::string::npos) << both.err;
  EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel/skills/m"));
}

// One path that would be a file and a directory at once: `a/b.md` beside `a/b.md\c.md` (installed as `a/b.md/c.md`)
// or `a/b.md/c.md`. Refused before anything is written, on every road: a local directory, a code-host listing, the
// archive behind a refused listing, and a record of jov.lock that a frozen sync installs.
TEST(HostileDocumentsE2E, APathThatIsAFileAndADirectoryIsRefused) {
  const std::string sha = "1111111111222222222233333333334444444444";
  const std::string url = "https://tarnel.com/acme/kit/tree/main/skills/lfd";
  const std::string manifest = "[skills]\nlfd = { path = \"src/lfd\" }\n";
  const struct {
    const char* road;
    std::function<void(JovSandbox&, FakeCodeHost&)> prepare;
    std::vector<std::string> args;
  } cases[] = {
      {"local directory",
       [](JovSandbox& sandbox, FakeCodeHost&) {
         sandbox.write_file("src/lfd/SKILL.md", "# lfd");
         sandbox.write_file("src/lfd/a/b.md", "file");
         sandbox.write_file("src/lfd/a/b.md\\c.md", "under the file");
       },
       {"add", "./src/lfd", "--skill"}},
      {"code-host listing",
       [&](JovSandbox&, FakeCodeHost& host) {
         host.add_tree("acme", "kit", sha,
                       {{"skills/lfd/SKILL.md", "# lfd"}, {"skills/lfd/a/b.md", "file"},
                        {"skills/lfd/a/b.md\\c.md", "under the file"}});
       },
       {"add", url, "--skill"}},
      {"archive",
       [&](JovSandbox&, FakeCodeHost& host) {
         host.script("/api/repos/acme/kit/contents/", jov::test::ScriptedAnswer(403, ""), true);
         host.set_archive("acme", "kit", sha,
                          jov::test::make_tar_gz({{"kit/skills/lfd/SKILL.md", "# lfd"},
                                                  {"kit/skills/lfd/a/b.md", "file"},
                                                  {"kit/skills/lfd/a/b.md/c.md", "under the file"}}));
       },
       {"add", url, "--skill"}},
      // jov.lock records the three files with their true hashes: the frozen sync would find them all as recorded.
      {"jov.lock record",
       [&](JovSandbox& sandbox, FakeCodeHost&) {
         sandbox.write_file("jov.toml", manifest);
         sandbox.write_file("src/lfd/SKILL.md", "# lfd");
         sandbox.write_file("src/lfd/a/b.md", "file");
         ASSERT_EQ(run_bounded(sandbox, {"lock"}).status, 0);
         sandbox.write_file("src/lfd/a/b.md\\c.md", "under the file");
         auto lock = jov::core::load_lockfile(sandbox.project() / "jov.lock");
         ASSERT_TRUE(lock);
         jov::core::HashedFiles hashed = jov::core::hash_resolved_files(
             jov::core::AssetKind::Skill,
             {{"lfd/SKILL.md", "# lfd"}, {"lfd/a/b.md", "file"}, {"lfd/a/b.md/c.md", "under the file"}});
         jov::core::LockfileRecord& record = lock->of(jov::core::AssetKind::Skill).at(0);
         record.files = hashed.entries;
         record.hash = hashed.hash;
         ASSERT_TRUE(jov::core::save_lockfile(sandbox.project() / "jov.lock", *lock));
       },
       {"sync", "--frozen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    JovSandbox sandbox;
    FakeCodeHost host;
    sandbox.write_file("../config/jov/config.toml", host.user_config_toml());
    host.add_commit("acme", "kit", "main", sha);
    c.prepare(sandbox, host);
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = jov::test::snapshot(sandbox.project());

    ProcessResult r = run_bounded(sandbox, c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("`lfd/a/b.md` can't be a file and a directory at once"), std::string::npos) << r.err;
    EXPECT_EQ(jov::test::snapshot(sandbox.project()), before);
  }
}

// A delegated plug-in is installed by a name with an optional @registry, each part one plain file name: anything
// else is refused before the host's CLI runs.
TEST(HostileDocumentsE2E, DelegatedPluginReferencesAreCheckedBeforeTheHostRuns) {
  for (const char* value : {"../evil", "/abs", "a/b", "x@../y", "..", "-x", "ok@-r", "a@b@c"}) {
    SCOPED_TRACE(value);
    JovSandbox sandbox;
    FakeVestrel vestrel(sandbox.root() / "fake-vestrel");
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    sandbox.write_file("jov.toml", std::string("[plugins]\nok = \"") + value + "\"\n");
    ProcessResult sync = run_bounded(sandbox, {"sync"});
    EXPECT_EQ(sync.status, 1) << sync.err;
    EXPECT_NE(sync.err.find("plugin reference"), std::string::npos) << sync.err;
    EXPECT_TRUE(vestrel.calls().empty());
  }
  JovSandbox sandbox;
  FakeVestrel vestrel(sandbox.root() / "fake-vestrel");
  sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
  for (const char* source : {"../evil", "x@../y"}) {
    ProcessResult add = run_bounded(sandbox, {"add", source, "--plugin"});
    EXPECT_EQ(add.status, 1) << source << "\n" << add.err;
    EXPECT_FALSE(fs::exists(sandbox.project() / "jov.toml")) << source;
  }
  EXPECT_TRUE(vestrel.calls().empty());
}

}  // namespace

namespace {

// Trees jov did not make may go deeper than any asset: `overview` and the reset's scan count what they can and say
// where they stopped, and `reset --hard --force` removes such a tree whatever its depth.
TEST(HostileDocumentsE2E, DeepJunkTreesAreScannedAndRemoved) {
  JovSandbox sandbox;
  sandbox.write_file("jov.toml", "[skills]\n");
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "d/";
  for (const fs::path& skills : {sandbox.project() / ".tarnel/skills", sandbox.home() / ".vestrel/skills"}) {
    fs::create_directories(skills / "junk" / deep);
    jov::test::spill(skills / "junk" / deep / "bottom.md", "bottom");
    jov::test::spill(skills / "junk/top.md", "top");
  }
  const fs::path decoy = sandbox.root() / "decoy";
  jov::test::spill(decoy / "keep.md", "keep");
  fs::create_directory_symlink(decoy, sandbox.project() / ".tarnel/skills/junk/d/d/link");

  ProcessResult overview = run_bounded(sandbox, {"overview"});
  EXPECT_EQ(overview.status, 0) << overview.err;
  EXPECT_NE(overview.err.find("stopped counting files at"), std::string::npos) << overview.err;
  ProcessResult plan = run_bounded(sandbox, {"reset", "--hard", "--dry-run", "--skill"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_NE(plan.out.find("junk"), std::string::npos) << plan.out;
  ProcessResult reset = run_bounded(sandbox, {"reset", "--hard", "--force", "--skill", "--scope", "local"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  ProcessResult global = run_bounded(sandbox, {"reset", "--hard", "--force", "--skill", "--scope", "global"});
  EXPECT_EQ(global.status, 0) << global.err;
  EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel/skills/junk"));
  EXPECT_FALSE(fs::exists(sandbox.home() / ".vestrel/skills/junk"));
  EXPECT_EQ(jov::test::slurp(decoy / "keep.md"), "keep");
}

// The walks over such a tree open each of its directories a few times at most, however deep it goes, and hold a
// bounded number of descriptors: the opens of each command over a tree 200 levels deep, less those over one 20 levels
// deep, counted with strace, stay within a few per level (the reset walks the tree to write down what it takes, then
// to take it, then to prune it), and each command runs over the deep tree with 128 descriptors at most. Before, the
// reset opened every directory's ancestors again for each directory it removed (21,497 opens for 200 levels), and
// held a descriptor per level: with 128 it failed, "Too many open files".
TEST(HostileDocumentsE2E, DeepJunkTreesOpenEachDirectoryAFewTimes) {
  if (!jov::test::can_trace()) GTEST_SKIP() << "strace can't trace a child here";
  const std::vector<std::vector<std::string>> commands = {
      {"overview"},
      {"reset", "--hard", "--dry-run", "--skill"},
      {"reset", "--hard", "--force", "--skill", "--scope", "local"},
  };
  // Runs `args` over a junk tree `levels` deep, through `wrapper` (a program and its arguments, jov's path last), and
  // checks that it ran and, for a reset, that the tree is gone.
  auto run = [](int levels, const std::vector<std::string>& args, std::vector<std::string> wrapper) {
    JovSandbox sandbox;
    sandbox.write_file("jov.toml", "[skills]\n");
    fs::path bottom = sandbox.project() / ".tarnel/skills/junk";
    for (int i = 0; i < levels; ++i) bottom /= "d";
    fs::create_directories(bottom);
    jov::test::spill(bottom / "bottom.md", "bottom");
    jov::test::spill(sandbox.project() / ".tarnel/skills/junk/top.md", "top");
    ProcessSpec spec{.program = wrapper.front(), .env = sandbox.environment(), .cwd = sandbox.project()};
    spec.args.assign(wrapper.begin() + 1, wrapper.end());
    spec.args.push_back(jov::test::jov_binary().string());
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    // The leak checker can't run in a traced process.
    std::erase_if(spec.env, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
    spec.env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    const ProcessResult r = jov::test::run_process(spec);
    EXPECT_EQ(r.status, 0) << levels << " levels: " << r.err;
    if (args.size() > 2 && args[2] == "--force") {
      EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel/skills/junk")) << levels << " levels";
    }
  };
  // The opens of a run: one line per call; a call that another thread's call cut in two ends on a second line,
  // "<... resumed>".
  auto opens = [&](int levels, const std::vector<std::string>& args) {
    const jov::test::TempDir dir;
    const fs::path trace = dir / "trace";
    run(levels, args, {"/usr/bin/strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=open,openat,openat2"});
    std::istringstream text(jov::test::slurp(trace));
    long calls = 0;
    for (std::string line; std::getline(text, line);)
      if (line.find(" resumed>") == std::string::npos) ++calls;
    return calls;
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + (args.size() > 2 ? " " + args[1] + " " + args[2] : ""));
    const long shallow = opens(20, args);
    const long deep = opens(200, args);
    EXPECT_LE(deep - shallow, 8 * (200 - 20)) << shallow << " opens for 20 levels, " << deep << " for 200";
    run(200, args, {"/usr/bin/prlimit", "--nofile=128:128"});
  }
}

}  // namespace

/*
 * End-to-end tests of `jov init`, each run in a fresh JovSandbox and checked byte for byte against
 * expected text built by the helpers below. A run's stdout, exit status and written jov.toml and
 * jov.lock are compared, and the files are also read back through the program's own manifest and
 * lockfile loaders. The tests cover a fresh directory, the `--name` and `--scope` options, a
 * second run, `--force`, an existing lockfile, and a directory standing where jov.toml should be.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"
#include "support/process.hpp"
#include "support/expect.hpp"

namespace jov::test {
namespace {

// The `{}` placeholder marks where summary() puts the scope; every other character must match the
// program's output exactly, spacing included.
constexpr std::string_view kSummaryTail =
    "  manifest : jov.toml\n"
    "  lockfile : jov.lock\n"
    "  scope    : {}\n"
    "\n"
    "Next steps:\n"
    "  jov add <url> --skill     # add a skill\n"
    "  jov add <url> --plugin    # add a plugin\n"
    "  jov add <url> --agent     # add an agent\n"
    "  jov add <url> --mcp       # add an MCP server\n"
    "  jov add <url> --hook      # add a hook bundle\n"
    "  jov add <url> --workflow  # add a workflow\n"
    "  jov sync                  # install everything\n";

// Only the first `{}` is replaced: summary("demo", "local") gives the tick line naming 'demo',
// then the tail with "  scope    : local".
std::string summary(std::string_view name, std::string_view scope) {
  std::string tail(kSummaryTail);
  tail.replace(tail.find("{}"), 2, scope);
  return "\u2713 Initialised jov project '" + std::string(name) + "'.\n" + tail;
}

// The name is pasted in without escaping, so this is only for plain names; the quoted name in
// NameAndScopeOptions is checked with find() instead.
std::string manifest_text(std::string_view name, std::string_view scope) {
  return "[package]\nname = \"" + std::string(name) + "\"\nversion = \"0.1.0\"\n\n[settings]\ndefault_scope = \"" +
         std::string(scope) +
         "\"\n\n[plugins]\n\n[skills]\n\n[agents]\n\n[mcps]\n\n[hooks]\n\n[workflows]\n\n[instructions]\n\n";
}

constexpr std::string_view kExists = "\u2713 jov.toml already exists (use --force to overwrite).\n";

TEST(Init, FreshDirectoryWritesManifestAndEmptyLockfile) {
  JovSandbox box;
  fs::path demo = box.root() / "demo";
  fs::create_directories(demo);
  auto r = box.run_in(demo, {"init"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary("demo", "local"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(slurp(demo / "jov.toml"), manifest_text("demo", "local"));
  // The empty lockfile is its version and generated time only.
  std::string lock = slurp(demo / "jov.lock");
  // The generated time changes on every run, so only its shape is checked: a UTC time with no
  // fraction, or 3, 6 or 9 fraction digits.
  EXPECT_TRUE(std::regex_match(
      lock, std::regex("version = 1\ngenerated = \"\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}"
                       "(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?Z\"\n")))
      << lock;
  auto lock_back = core::load_lockfile(demo / "jov.lock");
  ASSERT_TRUE(is_ok(lock_back));
  EXPECT_EQ(lock_back->version, 1);
  for (core::AssetKind kind : core::kAllKinds) EXPECT_TRUE(lock_back->of(kind).empty());
  // The manifest reads back through the program's own reader.
  auto back = core::load_manifest(demo / "jov.toml");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->package->name, "demo");
  EXPECT_EQ(back->settings.default_scope, core::Scope::Local);
}

TEST(Init, NameAndScopeOptions) {
  JovSandbox box;
  auto r = box.run({"init", "--name", "acme", "--scope", "global"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary("acme", "global"));
  EXPECT_EQ(box.read_file("jov.toml"), manifest_text("acme", "global"));
  auto quoted = box.run({"init", "--force", "--name", "say \"hi\""});
  ASSERT_EQ(quoted.status, 0) << quoted.err;
  EXPECT_NE(box.read_file("jov.toml").find("name = \"say \\\"hi\\\"\"\n"), std::string::npos);
  // Scope values are case-sensitive: "Global" is refused with status 2, even with `--force`.
  auto bad = box.run({"init", "--force", "--scope", "Global"});
  EXPECT_EQ(bad.status, 2);
}

TEST(Init, SecondRunChangesNothingAndForceKeepsTheLockfile) {
  JovSandbox box;
  box.write_file("jov.toml", "[skills]\nx = \"https://tarnel.com/o/r/tree/main/x\"\n");
  auto second = box.run({"init"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, kExists);
  EXPECT_EQ(box.read_file("jov.toml"), "[skills]\nx = \"https://tarnel.com/o/r/tree/main/x\"\n");
  // Without `--force`, an existing manifest ends the run at once, so no lockfile is created.
  EXPECT_FALSE(fs::exists(box.project() / "jov.lock")) << "jov.lock is not looked at";

  box.write_file("jov.lock", "# kept\n");
  auto forced = box.run({"init", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  // With no `--name`, the name is the directory's own name, as "demo" was above; `--force`
  // rewrites the manifest with the defaults but leaves jov.lock untouched.
  EXPECT_EQ(forced.out, summary("project", "local"));
  EXPECT_EQ(box.read_file("jov.toml"), manifest_text("project", "local"));
  EXPECT_EQ(box.read_file("jov.lock"), "# kept\n");
}

TEST(Init, ExistingLockfileWithoutManifestIsLeftAsItIs) {
  JovSandbox box;
  box.write_file("jov.lock", "version = 1\n# records of an earlier run\n");
  auto r = box.run({"init", "--name", "p"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary("p", "local")) << "the summary does not depend on the lockfile step";
  EXPECT_EQ(box.read_file("jov.toml"), manifest_text("p", "local"));
  EXPECT_EQ(box.read_file("jov.lock"), "version = 1\n# records of an earlier run\n");
}

// Any entry named jov.toml counts as existing; `--force` then fails to write it, exits 1 with an
// io error, and never reaches the lockfile step.
TEST(Init, DirectoryNamedJovTomlCountsAsExistingAndForceFailsToWrite) {
  JovSandbox box;
  fs::create_directories(box.project() / "jov.toml");
  auto plain = box.run({"init"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, kExists);
  auto forced = box.run({"init", "--force"});
  EXPECT_EQ(forced.status, 1);
  EXPECT_EQ(forced.out, "");
  EXPECT_TRUE(forced.err.starts_with("Error: io: ")) << forced.err;
  EXPECT_FALSE(fs::exists(box.project() / "jov.lock"));
  EXPECT_TRUE(fs::is_directory(box.project() / "jov.toml"));
}

}  // namespace
}  // namespace jov::test

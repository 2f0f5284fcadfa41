// jov status and jov doctor on installed projects: the exact lines, marks, tip and JSON of status, the doctor's
// mismatch lines, its final error and --fail-fast, and the outcomes on clean and empty projects.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "core/base/digest.hpp"
#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"
#include "core/resolve/materialize.hpp"
#include "support/expect.hpp"
#include "support/process.hpp"

namespace jov::test {
namespace {

using core::AssetKind;

constexpr std::string_view kManifest = R"(
[skills]
lint = { url = "https://tarnel.com/o/r/tree/main/skills/lint", rev = "abd1234" }
review = { url = "https://tarnel.com/o/r/tree/main/skills/review" }

[agents]
helper = { path = "agents/helper.md", scope = "global" }

[hooks]
fmt = { path = "hooks/fmt.sh" }

[instructions]
"style\u001b[31m" = { path = "style.md" }
)";

// 7 + 33 = 40 characters, a full-length revision whose first seven differ from the abd1234 the
// manifest requests.
const std::string kLintRev = "abc1234" + std::string(33, 'f');

// Installs and locks every entry of jov.toml except the hook, with the hashes of the files written; `lint` is
// locked at a revision its entry no longer asks for. No claim is written.
class Health : public ::testing::Test {
 protected:
  // Builds jov.lock directly through the core library rather than by running jov, so every test
  // starts from known files and hashes without any network fetch.
  void SetUp() override {
    box_.write_file("jov.toml", kManifest);
    // Canonical so the paths built from root_ for expected output have no symlinks or relative
    // parts.
    root_ = fs::canonical(box_.project());
    const std::map<std::string, std::vector<std::pair<std::string, std::string>>> files = {
        {"review", {{"review/SKILL.md", "# review"}, {"review/notes.md", "notes"}}},
        {"lint", {{"lint/SKILL.md", "# lint"}}},
        {"helper", {{"helper.md", "# helper"}}},
        {"style\x1b[31m", {{"style.instructions.md", "be brief"}}},
    };
    // Only names in `files` get a record, so `fmt` is parsed from the manifest but left out of the
    // lock.
    core::Manifest manifest = ok(core::load_manifest(box_.project() / "jov.toml"));
    core::LockfileDocument lock = core::new_lockfile_document();
    for (AssetKind kind : core::kAllKinds) {
      for (const auto& [name, entry] : core::collect_entries_of_kind(manifest, kind)) {
        if (!files.contains(name)) continue;
        core::LockfileRecord r;
        r.name = name;
        r.kind = kind;
        r.entry = entry;
        r.scope = entry.scope;
        r.resolved = core::utc_now();
        r.rev = name == "lint" ? kLintRev : "";
        // Global entries install under the home's .vestrel and project entries under the project's
        // .tarnel, each in the kind's own directory; `helper` is the only global one here.
        const fs::path base = entry.scope == core::Scope::Global
                                  ? box_.home() / ".vestrel" / core::kind_install_dir_name(kind)
                                  : root_ / ".tarnel" / core::kind_install_dir_name(kind);
        std::vector<fs::path> paths;
        for (const auto& [rel, content] : files.at(name)) {
          // Each file's record keeps its path relative to the kind directory and the sha256 of
          // what spill wrote, which is what status and doctor later compare the file on disk
          // against.
          paths.push_back(spill(base / rel, content));
          r.files.push_back({rel, core::sha256_hex(content), false});
        }
        // The record's overall hash is computed over the files just written.
        r.hash = ok(core::hash_file_set(paths));
        lock.of(kind).push_back(std::move(r));
      }
    }
    ASSERT_TRUE(is_ok(core::save_lockfile(box_.project() / "jov.lock", lock)));
  }

  // Loads the lock SetUp saved and writes global claims for this project root into the home's
  // jov.lock, which clears helper's missing-claim finding.
  void claim_global_assets() {
    core::LockfileDocument lock = ok(core::load_lockfile(box_.project() / "jov.lock"));
    core::GlobalLockfileDocument claims = ok(core::refresh_global_claims(lock, core::global_lockfile_document_default(), root_));
    ASSERT_TRUE(is_ok(core::save_global_lockfile_at(box_.home() / ".vestrel" / "jov.lock", claims)));
  }

  std::string skill(const std::string& rel) const { return (root_ / ".tarnel/skills" / rel).string(); }
  std::string style_file() const { return (root_ / ".tarnel/instructions/style.instructions.md").string(); }

  JovSandbox box_;
  fs::path root_;
};

// Only three sources of findings are removed here; review and style are left as written, so their
// files must match the lock exactly.
TEST_F(Health, CleanProject) {
  // Without the stale and unlocked entries and with the global asset claimed, nothing differs.
  std::string manifest(kManifest);
  // Dropping the rev lets lint's entry accept the locked kLintRev, so it is no longer stale.
  const std::string rev = ", rev = \"abd1234\"";
  manifest.replace(manifest.find(rev), rev.size(), "");
  // Erases from "fmt = " up to, but not including, its newline, leaving an empty [hooks] table so
  // fmt is no longer unlocked.
  manifest.replace(manifest.find("fmt = "), manifest.find("\n", manifest.find("fmt = ")) - manifest.find("fmt = "), "");
  box_.write_file("jov.toml", manifest);
  claim_global_assets();
  struct Case {
    std::vector<std::string> args;
    std::string_view out;
  };
  // Status, status --json and doctor must each exit 0, print exactly this line, and write nothing
  // to stderr.
  for (const Case& c : {Case{{"status"}, "\u2713 Everything is up to date.\n"}, Case{{"status", "--json"}, "[]\n"},
                        Case{{"doctor"}, "\u2713 All assets match their recorded hashes.\n"}}) {
    ProcessResult r = box_.run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// A sandbox with no jov.toml, no jov.lock and no claims counts as clean for both commands rather
// than as an error.
TEST(HealthEmpty, NoManifestNoLockfileNoClaims) {
  JovSandbox box;
  ProcessResult status = box.run({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "\u2713 Everything is up to date.\n");
  ProcessResult doctor = box.run({"doctor"});
  EXPECT_EQ(doctor.status, 0);
  EXPECT_EQ(doctor.out, "\u2713 All assets match their recorded hashes.\n");
}

// Findings come in check order (stale, drift, claim, unlocked, drift), not manifest order. Status
// still exits 0, and the doctor tip appears once, after the list.
TEST_F(Health, StatusListsEveryIssueInCheckOrderWithOneTip) {
  fs::remove(skill("review/notes.md"));
  spill(style_file(), "be verbose");
  const std::string expected = fmt::format(
      "Status issues:\n"
      "\u21bb lint: locked at {}, manifest wants abd1234\n"
      "\u2716 review: file missing: {} (expected sha256:{})\n"
      "! helper: missing machine-local claim in ~/.vestrel/jov.lock\n"
      "\u26a0 fmt: in manifest but not locked \u2014 run `jov lock` or `jov sync`\n"
      "\u2716 style\\u{{1b}}[31m: file hash mismatch: {} expected sha256:{}, got sha256:{}\n"
      "\n"
      "Tip: `jov doctor` for hash verification details.\n",
      kLintRev, skill("review/notes.md"), core::sha256_hex("notes"), style_file(), core::sha256_hex("be brief"),
      core::sha256_hex("be verbose"));
  ProcessResult r = box_.run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");

  // The JSON lists the same five findings in the same order; locked_rev and requested_rev are
  // filled only for the stale entry.
  const std::string json = fmt::format(R"__([
  {{
    "status": "stale",
    "name": "lint",
    "detail": "manifest and lockfile disagree",
    "locked_rev": "{}",
    "requested_rev": "abd1234",
    "recommendation": "run `jov lock` or `jov sync`"
  }},
  {{
    "status": "drift",
    "name": "review",
    "detail": "file missing: {} (expected sha256:{})",
    "locked_rev": null,
    "requested_rev": null,
    "recommendation": "run `jov doctor` or `jov sync`"
  }},
  {{
    "status": "global_state",
    "name": "helper",
    "detail": "missing machine-local claim in ~/.vestrel/jov.lock",
    "locked_rev": null,
    "requested_rev": null,
    "recommendation": "run `jov doctor` or inspect the global lock state"
  }},
  {{
    "status": "unlocked",
    "name": "fmt",
    "detail": "in manifest but not locked",
    "locked_rev": null,
    "requested_rev": null,
    "recommendation": "run `jov lock` or `jov sync`"
  }},
  {{
    "status": "drift",
    "name": "style\u001b[31m",
    "detail": "file hash mismatch: {} expected sha256:{}, got sha256:{}",
    "locked_rev": null,
    "requested_rev": null,
    "recommendation": "run `jov doctor` or `jov sync`"
  }}
]
)__",
      kLintRev, skill("review/notes.md"), core::sha256_hex("notes"), style_file(), core::sha256_hex("be brief"),
      core::sha256_hex("be verbose"));
  ProcessResult j = box_.run({"status", "--json"});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out, json);
}

// With claims written, only stale and unlocked findings remain, and these alone produce no tip.
// Unsetting NO_COLOR and forcing CLICOLOR_FORCE makes jov emit colour even though its output is a
// pipe.
TEST_F(Health, StaleAndUnlockedAloneGiveNoTipAndColourPaintsTheMarks) {
  claim_global_assets();
  box_.unset_env("NO_COLOR");
  box_.set_env("CLICOLOR_FORCE", "1");
  ProcessResult r = box_.run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("\x1b[1;36mStatus issues:\x1b[0m\n"
                               "\x1b[33m\u21bb\x1b[0m lint: locked at {}, manifest wants abd1234\n"
                               "\x1b[33m\u26a0\x1b[0m fmt: in manifest but not locked \u2014 run `jov lock` or `jov sync`\n",
                               kLintRev));
}

// Doctor writes nothing to stdout. Each mismatch goes to stderr in its own order (review, style,
// helper), then an Error line that repeats only the first mismatch, and it exits 1.
TEST_F(Health, DoctorPrintsEachMismatchThenFailsWithTheFirst) {
  fs::remove(skill("review/notes.md"));
  spill(style_file(), "be verbose");
  const std::string review_line = fmt::format("\u2717 review: expected sha256:{}, got <missing> ({})\n",
                                              core::sha256_hex("notes"), skill("review/notes.md"));
  const std::string error = fmt::format("Error: hash mismatch for review: expected sha256:{}, got <missing>\n",
                                        core::sha256_hex("notes"));
  ProcessResult all = box_.run({"doctor"});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(all.out, "");
  EXPECT_EQ(all.err, review_line +
                         fmt::format("\u2717 style\\u{{1b}}[31m: expected sha256:{}, got sha256:{} ({})\n",
                                     core::sha256_hex("be brief"), core::sha256_hex("be verbose"), style_file()) +
                         "\u2717 helper: expected claimed by current repository, got <missing> (~/.vestrel/jov.lock)\n" +
                         error);
  // With --fail-fast, doctor stops at the first mismatch, so only review's line and the same Error
  // follow.
  ProcessResult fast = box_.run({"doctor", "--fail-fast"});
  EXPECT_EQ(fast.status, 1);
  EXPECT_EQ(fast.err, review_line + error);
}

// The claim is written first so that doctor, which exits 0 without reading the broken jov.toml,
// finds the lock and claims consistent; status needs the manifest and fails with a parse error.
TEST_F(Health, ACorruptManifestStopsStatusButNotDoctor) {
  claim_global_assets();
  box_.write_file("jov.toml", "[skills\n");
  ProcessResult status = box_.run({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_TRUE(status.err.starts_with("Error: parse error in jov.toml")) << status.err;
  ProcessResult doctor = box_.run({"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.err;
}

// A cloned jov.lock may name a FIFO or a device as an MCP server's binary: status, doctor and overview report it
// and finish, never opening it for a read that would block or never end.
TEST(HealthBinary, AFifoOrADeviceAsTheRecordedBinaryIsAFindingNotARead) {
  JovSandbox box;
  box.write_file("jov.toml", "[mcps.search]\ntype = \"stdio\"\nrunner = \"npx\"\npackage = \"@acme/search\"\n");
  const fs::path fifo = box.root() / "search.fifo";
  // A FIFO with no writer would block any open-for-read forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  core::Manifest manifest = ok(core::load_manifest(box.project() / "jov.toml"));
  // The manifest has one MCP entry, so begin() is that `search` entry.
  const core::ManifestEntry entry = core::collect_entries_of_kind(manifest, AssetKind::Mcp).begin()->second;
  // Each pass overwrites jov.lock with a record whose bin_path is the current binary; /dev/zero
  // never ends if read.
  for (const fs::path& binary : {fifo, fs::path("/dev/zero")}) {
    SCOPED_TRACE(binary.string());
    core::LockfileRecord r;
    r.name = "search";
    r.kind = AssetKind::Mcp;
    r.entry = entry;
    r.scope = entry.scope;
    r.resolved = core::utc_now();
    // The recorded hash is an arbitrary digest, since it can never be compared against the refused
    // file.
    r.hash = core::sha256_digest("binary");
    r.bin_path = binary;
    core::LockfileDocument lock = core::new_lockfile_document();
    lock.of(AssetKind::Mcp).push_back(r);
    ASSERT_TRUE(is_ok(core::save_lockfile(box.project() / "jov.lock", lock)));
    const std::string reason = binary.string() + " is not a regular file";
    // Runs jov directly with a 30-second timeout, so a blocking read ends in a kill that the
    // `signaled` checks below catch instead of hanging the suite.
    auto run = [&](std::vector<std::string> args) {
      return run_process(ProcessSpec{.program = jov_binary(),
                                     .args = std::move(args),
                                     .env = box.environment(),
                                     .cwd = box.project(),
                                     .timeout = std::chrono::seconds(30)});
    };

    ProcessResult status = run({"status"});
    EXPECT_FALSE(status.signaled);
    EXPECT_EQ(status.status, 0) << status.err;
    // Status reports the refusal as a drift-style finding and still exits 0 with the tip.
    EXPECT_EQ(status.out, "Status issues:\n\u2716 search: binary refused: " + reason +
                              "\n\nTip: `jov doctor` for hash verification details.\n");

    ProcessResult doctor = run({"doctor"});
    EXPECT_FALSE(doctor.signaled);
    EXPECT_EQ(doctor.status, 1);
    // Doctor reports `<refused: ...>` where a hash would be, then fails with the Error line, as
    // for any mismatch.
    EXPECT_EQ(without_progress(doctor.err),
              fmt::format("\u2717 search: expected {0}, got <refused: {1}> ({2})\n"
                          "Error: hash mismatch for search: expected {0}, got <refused: {1}>\n",
                          r.hash, reason, binary.string()));

    ProcessResult overview = run({"overview", "--json"});
    EXPECT_FALSE(overview.signaled);
    EXPECT_EQ(overview.status, 0) << overview.err;
    // The overview JSON counts the refused binary as one drift.
    EXPECT_NE(overview.out.find("\"drift\": 1"), std::string::npos) << overview.out;
  }
}

}  // namespace
}  // namespace jov::test

// What jov says of a run that `kill -9` stopped: `status` and `doctor` tell it per stopped run and per asset, with
// counts and where its files wait (each file only with --verbose); `status` does not send the user to a command
// that the settling comes before; and the settling says what it took back.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "change_support.hpp"
#include "support/fake_vestrel.hpp"
#include "support/process.hpp"
#include "support/temp_env.hpp"

using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::ProcessSpec;
using jov::test::slurp;
namespace fs = std::filesystem;

namespace {

using jov::test::can_trace;

using jov::test::traced;
using jov::test::Moment;
using jov::test::moment_in;
using jov::test::Pick;

ProcessResult renames(const JovSandbox& sandbox, const std::vector<std::string>& args, const std::string& inject,
                      const fs::path& trace = {}) {
  return traced(sandbox, "renameat", args, inject, trace);
}

// The first rename in the trace whose target is `name`.
Moment rename_onto(const fs::path& trace, const std::string& name) {
  return moment_in(trace, "renameat", {", \"" + name + "\")"});
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The one record a stopped run left.
std::string the_record(const JovSandbox& sandbox) {
  std::vector<fs::path> records;
  for (const auto& entry : fs::directory_iterator(sandbox.state_home() / "jov/runs"))
    if (entry.is_regular_file()) records.push_back(entry.path());
  return records.size() == 1 ? records[0].string() : fmt::format("{} records", records.size());
}

// An add of the skill t killed at jov.lock's rename: t is installed and declared in jov.toml, not recorded, and the
// stopped add waits to be taken back. `manifest`, when given, gets jov.toml as it stood before the add.
void kill_an_add_at_the_lock(const JovSandbox& sandbox, std::string* manifest_before = nullptr) {
  sandbox.write_file("src/t/SKILL.md", "# t\n");
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  const std::string manifest = sandbox.read_file("jov.toml");
  if (manifest_before != nullptr) *manifest_before = manifest;
  const std::string lockfile = sandbox.read_file("jov.lock");
  const fs::path trace = sandbox.root() / "renames.log";
  ASSERT_EQ(renames(sandbox, {"add", "./src/t", "--skill"}, "", trace).status, 0);
  const Moment lock = rename_onto(trace, "jov.lock");
  ASSERT_GT(lock.n, 0);
  ASSERT_EQ(sandbox.run({"remove", "t", "--skill"}).status, 0);
  sandbox.write_file("jov.toml", manifest);
  sandbox.write_file("jov.lock", lockfile);
  const ProcessResult killed =
      renames(sandbox, {"add", "./src/t", "--skill"}, fmt::format("signal=KILL:when={}", lock.n));
  ASSERT_TRUE(killed.signaled) << killed.err;
}

// A sync that fails once it has installed the new skill b (the host's CLI refuses the plug-in lint): its work waits
// for a sync that finishes it.
void fail_a_sync_part_way(const JovSandbox& sandbox, jov::test::FakeVestrel& vestrel) {
  sandbox.write_file("src/b/SKILL.md", "# b\n");
  sandbox.write_file("jov.toml", "[skills]\nb = { path = \"src/b\" }\n\n[plugins]\nlint = \"lint@mk\"\n");
  vestrel.on("install", "lint@mk", jov::test::FakeVestrel::Reply{.status = 1, .err = "no such plugin\n"});
  const ProcessResult failed = sandbox.run({"sync"});
  ASSERT_EQ(failed.status, 1) << failed.out << failed.err;
}

size_t lines_with(const std::string& text, const std::string& needle) {
  const std::vector<std::string> lines = lines_of(text);
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

}  // namespace

// A promote of a 41-file skill killed half-way through setting aside its local files. `status` and `doctor` tell the
// stopped run in one line for the skill, with the count of its files and where they wait, and a line with the change
// and the run's record; each file only with --verbose (a group of a few files is told file by file). The next
// changing command takes the promote back and says so. Before, each printed one line per file, then the records'
// directory instead of the record; the settling did not say which change it took back.
TEST(TellingStoppedRunsE2E, AStoppedRunIsToldPerRunAndAsset) {
  if (!can_trace()) GTEST_SKIP() << "strace can't trace a child here";
  JovSandbox sandbox;
  sandbox.write_file("src/big/SKILL.md", "# big\n");
  for (int i = 1; i <= 40; ++i) sandbox.write_file(fmt::format("src/big/d{}/f{}.md", i % 4, i), fmt::format("{}\n", i));
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  ASSERT_EQ(sandbox.run({"add", "./src/big", "--skill"}).status, 0);
  // The renames of a whole promote: the kill comes half-way between jov.toml's and jov.lock's.
  const fs::path trace = sandbox.root() / "renames.log";
  ASSERT_EQ(renames(sandbox, {"promote", "big", "--skill"}, "", trace).status, 0);
  const Moment toml = rename_onto(trace, "jov.toml");
  const Moment lock = rename_onto(trace, "jov.lock");
  ASSERT_GT(toml.n, 0);
  ASSERT_GT(lock.n, toml.n + 10) << slurp(trace);
  ASSERT_EQ(sandbox.run({"demote", "big", "--skill"}).status, 0);
  const ProcessResult killed =
      renames(sandbox, {"promote", "big", "--skill"}, fmt::format("signal=KILL:when={}", (toml.n + lock.n) / 2));
  ASSERT_TRUE(killed.signaled) << killed.err;

  const std::string record = the_record(sandbox);
  const ProcessResult status = sandbox.run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(lines_with(status.out, "(kept at "), 0u) << status.out;
  const std::string head = "\u26a0 a stopped jov run holds ";
  const size_t at = status.out.find(head);
  ASSERT_NE(at, std::string::npos) << status.out;
  const size_t count = std::stoul(status.out.substr(at + head.size()));
  EXPECT_GT(count, 1u);
  const std::string project = sandbox.project().string();
  EXPECT_NE(status.out.find(fmt::format("{}{} file(s) of {}/.tarnel/skills/big in its set-aside, in {}/.jov-aside-",
                                        head, count, project, project)),
            std::string::npos)
      << status.out;
  const std::string run = "  a stopped promote of skill `big` holds them; its record: " + record;
  EXPECT_NE(status.out.find(run + "; `jov status --verbose` lists each file\n"),
            std::string::npos)
      << status.out;
  EXPECT_LE(lines_of(status.out).size(), 6u) << status.out;

  const ProcessResult verbose = sandbox.run({"status", "--verbose"});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(lines_with(verbose.out, "    " + project + "/.tarnel/skills/big/"), count) << verbose.out;
  EXPECT_EQ(lines_with(verbose.out, "(kept at " + project + "/.jov-aside-"), count) << verbose.out;
  EXPECT_NE(verbose.out.find(run + "\n"), std::string::npos) << verbose.out;

  const ProcessResult doctor = sandbox.run({"doctor"});
  EXPECT_EQ(doctor.status, 1);
  EXPECT_NE(doctor.err.find(fmt::format("\u2717 a stopped jov run holds {} file(s) of {}/.tarnel/skills/big", count,
                                        project)),
            std::string::npos)
      << doctor.err;
  EXPECT_EQ(lines_with(doctor.err, "(kept at "), 0u) << doctor.err;
  EXPECT_NE(doctor.err.find(run + "; `jov doctor --verbose` lists each file\n"), std::string::npos) << doctor.err;

  const ProcessResult sync = sandbox.run({"sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_NE(sync.err.find(fmt::format("\u2713 took back a stopped promote of skill `big`, and put the {} file(s) it "
                                      "had set aside back where they were\n",
                                      count)),
            std::string::npos)
      << sync.err;
  EXPECT_EQ(lines_with(sync.err, "\u2713 "), 1u) << sync.err;
  EXPECT_FALSE(fs::exists(record));
}

// An add killed at jov.lock's rename, its skill installed and declared in jov.toml but not recorded. `status` does
// not send the user to `jov lock` or `jov sync` for it: the stopped add waits to be taken back first. The next
// changing command takes it back and says so in one line. Before, `status` advised `jov lock` or `jov sync` (then a
// stopped run's change in general), and the sync that took the add back said only that it synced (then what it put
// back, not which change).
TEST(TellingStoppedRunsE2E, AfterAKilledAddTheAdviceWaitsAndTheSettlingSaysWhatItTookBack) {
  if (!can_trace()) GTEST_SKIP() << "strace can't trace a child here";
  JovSandbox sandbox;
  std::string manifest;
  ASSERT_NO_FATAL_FAILURE(kill_an_add_at_the_lock(sandbox, &manifest));
  ASSERT_NE(sandbox.read_file("jov.toml"), manifest);

  const std::string record = the_record(sandbox);
  const ProcessResult status = sandbox.run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\u26a0 t: in manifest but not locked \u2014 a stopped `jov add` of it waits to be "
                            "taken back or finished by the next changing command (below)\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("\u26a0 a stopped add of skill `t` waits to be taken back or finished (its record: " +
                            record + ")\n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find("`jov lock`"), std::string::npos) << status.out;

  const ProcessResult sync = sandbox.run({"sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_NE(sync.err.find("\u2713 took back a stopped add of skill `t`\n"), std::string::npos) << sync.err;
  EXPECT_EQ(sandbox.read_file("jov.toml"), manifest);
  EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel/skills/t"));
}

// A promote killed once the project's jov.lock records it, before it writes the host directory's claims and drops
// the file it set aside. `status` names what the promote holds, with the change and its record; the next changing
// command finishes the promote and says so. Before, the settling said only that it settled the file(s) a stopped run
// had set aside.
TEST(TellingStoppedRunsE2E, AfterAKilledPromoteThatStandsTheSettlingSaysItFinishedIt) {
  if (!can_trace()) GTEST_SKIP() << "strace can't trace a child here";
  JovSandbox sandbox;
  sandbox.write_file("src/t/SKILL.md", "# t\n");
  ASSERT_EQ(sandbox.run({"init"}).status, 0);
  ASSERT_EQ(sandbox.run({"add", "./src/t", "--skill"}).status, 0);
  // The links of a whole promote: the claims are a new jov.lock in the host directory, linked in at its name once
  // the project's jov.lock (which stands already) is renamed over.
  const fs::path trace = sandbox.root() / "links.log";
  ASSERT_EQ(traced(sandbox, "linkat", {"promote", "t", "--skill"}, "", trace).status, 0);
  ASSERT_EQ(sandbox.run({"demote", "t", "--skill"}).status, 0);
  const Moment claims = moment_in(trace, "linkat", {", \"jov.lock\", AT_SYMLINK_FOLLOW) = 0"}, Pick::last);
  ASSERT_GT(claims.n, 0);
  const ProcessResult killed =
      traced(sandbox, claims.syscall, {"promote", "t", "--skill"}, fmt::format("signal=KILL:when={}", claims.n));
  ASSERT_TRUE(killed.signaled) << killed.err;
  const std::string record = the_record(sandbox);

  const ProcessResult status = sandbox.run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\u26a0 waiting in a stopped jov run's set-aside: " + sandbox.project().string() +
                            "/.tarnel/skills/t/SKILL.md (kept at "),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("  a stopped promote of skill `t` holds them; its record: " + record + "\n"),
            std::string::npos)
      << status.out;

  const ProcessResult sync = sandbox.run({"sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_NE(sync.err.find("\u2713 finished a stopped promote of skill `t`: it stands\n"), std::string::npos)
      << sync.err;
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(sandbox.project() / ".tarnel/skills/t"));
}

// `status --json` tells what the text tells of a stopped run: the advice for the entry its change left unlocked
// waits for the settling, and a row per stopped run (status "stopped_run") names its change, its record and the
// command that settles or finishes it. Before, the report advised `jov lock` or `jov sync` for the entry and said
// nothing of the stopped run.
TEST(TellingStoppedRunsE2E, StatusJsonTellsWhatTheTextTells) {
  if (!can_trace()) GTEST_SKIP() << "strace can't trace a child here";
  const std::string settles =
      "run a command that changes this project (`jov sync`, `jov lock`, \u2026): it settles the stopped run first";
  {
    SCOPED_TRACE("a killed add");
    JovSandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(kill_an_add_at_the_lock(sandbox));
    const std::string record = the_record(sandbox);
    const ProcessResult status = sandbox.run({"status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    const nlohmann::ordered_json want = nlohmann::ordered_json::parse(fmt::format(
        R"([{{"status": "unlocked", "name": "t", "detail": "in manifest but not locked", "locked_rev": null,
              "requested_rev": null,
              "recommendation": "a stopped `jov add` of it waits to be taken back or finished by the next changing command"}},
            {{"status": "stopped_run", "name": "t", "detail": "a stopped add of skill `t` waits to be taken back or finished",
              "locked_rev": null, "requested_rev": null, "recommendation": {}, "kind": "skill", "command": "add",
              "record": {}, "held": []}}])",
        nlohmann::json(settles).dump(), nlohmann::json(record).dump()));
    EXPECT_EQ(nlohmann::ordered_json::parse(status.out, nullptr, false), want) << status.out;
  }
  {
    SCOPED_TRACE("a sync that failed part-way");
    JovSandbox sandbox;
    jov::test::FakeVestrel vestrel(sandbox.root() / "fake-vestrel");
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    ASSERT_NO_FATAL_FAILURE(fail_a_sync_part_way(sandbox, vestrel));
    const std::string record = the_record(sandbox);
    const ProcessResult status = sandbox.run({"status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    const nlohmann::ordered_json rows = nlohmann::ordered_json::parse(status.out, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << status.out;
    const nlohmann::ordered_json want = nlohmann::ordered_json::parse(fmt::format(
        R"({{"status": "stopped_run", "name": "", "detail": "a stopped `jov sync` did not finish its work",
             "locked_rev": null, "requested_rev": null, "recommendation": "run `jov sync` to finish it", "kind": null,
             "command": "sync", "record": {}, "held": []}})",
        nlohmann::json(record).dump()));
    ASSERT_FALSE(rows.empty()) << status.out;
    EXPECT_EQ(rows.back(), want) << status.out;
  }
}

// `doctor` fails while a stopped run waits, and says so once: no I/O error, no cause that repeats it. Before, its
// last line was "Error: io: …" and the same words again under "Caused by:".
TEST(TellingStoppedRunsE2E, DoctorSaysOnceWhatWaits) {
  if (!can_trace()) GTEST_SKIP() << "strace can't trace a child here";
  {
    SCOPED_TRACE("a killed add");
    JovSandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(kill_an_add_at_the_lock(sandbox));
    const ProcessResult doctor = sandbox.run({"doctor"});
    EXPECT_EQ(doctor.status, 1);
    EXPECT_TRUE(doctor.err.ends_with(
        "settles it.\nError: 1 thing(s) a stopped jov run left wait to be settled\n"))
        << doctor.err;
    EXPECT_EQ(doctor.err.find("Caused by"), std::string::npos) << doctor.err;
  }
  {
    SCOPED_TRACE("a sync that failed part-way");
    JovSandbox sandbox;
    jov::test::FakeVestrel vestrel(sandbox.root() / "fake-vestrel");
    sandbox.set_env("JOV_VESTREL_BIN", vestrel.binary().string());
    ASSERT_NO_FATAL_FAILURE(fail_a_sync_part_way(sandbox, vestrel));
    const ProcessResult doctor = sandbox.run({"doctor"});
    EXPECT_EQ(doctor.status, 1);
    EXPECT_TRUE(doctor.err.ends_with(")\nError: 1 stopped jov run(s) did not finish their work\n")) << doctor.err;
    EXPECT_EQ(doctor.err.find("Caused by"), std::string::npos) << doctor.err;
  }
}

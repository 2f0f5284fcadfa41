// Plug-in actions through the host's command line, against the fake host CLI: argument vectors, outcomes, the
// counters, the progress steps and the references refused before any command line runs.
#include <gtest/gtest.h>

#include <csignal>

#include "core/host/plugin_cli.hpp"
#include "support/fake_vestrel.hpp"
#include "support/temp_env.hpp"

using namespace jov::core;
using jov::test::FakeVestrel;
namespace fs = std::filesystem;

namespace {

using Calls = std::vector<std::vector<std::string>>;

// Records the steps as "begin <operation> <label>" and "end ok|failed".
class StepLog final : public PluginStepReporter {
 public:
  // One line per reporter call, in call order, so tests can compare the whole begin/end sequence
  // at once.
  std::vector<std::string> lines;
  // The label printed is whatever the runner passes. RunsEachActionInOrderAndCountsIt shows it is
  // the action's name, not its reference.
  void begin(PluginOperation op, std::string_view label) override {
    lines.push_back("begin " + std::string(plugin_operation_text(op)) + " " + std::string(label));
  }
  void end(bool ok) override { lines.push_back(ok ? "end ok" : "end failed"); }
};

// Every test runs against the fake host binary. JOV_VESTREL_BIN points at it, and HOME points into
// the temporary tree so the fake's file side effects land there.
class HostCli : public ::testing::Test {
 protected:
  jov::test::TempDir root_;
  // Declared after root_, so the temporary directory exists before the fake is built under it.
  // Reordering the members would break this.
  FakeVestrel fake_{root_.path() / "fake"};
  jov::test::EnvGuard env_;
  StepLog steps_;

  void SetUp() override {
    env_.set("HOME", (root_.path() / "home").string());
    env_.set("JOV_VESTREL_BIN", fake_.binary().string());
  }
};

TEST_F(HostCli, RunsEachActionInOrderAndCountsIt) {
  // Two updates and one install and one uninstall give counters {1, 1, 2, 0}. Both updates go into
  // the third counter, and the fourth stays zero here.
  auto counts = run_plugin_operations({new_install_action("a", "a@market"), new_uninstall_action("b", "b"),
                                       new_update_action("c", "c"), new_update_action("d", "d@r")},
                                      &steps_);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (PluginActionCounts{1, 1, 2, 0}));
  EXPECT_EQ(fake_.calls(), (Calls{{"plugin", "install", "a@market"},
                                  {"plugin", "uninstall", "b"},
                                  {"plugin", "update", "c"},
                                  {"plugin", "update", "d@r"}}));
  // The step for the last action is labelled "d", its name, although the fake was called with the
  // reference "d@r".
  EXPECT_EQ(steps_.lines, (std::vector<std::string>{"begin install a", "end ok", "begin uninstall b", "end ok",
                                                    "begin update c", "end ok", "begin update d", "end ok"}));

  // Nothing to do: no child, no step, zero counters.
  StepLog none;
  // An empty action list succeeds with all counters zero. It reports no step and starts no child;
  // the fake still holds the four calls from above.
  auto empty = run_plugin_operations({}, &none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, PluginActionCounts{});
  EXPECT_TRUE(none.lines.empty());
  EXPECT_EQ(fake_.calls().size(), 4u);
}

TEST_F(HostCli, TheFirstFailureEndsTheRunWithTheHostsOutput) {
  // The fake answers "update b" with exit status 3, some stdout, and stderr containing a byte that
  // is not valid UTF-8.
  fake_.on("update", "b", {.status = 3, .out = "partial\n", .err = "bad \xff byte\n"});
  auto r = run_plugin_operations(
      {new_update_action("a", "a"), new_update_action("b", "b"), new_update_action("c", "c")}, &steps_);
  ASSERT_FALSE(r);
  const auto* failed = r.error().get<err::PluginCommandFailed>();
  ASSERT_NE(failed, nullptr) << r.error().message();
  EXPECT_EQ(failed->code, 3);
  // The message quotes the exit code and both streams. The stdout text keeps its own newline
  // before the separator, and the invalid byte comes back as the replacement character.
  EXPECT_EQ(r.error().message(),
            "vestrel plugin update `b` failed (exit 3)\nstdout: partial\n\nstderr: bad \ufffd byte\n");
  EXPECT_EQ(fake_.calls(), (Calls{{"plugin", "update", "a"}, {"plugin", "update", "b"}}));
  EXPECT_EQ(steps_.lines, (std::vector<std::string>{"begin update a", "end ok", "begin update b", "end failed"}));
}

TEST_F(HostCli, ChildOutcomes) {
  // A child killed by a signal has no exit status, and the message reports it as exit -1.
  fake_.on("install", "killed", {.signal = SIGKILL, .out = "o"});
  fake_.on("uninstall", "gone", {.status = 1, .err = "plugin gone is not installed"});
  const struct {
    PluginAction action;
    std::string message;
  } cases[] = {
      {new_install_action("k", "killed"), "vestrel plugin install `killed` failed (exit -1)\nstdout: o\nstderr: "},
      // The delegation itself tolerates nothing: an uninstall of a missing plug-in fails like any other.
      {new_uninstall_action("g", "gone"),
       "vestrel plugin uninstall `gone` failed (exit 1)\nstdout: \nstderr: plugin gone is not installed"},
  };
  for (const auto& c : cases) {
    // A null reporter is accepted: the actions run without progress steps.
    auto r = run_plugin_operations({c.action}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(HostCli, TheHostBinary) {
  const struct {
    std::optional<std::string> value;
    std::string binary;
  } cases[] = {
      {std::nullopt, "vestrel"}, {"", "vestrel"}, {" \t\u3000", "vestrel"}, {"\xff", "vestrel"},
      {" /opt/v ", " /opt/v "},  {"/opt/v", "/opt/v"},
  };
  for (const auto& c : cases) {
    // A guard per case restores the variable afterwards, so the cases do not leak into one another
    // or into the fixture.
    jov::test::EnvGuard guard;
    if (c.value) guard.set("JOV_VESTREL_BIN", *c.value);
    else guard.unset("JOV_VESTREL_BIN");
    EXPECT_EQ(host_binary(), c.binary) << c.value.value_or("(unset)");
  }
}

TEST_F(HostCli, BinaryThatCannotBeStarted) {
  env_.set("JOV_VESTREL_BIN", (root_.path() / "missing").string());
  // A path that does not exist gives the not-found message. The step still begins and then ends
  // failed, so a reporter always sees a matching end.
  auto missing = run_plugin_operations({new_install_action("p", "p")}, &steps_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "vestrel binary not found \u2014 is the Tarnel Vestrel CLI installed?");
  EXPECT_EQ(steps_.lines, (std::vector<std::string>{"begin install p", "end failed"}));

  // A blank value falls back to "vestrel" on PATH, which this PATH lacks.
  env_.set("JOV_VESTREL_BIN", "  ");
  // PATH names a directory that does not exist, so the fallback name cannot be found anywhere.
  env_.set("PATH", (root_.path() / "empty").string());
  auto on_path = run_plugin_operations({new_update_action("p", "p")}, nullptr);
  ASSERT_FALSE(on_path);
  EXPECT_TRUE(on_path.error().is<err::VestrelNotFound>());

  // A file that is there but cannot be run is an I/O error, not a missing binary.
  fs::path plain = jov::test::spill(root_.path() / "not-executable", "#!/bin/sh\n");
  env_.set("JOV_VESTREL_BIN", plain.string());
  auto denied = run_plugin_operations({new_update_action("p", "p")}, nullptr);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().is<err::Io>()) << denied.error().message();
}

TEST_F(HostCli, ReferencesThatAHostCouldMisreadAreRefusedBeforeAnyRun) {
  // Each reference either starts with a dash, so it could be read as an option, or holds a control
  // character, whether ASCII or from the C1 range encoded in UTF-8.
  for (const char* reference : {"-rf", "--registry=evil", "a\nb", "tab\tx", "esc\x1b", "del\x7f", "c1\xc2\x9b"}) {
    // A valid action comes first in each batch, yet nothing runs: the whole batch is checked
    // before the first child starts. That is why the fake logs no call and the reporter no step.
    auto r = run_plugin_operations({new_install_action("ok", "ok"), new_install_action("bad", reference)}, &steps_);
    ASSERT_FALSE(r) << reference;
    const auto* refused = r.error().get<err::InvalidSource>();
    ASSERT_NE(refused, nullptr) << r.error().message();
    EXPECT_EQ(refused->input, reference);
  }
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_TRUE(steps_.lines.empty());
  // run_plugin_command applies the same check on its own, so a direct call with a dash-led
  // reference also starts no child.
  EXPECT_TRUE(run_plugin_command(fake_.binary().string(), "install", "-x").error().is<err::InvalidSource>());
  EXPECT_TRUE(fake_.calls().empty());
  // A dash inside a reference is an ordinary character.
  EXPECT_TRUE(run_plugin_operations({new_install_action("p", "my-plugin@the-market")}, nullptr));
}

TEST_F(HostCli, SideEffectsOfTheFakeReachTheHome) {
  // The fake writes the marker on install and removes it on uninstall, relative to HOME.
  fake_.on("install", "p@r", {.writes = {{".vestrel/plugins/p.installed", ""}}});
  fake_.on("uninstall", "p@r", {.removes = {".vestrel/plugins/p.installed"}});
  const fs::path marker = root_.path() / "home" / ".vestrel" / "plugins" / "p.installed";
  ASSERT_TRUE(run_plugin_operations({new_install_action("p", "p@r")}, nullptr));
  EXPECT_TRUE(fs::exists(marker));
  ASSERT_TRUE(run_plugin_operations({new_uninstall_action("p", "p@r")}, nullptr));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace

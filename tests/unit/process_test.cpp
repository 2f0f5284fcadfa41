#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/process.hpp"

using namespace jov::core;

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  // The arguments reach the child verbatim: no shell splits or expands them.
  auto out = run_process({"sh", {"-c", "printf '%s|' \"$@\"; echo err >&2; exit 3", "sh", "a b", "$HOME", "*;x"}, {}, {}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "a b|$HOME|*;x|");
  EXPECT_EQ(out->stderr_text, "err\n");
  EXPECT_EQ(out->code, 3);
  EXPECT_FALSE(out->signal);
  EXPECT_FALSE(out->success());
}

TEST(Process, SignalGivesMinusOne) {
  auto out = run_process({"sh", {"-c", "kill -TERM $$"}, {}, {}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->code, -1);
  EXPECT_EQ(out->signal, 15);
}

TEST(Process, EnvironmentCwdAndStdin) {
  auto out = run_process({"sh", {"-c", "printf '%s:%s:' \"$JOV_X\" \"$(pwd)\"; cat; echo end"},
                          {{"JOV_X", "added"}},
                          std::filesystem::path("/")});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "added:/:end\n");  // stdin is /dev/null, so cat ends at once
  EXPECT_TRUE(out->success());
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto out = run_process({"sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"}, {}, {}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text.size(), 300000u);
  EXPECT_EQ(out->stderr_text.size(), 200000u);
}

TEST(Process, MissingProgramIsASpawnError) {
  auto out = run_process({"jov-no-such-program-xyz", {}, {}, {}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().errnum, ENOENT);
  EXPECT_FALSE(out.error().message.empty());
}

TEST(Process, OptionLikeTextIsRefused) {
  EXPECT_TRUE(refuse_option_like("my-plugin", "plugin reference"));
  EXPECT_TRUE(refuse_option_like("", "plugin reference"));
  auto refused = refuse_option_like("--help", "plugin reference");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid asset source `--help`: plugin reference must not start with `-` (it would be read as an option)");
}

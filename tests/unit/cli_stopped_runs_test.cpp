// The few lines that tell what stopped runs left: files grouped per stopped run (the token of its aside directories)
// and per asset (below the project's or the host directory's install directories); a few told by name, more in one
// line; any other line as it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/ui/stopped_runs.hpp"

namespace {

using jov::cli::render_waiting;
using jov::cli::summarize_waiting;

std::string held(const std::string& origin, const std::string& kept) {
  return fmt::format("waiting in a stopped jov run's set-aside: {} (kept at {})", origin, kept);
}

TEST(StoppedRunsText, GroupsPerRunAndAssetAndKeepsOtherLines) {
  const std::string aside_a = "/p/.jov-aside-aaaa-0";
  const std::string aside_b = "/home/u/.vestrel/skills/.jov-aside-bbbb-1";
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i)
    lines.push_back(held(fmt::format("/p/.tarnel/skills/big/d/f{}.md", i), fmt::format("{}/{}", aside_a, i)));
  lines.push_back(held("/p/.tarnel/agents/r.agent.md", aside_a + "/5"));
  lines.push_back(held("/home/u/.vestrel/skills/g/SKILL.md", aside_b + "/0"));
  // A file that a second run of the same asset holds is that run's.
  lines.push_back(held("/p/.tarnel/skills/big/d/f9.md", "/p/.jov-aside-cccc-0/0"));
  const std::string change = "a change of a stopped jov run waits to be finished or taken back (its record: /s/r.run)";
  lines.push_back(change);
  // Not in an aside directory's form: told as it is.
  const std::string odd = held("/p/x", "/p/elsewhere/0");
  lines.push_back(odd);

  const auto summary = summarize_waiting(lines, "/p", "/home/u/.vestrel");
  ASSERT_EQ(summary.runs.size(), 3u);
  EXPECT_EQ(summary.runs[0].token, "aaaa");
  ASSERT_EQ(summary.runs[0].assets.size(), 2u);
  EXPECT_EQ(summary.runs[0].assets[0].asset, "/p/.tarnel/skills/big");
  EXPECT_EQ(summary.runs[0].assets[0].files.size(), 5u);
  EXPECT_EQ(summary.runs[0].assets[1].asset, "/p/.tarnel/agents/r.agent.md");
  EXPECT_EQ(summary.runs[1].token, "bbbb");
  EXPECT_EQ(summary.runs[1].assets.at(0).asset, "/home/u/.vestrel/skills/g");
  EXPECT_EQ(summary.runs[2].token, "cccc");
  EXPECT_EQ(summary.other, (std::vector<std::string>{change, odd}));
  EXPECT_EQ(summary.count(), 10u);

  const std::string told = render_waiting(summary, "!", false, "status");
  const std::string many = fmt::format(
      "! a stopped jov run holds 5 file(s) of /p/.tarnel/skills/big in its set-aside, in {}\n", aside_a);
  EXPECT_NE(told.find(many), std::string::npos) << told;
  EXPECT_NE(told.find("! " + held("/p/.tarnel/agents/r.agent.md", aside_a + "/5") + "\n"), std::string::npos) << told;
  EXPECT_NE(told.find("`jov status --verbose` lists each file\n"), std::string::npos) << told;
  EXPECT_EQ(told.find("/p/.tarnel/skills/big/d/f0.md"), std::string::npos) << told;
  EXPECT_TRUE(told.ends_with("! " + change + "\n! " + odd + "\n")) << told;

  const std::string verbose = render_waiting(summary, "!", true, "doctor");
  EXPECT_NE(verbose.find(many + "    /p/.tarnel/skills/big/d/f0.md (kept at /p/.jov-aside-aaaa-0/0)\n"),
            std::string::npos)
      << verbose;
  EXPECT_EQ(verbose.find("--verbose"), std::string::npos) << verbose;
}

// A file name's control characters are escaped, and a group of a few files is told file by file.
TEST(StoppedRunsText, EscapesWhatItTells) {
  const auto summary = summarize_waiting({held("/p/.tarnel/skills/s/a\x1b[31m.md", "/p/.jov-aside-t-0/0")}, "/p", "/h");
  const std::string told = render_waiting(summary, "!", false, "status");
  EXPECT_EQ(told.find('\x1b'), std::string::npos) << told;
  EXPECT_EQ(told.find("its record"), std::string::npos) << told;
}

}  // namespace

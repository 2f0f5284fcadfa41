// The few lines that tell what stopped runs left: files grouped per stopped run and per asset (below the project's or
// the host directory's install directories), a few told by name, more in one line, each run with its change and its
// record's path; a run that holds nothing told with its change; and the one line per run the settling prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/ui/stopped_runs.hpp"

namespace {

using jov::cli::render_waiting;
using jov::cli::settled_line;
using jov::cli::stopped_change_of;
using jov::cli::summarize_waiting;
using jov::core::SettledHow;
using jov::core::StoppedChange;
using jov::core::WaitingRun;

std::string held(const std::string& origin, const std::string& kept) {
  return fmt::format("waiting in a stopped jov run's set-aside: {} (kept at {})", origin, kept);
}

TEST(StoppedRunsText, GroupsPerRunAndAssetAndNamesEachRunsRecord) {
  const std::string aside_a = "/p/.jov-aside-aaaa-0";
  const std::string aside_b = "/home/u/.vestrel/skills/.jov-aside-aaaa-1";
  WaitingRun promote{StoppedChange{"/s/runs/a.run", "promote", "skill/big"}, {}, {}};
  for (int i = 0; i < 5; ++i)
    promote.held.emplace_back(fmt::format("/p/.tarnel/skills/big/d/f{}.md", i), fmt::format("{}/{}", aside_a, i));
  promote.held.emplace_back("/p/.tarnel/agents/r.agent.md", aside_a + "/5");
  promote.held.emplace_back("/home/u/.vestrel/skills/g/SKILL.md", aside_b + "/0");
  // A run that holds nothing waits with its change; one whose record does not name it, with a change.
  const WaitingRun add{StoppedChange{"/s/runs/b.run", "add", "skill/t"}, {}, {}};
  const WaitingRun unnamed{StoppedChange{"/s/runs/c.run", "", ""}, {}, {}};
  // What else waits of a run (a record that can't be settled here) is told as it is, and nothing more of it.
  const WaitingRun lost{StoppedChange{"/s/runs/d.run", "add", "skill/l"}, {}, {"can't be settled here"}};
  // Another project's stopped add of a global skill: no entry of this project's waits for it.
  const WaitingRun theirs{StoppedChange{"/s/runs/e.run", "add", "skill/o", false}, {}, {"theirs"}};

  const auto summary = summarize_waiting({promote, add, unnamed, lost, theirs}, "/p", "/home/u/.vestrel");
  ASSERT_EQ(summary.runs.size(), 5u);
  ASSERT_EQ(summary.runs[0].assets.size(), 3u);
  EXPECT_EQ(summary.runs[0].assets[0].asset, "/p/.tarnel/skills/big");
  EXPECT_EQ(summary.runs[0].assets[0].files.size(), 5u);
  EXPECT_EQ(summary.runs[0].assets[1].asset, "/p/.tarnel/agents/r.agent.md");
  EXPECT_EQ(summary.runs[0].assets[2].asset, "/home/u/.vestrel/skills/g");
  EXPECT_EQ(summary.count(), 11u);
  EXPECT_EQ(stopped_change_of(summary, "t"), "add");
  EXPECT_EQ(stopped_change_of(summary, "big"), "promote");
  EXPECT_EQ(stopped_change_of(summary, "nothing"), std::nullopt);
  EXPECT_EQ(stopped_change_of(summary, "o"), std::nullopt);

  const std::string many =
      fmt::format("! a stopped jov run holds 5 file(s) of /p/.tarnel/skills/big in its set-aside, in {}\n", aside_a);
  const std::string few = "! " + held("/p/.tarnel/agents/r.agent.md", aside_a + "/5") + "\n! " +
                          held("/home/u/.vestrel/skills/g/SKILL.md", aside_b + "/0") + "\n";
  const std::string rest =
      "! a stopped add of skill `t` waits to be taken back or finished (its record: /s/runs/b.run)\n"
      "! a change of a stopped jov run waits to be taken back or finished (its record: /s/runs/c.run)\n"
      "! can't be settled here\n"
      "! theirs\n";
  EXPECT_EQ(render_waiting(summary, "!", false, "status"),
            many + few +
                "  a stopped promote of skill `big` holds them; its record: /s/runs/a.run; `jov status --verbose` "
                "lists each file\n" +
                rest);

  std::string listed;
  for (int i = 0; i < 5; ++i)
    listed += fmt::format("    /p/.tarnel/skills/big/d/f{}.md (kept at {}/{})\n", i, aside_a, i);
  EXPECT_EQ(render_waiting(summary, "!", true, "doctor"),
            many + listed + few + "  a stopped promote of skill `big` holds them; its record: /s/runs/a.run\n" + rest);
}

// A file name's control characters are escaped, and so are those of a record's change; a group of a few files is
// told file by file, its record named all the same.
TEST(StoppedRunsText, EscapesWhatItTells) {
  WaitingRun run{StoppedChange{"/s/r\x1b.run", "add", "skill/s\x1b[31m"}, {}, {}};
  run.held.emplace_back("/p/.tarnel/skills/s/a\x1b[31m.md", "/p/.jov-aside-t-0/0");
  const std::string told = render_waiting(summarize_waiting({run}, "/p", "/h"), "!", false, "status");
  EXPECT_EQ(told.find('\x1b'), std::string::npos) << told;
  EXPECT_NE(told.find("its record: /s/r"), std::string::npos) << told;
  EXPECT_EQ(told.find("--verbose"), std::string::npos) << told;
  EXPECT_EQ(settled_line({run.change, SettledHow::TakenBack, 0, 0}).find('\x1b'), std::string::npos);
}

// The settling's line says what it did with the run, and which change of which asset it was when the record says:
// how many of the files it had set aside went back where they were, and how many were kept instead (each named in a
// warning above the line).
TEST(StoppedRunsText, TheSettlingSaysWhatItDidPerRun) {
  const StoppedChange add{"/s/a.run", "add", "skill/t"};
  const StoppedChange remove{"/s/r.run", "remove", "skill/s"};
  const StoppedChange unnamed{"/s/b.run", "", ""};
  const struct {
    StoppedChange change;
    SettledHow how;
    size_t put_back;
    size_t kept;
    std::string line;
  } cases[] = {
      {add, SettledHow::TakenBack, 0, 0, "took back a stopped add of skill `t`"},
      {add, SettledHow::TakenBack, 2, 0,
       "took back a stopped add of skill `t`, and put the 2 file(s) it had set aside back where they were"},
      {remove, SettledHow::TakenBack, 0, 3,
       "took back a stopped remove of skill `s`, and kept the 3 file(s) it had set aside, which could not go back "
       "where they were (named above)"},
      {remove, SettledHow::TakenBack, 2, 1,
       "took back a stopped remove of skill `s`, put 2 file(s) it had set aside back where they were, and kept 1 "
       "that could not go back (named above)"},
      {StoppedChange{"/s/c.run", "promote", "agent/r"}, SettledHow::Finished, 0, 0,
       "finished a stopped promote of agent `r`: it stands"},
      {add, SettledHow::Kept, 0, 0,
       "ended a stopped add of skill `t` without taking it back or finishing it: what it held is kept (named above)"},
      {unnamed, SettledHow::TakenBack, 0, 0, "took back the change of a stopped jov run"},
      {unnamed, SettledHow::Cleared, 0, 0,
       "removed what was left of the change of a stopped jov run, which had been finished or taken back already"},
      {add, SettledHow::Waiting, 3, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(settled_line({c.change, c.how, c.put_back, c.kept}), c.line) << c.line;
}

}  // namespace

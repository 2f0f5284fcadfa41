// Which finished run ends the record of a stopped sync, reset or update: one whose selection holds the stopped
// run's. A run that covers less (another scope, no group, fewer kinds, another plug-in) leaves the record standing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/unfinished_work.hpp"

using jov::cli::finishes;
using jov::cli::reset_finisher;
using jov::cli::ResetArgs;
using jov::cli::sync_finisher;
using jov::cli::SyncArgs;
using jov::cli::update_finisher;
using jov::cli::UpdateArgs;
using jov::core::Scope;

namespace {

using Line = std::vector<std::string>;

TEST(UnfinishedWork, ARunEndsTheRecordOfTheWorkItsSelectionHolds) {
  const Line sync = sync_finisher({});
  const Line frozen = sync_finisher({.frozen = true});
  const Line local = sync_finisher({.scope = Scope::Local});
  const Line global = sync_finisher({.scope = Scope::Global});
  const Line docs = sync_finisher({.group = "docs"});
  const Line reset = reset_finisher({.force = true});
  ResetArgs skills_only{.force = true};
  skills_only.kinds[1] = true;
  const Line reset_skills = reset_finisher(skills_only);
  const Line reset_hard = reset_finisher({.hard = true, .force = true});
  const Line reset_global = reset_finisher({.scope = Scope::Global, .force = true});
  const Line update = update_finisher({});
  const Line update_lint = update_finisher({.name = "lint"});
  ASSERT_EQ(reset_skills, (Line{"reset", "--force", "--skill"}));

  const struct {
    Line run;
    Line stopped;
    bool ends;
  } cases[] = {
      {sync, sync, true},
      {frozen, sync, true},
      {sync, frozen, true},
      {sync, local, true},
      {local, sync, false},
      {local, global, false},
      {docs, sync, true},
      {sync, docs, false},
      {sync, reset, true},
      {frozen, reset, true},
      {local, reset_global, false},
      {sync, update, true},
      {frozen, update, false},
      {local, update, false},
      {reset, sync, false},
      {reset, reset_skills, true},
      {reset_skills, reset, false},
      {reset, reset_hard, false},
      {reset_hard, reset, true},
      {reset, reset_global, true},
      {reset_global, reset, false},
      {update, update_lint, true},
      {update_lint, update, false},
      {update, sync, false},
      // A record whose line this build can't read is ended by the same line alone.
      {Line{"sync", "--later"}, Line{"sync", "--later"}, true},
      {sync, Line{"sync", "--later"}, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const std::string& arg : c.run) label += arg + " ";
    label += "| ";
    for (const std::string& arg : c.stopped) label += arg + " ";
    EXPECT_EQ(finishes(c.run, c.stopped), c.ends) << label;
  }
}

}  // namespace

// The colour decision and the painters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "cli/ui/paint.hpp"
#include "support/temp_env.hpp"

using namespace jov::cli;
using jov::core::AssetKind;
using jov::core::Scope;

namespace {

// The lambda owns the moved map. It returns nullopt only for absent names, so a variable set to ""
// counts as present.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Forces the process-wide decision for the painters that decide on their own.
class ColourEnv {
 public:
  // CLICOLOR is cleared in both modes so it cannot sway the decision. On clears NO_COLOR and
  // forces colour; off clears the force and sets NO_COLOR.
  explicit ColourEnv(bool on) {
    env_.unset("CLICOLOR");
    if (on) env_.unset("NO_COLOR").set("CLICOLOR_FORCE", "1");
    else env_.unset("CLICOLOR_FORCE").set("NO_COLOR", "1");
  }

 private:
  jov::test::EnvGuard env_;
};

}  // namespace

// NO_COLOR, even empty, turns colour off and beats CLICOLOR_FORCE. CLICOLOR turns it off only when
// it is exactly "0" ("00" and " 0" do not count), and then it beats the force as well.
// CLICOLOR_FORCE with any value except "0" turns colour on even for a pipe. TERM exactly "dumb"
// (case-sensitive) turns it off on a tty unless forced. Otherwise the tty flag decides, and
// CLICOLOR=1 does not turn a pipe on.
TEST(CliPaint, ColourDecisionOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    bool tty;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{}, true, true},
      {{}, false, false},
      {{{"NO_COLOR", ""}}, true, false},
      {{{"NO_COLOR", ""}, {"CLICOLOR_FORCE", "1"}}, true, false},
      {{{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}}, false, false},
      {{{"CLICOLOR", "00"}}, true, true},
      {{{"CLICOLOR", " 0"}}, false, false},
      {{{"CLICOLOR", " 0"}, {"CLICOLOR_FORCE", "1"}}, false, true},
      {{{"CLICOLOR", "1"}}, false, false},
      {{{"CLICOLOR_FORCE", ""}}, false, true},
      {{{"CLICOLOR_FORCE", "0"}}, true, true},
      {{{"CLICOLOR_FORCE", "0"}}, false, false},
      {{{"TERM", "dumb"}}, true, false},
      {{{"TERM", "DUMB"}}, true, true},
      {{{"TERM", "dumb"}, {"CLICOLOR_FORCE", "yes"}}, false, true},
      {{{"TERM", "xterm"}}, false, false},
  };
  for (const auto& c : cases) {
    // Values are bracketed so that empty and space-padded values show in the trace.
    std::string trace = c.tty ? "tty " : "pipe ";
    for (const auto& [k, v] : c.env) trace += k + "=[" + v + "] ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(colour_decision(env_of(c.env), c.tty), c.expected);
  }
}

// Each painter puts its SGR code before the text and a reset after it, even for empty text. The
// label's colon stays outside the bold. Global is bold magenta (1;35), local bold blue (1;34), and
// asset_heading combines the kind, scope and name painters.
TEST(CliPaint, PaintingWithColourOn) {
  ColourEnv env(true);
  EXPECT_EQ(paint_green(""), "\x1b[32m\x1b[0m");
  EXPECT_EQ(paint_bold_cyan("Status issues:"), "\x1b[1;36mStatus issues:\x1b[0m");
  EXPECT_EQ(paint_yellow("\u26a0"), "\x1b[33m\u26a0\x1b[0m");
  EXPECT_EQ(paint_red("x"), "\x1b[31mx\x1b[0m");
  EXPECT_EQ(paint_count(42), "\x1b[1;36m42\x1b[0m");
  EXPECT_EQ(paint_field_label("claimed-by"), "\x1b[1mclaimed-by\x1b[0m:");
  EXPECT_EQ(scope_label(Scope::Global), "\x1b[1;35mglobal\x1b[0m");
  EXPECT_EQ(scope_label(Scope::Local), "\x1b[1;34mlocal\x1b[0m");
  EXPECT_EQ(asset_heading(AssetKind::Skill, Scope::Local, "lint"),
            "\x1b[1;36mskill\x1b[0m [\x1b[1;34mlocal\x1b[0m] \x1b[1mlint\x1b[0m");
  // Text that already holds escapes is wrapped unchanged.
  EXPECT_EQ(paint("\x1b[1mx\x1b[0m", "2"), "\x1b[2m\x1b[1mx\x1b[0m\x1b[0m");
}

// With colour off the painters return plain text but keep the structure: the label's colon and the
// heading's brackets stay. asset_heading_from_texts takes the kind and scope as ready text.
TEST(CliPaint, PaintingWithColourOff) {
  ColourEnv env(false);
  EXPECT_EQ(paint_green("ok"), "ok");
  EXPECT_EQ(paint_count(7), "7");
  EXPECT_EQ(paint_field_label("rev"), "rev:");
  EXPECT_EQ(asset_heading(AssetKind::Skill, Scope::Local, "lint"), "skill [local] lint");
  EXPECT_EQ(asset_heading_from_texts("mcp", "global", "srv"), "mcp [global] srv");
}

TEST(CliPaint, OutsideTextIsShownWithItsControlsEscaped) {
  ColourEnv env(true);
  EXPECT_EQ(asset_heading(AssetKind::Skill, Scope::Global, "a\x1b]0;t\x07" "b"),
            "\x1b[1;36mskill\x1b[0m [\x1b[1;35mglobal\x1b[0m] \x1b[1ma\\u{1b}]0;t\\u{7}b\x1b[0m");
  EXPECT_EQ(join_groups({"default", "c\x1b[2Ji"}), "c\\u{1b}[2Ji");
  jov::core::SubAsset sub;
  sub.name = "n\r";
  sub.kind = AssetKind::Agent;
  sub.path = "agents/\xc2\x9b" "1m";
  EXPECT_EQ(format_sub_asset_line(sub), "agent n\\r [parent] path=agents/\\u{9b}1m");
}

// The colour flag here is explicit rather than taken from the environment. Only the exact
// lowercase "global" gets magenta; "Global" and any other text get the local blue.
TEST(CliPaint, ScopeText) {
  EXPECT_EQ(paint_scope_text("global", true), "\x1b[1;35mglobal\x1b[0m");
  EXPECT_EQ(paint_scope_text("Global", true), "\x1b[1;34mGlobal\x1b[0m");
  EXPECT_EQ(paint_scope_text("other", true), "\x1b[1;34mother\x1b[0m");
  EXPECT_EQ(paint_scope_text("global", false), "global");
  EXPECT_EQ(paint_when("x", "1", false), "x");
}

// join_groups drops "default" wherever it stands and joins the rest with ", ". It returns nullopt
// when nothing is left, including for an empty list. A sub-asset line is kind, name, [ownership],
// then path=.
TEST(CliPaint, JoinGroupsAndSubAssetLines) {
  EXPECT_EQ(join_groups({"default"}), std::nullopt);
  EXPECT_EQ(join_groups({"default", "ci", "docs"}), "ci, docs");
  EXPECT_EQ(join_groups({"docs", "default"}), "docs");
  EXPECT_EQ(join_groups({}), std::nullopt);

  jov::core::SubAsset sub;
  sub.name = "lint";
  sub.kind = AssetKind::Skill;
  sub.path = "skills/lint";
  sub.ownership = jov::core::SubAssetOwnership::Standalone;
  EXPECT_EQ(format_sub_asset_line(sub), "skill lint [standalone] path=skills/lint");
  sub.ownership = jov::core::SubAssetOwnership::Parent;
  EXPECT_EQ(format_sub_asset_line(sub), "skill lint [parent] path=skills/lint");
}

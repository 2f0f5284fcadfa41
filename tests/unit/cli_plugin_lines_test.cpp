// The plug-in summary line, the verbose strategy lines and the progress steps of host actions.
#include <gtest/gtest.h>

#include <cstdio>

#include "cli/ui/plugin_lines.hpp"
#include "cli/verbose.hpp"
#include "support/temp_env.hpp"

using namespace jov::cli;
using jov::core::PluginActionCounts;

namespace {

// Buffered writes are flushed before rewinding, then the whole file is read in chunks. The
// position ends at the end of the file, so later writes append.
std::string read_back(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// The verbose flag is set for the scope and reset to false afterwards, not to its earlier value.
class VerboseSwitch {
 public:
  explicit VerboseSwitch(bool on) { set_verbose(on); }
  ~VerboseSwitch() { set_verbose(false); }
};

// The counts are, in order, installed, removed, updated and failed, joined by middle dots. With
// colour, the label is bold, installed green, removed yellow, updated bold cyan, and failed dim at
// zero but red otherwise; the separators are dim. The largest 64-bit count prints in full.
TEST(PluginSummary, PiecesAndColours) {
  const struct {
    PluginActionCounts counts;
    bool colour;
    std::string line;
  } cases[] = {
      {{2, 0, 1, 0}, false, "Plugins: 2 installed \u00b7 0 removed \u00b7 1 updated \u00b7 0 failed\n"},
      {{0, 0, 0, 1}, false, "Plugins: 0 installed \u00b7 0 removed \u00b7 0 updated \u00b7 1 failed\n"},
      {{0, 0, 0, 0}, true,
       "\x1b[1mPlugins:\x1b[0m \x1b[32m0\x1b[0m installed\x1b[2m \u00b7\x1b[0m \x1b[33m0\x1b[0m removed"
       "\x1b[2m \u00b7\x1b[0m \x1b[1;36m0\x1b[0m updated\x1b[2m \u00b7\x1b[0m \x1b[2m0\x1b[0m failed\n"},
      {{18446744073709551615u, 0, 0, 1}, true,
       "\x1b[1mPlugins:\x1b[0m \x1b[32m18446744073709551615\x1b[0m installed\x1b[2m \u00b7\x1b[0m \x1b[33m0\x1b[0m "
       "removed\x1b[2m \u00b7\x1b[0m \x1b[1;36m0\x1b[0m updated\x1b[2m \u00b7\x1b[0m \x1b[31m1\x1b[0m failed\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_plugin_summary(c.counts, c.colour), c.line);
}

TEST(PluginStrategyLines, OnlyUnderVerbose) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    VerboseSwitch off(false);
    log_native_plugin_strategy("add", "p", "plugins/p", "/proj/.tarnel/plugins", out);
    log_delegated_plugin_strategy("sync", "q", "q", "q", out);
    // Nothing is written with verbose off, so the later read_back sees only the lines written
    // under verbose.
    EXPECT_EQ(read_back(out), "");
  }
  {
    VerboseSwitch on(true);
    log_native_plugin_strategy("add", "p", "plugins/p", "/proj/.tarnel/plugins", out);
    log_delegated_plugin_strategy("sync", "lint", "https://tarnel.com/acme/kit/tree/main/lint", "acme/kit:lint", out);
    log_delegated_plugin_strategy("sync", "evil\x1b[2J", "s", "r", out);
  }
  // A native add logs its source, no vestrel registration and where it is materialized. A
  // delegated sync logs the normalized request and builds the install command from that request,
  // not from the source. Names are escaped.
  EXPECT_EQ(read_back(out),
            "[verbose] plugin_add name=p strategy=native\n"
            "[verbose] source=plugins/p\n"
            "[verbose] vestrel_registration=false\n"
            "[verbose] materialize_target=/proj/.tarnel/plugins\n"
            "[verbose] plugin_sync name=lint strategy=delegate\n"
            "[verbose] source=https://tarnel.com/acme/kit/tree/main/lint\n"
            "[verbose] normalized_request=acme/kit:lint\n"
            "[verbose] command=vestrel plugin install acme/kit:lint\n"
            "[verbose] plugin_sync name=evil\\u{1b}[2J strategy=delegate\n"
            "[verbose] source=s\n"
            "[verbose] normalized_request=r\n"
            "[verbose] command=vestrel plugin install r\n");
  std::fclose(out);
}

// Plain mode writes to the sink's descriptor. begin() gives a pending and a running step, and
// end() gives succeeded or failed. Uninstall is shown as "remove". The block ends the steps'
// lifetime before the file is read.
TEST(PluginProgress, StepsOfHostActionsInPlainMode) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  {
    PluginProgressSteps steps(ProgressMode::plain(fileno(sink)));
    steps.begin(jov::core::PluginOperation::Uninstall, "p");
    steps.end(true);
    steps.begin(jov::core::PluginOperation::Update, "q");
    steps.end(false);
  }
  std::string text = read_back(sink);
  std::fclose(sink);
  for (const char* expected : {"operation=remove subject=p status=pending", "operation=remove subject=p status=running",
                               "operation=remove subject=p status=succeeded", "operation=update subject=q status=failed"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

}  // namespace

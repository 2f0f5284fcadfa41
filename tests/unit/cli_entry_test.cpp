// The kind check of the dispatch, the final error report and the hand-over decision.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/command.hpp"
#include "cli/entry.hpp"
#include "cli/handover.hpp"
#include "support/process.hpp"

using namespace jov::cli;
namespace fs = std::filesystem;
using jov::core::AssetKind;

TEST(CliEntry, KindFromFlags) {
  const std::string reason =
      "invalid config `kind`: pass exactly one of --plugin, --skill, --agent, --mcp, --hook, --workflow, or "
      "--instruction";
  for (size_t i = 0; i < 7; ++i) {
    KindFlags flags{};
    flags[i] = true;
    auto kind = kind_from_flags(flags);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(*kind, jov::core::kAllKinds[i]);
  }
  for (const KindFlags& flags : {KindFlags{}, KindFlags{true, true, false, false, false, false, false},
                                 KindFlags{true, true, true, true, true, true, true}}) {
    auto kind = kind_from_flags(flags);
    ASSERT_FALSE(kind.has_value());
    EXPECT_EQ(kind.error().message(), reason);
  }
}

TEST(CliEntry, ReportShowsMessageThenCause) {
  EXPECT_EQ(render_report(report_from_error(jov::core::err::MissingLockfile{})),
            "Error: jov.lock does not exist \u2014 run `jov lock` to generate it\n");
  EXPECT_EQ(render_report(report_from_error(jov::core::io_error("No such file or directory (os error 2)"))),
            "Error: io: No such file or directory (os error 2)\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");
  // A multi-line message keeps its lines; terminal controls from outside text are escaped.
  jov::core::err::PluginCommandFailed failed{"install", "p", 1, "ok\x1b]0;x\x07", ""};
  EXPECT_EQ(render_report(report_from_error(failed)),
            "Error: vestrel plugin install `p` failed (exit 1)\nstdout: ok\\u{1b}]0;x\\u{7}\nstderr: \n");
  EXPECT_EQ(render_report(Report{"m", {"a", "b"}}), "Error: m\n\nCaused by:\n    0: a\n    1: b\n");
}

namespace {

// A source tree with both markers, a build directory inside it and an installed binary outside.
struct Trees {
  jov::test::TempDir dir;
  fs::path source = dir.path() / "src-tree";
  fs::path build = source / "build";
  fs::path installed = dir.path() / "bin" / "jov";
  Trees() {
    fs::create_directories(source / "src" / "cli");
    fs::create_directories(source / "docs" / "deep");
    fs::create_directories(build);
    fs::create_directories(installed.parent_path());
    std::ofstream(source / "CMakeLists.txt") << "\n";
    std::ofstream(source / "src" / "cli" / "main.cpp") << "\n";
    std::ofstream(build / "jov") << "\n";
    std::ofstream(installed) << "\n";
  }
  HandoverInputs inputs(fs::path cwd, std::optional<fs::path> exe) const {
    return HandoverInputs{.cwd = std::move(cwd), .exe = std::move(exe), .source_dir = source, .build_dir = build};
  }
};

}  // namespace

TEST(CliEntry, HandoverDecision) {
  Trees t;
  // Inside the recorded tree, from a subdirectory: hand over to its root.
  EXPECT_EQ(handover_root(t.inputs(t.source / "docs" / "deep", t.installed)), t.source);
  // Without an executable path the build-output test cannot be made: still a hand-over.
  EXPECT_EQ(handover_root(t.inputs(t.source, std::nullopt)), t.source);
  // Outside any tree, but the executable lives in the tree (not in its build output).
  const fs::path stray = t.source / "tools" / "jov";
  fs::create_directories(stray.parent_path());
  std::ofstream(stray) << "\n";
  EXPECT_EQ(handover_root(t.inputs(t.dir.path(), stray)), t.source);
  // The development build itself.
  EXPECT_EQ(handover_root(t.inputs(t.source, t.build / "jov")), std::nullopt);
  // The skip variable.
  auto skipped = t.inputs(t.source, t.installed);
  skipped.skip = true;
  EXPECT_EQ(handover_root(skipped), std::nullopt);
  // Nowhere near a tree.
  EXPECT_EQ(handover_root(t.inputs(t.dir.path(), t.installed)), std::nullopt);
}

TEST(CliEntry, HandoverOnlyIntoTheRecordedTree) {
  Trees t;
  // A look-alike tree nested inside the real one is found first, and it is not the recorded tree.
  const fs::path fake = t.source / "docs" / "fake";
  fs::create_directories(fake / "src" / "cli");
  std::ofstream(fake / "CMakeLists.txt") << "\n";
  std::ofstream(fake / "src" / "cli" / "main.cpp") << "\n";
  EXPECT_EQ(handover_root(t.inputs(fake, t.installed)), std::nullopt);

  // A directory with only one marker is not a root: the walk goes on upwards to the real one.
  const fs::path half = t.source / "docs" / "half";
  fs::create_directories(half);
  std::ofstream(half / "CMakeLists.txt") << "\n";
  EXPECT_EQ(handover_root(t.inputs(half, t.installed)), t.source);

  // A marker that is a directory does not count.
  const fs::path dir_marker = t.dir.path() / "dirmarker";
  fs::create_directories(dir_marker / "CMakeLists.txt");
  fs::create_directories(dir_marker / "src" / "cli" / "main.cpp");
  EXPECT_FALSE(is_checkout_root(dir_marker));
  EXPECT_TRUE(is_checkout_root(t.source));
}

TEST(CliEntry, PathIsInsideComparesWholeComponents) {
  EXPECT_TRUE(path_is_inside("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_is_inside("/a/b", "/a/b"));
  EXPECT_TRUE(path_is_inside("/a/b/c", "/a/b/"));
  EXPECT_FALSE(path_is_inside("/a/bc/d", "/a/b"));
  EXPECT_FALSE(path_is_inside("/a", "/a/b"));
  EXPECT_FALSE(path_is_inside("/a/b", ""));
}
